// Diagnostics: SQLSTATEs from the library's result codes and the server's last error, and
// messages that carry the library's text, its English text and the server's words.
#include <string>

#include "driver.h"
#include "proto/results.h"

namespace qodbc {

namespace {

constexpr const char* kPrefix = "[Quirn][ODBC] ";

bool has(std::string_view s, std::string_view word) {
    return s.find(word) != s.npos;
}

}  // namespace

// Appends to the handle's records without clearing earlier ones, and returns SQL_ERROR so that a
// caller can record and return in one statement.
SQLRETURN Handle::error(const char* state, const std::string& message, int32_t native) {
    diags.push_back({state, native, kPrefix + message});
    return SQL_ERROR;
}

// Adds a record in the same way but returns nothing: the caller picks the return code itself.
void Handle::warn(const char* state, const std::string& message, int32_t native) {
    diags.push_back({state, native, kPrefix + message});
}

// Codes after which the session is gone: the server went away or no longer knows us.
static bool connectionLost(int32_t code) {
    switch (code) {
        case -1111:
        case -1201:
        case -1202:
        case -1203:
        case -1204:
        case -3208:
        case -6031:
            return true;
        default:
            return false;
    }
}

// The code alone settles most states. Where one code covers several failures, the server's words
// in detail decide, so an empty detail falls through to the general state of its group.
const char* sqlStateFor(int32_t code, std::string_view detail, bool connecting) {
    if (connectionLost(code)) return connecting ? "08001" : "08S01";
    switch (code) {
        case -3201:
        case -3200:
        case -3206:
        case -3202:
            return "28000";
        case -3209:
        case -1205:
        case -1206:
            return connecting ? "08004" : "HY000";
        case -1112:
        case -1113:
            return "HYT00";
        case -3000:
        case -3001:
            return "42S02";
        case -3210:
        case -3211:
        case -3212:
        case -3213:
        case -3214:
        case -3017:
        case -3502:
            return "42000";
        case -3019:
        case -3025:
        case -3028:
            // These are case-sensitive substring tests on the server's text, so a change of its
            // wording quietly turns 22001 or 22018 into HY000.
            if (has(detail, "longer than")) return "22001";
            if (has(detail, "not a number")) return "22018";
            return "HY000";
        case -1105:
            return "HY001";
        case -3506:
        // The first match wins: -3506 with "no such column: x" gives 42S22, and with no detail it
        // gives 42000, where -1109 gives HY000.
        case -1109:
            if (has(detail, "no such table")) return "42S02";
            if (has(detail, "no such column")) return "42S22";
            if (has(detail, "constraint failed")) return "23000";
            if (has(detail, "longer than")) return "22001";
            if (has(detail, "not a number") || has(detail, "datatype mismatch")) return "22018";
            if (has(detail, "time limit")) return "HYT00";
            if (has(detail, "interrupted")) return "HY008";
            return code == -3506 ? "42000" : "HY000";
        default:
            return "HY000";
    }
}

SQLRETURN libraryError(Handle* h, Dbc* dbc, int32_t code, bool askServer, const char* what) {
    TOV_WCHAR text[512] = {};
    // The size passed here is in bytes (1024), while toUtf8 below counts units (512).
    TOV_ErrorString(code, text, static_cast<int32_t>(sizeof text));
    std::string message = what;
    message += ": ";
    message += toUtf8(text, sizeof text / sizeof text[0]);
    if (const char16_t* en = quirn::resultTextEnglish(code); en != nullptr) {
        message += " (";
        message += toUtf8(en, 4096);
        message += ")";
    }
    // Only the flag is set; connected stays true, so the state chosen below is 08S01 and not
    // 08001.
    if (dbc != nullptr && dbc->connected && connectionLost(code)) dbc->linkLost = true;
    std::string detail;
    // A lost session is not asked, since lastError sends a command over that same connection.
    if (askServer && dbc != nullptr && !connectionLost(code)) detail = dbc->lastError();
    if (!detail.empty()) message += ": " + detail;
    // A connection not yet open counts as connecting, which turns a lost link into 08001 and -3209
    // into 08004.
    return h->error(sqlStateFor(code, detail, dbc != nullptr && !dbc->connected), message, code);
}

}  // namespace qodbc
