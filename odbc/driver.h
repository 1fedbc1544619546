// The handles of the ODBC driver and what its parts share. Everything inside the driver is
// UTF-8 (std::string); the W entry points convert at the border, and the library is spoken to
// in UTF-16 (TOV_WCHAR, char16_t here on every platform).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quirn/tov.h"

namespace qodbc {

// ---- text ----

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
// A terminated UTF-16 text of at most maxUnits units (a fixed field of a library record).
std::string toUtf8(const char16_t* text, size_t maxUnits);
// An ODBC input text: len is SQL_NTS or a count of bytes (narrow) or characters (wide).
std::string narrowArg(const SQLCHAR* s, SQLINTEGER len);
std::string wideArg(const SQLWCHAR* s, SQLINTEGER len);
// Whether the server's code page holds every character of text exactly (65001 holds all).
bool fitsCodePage(unsigned codePage, std::string_view utf8);

// Writes a text result into an ODBC buffer: narrow (UTF-8 bytes) or wide (UTF-16 units).
// cap is the buffer's size in bytes for narrow, in bytes or characters for wide as `capInChars`
// says; *outLen gets the full length (bytes or characters, as the caller counts them). Returns
// false when the text was cut (the caller adds 01004).
bool putNarrow(std::string_view text, SQLPOINTER buf, SQLLEN capBytes, SQLLEN* outLen);
bool putWide(std::string_view utf8, SQLPOINTER buf, SQLLEN capBytes, SQLLEN* outBytes);

// ---- diagnostics ----

struct DiagRecord {
    std::string state;
    int32_t native = 0;
    std::string message;
};

enum class Kind : uint32_t {
    kEnv = 0x454E5651,
    kDbc = 0x44425151,
    kStmt = 0x53544D51,
    kDesc = 0x44534351
};

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    Kind kind;
    std::vector<DiagRecord> diags;
    SQLRETURN lastReturn = SQL_SUCCESS;
    SQLLEN diagRowCount = 0;
    std::recursive_mutex lock;  // one call at a time on a handle (SQLCancel excepted)

    void clearDiags() { diags.clear(); }
    SQLRETURN error(const char* state, const std::string& message, int32_t native = 0);
    void warn(const char* state, const std::string& message, int32_t native = 0);
};

// ---- environment, connection ----

struct Env : Handle {
    Env() : Handle(Kind::kEnv) {}
    SQLINTEGER odbcVersion = SQL_OV_ODBC3;
};

// Runs library calls on a thread of the connection's own, so that the calling thread can give a
// statement up (SQLCancel) while the server still works on it: the thread then finishes into
// nothing and the connection logs in again for its next statement.
class Worker;

struct Stmt;

struct Dbc : Handle {
    explicit Dbc(Env* e) : Handle(Kind::kDbc), env(e) {}
    ~Dbc();  // frees the statements still allocated on it
    Env* env;
    TOV_HCONN conn = 0;
    bool connected = false;
    bool sessionLost = false;  // a cancel gave the session up: log in again before the next call
    // The server went away or dropped the session: every call after it fails with 08S01 until
    // the application connects anew (set by any statement's thread).
    std::atomic<bool> linkLost{false};
    std::string host, user, password, dsn, database = "main";
    uint16_t port = 4409;
    unsigned codePage = 65001;  // the server's narrow code page (CODEPAGE, else the server's)
    std::string serverVersion;
    SQLUINTEGER loginTimeout = 0;
    SQLUINTEGER connectionTimeout = 0;
    std::shared_ptr<Worker> worker;
    std::mutex workerLock;
    std::mutex execLock;  // a statement and the fetch of its last error go together
    // The statements allocated on the connection (under `lock`): SQLDisconnect frees those the
    // application left, since the driver manager drops its own records of them then and
    // nobody could free them later.
    std::vector<Stmt*> stmts;

    void forgetPassword();
    // The server's words about the session's last failed request ("" when there are none).
    std::string lastError();
    // Logs in anew after a cancel gave the session up; the negative result on failure.
    int32_t relogin();
};

// ---- statements ----

struct BoundCol {
    SQLSMALLINT cType = 0;
    SQLPOINTER data = nullptr;
    SQLLEN cap = 0;
    SQLLEN* ind = nullptr;
};

struct Param {
    SQLSMALLINT io = SQL_PARAM_INPUT;
    SQLSMALLINT cType = SQL_C_DEFAULT;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLPOINTER data = nullptr;
    SQLLEN cap = 0;
    SQLLEN* ind = nullptr;
    bool bound = false;
    // Data at execution: the pieces SQLPutData sent, and whether any came (NULL otherwise).
    bool atExec = false;
    bool gotData = false;
    bool putNull = false;
    std::string pieces;
};

struct Column {
    std::string name, declared;
    SQLSMALLINT sqlType = SQL_WVARCHAR;
    SQLULEN size = 255;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
    std::string table;
};

// One value of a row: null, or bytes (UTF-8 text, decimal numbers, or a BLOB's bytes).
struct Value {
    bool null = true;
    bool blob = false;
    std::string bytes;
};

struct Desc;

struct Stmt : Handle {
    explicit Stmt(Dbc* d);
    ~Stmt();
    Dbc* dbc;
    // The statement's text after SQLPrepare, and its placeholders' positions.
    std::string prepared;
    std::vector<size_t> marks;
    bool isPrepared = false;
    std::vector<Param> params;
    std::vector<BoundCol> bound;  // index 0 is the bookmark column (unsupported)

    // The result: columns, the record set on the server, and the page of rows in memory.
    std::vector<Column> cols;
    bool hasSet = false;  // a record set is open on the server
    RecordSetHandle set{};
    uint32_t setFields = 0;
    int64_t rowCount = -1;                 // changed records, or the record set's record count
    bool hasResult = false;                // columns were described (a cursor is open)
    uint32_t nextRec = 0;                  // the first record not read yet
    std::vector<std::vector<Value>> rows;  // the current page
    size_t pagePos = 0;                    // the next row of the page to hand out
    bool current = false;                  // a row is current (after a fetch)
    std::vector<Value> row;                // the current row (for SQLGetData)
    int lastGetCol = -1;                   // SQLGetData in pieces: the column and the offset
    size_t getOffset = 0;
    std::vector<char> page;  // the reply buffer of the bulk reads
    // A result built by the driver (catalog functions, SQLGetTypeInfo) rather than the server.
    bool local = false;

    // Data at execution.
    int needData = -1;  // the parameter SQLParamData asks for next, or -1
    bool inDataExec = false;

    // Attributes.
    SQLULEN rowArraySize = 1;
    SQLULEN rowBindType = SQL_BIND_BY_COLUMN;
    SQLULEN* rowsFetchedPtr = nullptr;
    SQLUSMALLINT* rowStatusPtr = nullptr;
    SQLLEN* bindOffsetPtr = nullptr;
    SQLULEN paramsetSize = 1;
    SQLULEN queryTimeout = 0;
    SQLULEN maxRows = 0;
    SQLULEN maxLength = 0;
    SQLULEN paramBindType = SQL_PARAM_BIND_BY_COLUMN;
    SQLULEN* paramsProcessedPtr = nullptr;
    SQLUSMALLINT* paramStatusPtr = nullptr;
    SQLULEN retrieveData = SQL_RD_ON;
    SQLULEN noscan = SQL_NOSCAN_OFF;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> executing{false};
    std::unique_ptr<Desc> ard, apd, ird, ipd;

    void closeCursor();
};

struct Desc : Handle {
    Desc(Stmt* s, bool row, bool app) : Handle(Kind::kDesc), stmt(s), isRow(row), isApp(app) {}
    Stmt* stmt;
    bool isRow, isApp;
};

// ---- the parts ----

// Runs work(conn) for a statement, cancellable: -1 with *wasCancelled when SQLCancel gave it up.
// A given-up work still runs to its end on the connection's old thread, after this call and the
// statement may be gone: it must own (capture by value) everything it reads and writes.
int32_t runCancellable(Stmt* st, std::function<int32_t(TOV_HCONN)> work, bool* wasCancelled);

// Sets the handle's diagnostics for a negative result code of the library; returns SQL_ERROR.
SQLRETURN libraryError(Handle* h, Dbc* dbc, int32_t code, bool askServer, const char* what);
const char* sqlStateFor(int32_t code, std::string_view detail, bool connecting);

SQLRETURN connectWith(Dbc* dbc, const std::string& connStr, std::string* completed);
SQLRETURN connectDsn(Dbc* dbc, const std::string& dsn, const std::string& user,
                     const std::string& password);
SQLRETURN disconnect(Dbc* dbc);
// A statement allocated on dbc, or its removal from dbc and end (the caller holds dbc->lock).
Stmt* allocStmt(Dbc* dbc);
void freeStmt(Stmt* st);

SQLRETURN execDirect(Stmt* st, const std::string& sql);
SQLRETURN prepare(Stmt* st, const std::string& sql);
SQLRETURN execute(Stmt* st);
SQLRETURN paramData(Stmt* st, SQLPOINTER* value);
SQLRETURN putData(Stmt* st, SQLPOINTER data, SQLLEN len);
SQLRETURN fetch(Stmt* st);
SQLRETURN getData(Stmt* st, SQLUSMALLINT col, SQLSMALLINT cType, SQLPOINTER buf, SQLLEN cap,
                  SQLLEN* ind);
SQLRETURN moreResults(Stmt* st);
SQLRETURN cancel(Stmt* st);
// Column attributes as text or number (SQLColAttribute, SQLDescribeCol).
SQLRETURN colAttribute(Stmt* st, SQLUSMALLINT col, SQLUSMALLINT field, std::string* text,
                       SQLLEN* number, bool* isText);
// Parameter placeholders outside literals, quoted names and comments.
bool findPlaceholders(std::string_view sql, std::vector<size_t>& marks, std::string& why);

// A result made by the driver: columns and rows of text (null where the optional is empty).
struct LocalRow {
    std::vector<Value> values;
};
void setLocalResult(Stmt* st, std::vector<Column> cols, std::vector<std::vector<Value>> rows);
Value textValue(std::string s);
Value intValue(int64_t v);
Value nullValue();

SQLRETURN tables(Stmt* st, const std::string& catalog, const std::string& schema,
                 const std::string& table, const std::string& types, bool catNull, bool schemaNull);
SQLRETURN columns(Stmt* st, const std::string& table, const std::string& column);
SQLRETURN statistics(Stmt* st, const std::string& table);
SQLRETURN primaryKeys(Stmt* st, const std::string& table);
SQLRETURN emptyCatalogResult(Stmt* st, const std::vector<const char*>& names);
SQLRETURN typeInfo(Stmt* st, SQLSMALLINT type);
SQLRETURN getInfo(Dbc* dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT cap, SQLSMALLINT* len,
                  bool wide);
SQLRETURN getFunctions(Dbc* dbc, SQLUSMALLINT id, SQLUSMALLINT* supported);

// The SQL type, column size and type name of a column declared so (INTEGER, TEXT, ...).
void typeOfDeclared(Column& c);

}  // namespace qodbc
