// One logged-in connection to a server, in the client's own terms: UTF-8 texts, vectors and
// tables, and the library's result codes. Everything goes through the public exports.
#pragma once

#include <quirn/tov.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format.h"

namespace qcli {

// The text of a result code from TOV_ErrorString, without the code the library appends.
std::string errorText(int32_t code);

struct FieldDef {
    std::string name;
    std::string type;        // a field type name (INTEGER, DATE, VCHAR, DOCUMENT, ...)
    uint32_t length = 0;     // 0: the type's own length
    uint32_t indexType = 0;  // the index type number of the field (0: none asked for)
};

// A row of the library's field type table.
struct FieldType {
    std::string name;
    uint32_t length = 0;       // the type's length, or the most a field may declare
    bool takesLength = false;  // whether a field declares its own length (up to `length`)
};
// The field types the library knows, in the order of its type table.
std::vector<FieldType> fieldTypes();
std::vector<std::string> fieldTypeNames();
// The name of an index type number (empty for 0, the number itself for an unknown one).
std::string indexTypeName(uint32_t sn);

// How many bytes a password takes in the ANSI code page, which the login record carries.
size_t passwordBytes(const std::string& utf8);
// The most bytes of a password that reach the server.
constexpr size_t kMaxPasswordBytes = 31;
// The bytes a statement takes once converted (UTF-8, or the ANSI code page).
size_t sqlBytes(const std::string& utf8, bool asUtf8);

// The roles of accounts by number (0 user, 1 reader, 2 manager, 3 administrator).
const char* roleName(int32_t role);
// The number of a role name (also "admin"), -1 for none.
int32_t roleNumber(const std::string& name);

// What the storage space tells of a table.
struct TableSpace {
    uint64_t records = 0;
    uint64_t bytes = 0;       // its pages and those of its own indexes
    uint64_t indexBytes = 0;  // its full-text index
};

// Whether a field may be declared with its length: a type whose fields always have its own
// length, or that caps it, refuses another; why says which.
bool lengthAllowed(const FieldDef& field, std::string& why);

// Whether a field type holds binary values (SOB, LOB, DOB: BLOBs).
bool binaryType(const std::string& type);

struct TableDef {
    std::string name;
    std::vector<FieldDef> fields;
};

struct UserRow {
    std::string name;
    int32_t role = 0;
    std::string groups;  // the groups the user belongs to, ", " between them
};

struct GroupRow {
    std::string name;
    std::string description;
    std::string members;  // ", " between them
};

// A query's outcome: the record set's handle (kept open for the record commands) and the
// records read from it.
struct QueryResult {
    RecordSetHandle handle{};
    bool hasSet = false;  // a statement without result records leaves no set
    int32_t changes = 0;  // what the server answered for a statement without records
    ResultTable table;
};

class Connection {
  public:
    Connection() = default;
    // A view of a handle that another Connection owns: it never logs out.
    explicit Connection(TOV_HCONN borrowed) : h_(borrowed), owned_(false) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int32_t open(const std::string& host, uint16_t port, const std::string& user,
                 const std::string& password);
    void close();
    // Hands the handle over to the caller, who logs it out; the connection is then closed.
    TOV_HCONN release();
    // Exchanges everything with another connection.
    void swap(Connection& other) noexcept;
    // The password of the last successful open (for \c to the same account elsewhere).
    const std::string& password() const { return password_; }
    // After the account's password changed: the next login again takes the new one.
    void setPassword(const std::string& password) { password_ = password; }
    bool isOpen() const { return h_ != 0; }
    TOV_HCONN handle() const { return h_; }
    const std::string& user() const { return user_; }
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }

    // ---- catalog ----
    int32_t tableNames(std::vector<std::string>& names);
    int32_t describeTable(const std::string& table, TableDef& def);
    int32_t createTable(const TableDef& def);
    int32_t dropTable(const std::string& table);
    int32_t clearTable(const std::string& table);
    int32_t tableSpace(const std::string& table, TableSpace& space);
    // The fields the table's full-text index holds (none when it has no index).
    int32_t fullTextFields(const std::string& table, std::vector<std::string>& names);
    // The tables record rec of a record set comes from.
    int32_t sourceTables(const RecordSetHandle& handle, uint32_t rec,
                         std::vector<std::string>& names);

    // ---- accounts ----
    int32_t users(const std::string& name, std::vector<UserRow>& rows);
    int32_t groups(const std::string& name, std::vector<GroupRow>& rows);
    int32_t addUser(const std::string& name, const std::string& password, int32_t role = 0);
    // Sets the password of an existing account, keeping the rest of its record.
    int32_t changePassword(const std::string& name, const std::string& password);
    int32_t dropUser(const std::string& name);
    int32_t addGroup(const std::string& name, const std::string& description);
    int32_t dropGroup(const std::string& name);
    // Backups in the server's backup folder: of everything, or of one table (its records
    // counted in *records); the list of backups, newest first; restores of everything, or of
    // one table under its own name or a new one (its records counted in *records).
    int32_t backup(const std::string& name, const std::string& table, int32_t* records);
    int32_t backups(const std::string& prefix, std::string& list);
    int32_t restore(const std::string& name, const std::string& table, const std::string& as,
                    int32_t* records);
    int32_t addMember(const std::string& user, const std::string& group);
    int32_t removeMember(const std::string& user, const std::string& group);

    // ---- records ----
    // Adds records given as record text (a line of field names, then one record a line);
    // the result is the number of records added.
    int32_t addRecords(const std::string& table, const std::string& recordText);
    // Appends records (record text lines, the fields named by the names line) in one append
    // sequence; the result is the number of records appended.
    int32_t appendRecords(const std::string& table, const std::string& names,
                          const std::vector<std::string>& lines);

    // ---- SQL and record sets ----
    int32_t query(const std::string& sql, bool utf8, int timeout, QueryResult& result);
    int32_t closeSet(const RecordSetHandle& handle);
    // A field of record rec as raw bytes (a BLOB read).
    int32_t readBlob(const RecordSetHandle& handle, uint32_t rec, uint32_t field,
                     std::string& bytes);
    int32_t setField(const RecordSetHandle& handle, uint32_t rec, uint32_t field,
                     const std::string& value);
    // Sets a field to a text sent as UTF-8 (a BLOB write with the UTF-8 flag), for texts the
    // ANSI code page would change.
    int32_t setFieldUtf8(const RecordSetHandle& handle, uint32_t rec, uint32_t field,
                         const std::string& utf8);
    int32_t deleteRecord(const RecordSetHandle& handle, uint32_t rec);
    // The server's own words about the last failure of this session (may be empty).
    std::string lastError();
    // The server's statistics (its "stats" command; administrators only).
    int32_t serverStats(std::string& text);
    // Asks the server whether its ANSI code page is the client's: a statement sent in the ANSI
    // code page must come back (in UTF-8) with the characters it had. False when it does not;
    // a server that cannot be asked counts as agreeing.
    bool checkCodePage();
    // What the last checkCodePage() found.
    bool sameCodePage() const { return sameCodePage_; }
    // The code page the server said it has (empty: it did not say).
    const std::string& serverCodePage() const { return serverCodePage_; }

  private:
    // A word of the server's TOV_Command road and its text reply.
    int32_t serverCommand(const std::u16string& word, std::string& text);
    int32_t fieldNames(const RecordSetHandle& set, std::vector<std::string>& names);
    int32_t readRecords(const RecordSetHandle& set, uint32_t first,
                        std::vector<std::vector<Cell>>& rows);
    // Runs a text-reply export, growing the buffer when the reply does not fit.
    template <typename Call>
    int32_t textReply(std::string& text, Call call);

    TOV_HCONN h_ = 0;
    bool owned_ = true;
    std::string host_;
    uint16_t port_ = 0;
    std::string user_;
    std::string password_;  // kept for logging in again, wiped when the connection goes
    bool sameCodePage_ = true;
    std::string serverCodePage_;
};

// The parts of a list text the server separates with ';'.
std::vector<std::string> splitList(const std::string& text);

}  // namespace qcli
