/*
 * Wraps the quirn C library for the client: UTF-8 arguments become UTF-16 strings or fixed-size
 * records, the call goes out on the session handle h_, and the reply is unpacked into strings and
 * vectors. Result codes are passed through, with values below zero meaning failure, so callers
 * test the sign before using an output. Session calls need a successful open() first, while the
 * helpers for field types, index types and roles need no session. Replies of unknown size share
 * one pattern: offer a buffer, and if the library reports a larger need, retry with that size, up
 * to four tries.
 */
#include "connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <quirn/tov_cluster.h>
#include <quirn/tov_server_files.h>

#include "proto/codepage.h"
#include "proto/results.h"
#include "text.h"

namespace qcli {

namespace {

// The retry loops of textReply, describeTable and fetchAll look for this code. They retry only
// when the size reported along with it is larger than the room they offered.
constexpr int32_t kBufferTooSmall = -1107;
// changePassword returns this itself when the lookup succeeds but no record has the exact name
// asked for.
constexpr int32_t kNoSuchUser = -3204;

// Copies a text into a fixed wide field of n units, cut to stay terminated.
template <size_t N>
void putField(TOV_WCHAR (&field)[N], const std::string& utf8) {
    const std::u16string w = toUtf16(utf8);
    // One unit is held back for the terminator. With N = 4 and a text of two letters plus a
    // surrogate pair (4 units), n starts at 3, the unit at index 2 is a high surrogate, and n
    // drops to 2, so the pair is left out whole.
    size_t n = std::min(w.size(), N - 1);
    // Never leave half of a surrogate pair at the end.
    if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
    // Zeroing the whole field first supplies the terminator, and leaves nothing of a longer
    // earlier value behind the new one, as when changePassword overwrites a record read from the
    // server.
    std::fill(std::begin(field), std::end(field), 0);
    std::copy_n(w.begin(), n, field);
}

// The array length N travels with the type, so the conversion is bounded by the field's real size
// and callers cannot pass a wrong one.
template <size_t N>
std::string getField(const TOV_WCHAR (&field)[N]) {
    return toUtf8(field, N);
}

std::string joinList(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

// A type's row of the table of field types ("nSN:name:maxLen:declaredLen:class,..."): its
// length and whether a field keeps a length declared for it (else it always has the type's).
struct TypeLength {
    // These defaults remain when typeLength finds no row, so a caller that ignores its result sees
    // a length of 0.
    uint32_t max = 0;
    bool declared = false;
    int typeClass = 0;  // 4: binary
};
// Asks the library for its whole type table on each call and scans it for one type number. False
// means the table could not be read, the number is not in it, or its row has too few parts; out is
// then unchanged.
bool typeLength(int32_t sn, TypeLength& out) {
    std::u16string list(4096, u'\0');
    // One unit less than the buffer is offered, so the last zero stays in place as a terminator.
    int32_t len = static_cast<int32_t>(list.size() - 1);
    if (TOV_GetFieldTypeList(list.data(), &len) != 0) return false;
    const std::string text = toUtf8(list.c_str(), list.size());
    // The colon belongs to the key: "3:" matches the row of type 3 but not that of type 31, and
    // the match must be at the start of the row.
    const std::string key = std::to_string(sn) + ":";
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        const std::string row = text.substr(from, to - from);
        from = to + 1;
        if (row.rfind(key, 0) != 0) continue;
        // name, maxLen, declaredLen
        const size_t a = row.find(':', key.size());
        // A missing colon is carried forward as npos, so testing c alone covers all three. In
        // "3:ABC:10:1:2" the search starts after "3:", giving a = 5, b = 8 and c = 10, hence max
        // 10, declared true and class 2.
        const size_t b = a == std::string::npos ? a : row.find(':', a + 1);
        const size_t c = b == std::string::npos ? b : row.find(':', b + 1);
        if (c == std::string::npos) return false;
        out.max = static_cast<uint32_t>(std::stoul(row.substr(a + 1, b - a - 1)));
        out.declared = row.substr(b + 1, c - b - 1) != "0";
        out.typeClass = std::atoi(row.c_str() + c + 1);
        return true;
    }
    return false;
}

}  // namespace

// Example: a text ending in ", error code: -5" for code -5 loses that ending. A text whose ending
// names another number stays whole, because the suffix is built from the code itself.
std::string errorText(int32_t code) {
    TOV_WCHAR buf[512] = {};
    TOV_ErrorString(code, buf, sizeof buf);
    std::string text = toUtf8(buf, sizeof buf / sizeof buf[0]);
    // The library ends the text with the code itself; the client prints the code up front.
    for (const char* prefix : {", 错误码: ", ", error code: "}) {
        const std::string suffix = prefix + std::to_string(code);
        if (text.size() >= suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            text.resize(text.size() - suffix.size());
    }
    // The standard text as the library gives it, then its English translation, so that both
    // kinds of reader (and scripts that look for the standard text) find theirs.
    const char16_t* english = quirn::resultTextEnglish(code);
    // Without a translation the library's text stands alone; the next step also avoids printing
    // the same words twice when both texts are equal.
    if (english == nullptr) return text;
    const std::string en = toUtf8(english);
    return en == text ? en : text + " (" + en + ")";
}

// Empty parts are dropped, so "a;;b;" yields "a" and "b", and an empty text yields an empty list.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find(';', from);
        if (to == std::string::npos) to = text.size();
        if (to > from) parts.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return parts;
}

// Only an owner logs out; a borrowed view leaves the handle to the Connection it came from. The
// password is overwritten through a volatile pointer because a compiler may drop plain writes to
// memory that is about to be freed.
Connection::~Connection() {
    if (owned_) close();
    volatile char* p = password_.data();
    for (size_t i = 0; i < password_.size(); ++i) p[i] = 0;
}

int32_t Connection::open(const std::string& host, uint16_t port, const std::string& user,
                         const std::string& password) {
    // The old session ends before the new login is tried, so a failed open leaves the connection
    // closed. To keep the old session until the new one works, open a second Connection and swap()
    // it in.
    close();
    LoginRecord login{};
    putField(login.szUser, user);
    putField(login.szPassword, password);
    TOV_HCONN h = 0;
    const int32_t rc = TOV_OpenConn(toUtf16(host).c_str(), port, &login, &h);
    // The password leaves memory as soon as the login is done.
    volatile TOV_WCHAR* p = login.szPassword;
    for (size_t i = 0; i < sizeof login.szPassword / sizeof login.szPassword[0]; ++i) p[i] = 0;
    // Host, port, user and password are stored only past this point, so after a failure they still
    // describe the last successful login.
    if (rc < 0) return rc;
    h_ = h;
    host_ = host;
    port_ = port;
    user_ = user;
    // A caller may pass password() of this same object, since close() does not clear it; there is
    // then nothing to copy.
    if (&password != &password_) password_ = password;
    return rc;
}

// The handle and its ownership flag must move together, otherwise a borrowed handle could be
// logged out or an owned one left open. The object that receives the old session logs it out when
// destroyed, if it was owned.
void Connection::swap(Connection& other) noexcept {
    std::swap(h_, other.h_);
    std::swap(owned_, other.owned_);
    host_.swap(other.host_);
    std::swap(port_, other.port_);
    user_.swap(other.user_);
    password_.swap(other.password_);
    std::swap(sameCodePage_, other.sameCodePage_);
    std::swap(serverCodePage_, other.serverCodePage_);
}

// With h_ at 0, a later close() or the destructor finds nothing to log out, so the handle is not
// closed twice. User, host and password stay stored.
TOV_HCONN Connection::release() {
    const TOV_HCONN h = h_;
    h_ = 0;
    return h;
}

// Can be called repeatedly: the handle is zeroed after the first call. A borrowed view just
// forgets its handle.
void Connection::close() {
    if (h_ != 0 && owned_) TOV_CloseConn(h_);
    h_ = 0;
}

// call may run up to four times, so it must be harmless to repeat. If the reply still does not fit
// after the last try, text is left untouched and the too-small code is returned.
template <typename Call>
int32_t Connection::textReply(std::string& text, Call call) {
    int32_t room = 4096;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // room counts bytes while the buffer counts two-byte units. For 4096 bytes it holds 2049
        // units, and the extra zero unit lies beyond the room offered, so the text stays
        // terminated even when the reply fills it.
        std::vector<TOV_WCHAR> buf(static_cast<size_t>(room) / 2 + 1, 0);
        int32_t bytes = room;
        const int32_t rc = call(buf.data(), &bytes);
        // bytes goes in as the room offered and comes back as the size needed. Unless it grew,
        // another try would use the same size, so the code goes to the caller instead. A need of
        // 10000 bytes makes the next room 10002.
        if (rc == kBufferTooSmall && bytes > room) {
            room = bytes + 2;
            continue;
        }
        text = toUtf8(buf.data(), buf.size());
        return rc;
    }
    return kBufferTooSmall;
}

int32_t Connection::tableNames(std::vector<std::string>& names) {
    std::string text;
    const int32_t rc = textReply(
        text, [&](TOV_WCHAR* buf, int32_t* bytes) { return TOV_GetAllTableName(h_, buf, bytes); });
    if (rc >= 0) names = splitList(text);
    return rc;
}

int32_t Connection::describeTable(const std::string& table, TableDef& def) {
    const std::u16string name = toUtf16(table);
    // The first guess has room for at least 64 fields, so tables up to that size need one call.
    int32_t room = static_cast<int32_t>(sizeof(TableStructure) + 64 * sizeof(FieldInfo));
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<uint8_t> buf(static_cast<size_t>(room), 0);
        auto* ts = reinterpret_cast<TableStructure*>(buf.data());
        int32_t bytes = room;
        const int32_t rc = TOV_GetTableInfoByName(h_, ts, &bytes, name.c_str());
        if (rc == kBufferTooSmall && bytes > room) {
            room = bytes;
            continue;
        }
        if (rc < 0) return rc;
        def.name = getField(ts->name);
        def.fields.clear();
        const int32_t n = ts->info.fieldCount;
        // The field count comes from the reply, so the loop is also limited to the entries that
        // fit in the buffer and cannot read past its end.
        const size_t fit = (buf.size() - offsetof(TableStructure, fields)) / sizeof(FieldInfo);
        for (int32_t i = 0; i < n && static_cast<size_t>(i) < fit; ++i) {
            const FieldInfo& f = ts->fields[i];
            FieldDef fd;
            fd.name = getField(f.text1);
            TOV_WCHAR typeName[16] = {};
            // The type word packs more than the type number, so the number is extracted before the
            // lookup. A type the library cannot name is shown as its number.
            if (TOV_GetFieldTypeNameBySN(TOV_TYPEWORD_SN(f.typeWord), typeName) == 0)
                fd.type = getField(typeName);
            else
                fd.type = std::to_string(TOV_TYPEWORD_SN(f.typeWord));
            fd.length = f.length;
            fd.indexType = f.value1;
            def.fields.push_back(fd);
        }
        return rc;
    }
    return kBufferTooSmall;
}

// Length 0 passes at once, as it asks for the type's own length. For a type of fixed length 8, a
// field of 8 passes and one of 10 is refused; for a type that takes a length up to 255, 255 passes
// and 256 is refused. why is written only on refusal.
bool lengthAllowed(const FieldDef& field, std::string& why) {
    if (field.length == 0) return true;
    const int32_t sn = TOV_GetSNByFieldTypeName(toUtf16(field.type).c_str());
    TypeLength type;
    if (sn < 0 || !typeLength(sn, type)) return true;  // the server judges an unknown type
    // A length the type cannot keep would be described differently afterwards: say so now.
    if (!type.declared && field.length != type.max) {
        why = "field " + field.name + ": a " + field.type + " field has no length of its own" +
              (type.max != 0 ? " (it is always " + std::to_string(type.max) + ")" : "");
        return false;
    }
    if (type.declared && field.length > type.max) {
        why = "field " + field.name + ": a " + field.type + " field holds at most " +
              std::to_string(type.max);
        return false;
    }
    return true;
}

// Unlike typeLength, this skips a row with too few parts and goes on. An empty result means the
// table could not be read or had no usable row.
std::vector<FieldType> fieldTypes() {
    std::vector<FieldType> types;
    std::u16string list(4096, u'\0');
    int32_t len = static_cast<int32_t>(list.size() - 1);
    if (TOV_GetFieldTypeList(list.data(), &len) != 0) return types;
    const std::string text = toUtf8(list.c_str(), list.size());
    // Rows "nSN:name:maxLen:declaredLen:class", ',' between them.
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        const std::string row = text.substr(from, to - from);
        from = to + 1;
        // Here a is the colon after the type number, so the name lies between a and b; in
        // typeLength a is the colon after the name.
        const size_t a = row.find(':');
        const size_t b = a == std::string::npos ? a : row.find(':', a + 1);
        const size_t c = b == std::string::npos ? b : row.find(':', b + 1);
        if (c == std::string::npos) continue;
        FieldType t;
        t.name = row.substr(a + 1, b - a - 1);
        // strtoul stops at the next colon, so the number needs no cutting out.
        t.length = static_cast<uint32_t>(std::strtoul(row.c_str() + b + 1, nullptr, 10));
        t.takesLength = row.compare(c + 1, 1, "0") != 0;
        types.push_back(t);
    }
    return types;
}

std::vector<std::string> fieldTypeNames() {
    std::vector<std::string> names;
    for (const FieldType& t : fieldTypes()) names.push_back(t.name);
    return names;
}

std::string indexTypeName(uint32_t sn) {
    if (sn == 0) return {};
    TOV_WCHAR name[16] = {};
    if (TOV_GetIndexTypeNameBySN(sn, name) == 0) return getField(name);
    return std::to_string(sn);
}

namespace {
// Counts without converting: with no output buffer the call just returns the size needed. If that
// is not positive, the UTF-8 length stands in. Empty text is answered first, without a call.
size_t ansiBytes(const std::string& utf8) {
    const std::u16string wide = toUtf16(utf8);
    if (wide.empty()) return 0;
    const int n = quirn::codepage::wideToNarrow(quirn::codepage::kCodePageAnsi, wide.data(),
                                                static_cast<int>(wide.size()), nullptr, 0);
    return n > 0 ? static_cast<size_t>(n) : utf8.size();
}
}  // namespace

size_t passwordBytes(const std::string& utf8) {
    return ansiBytes(utf8);
}

size_t sqlBytes(const std::string& utf8, bool asUtf8) {
    return asUtf8 ? utf8.size() : ansiBytes(utf8);
}

// roleNumber searches these names for 0 to 3, so a new role needs its case here and a higher loop
// limit there.
const char* roleName(int32_t role) {
    switch (role) {
        case 0:
            return "user";
        case 1:
            return "reader";
        case 2:
            return "manager";
        case 3:
            return "administrator";
        default:
            return "?";
    }
}

// Case is ignored for ASCII letters: "READER" gives 1 and "Admin" gives 3 through the short form.
// The "?" of roleName is never matched, because only known numbers are tried.
int32_t roleNumber(const std::string& name) {
    std::string n = name;
    for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (n == "admin") return 3;
    for (int32_t r = 0; r <= 3; ++r)
        if (n == roleName(r)) return r;
    return -1;
}

// A type name the library does not know, or a type table that cannot be read, counts as not
// binary.
bool binaryType(const std::string& type) {
    constexpr int kBinaryClass = 4;
    const int32_t sn = TOV_GetSNByFieldTypeName(toUtf16(type).c_str());
    TypeLength info;
    return sn >= 0 && typeLength(sn, info) && info.typeClass == kBinaryClass;
}

// Builds the whole definition in one zeroed buffer and sends it in a single call. An unknown type
// name returns the library's negative code before anything reaches the server.
int32_t Connection::createTable(const TableDef& def) {
    const size_t n = def.fields.size();
    // The structure ends in a field array, so the size follows the field count but never falls
    // below the structure itself, which matters for a definition with few or no fields.
    std::vector<uint8_t> buf(
        std::max(sizeof(TableStructure), offsetof(TableStructure, fields) + n * sizeof(FieldInfo)),
        0);
    auto* ts = reinterpret_cast<TableStructure*>(buf.data());
    putField(ts->name, def.name);
    ts->info.fieldCount = static_cast<int32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        FieldInfo& f = ts->fields[i];
        const FieldDef& fd = def.fields[i];
        putField(f.text1, fd.name);
        const int32_t sn = TOV_GetSNByFieldTypeName(toUtf16(fd.type).c_str());
        if (sn < 0) return sn;
        f.typeWord = TOV_TYPEWORD(sn, 0);
        f.value1 = fd.indexType;
        TypeLength type;
        typeLength(sn, type);
        // A length of 0 is replaced by the type's maximum, so a field declared without a length
        // gets the longest its type allows.
        f.length = fd.length != 0 ? fd.length : type.max;
    }
    return TOV_CreateTable(h_, ts);
}

int32_t Connection::tableSpace(const std::string& table, TableSpace& space) {
    // The record ends in a text the server sizes; 4 KiB of it holds the few lines it has.
    std::vector<uint8_t> buf(sizeof(StorageSpaceInfo) + 4096, 0);
    auto* info = reinterpret_cast<StorageSpaceInfo*>(buf.data());
    int32_t len = static_cast<int32_t>(buf.size());
    const int32_t rc = TOV_GetStorageSpaceInfo(h_, u"main", toUtf16(table).c_str(), info, &len);
    if (rc < 0) return rc;
    const size_t units = (buf.size() - offsetof(StorageSpaceInfo, szText)) / sizeof(TOV_WCHAR);
    const std::string text = toUtf8(info->szText, units);
    // Reset only after the call succeeded: a failure leaves the caller's values alone, and a
    // figure the reply does not mention reads as 0.
    space = TableSpace{};
    size_t from = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        const std::string line = text.substr(from, to - from);
        from = to + 1;
        // The last blank separates name and number because a name may contain blanks itself:
        // "index bytes 4096" splits into "index bytes" and 4096. Lines without a blank and unknown
        // names are ignored.
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        const std::string key = line.substr(0, blank);
        const uint64_t n = std::strtoull(line.c_str() + blank + 1, nullptr, 10);
        if (key == "bytes") space.bytes = n;
        if (key == "records") space.records = n;
        if (key == "index bytes") space.indexBytes = n;
    }
    return rc;
}

int32_t Connection::fullTextFields(const std::string& table, std::vector<std::string>& names) {
    names.clear();
    std::string text;
    // The full-text index is addressed as a space of its own, named after the table with "$fts"
    // appended.
    const std::u16string space = toUtf16(table + "$fts");
    const int32_t rc = textReply(text, [&](TOV_WCHAR* buf, int32_t* bytes) {
        return TOV_GetIndexSpaceCol(h_, space.c_str(), u"", buf, bytes);
    });
    if (rc < 0) return rc;
    // Record text with a line of names (field, type): the first value of each further line.
    size_t from = text.find('\n');
    // from always points at the line break before the next line, so the header line is skipped and
    // a final line break ends the loop. For "a\tb\nT\tX\n" the only name collected is "T".
    while (from != std::string::npos && from + 1 < text.size()) {
        const size_t start = from + 1;
        from = text.find('\n', start);
        const std::string line =
            text.substr(start, (from == std::string::npos ? text.size() : from) - start);
        const std::string name = line.substr(0, line.find('\t'));
        if (!name.empty() && name != "\r") names.push_back(name);
    }
    return rc;
}

int32_t Connection::sourceTables(const RecordSetHandle& handle, uint32_t rec,
                                 std::vector<std::string>& names) {
    names.clear();
    // The record number is set in a copy of the handle, so the caller's current record does not
    // move.
    RecordSetHandle at = handle;
    at.iCurRec = static_cast<int32_t>(rec);
    constexpr int32_t kRoom = 16;
    // The reply is a grid of 16 slots of 256 units each, name i starting at unit i * 256. count
    // goes in as the number of slots and comes back as the number of names, and the loop stops at
    // 16 whatever it says.
    std::vector<TOV_WCHAR> buf(static_cast<size_t>(kRoom) * 256, 0);
    int32_t count = kRoom;
    const int32_t rc = TOV_GetTableNameByRecord(h_, buf.data(), &count, &at);
    if (rc < 0) return rc;
    for (int32_t i = 0; i < count && i < kRoom; ++i)
        names.push_back(toUtf8(buf.data() + static_cast<size_t>(i) * 256, 256));
    return rc;
}

int32_t Connection::dropTable(const std::string& table) {
    return TOV_DropTableByName(h_, toUtf16(table).c_str());
}

int32_t Connection::clearTable(const std::string& table) {
    return TOV_ClearTableByName(h_, toUtf16(table).c_str());
}

namespace {
// Account and group records come in an array the caller sizes: start with room for 16 and grow
// to the count the server reports until they fit. each() sees every record that arrived.
template <typename Record, typename Get, typename Each>
int32_t fetchAll(Get get, Each each) {
    int32_t room = 16;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<Record> buf(static_cast<size_t>(room));
        int32_t count = room;
        const int32_t rc = get(buf.data(), &count);
        // count is a number of records here, not bytes. If 40 are reported against room for 16,
        // the next try offers 40; each() has not run yet, so no row is delivered twice.
        if (rc == kBufferTooSmall && count > room) {
            room = count;
            continue;
        }
        if (rc < 0) return rc;
        for (int32_t i = 0; i < count && i < room; ++i) each(buf[static_cast<size_t>(i)]);
        return rc;
    }
    return kBufferTooSmall;
}
}  // namespace

// Each row costs a further server call for its groups, made after the account array has arrived.
// If that call fails, the row is kept with empty groups and the overall result is unaffected.
int32_t Connection::users(const std::string& name, std::vector<UserRow>& rows) {
    const std::u16string wname = toUtf16(name);
    rows.clear();
    return fetchAll<UserInfo>(
        [&](UserInfo* buf, int32_t* count) { return TOV_GetUser(h_, buf, count, wname.c_str()); },
        [&](const UserInfo& u) {
            UserRow row;
            row.name = getField(u.name);
            row.role = u.value1;
            std::string groups;
            const std::u16string uname = toUtf16(row.name);
            if (textReply(groups, [&](TOV_WCHAR* b, int32_t* bytes) {
                    return TOV_GetGroupOfUser(h_, b, bytes, uname.c_str());
                }) >= 0)
                row.groups = joinList(splitList(groups));
            rows.push_back(row);
        });
}

// Works like users() with the roles reversed: one more call per group fetches its members, and a
// failure there only leaves the member list empty.
int32_t Connection::groups(const std::string& name, std::vector<GroupRow>& rows) {
    const std::u16string wname = toUtf16(name);
    rows.clear();
    return fetchAll<GroupInfo>(
        [&](GroupInfo* buf, int32_t* count) { return TOV_GetGroup(h_, buf, count, wname.c_str()); },
        [&](const GroupInfo& g) {
            GroupRow row;
            row.name = getField(g.name);
            row.description = getField(g.text1);
            std::string members;
            const std::u16string gname = toUtf16(row.name);
            if (textReply(members, [&](TOV_WCHAR* b, int32_t* bytes) {
                    return TOV_GetUserOfGroup(h_, b, bytes, gname.c_str());
                }) >= 0)
                row.members = joinList(splitList(members));
            rows.push_back(row);
        });
}

int32_t Connection::addUser(const std::string& name, const std::string& password, int32_t role) {
    auto user = std::make_unique<UserInfo>();
    *user = UserInfo{};
    putField(user->name, name);
    putField(user->text1, password);
    user->value1 = role;
    // The last argument is 1 for a new account; changePassword makes the same call with 0 to
    // update an existing one.
    const int32_t rc = TOV_AddUser(h_, user.get(), 1);
    // The record still holds the password in clear, so it is overwritten before its memory is
    // released, whether or not the call succeeded.
    volatile TOV_WCHAR* p = user->text1;
    for (size_t i = 0; i < sizeof user->text1 / sizeof user->text1[0]; ++i) p[i] = 0;
    return rc;
}

int32_t Connection::changePassword(const std::string& name, const std::string& password) {
    // A change sends the whole record: the account's own, read first, so that its role and
    // texts stay as they are.
    auto user = std::make_unique<UserInfo>();
    *user = UserInfo{};
    const std::u16string wname = toUtf16(name);
    bool found = false;
    const int32_t got = fetchAll<UserInfo>(
        [&](UserInfo* buf, int32_t* count) { return TOV_GetUser(h_, buf, count, wname.c_str()); },
        [&](const UserInfo& u) {
            // The name must match exactly, including case, so a reply with other accounts cannot
            // cause the wrong record to be rewritten. The first match wins.
            if (!found && getField(u.name) == name) {
                *user = u;
                found = true;
            }
        });
    if (got < 0) return got;
    // Stopping here matters: the record is still blank and would otherwise be sent as the
    // account's data.
    if (!found) return kNoSuchUser;
    putField(user->text1, password);
    // password_ is not changed here. A caller that changes the password of its own login must also
    // call setPassword(), or the next login would use the old one.
    const int32_t rc = TOV_AddUser(h_, user.get(), 0);
    volatile TOV_WCHAR* p = user->text1;
    for (size_t i = 0; i < sizeof user->text1 / sizeof user->text1[0]; ++i) p[i] = 0;
    return rc;
}

int32_t Connection::dropUser(const std::string& name) {
    return TOV_DeleteUser(h_, toUtf16(name).c_str());
}

int32_t Connection::addGroup(const std::string& name, const std::string& description) {
    return TOV_AddGroup(h_, toUtf16(name).c_str(), toUtf16(description).c_str(), 1);
}

// An empty table name selects the full backup, which does not touch *records. Note the fields: the
// backup's name is text1 in the full request but text2 in the table request, where text1 is the
// table.
int32_t Connection::backup(const std::string& name, const std::string& table, int32_t* records) {
    if (table.empty()) {
        BackupRequest r{};
        putField(r.text1, name);
        return TOV_Backup(h_, &r);
    }
    TableBackupRequest r{};
    putField(r.text1, table);
    putField(r.text2, name);
    return TOV_BackupTable(h_, records, &r);
}

// The list is returned as the server wrote it, not split into parts.
int32_t Connection::backups(const std::string& prefix, std::string& list) {
    return textReply(list, [&](TOV_WCHAR* buf, int32_t* bytes) {
        return TOV_GetBakDateList(h_, 0, toUtf16(prefix).c_str(), buf, bytes);
    });
}

int32_t Connection::restore(const std::string& name, const std::string& table,
                            const std::string& as, int32_t* records) {
    if (table.empty()) {
        BackupRequest r{};
        putField(r.text1, name);
        return TOV_Restore(h_, &r);
    }
    TableBackupRequest r{};
    // A new name travels in the same field as the table, after a semicolon: table "orders"
    // restored as "orders2" is sent as "orders;orders2". For a full restore, as is ignored and
    // *records is not written.
    putField(r.text1, as.empty() ? table : table + ";" + as);
    putField(r.text2, name);
    return TOV_RestoreTable(h_, records, &r);
}

int32_t Connection::dropGroup(const std::string& name) {
    return TOV_DeleteGroup(h_, toUtf16(name).c_str());
}

int32_t Connection::addMember(const std::string& user, const std::string& group) {
    return TOV_AddUserToGroup(h_, toUtf16(user).c_str(), toUtf16(group).c_str());
}

int32_t Connection::removeMember(const std::string& user, const std::string& group) {
    return TOV_DeleteUserFromGroup(h_, toUtf16(user).c_str(), toUtf16(group).c_str());
}

// Goes through textReply, so a command whose reply is too large is sent again with more room;
// words used here should be harmless to repeat.
int32_t Connection::serverCommand(const std::u16string& word, std::string& text) {
    return textReply(text, [&](TOV_WCHAR* buf, int32_t* bytes) {
        return TOV_Command(h_, word.c_str(), u"", 0, buf, bytes);
    });
}

// The result code is dropped on purpose of the interface: the caller gets only a text, and must
// cope with an empty one.
std::string Connection::lastError() {
    std::string text;
    serverCommand(u"lasterror", text);
    return text;
}

int32_t Connection::serverStats(std::string& text) {
    return serverCommand(u"stats", text);
}

}  // namespace qcli
