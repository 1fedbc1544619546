/*
 * Holds the server's options in one constexpr table and turns it into parsing, help text, shown
 * defaults and a list of changed limits. A row leads to its value through a function that takes a
 * Settings object, so the same row serves the settings being filled and a fresh set of defaults.
 * The configuration reader splits each line into a name and a value and passes them to the command
 * line parser, so both sources obey the same bounds and checks. Both write straight into the
 * Settings they are given, where a later value replaces an earlier one. Process-wide effects, the
 * page key and the ANSI code page, wait for a separate step.
 */
#include "core/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/ansi_text.h"
#include "base/names.h"
#include "proto/codepage.h"
#include "proto/wire.h"

namespace quirnd {
namespace {

// This is 31,536,000 seconds. In milliseconds it would be 31,536,000,000, which fits 64 bits but
// not an int, so storeNumber has to cap the options kept in milliseconds.
constexpr uint64_t kYear = uint64_t{86400} * 365;  // the longest time an option takes

// Serves as a row's check, called by parseArguments with the raw argument. It reads the first byte
// at once, so the text must not be null.
bool notEmpty(const char* text) {
    return *text != 0;
}

// Only asks whether the text parses; the key itself is thrown away. Settings keeps the text, and
// applyProcessSettings parses it again with the same function, so both agree on what a key is.
bool pageKey(const char* text) {
    quirn::wire::PageKey key;
    return quirn::wire::parsePageKey(text, key);
}

// The bound of 63 is repeated in the `takes` text of --admin-user, which the user sees when this
// check refuses a name. Change the two together.
bool accountName(const char* text) {
    return isValidName(text, 63);
}

// The values stand for a bool field: parsing stores `value != 0`, while the display looks for the
// word whose value is 1 or 0. A third value could therefore not be told apart from one of these.
constexpr Choice kSyncWords[] = {{"full", 1}, {"normal", 0}};

// The field of a row: where in Settings its value goes.
#define QUIRND_AT(member) [](Settings& s) -> Field { return &s.member; }

// Row order is the order of the usage text and of changedSettings. A row that leaves out `kind` is
// a flag. `lo` and `hi` are in the unit the user types, so a row with `millis` gives its bounds in
// seconds although its field holds milliseconds. Setting `beyond` also has an effect outside the
// documentation: it makes changedSettings report the option's value, so it belongs to limits and
// not to private texts such as the password.
constexpr Option kOptions[] = {
    {.name = "--data",
     .arg = "DIR",
     .kind = Kind::kText,
     .field = QUIRND_AT(service.dataDir),
     .check = notEmpty,
     .takes = "a directory",
     .shown = "`./quirnd-data`",
     .help = "data directory",
     .doc = "data directory; the database is `DIR/quirn.db`"},
    {.name = "--listen",
     .arg = "ADDRESS",
     .kind = Kind::kText,
     .field = QUIRND_AT(address),
     .check = notEmpty,
     .takes = "an address or a host name",
     .help = "address or host name to listen on (IPv4 or IPv6)",
     .doc = "the address to listen on: an IPv4 or IPv6 literal (`::1`), or a host name, on "
            "every address it has (`localhost`: `127.0.0.1` and `::1`)"},
    {.name = "--port",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(port),
     .hi = 65535,
     .takes = "a port number (0 to 65535)",
     .help = "port",
     .note = "0 picks a free one",
     .doc = "port; 0 picks a free one"},
    {.name = "--admin-user",
     .arg = "NAME",
     .kind = Kind::kText,
     .field = QUIRND_AT(service.adminUser),
     .check = accountName,
     .takes = "an account name (letters, digits and _, 1 to 63 bytes)",
     .help = "administrator created on first start",
     .doc = "the administrator created on the first start"},
    {.name = "--admin-password",
     .arg = "TEXT",
     .kind = Kind::kText,
     .field = QUIRND_AT(service.adminPassword),
     .shown = "`$QUIRND_ADMIN_PASSWORD`, else generated",
     .help = "its password",
     .note = "a generated one is printed once",
     .doc = "its password (at most 31 bytes in the ANSI code page: the login record has no room "
            "for more)"},
    {.name = "--page-key",
     .arg = "HEX",
     .kind = Kind::kText,
     .field = QUIRND_AT(pageKey),
     .check = pageKey,
     .takes = "32 hex digits",
     .shown = "`$QUIRN_PAGE_KEY`, else the library's built-in key",
     .help = "page key, 32 hex digits",
     .doc = "page key, 32 hex digits, as the library reads it"},
    {.name = "--ansi-codepage",
     .arg = "CP",
     .kind = Kind::kText,
     .field = QUIRND_AT(ansiCodepage),
     .shown = "`$QUIRN_ANSI_CODEPAGE`, else 936",
     .help = "code page of narrow texts",
     .doc = "the code page of narrow texts, as the library reads it"},
    {.name = "--page-mode",
     .arg = "0|1",
     .kind = Kind::kCount,
     .field = QUIRND_AT(page.replyMode),
     .hi = 1,
     .takes = "0 or 1",
     .help = "page mode of replies",
     .doc = "page mode of the replies (0 enciphered, 1 checksummed)"},
    {.name = "--next-mode",
     .arg = "0|1",
     .kind = Kind::kCount,
     .field = QUIRND_AT(page.nextMode),
     .hi = 1,
     .takes = "0 or 1",
     .help = "page mode asked of the client's next request",
     .doc = "the mode each reply asks the client to use next"},
    {.name = "--max-request-bytes",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(page.maxRequestBytes),
     .lo = 28,
     .hi = 0xFFFFFFFFu,
     .help = "largest request accepted",
     .doc = "one request, by its announced length, before anything of it is kept",
     .beyond = "its pages are read and dropped, -1108"},
    {.name = "--max-reply-bytes",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(service.limits.maxReplyBytes),
     .lo = 1,
     .hi = 0x7FFFFFF0u,
     .help = "largest reply sent",
     .doc = "one reply",
     .beyond = "-1108"},
    {.name = "--max-connections",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(maxConnections),
     .lo = 1,
     .hi = 100000,
     .help = "connections served at once",
     .doc = "connections served at once; more are closed on accept"},
    {.name = "--max-sessions",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(service.limits.maxSessions),
     .lo = 1,
     .hi = 1000000,
     .help = "logged-in sessions",
     .doc = "logged-in sessions; a login beyond gets -3209"},
    {.name = "--max-record-sets",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(service.limits.maxRecordSets),
     .lo = 1,
     .hi = 1000000,
     .help = "open record sets per session",
     .doc = "open record sets of one session",
     .beyond = "-1105"},
    {.name = "--max-result-rows",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(service.limits.maxResultRows),
     .lo = 1,
     .hi = 0x7FFFFFFFu,
     .help = "records of one record set",
     .doc = "the records of one record set",
     .beyond = "-1108"},
    {.name = "--max-result-bytes",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(service.limits.maxResultBytes),
     .lo = 1,
     .hi = UINT64_MAX,
     .help = "values held by one record set",
     .doc = "the values one record set holds, counted while each row is built",
     .beyond = "-1108"},
    {.name = "--max-session-bytes",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(service.limits.maxSessionBytes),
     .lo = 1,
     .hi = UINT64_MAX,
     .help = "values held by all record sets of a session",
     .doc = "the values all record sets of one session hold",
     .beyond = "-1108, last error names the session's share"},
    {.name = "--max-value-bytes",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(service.limits.sql.maxValueBytes),
     .lo = 1024,
     .hi = 0x7FFFFFFFu,
     .help = "one text or BLOB value",
     .doc = "one text or BLOB value (SQLite's length limit), also one made by `zeroblob()` or an "
            "append",
     .beyond = "-1108"},
    {.name = "--max-sql-bytes",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(service.limits.sql.maxSqlBytes),
     .lo = 1024,
     .hi = 0x3FFFFFFFu,
     .help = "the text of one statement (the library's SQL calls send at most 24575)",
     .doc = "the text of one statement; the library's SQL calls send at most 24,575 bytes (-1100 "
            "from the library beyond), so this bound holds for the longer texts of "
            "`TOV_CheckSql` and of scheduled events",
     .beyond = "-3500"},
    {.name = "--max-memory",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(service.maxMemory),
     .lo = 16u << 20,
     .hi = UINT64_MAX,
     .help = "bytes held for clients in total; SQLite's own heap is bounded to a quarter of it",
     .doc = "everything the server holds for clients at once: the requests being read (counted "
            "by their announced length, which is what a request's buffer takes), record sets and "
            "replies being sent, the keyword dictionaries' terms and the sort dictionaries' "
            "orders, and what the reads of remote tables bring; SQLite's own memory is held to a "
            "quarter of it by the server's allocator",
     .beyond = "-1113 (the server is busy), or -1105 when SQLite runs out of its quarter"},
    {.name = "--statement-timeout",
     .arg = "SECONDS",
     .kind = Kind::kSeconds,
     .field = QUIRND_AT(service.limits.statementTimeoutMs),
     .hi = kYear,
     .millis = true,
     .help = "time limit of one request's statements",
     .note = "0: none",
     .doc = "the statements of one request, from its start (0: none); also a wait for a database "
            "connection or for the writers' turn, and the work of a request that is no "
            "statement: segmentation, keyword extraction, text mining, an XML document, a copy "
            "in the file area",
     .beyond = "-1109, last error \"the statement ran past the server's time limit ...\"; nothing "
               "it changed is kept"},
    {.name = "--request-timeout",
     .arg = "SECONDS",
     .kind = Kind::kSeconds,
     .field = QUIRND_AT(page.requestTimeoutMs),
     .lo = 1,
     .hi = kYear,
     .millis = true,
     .help = "a request must arrive whole within this time",
     .doc = "a request must arrive whole within this time of its first byte, however slowly it "
            "trickles",
     .beyond = "the connection is closed"},
    {.name = "--db-connections",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(service.limits.connections),
     .lo = 1,
     .hi = 256,
     .shown = "four times the cores, 16 to 256",
     .help = "database connections, requests run at once",
     .doc = "database connections: requests of different sessions that run at the same time"},
    {.name = "--db-connections-per-account",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(service.limits.connectionsPerAccount),
     .lo = 1,
     .hi = 256,
     .shown = "half of `--db-connections`, at least 1",
     .help = "database connections one account's requests hold at once",
     .doc = "the database connections the requests of one account hold at once; beyond, a "
            "request waits (within its time limit) as for a busy pool. One connection of a pool "
            "of two or more is kept for administrators",
     .beyond = "-1113 when the wait reaches the time limit, last error naming the account's "
               "share"},
    {.name = "--idle-timeout",
     .arg = "SECONDS",
     .kind = Kind::kSeconds,
     .field = QUIRND_AT(page.idleTimeoutMs),
     .hi = kYear,
     .millis = true,
     .help = "close a connection idle this long",
     .note = "0: never",
     .doc = "closes a connection that sends nothing for this long (0: never)"},
    {.name = "--login-timeout",
     .arg = "SECONDS",
     .kind = Kind::kSeconds,
     .field = QUIRND_AT(loginTimeoutMs),
     .hi = kYear,
     .millis = true,
     .help = "close a connection that has not logged in this long after it was accepted",
     .note = "0: never",
     .doc = "a connection must carry a successful login, or a request of a live session (which "
            "may have logged in on another connection), within this time of its accept (0: no "
            "limit); after that it has `--idle-timeout`",
     .beyond = "the connection is closed, also in the middle of a request"},
    {.name = "--session-timeout",
     .arg = "SECONDS",
     .kind = Kind::kSeconds,
     .field = QUIRND_AT(service.limits.sessionIdleSeconds),
     .hi = kYear,
     .help = "when the sessions are all taken, drop those idle this long",
     .doc = "when a login finds no slot, and no session whose client has gone is left to end, "
            "the sessions idle this long are dropped"},
    {.name = "--max-sessions-per-account",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(service.limits.maxSessionsPerAccount),
     .lo = 1,
     .hi = 1000000,
     .help = "sessions of one account, administrators aside",
     .doc = "sessions of one account; a login beyond gets -3209. Administrators are not held to "
            "it"},
    {.name = "--admin-sessions",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(service.limits.adminSessions),
     .hi = 1000000,
     .help = "sessions kept for administrators",
     .doc = "of `--max-sessions`, the last slots, which only administrators take: a login of "
            "another account gets -3209 when only those are left (one slot always stays open to "
            "anyone)"},
    {.name = "--session-grace",
     .arg = "SECONDS",
     .kind = Kind::kSeconds,
     .field = QUIRND_AT(service.limits.sessionGraceSeconds),
     .hi = kYear,
     .help = "a session whose client closed all its connections ends after this",
     .doc = "a session whose client has closed every connection that carried it ends after this "
            "long (see The protocol side)"},
    {.name = "--keep-sessions",
     .field = QUIRND_AT(service.limits.keepSessions),
     .help = "sessions outlive their connections (until --session-timeout)",
     .doc = "sessions outlive their connections, as long as no slot is needed (then those idle "
            "for `--session-timeout` go)"},
    {.name = "--max-runtime",
     .arg = "SECONDS",
     .kind = Kind::kSeconds,
     .field = QUIRND_AT(maxRuntimeSeconds),
     .hi = kYear,
     .help = "stop by itself after this long",
     .note = "0: never",
     .doc = "stops by itself after this long, as on SIGTERM (0: never; tests use it as a "
            "watchdog)"},
    {.name = "--max-file-area-bytes",
     .arg = "N",
     .kind = Kind::kBytes,
     .field = QUIRND_AT(service.maxFileAreaBytes),
     .hi = UINT64_MAX,
     .help = "the sizes of all files of the file area together",
     .note = "0: no bound",
     .doc = "the sizes of all files of the file area together (0: no bound), each file counted "
            "by its size, not by the blocks it takes",
     .beyond = "-3404 for a write, -3406 for a copy of a file, -3401 of a folder; nothing is "
               "written"},
    {.name = "--sync",
     .arg = "full|normal",
     .kind = Kind::kChoice,
     .field = QUIRND_AT(service.fullSync),
     .choices = kSyncWords,
     .help = "every commit on disk before its answer (full) or synced at checkpoints only",
     .doc = "`full`: a commit is answered once it is on the disk, and concurrent writers share "
            "their syncs (one sync of the log serves every commit written before it began); "
            "`normal` survives a crash of the process but not of the machine"},
    {.name = "--log-requests",
     .field = QUIRND_AT(logRequests),
     .help = "log one line per request (session, account, command, lengths, result, time)",
     .doc = "one log line per request (see Request log and statistics)"},
    {.name = "--slow-statement",
     .arg = "MS",
     .kind = Kind::kMilliseconds,
     .field = QUIRND_AT(slowStatementMs),
     .hi = 86400000,
     .shown = "off",
     .help = "log every request that takes MS milliseconds or more, with its statement's text "
             "(never a login's data)",
     .doc = "a log line for every request that took MS milliseconds or more, with the text of "
            "its SQL statement"},
    {.name = "--quiet",
     .field = QUIRND_AT(quiet),
     .help = "no log lines on standard error",
     .doc = "no log lines on standard error (the request log and the slow statements included); "
            "the daily files in `DATA/logs` are still written"},
    {.name = "--log-days",
     .arg = "N",
     .kind = Kind::kCount,
     .field = QUIRND_AT(logDays),
     .hi = 100000,
     .help = "keep the day logs of the last N days",
     .note = "0 keeps all",
     .doc = "the day logs in `DATA/logs` of the last N days are kept, today's included; older "
            "ones are removed at start and when a new day's file begins (0: all are kept)"},
    {.name = "--remote-any-host",
     .field = QUIRND_AT(service.remoteAnyHost),
     .help = "let remote tables, the search platform, Z39.50 sources and URL content reach other "
             "machines (default: this machine's loopback addresses only)",
     .doc = "remote tables, the external search platform, Z39.50 sources and fetched URLs may "
            "name hosts of other machines, not only this machine's loopback addresses"},
    {.name = "--config",
     .arg = "FILE",
     .kind = Kind::kText,
     .field = QUIRND_AT(configFile),
     .check = notEmpty,
     .takes = "a file",
     .shown = "none",
     .help = "read options from FILE, one a line; the command line wins",
     .doc = "options read from FILE before those of the command line, which win: one a line, "
            "its name with or without `--` and its value after a space or `=`; `#` starts a "
            "comment (see Running it as a service)"},
    {.name = "--pid-file",
     .arg = "FILE",
     .kind = Kind::kText,
     .field = QUIRND_AT(pidFile),
     .check = notEmpty,
     .takes = "a file",
     .shown = "none",
     .help = "write the process id to FILE while running",
     .doc = "the process id is written to FILE once the server listens, and the file is "
            "removed at a clean stop"},
    {.name = "--version",
     .kind = Kind::kVersion,
     .help = "print the version and exit",
     .doc = "print the version and exit",
     .alias = "-V"},
    {.name = "--help",
     .kind = Kind::kHelp,
     .help = "print the options and exit",
     .doc = "print the options and exit",
     .alias = "-h"},
};

#undef QUIRND_AT

// Written out as a loop so that it can run at compile time. It stops at the first difference or at
// the end of `a`, and the last comparison decides: "--max" against "--max-memory" stops at 0
// against '-', which is unequal. If `b` ends first, the loop stops too, because `*a` is not 0
// there.
constexpr bool same(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// The rows hold together: each name once, a value named for every option that takes one and
// for none other, bounds in order, words for a choice.
constexpr bool rowsHold() {
    // Runs inside the static_assert below, so a row that breaks a rule stops the build. It does
    // not look at the type behind `field`: a flag or a choice needs a bool, a text needs a
    // std::string, and parseArguments relies on that.
    const size_t n = std::size(kOptions);
    for (size_t i = 0; i < n; ++i) {
        const Option& o = kOptions[i];
        // Help and version end the parsing instead of storing something, so they are the rows that
        // must have neither a value nor a field.
        const bool action = o.kind == Kind::kHelp || o.kind == Kind::kVersion;
        const bool takesValue = !action && o.kind != Kind::kFlag;
        if (o.name[0] != '-' || o.name[1] != '-' || *o.help == 0 || *o.doc == 0) return false;
        // `arg` must be there exactly when a value follows the option, and `field` exactly when
        // the row is no action. Other functions use these two rules: a null `field` marks help and
        // version, which have no default and no value to show.
        if ((o.arg != nullptr) != takesValue || (o.field != nullptr) == action) return false;
        if (o.lo > o.hi || (o.kind == Kind::kChoice) != !o.choices.empty()) return false;
        // The factor of 1000 is applied by storeNumber and undone when a value is shown, which
        // makes sense only for an option typed in seconds.
        if (o.millis && o.kind != Kind::kSeconds) return false;
        // Each name is compared with those before it, which covers every pair once. Aliases are
        // not compared.
        for (size_t j = 0; j < i; ++j)
            if (same(kOptions[j].name, o.name)) return false;
    }
    return true;
}
static_assert(rowsHold(), "an option row is named twice or does not hold together");

// Chooses the kinds that parseArguments reads as numbers with bounds. A new numeric kind must be
// added here, or its value would go to the text branch, where std::get for a string pointer throws
// on a numeric field.
bool isNumber(Kind kind) {
    return kind == Kind::kCount || kind == Kind::kBytes || kind == Kind::kSeconds ||
           kind == Kind::kMilliseconds;
}

// Reads a decimal number no larger than `max`. `out` is written only on success, and the lower
// bound is left to the caller.
bool parseNumber(const char* text, uint64_t max, uint64_t& out) {
    // An empty text has to be refused here, because strtoull would return 0 for it with `end` at
    // the terminating zero, which looks like a good "0". A leading minus is refused because
    // strtoull takes it and wraps the result into a huge unsigned number.
    if (text == nullptr || *text == 0 || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // `*end` is not 0 when something follows the digits, so "80x" is refused as a whole and not
    // read as 80.
    if (errno != 0 || *end != 0 || v > max) return false;
    out = v;
    return true;
}

// Stores a number into the field (bounds checked already; a unit test holds every row's upper
// bound to its field's type). Seconds kept in milliseconds stop at the largest int.
void storeNumber(const Option& o, Settings& s, uint64_t n) {
    // 30 seconds become 30000. A year would become 31,536,000,000 and is cut to 2,147,483,647
    // milliseconds, a little under 25 days. The multiplication cannot overflow, since the rows
    // with `millis` stop at kYear.
    if (o.millis) n = std::min<uint64_t>(n * 1000, 0x7FFFFFFF);
    std::visit(
        [n](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            // The visitor is compiled for every type a field can have, the string included, and an
            // integer cannot be cast to a string. The test removes the assignment for that type; a
            // numeric row pointing at a string would store nothing.
            if constexpr (std::is_integral_v<T>) *p = static_cast<T>(n);
        },
        o.field(s));
}

}  // namespace

// The span refers to the static table, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const Option> options() {
    return kOptions;
}

// The starting point for parsing and also the reference for shownDefault and changedSettings. A
// default set elsewhere would be missing from the help and would be reported as a change.
Settings defaultSettings() {
    Settings s;
    s.service.dataDir = "quirnd-data";
    // Four times the cores: a request waiting for the writers' turn still holds its
    // connection, and the others must keep the cores busy.
    s.service.limits.connections =
        static_cast<int>(std::clamp(4 * std::thread::hardware_concurrency(), 16u, 256u));
    // With 8 cores the count is 32, and with 100 cores it is held to 256. hardware_concurrency may
    // return 0 when the number is unknown, and the lower bound turns that into 16.
    return s;
}

// Gives the default in the form used by the documentation, with literal values in backticks;
// usageText strips them for the terminal. An explicit `shown` goes first, for defaults that depend
// on the environment or the machine, or that read better in words.
std::string shownDefault(const Option& o) {
    if (o.shown != nullptr) return o.shown;
    if (o.field == nullptr) return "";
    // Needs an object of its own, because a row's `field` yields a pointer into the Settings it is
    // given. The pointer is used before this local object goes away.
    Settings s = defaultSettings();
    return std::visit(
        [&o](auto* p) -> std::string {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return "`" + *p + "`";
            } else if constexpr (std::is_same_v<T, bool>) {
                // A bool stands behind both flags and choices, so the kind decides: a flag gives
                // "on" or "off", a choice gives its word, such as `full` for true.
                if (o.kind == Kind::kFlag) return *p ? "on" : "off";
                for (const Choice& c : o.choices)
                    if (c.value == (*p ? 1 : 0)) return std::string("`") + c.word + "`";
                return "";
            } else {
                // Milliseconds are divided back into the seconds the user types, so a field of
                // 30000 shows as 30.
                return std::to_string(o.millis ? *p / 1000 : *p);
            }
        },
        o.field(s));
}

namespace {
// A field's value as the start line shows it.
std::string valueText(const Option& o, Settings& s) {
    // Differs from shownDefault in that it reads the settings passed in, ignores `shown` and adds
    // no backticks. Thus the result is the actual value, in a form that can be typed after the
    // option.
    return std::visit(
        [&o](auto* p) -> std::string {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return *p;
            } else if constexpr (std::is_same_v<T, bool>) {
                // Flags have no choices, as rowsHold makes sure, so for them the loop does nothing
                // and "on" or "off" follows.
                for (const Choice& c : o.choices)
                    if (c.value == (*p ? 1 : 0)) return c.word;
                return *p ? "on" : "off";
            } else {
                return std::to_string(o.millis ? *p / 1000 : *p);
            }
        },
        o.field(s));
}
}  // namespace

// Lists the limits that differ from their defaults, in table order and parted by commas, for
// example "--max-sql-bytes 2048, --max-memory 33554432". The result is empty when nothing differs.
std::string changedSettings(const Settings& settings) {
    // A copy is needed because `field` takes a Settings that is not const. It is only read here.
    Settings given = settings;
    Settings defaults = defaultSettings();
    std::string out;
    for (const Option& o : kOptions) {
        // Only rows that say what happens beyond the limit take part. Paths, the page key and the
        // administrator's password have no `beyond`, and so their values stay out of the result.
        if (o.beyond == nullptr || o.field == nullptr) continue;
        const std::string value = valueText(o, given);
        // Compares the texts, not the fields, which spares a case for each type. Times kept in
        // milliseconds are therefore compared in whole seconds.
        if (value == valueText(o, defaults)) continue;
        if (!out.empty()) out += ", ";
        out += std::string(o.name) + " " + value;
    }
    return out;
}

// Completes the sentence "... is not" in the message of parseArguments, so each result must read
// as a noun phrase. The row's own `takes` wins; otherwise the phrase is built from the kind and
// the bounds.
std::string takesText(const Option& o) {
    if (o.takes != nullptr) return o.takes;
    switch (o.kind) {
        case Kind::kSeconds:
            // Only the lower bound is named; a number above `hi` gets the same words.
            return o.lo == 0 ? "a number of seconds"
                             : "a number of seconds (at least " + std::to_string(o.lo) + ")";
        case Kind::kMilliseconds:
            return "a number of milliseconds";
        case Kind::kChoice: {
            std::string words;
            for (size_t i = 0; i < o.choices.size(); ++i) {
                // Joins the words with commas and puts "or" before the last: two words give "full
                // or normal", three would give "a, b or c".
                if (i > 0) words += i + 1 == o.choices.size() ? " or " : ", ";
                words += o.choices[i].word;
            }
            return words;
        }
        case Kind::kCount:
        case Kind::kBytes:
            // UINT64_MAX stands for no upper bound, and naming it would help nobody. So
            // --max-request-bytes gives "a whole number from 28 to 4294967295", while
            // --max-result-bytes gives "a whole number above 0".
            if (o.hi != UINT64_MAX)
                return "a whole number from " + std::to_string(o.lo) + " to " +
                       std::to_string(o.hi);
            if (o.lo == 0) return "a whole number";
            if (o.lo == 1) return "a whole number above 0";
            return "a whole number of at least " + std::to_string(o.lo);
        default:
            return "a text";
    }
}

// Builds the text from the table alone, so a new row appears in it without a change here.
std::string usageText() {
    constexpr size_t kIndent = 27;  // where the help of each option begins
    constexpr size_t kWidth = 96;
    std::string out = "usage: quirnd [options]\n";
    for (const Option& o : kOptions) {
        std::string line = "  ";
        if (o.alias != nullptr) line += std::string(o.alias) + ", ";
        line += o.name;
        if (o.arg != nullptr) line += std::string(" ") + o.arg;
        // Pads to the help column when at least two spaces remain. "  --data DIR" has 12
        // characters and gets 15 spaces; "  --statement-timeout SECONDS" has 29, already past
        // column 27, so its help follows after two spaces on the same line.
        line += line.size() + 2 <= kIndent ? std::string(kIndent - line.size(), ' ') : "  ";
        std::string help = o.help;
        // Flags, help and version get no default. For the others the note goes into the same
        // brackets, as in "its password (default $QUIRND_ADMIN_PASSWORD, else generated; a
        // generated one is printed once)".
        if (o.kind != Kind::kFlag && o.field != nullptr) {
            std::string shown = shownDefault(o);
            shown.erase(std::remove(shown.begin(), shown.end(), '`'), shown.end());
            help +=
                " (default " + shown + (o.note != nullptr ? std::string("; ") + o.note : "") + ")";
        }
        // The help is wrapped at spaces, the lines after the first indented under it.
        size_t column = line.size();
        std::string_view rest = help;
        while (!rest.empty()) {
            const size_t space = rest.find(' ');
            const std::string_view word = rest.substr(0, space);
            // The second condition keeps a word that is too long for any line from causing a break
            // when the line holds nothing but its indent, which would leave an empty line.
            if (column + word.size() > kWidth && column > kIndent) {
                line += "\n" + std::string(kIndent, ' ');
                column = kIndent;
            } else if (column > kIndent && line.back() != ' ') {
                // A space is added only between words. After the padding or the indent the line
                // already ends in one, so the first word follows directly.
                line += ' ';
                ++column;
            }
            line += word;
            column += word.size();
            // Without another space this was the last word, and the empty view ends the loop.
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        out += line + "\n";
    }
    return out;
}

// Works from left to right and stores each value at once, so a repeated option takes its last
// value. After an error, `s` keeps what the earlier arguments set. Values are separate arguments:
// "--port=80" matches no row, as the whole argument is compared with the names.
Outcome parseArguments(int argc, const char* const* argv, Settings& s, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto row = std::find_if(
            std::begin(kOptions), std::end(kOptions),
            [&](const Option& o) { return a == o.name || (o.alias != nullptr && a == o.alias); });
        if (row == std::end(kOptions)) {
            error = a.rfind("--", 0) == 0 ? "unknown option '" + a + "'"
                                          : "unexpected argument '" + a + "'";
            return Outcome::kError;
        }
        const Option& o = *row;
        // Returns at once, so the arguments after it are not examined, while an error before it is
        // reported first.
        if (o.kind == Kind::kHelp) return Outcome::kHelp;
        if (o.kind == Kind::kVersion) return Outcome::kVersion;
        // A flag can only be switched on; no argument turns it off again. This also holds for a
        // flag set by the configuration file.
        if (o.kind == Kind::kFlag) {
            *std::get<bool*>(o.field(s)) = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = "option '" + a + "' needs a value";
            return Outcome::kError;
        }
        // The next argument is the value whatever it looks like, even if it begins with "--".
        const char* v = argv[++i];
        bool good = true;
        uint64_t n = 0;
        if (isNumber(o.kind)) {
            // parseNumber checks the upper bound and the second test the lower one. The order
            // matters, because `n` holds the number only after parseNumber has succeeded.
            good = parseNumber(v, o.hi, n) && n >= o.lo;
            if (good) storeNumber(o, s, n);
        } else if (o.kind == Kind::kChoice) {
            const auto c = std::find_if(o.choices.begin(), o.choices.end(), [v](const Choice& k) {
                return std::strcmp(v, k.word) == 0;
            });
            good = c != o.choices.end();
            if (good) *std::get<bool*>(o.field(s)) = c->value != 0;
        } else {
            // A text row without a check takes every text, the empty one included.
            good = o.check == nullptr || o.check(v);
            if (good) *std::get<std::string*>(o.field(s)) = v;
        }
        if (!good) {
            error = "option '" + a + "': '" + v + "' is not " + takesText(o);
            return Outcome::kError;
        }
    }
    return Outcome::kRun;
}

// Applies the file line by line to `s` and stops at the first bad line, with the lines before it
// already stored. For the command line to win, its arguments must be applied after this call.
bool readConfigFile(const std::string& path, Settings& s, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the configuration file " + path + ": " +
                std::error_code(errno, std::generic_category()).message();
        return false;
    }
    constexpr const char* kBlank = " \t\r";
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + " line " + std::to_string(number) + ": ";
        // The cut is made at the first '#' wherever it stands, with no quoting or escape, so a
        // value in the file cannot contain one.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        const size_t b = line.find_first_not_of(kBlank);
        // Skips empty lines and those that held only a comment. They still count in `number`, so
        // messages name the line an editor shows. Because '\r' is a blank, files with CRLF line
        // ends read the same.
        if (b == std::string::npos) continue;
        line = line.substr(b, line.find_last_not_of(kBlank) - b + 1);
        // The name ends at a blank or "="; the value is the rest, blanks around it dropped.
        const size_t end = std::min(line.find_first_of(kBlank), line.find('='));
        // npos is the largest size_t, so the minimum is whichever separator was found, and with
        // neither the whole line is the name. For "port = 4000", `end` is 4 and the name is
        // "port".
        std::string name = line.substr(0, end);
        std::string value;
        if (end != std::string::npos) {
            size_t v = line.find_first_not_of(kBlank, end);
            // Drops one "=" and the blanks after it: in "port = 4000", `v` moves from 5 to 7 and
            // the value is "4000". A second "=" belongs to the value, and "data /srv/q" works
            // without one.
            if (v != std::string::npos && line[v] == '=') v = line.find_first_not_of(kBlank, v + 1);
            if (v != std::string::npos) value = line.substr(v);
        }
        // Since two dashes are added to any other name, the short aliases cannot be used in a
        // file: "-V" becomes "---V", which is unknown.
        if (name.rfind("--", 0) != 0) name.insert(0, "--");
        const auto row = std::find_if(std::begin(kOptions), std::end(kOptions),
                                      [&](const Option& o) { return name == o.name; });
        const bool known = row != std::end(kOptions);
        // Help and version are tested first because their `field` is null and must not be called.
        // The --config row is recognised by the member it points to, so a file cannot name another
        // file.
        if (known && (row->kind == Kind::kHelp || row->kind == Kind::kVersion ||
                      row->field(s) == Field(&s.configFile))) {
            error = where;
            error.append("'").append(name).append("' is not taken from a configuration file");
            return false;
        }
        // Without this test the value would reach parseArguments as a further argument, and "quiet
        // --log-requests" would switch on two options from one line.
        if (known && row->kind == Kind::kFlag && !value.empty()) {
            error = where;
            error.append("option '").append(name).append("' takes no value");
            return false;
        }
        // The first entry only fills the place of the program name, which parseArguments skips.
        // With no value the count is 2, so "port" alone fails with "needs a value" like a command
        // line that ends there; the text pointers stay valid during the call.
        const char* argv[] = {"quirnd", name.c_str(), value.c_str()};
        const int argc = value.empty() ? 2 : 3;
        // Help and version were refused above, so any result but kRun is an error whose text is
        // already set. The file name and line number go in front of it.
        if (parseArguments(argc, argv, s, error) != Outcome::kRun) {
            error.insert(0, where);
            return false;
        }
    }
    return true;
}

// Hands the two process-wide settings to the library. An empty text means the option was not
// given, and then nothing is changed here.
void applyProcessSettings(const Settings& s) {
    quirn::wire::PageKey key;
    if (!s.pageKey.empty() && quirn::wire::parsePageKey(s.pageKey.c_str(), key))
        quirn::wire::setPageKey(key);
    if (!s.ansiCodepage.empty()) {
        // The settings are applied before any thread starts.
        setenv("QUIRN_ANSI_CODEPAGE", s.ansiCodepage.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        // The reload comes after the variable is set. The last argument of setenv makes it replace
        // an inherited value, so the option wins over the environment.
        quirn::codepage::reloadAnsiCodePage();
    }
}

// Holds the password to its length, which its table row does not check.
bool checkSettings(const Settings& s, std::string& error) {
    // Counted in the code page the login record carries it in.
    if (!s.service.adminPassword.empty() && utf8ToAnsi(s.service.adminPassword).size() > 31) {
        error = "the administrator's password must fit 31 bytes";
        return false;
    }
    return true;
}

}  // namespace quirnd
