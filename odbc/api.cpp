// The ODBC entry points, narrow (UTF-8) and wide (UTF-16): each checks its handle, clears its
// diagnostics, converts its texts and calls the driver's part that does the work.
#include <algorithm>
#include <cstring>

#include "driver.h"

using namespace qodbc;

namespace {

// Turns an opaque handle from the application back into its object, or gives null for a null
// handle or one of another kind. The template type and k must name the same class, because the
// last cast is unchecked: as<Stmt> with Kind::kDbc would treat a connection as a statement. The
// kind is read through the pointer, so the handle must still point at a live object.
template <typename T>
T* as(SQLHANDLE h, Kind k) {
    // The handle arrives as a plain void pointer, so this cast only holds while Handle sits at the
    // very start of each handle class. A base class placed before it would make kind be read from
    // the wrong bytes.
    auto* p = static_cast<Handle*>(h);
    if (p == nullptr || p->kind != k) return nullptr;
    return static_cast<T*>(p);
}

// The common exit of the entry points: it settles the return code and records it for
// SQL_DIAG_RETURNCODE. The caller must still hold the handle's lock, since both diags and
// lastReturn are touched.
SQLRETURN done(Handle* h, SQLRETURN rc) {
    // Lets the working parts just add a warning and return SQL_SUCCESS; the code is raised here.
    // For example, connectAttr warns 01S02 for autocommit off and returns success, and the
    // application gets SQL_SUCCESS_WITH_INFO. Errors and SQL_NO_DATA pass through unchanged.
    if (rc == SQL_SUCCESS && !h->diags.empty()) rc = SQL_SUCCESS_WITH_INFO;
    h->lastReturn = rc;
    return rc;
}

// The common entrance. The order matters: the kind is checked before the lock is touched, because
// the lock lives inside the object, and the old diagnostics are cleared only under the lock. The
// guard is a local of the calling function, so it is held until that function returns, done()
// included. It expands to several statements that declare names, so it belongs at the top of a
// function body and not under an unbraced if.
#define ENTER(Type, kind, var, handle)                          \
    Type* var = as<Type>(handle, Kind::kind);                   \
    if (var == nullptr) return SQL_INVALID_HANDLE;              \
    std::lock_guard<std::recursive_mutex> entryLock(var->lock); \
    var->clearDiags()

// The catalog calls convert their name arguments through this pair, so a rule meant for catalog
// names alone can be added here without touching the SQL texts and connection strings.
std::string catalogArg(const SQLCHAR* s, SQLSMALLINT len) {
    return narrowArg(s, len);
}
std::string catalogArgW(const SQLWCHAR* s, SQLSMALLINT len) {
    return wideArg(s, len);
}

// A text result counted in characters (narrow: bytes) into an ODBC buffer.
SQLRETURN putText(Handle* h, const std::string& text, SQLPOINTER buf, SQLLEN capChars,
                  SQLSMALLINT* outChars, bool wide) {
    // Receives the length that the put function reports. It is in bytes for both widths, which is
    // why the wide branch divides it afterwards.
    SQLLEN n = 0;
    bool whole;
    if (wide) {
        // putWide works in bytes while capChars counts characters. With a 2-byte SQLWCHAR, a
        // capacity of 10 is passed on as 20, and a reported length of 24 bytes becomes 12
        // characters on the next line.
        whole = putWide(text, buf, capChars * static_cast<SQLLEN>(sizeof(SQLWCHAR)), &n);
        n /= static_cast<SQLLEN>(sizeof(SQLWCHAR));
    } else {
        whole = putNarrow(text, buf, capChars, &n);
    }
    // The output is a 16-bit signed number, so longer lengths are held at 32767, its maximum. A
    // bare cast would turn 40000 into -25536.
    if (outChars != nullptr) *outChars = static_cast<SQLSMALLINT>(std::min<SQLLEN>(n, 32767));
    // A null buffer is a question about the length only, so nothing counts as truncated and no
    // warning is left.
    if (!whole && buf != nullptr) {
        h->warn("01004", "string data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

// Refuses a statement whose connection is no longer open. SQLAllocHandle required an open
// connection when the statement was made, but that says nothing about now. The 08003 record is
// already on the statement when this returns, so callers only have to pass SQL_ERROR to done().
SQLRETURN needConnection(Stmt* st) {
    if (!st->dbc->connected) return st->error("08003", "the connection is not open");
    return SQL_SUCCESS;
}

// ---- the shared bodies of narrow and wide calls ----

SQLRETURN driverConnect(SQLHDBC hdbc, const std::string& in, std::string* out,
                        SQLUSMALLINT completion) {
    // The lock is released when this body returns, so the entry points take it again before they
    // write the completed string.
    ENTER(Dbc, kDbc, dbc, hdbc);
    // Only the mode that demands a dialog is refused. The other completion modes go on to
    // connectWith with the string as given, and no dialog is shown for them either.
    if (completion == SQL_DRIVER_PROMPT)
        return done(dbc, dbc->error("HYC00",
                                    "the driver has no dialog; give the whole "
                                    "connection string (SQL_DRIVER_NOPROMPT)"));
    return done(dbc, connectWith(dbc, in, out));
}

// The name's capacity and length count characters here, unlike colAttr, where they count bytes.
// Each output pointer may be null and is then skipped.
SQLRETURN describeCol(SQLHSTMT h, SQLUSMALLINT col, SQLPOINTER name, SQLSMALLINT cap,
                      SQLSMALLINT* nameLen, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                      SQLSMALLINT* nullable, bool wide) {
    ENTER(Stmt, kStmt, st, h);
    // Without a result, cols says nothing about the current statement, so this test comes before
    // the column number is compared with it.
    if (!st->hasResult) return done(st, st->error("07005", "the statement has no result"));
    // Columns count from 1, and column 0 must be stopped here because the index below is col - 1.
    // With 3 columns, 1 to 3 are accepted and map to cols[0] to cols[2].
    if (col < 1 || col > st->cols.size())
        return done(st, st->error("07009", "no column " + std::to_string(col)));
    const Column& c = st->cols[col - 1];
    // The code is kept until the end, so a name that was cut still lets the type, size, digits and
    // nullability be filled in before the warning code is returned.
    const SQLRETURN rc = putText(st, c.name, name, cap, nameLen, wide);
    if (type != nullptr) *type = c.sqlType;
    if (size != nullptr) *size = c.size;
    if (digits != nullptr) *digits = c.digits;
    if (nullable != nullptr) *nullable = c.nullable;
    return done(st, rc);
}

// Answers one attribute of a column, either as text into chars or as a number into number.
// colAttribute decides which by setting isText, and the other output is left untouched. Text sizes
// are in bytes for narrow and wide alike, so capBytes goes to putWide without being multiplied.
SQLRETURN colAttr(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER chars,
                  SQLSMALLINT capBytes, SQLSMALLINT* lenBytes, SQLLEN* number, bool wide) {
    ENTER(Stmt, kStmt, st, h);
    std::string text;
    SQLLEN n = 0;
    bool isText = false;
    SQLRETURN rc = colAttribute(st, col, field, &text, &n, &isText);
    // On anything but plain success the outputs are not written; the code is handed on as
    // colAttribute gave it.
    if (rc != SQL_SUCCESS) return done(st, rc);
    if (isText) {
        SQLLEN len = 0;
        const bool whole =
            wide ? putWide(text, chars, capBytes, &len) : putNarrow(text, chars, capBytes, &len);
        if (lenBytes != nullptr) *lenBytes = static_cast<SQLSMALLINT>(std::min<SQLLEN>(len, 32767));
        // The warning alone is enough: done() finds the record and turns the SQL_SUCCESS below
        // into SQL_SUCCESS_WITH_INFO.
        if (!whole && chars != nullptr) st->warn("01004", "string data, right truncated");
    } else if (number != nullptr) {
        *number = n;
    }
    return done(st, SQL_SUCCESS);
}

// Reads one diagnostic record of a handle. It uses neither ENTER nor done(), because clearing the
// diagnostics would destroy the records being asked for, and storing a return code would overwrite
// that of the call being examined. Its own truncation is likewise told only by the return code,
// without a new record.
SQLRETURN diagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLPOINTER state,
                  SQLINTEGER* native, SQLPOINTER msg, SQLSMALLINT cap, SQLSMALLINT* len,
                  bool wide) {
    auto* p = static_cast<Handle*>(h);
    if (p == nullptr) return SQL_INVALID_HANDLE;
    // A type that is not environment, connection or statement is taken as a descriptor, so an
    // unknown type fails the kind test below unless the handle really is one.
    const Kind want = type == SQL_HANDLE_ENV    ? Kind::kEnv
                      : type == SQL_HANDLE_DBC  ? Kind::kDbc
                      : type == SQL_HANDLE_STMT ? Kind::kStmt
                                                : Kind::kDesc;
    if (p->kind != want) return SQL_INVALID_HANDLE;
    if (rec < 1) return SQL_ERROR;
    // Applications read records 1, 2, 3 and so on until SQL_NO_DATA. With two records, rec 2 reads
    // diags[1] and rec 3 ends the loop here. Testing rec < 1 first keeps a negative number from
    // becoming a huge size_t in this comparison.
    if (static_cast<size_t>(rec) > p->diags.size()) return SQL_NO_DATA;
    const DiagRecord& d = p->diags[static_cast<size_t>(rec) - 1];
    if (state != nullptr) {
        // The state buffer has no capacity argument: the caller must provide room for 6
        // characters, five of state and the terminator. The code relies on d.state holding five
        // characters.
        if (wide) {
            auto* w = static_cast<SQLWCHAR*>(state);
            // SQLSTATE codes are plain ASCII, so each byte widens directly into one UTF-16 unit
            // and no conversion is needed. The cast to unsigned char prevents sign extension.
            for (int i = 0; i < 5; ++i)
                w[i] = static_cast<unsigned char>(d.state[static_cast<size_t>(i)]);
            w[5] = 0;
        } else {
            // Six bytes take the five characters together with the terminator that c_str()
            // supplies.
            std::memcpy(state, d.state.c_str(), 6);
        }
    }
    if (native != nullptr) *native = d.native;
    SQLLEN n = 0;
    bool whole;
    if (wide) {
        // The message capacity counts characters, so it is scaled to bytes for putWide and the
        // length is scaled back, as in putText. putText itself is not used because it would add a
        // warning to the list being read.
        whole = putWide(d.message, msg, cap * static_cast<SQLLEN>(sizeof(SQLWCHAR)), &n);
        n /= static_cast<SQLLEN>(sizeof(SQLWCHAR));
    } else {
        whole = putNarrow(d.message, msg, cap, &n);
    }
    if (len != nullptr) *len = static_cast<SQLSMALLINT>(std::min<SQLLEN>(n, 32767));
    // Asking with a null buffer is a length query and succeeds even though no text was delivered.
    return whole || msg == nullptr ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
}

// Reads a single diagnostic field. The first switch answers fields of the handle as a whole, which
// ignore rec; what it does not know falls through to the second, which needs a valid record
// number. Like diagRec, it leaves the diagnostics and the last return code as they are.
SQLRETURN diagField(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT id, SQLPOINTER info,
                    SQLSMALLINT capBytes, SQLSMALLINT* lenBytes, bool wide) {
    auto* p = static_cast<Handle*>(h);
    if (p == nullptr) return SQL_INVALID_HANDLE;
    (void)type;
    // Delivers a text field. Its capacity and length are in bytes for both widths, unlike the
    // character counts of diagRec, so nothing is scaled here.
    const auto text = [&](const std::string& s) -> SQLRETURN {
        SQLLEN n = 0;
        const bool whole = wide ? putWide(s, info, capBytes, &n) : putNarrow(s, info, capBytes, &n);
        if (lenBytes != nullptr) *lenBytes = static_cast<SQLSMALLINT>(std::min<SQLLEN>(n, 32767));
        return whole || info == nullptr ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
    };
    switch (id) {
        case SQL_DIAG_NUMBER:
            // Each field is written with its own integer width: SQLINTEGER for the record count,
            // SQLRETURN for the return code, SQLLEN for row counts. Changing a cast would overrun
            // the caller's variable or leave part of it unset.
            if (info != nullptr)
                *static_cast<SQLINTEGER*>(info) = static_cast<SQLINTEGER>(p->diags.size());
            return SQL_SUCCESS;
        case SQL_DIAG_RETURNCODE:
            // This is the code that done() stored.
            if (info != nullptr) *static_cast<SQLRETURN*>(info) = p->lastReturn;
            return SQL_SUCCESS;
        case SQL_DIAG_ROW_COUNT:
            // Only statements have a row count. The handle's own kind is tested, which makes the
            // downcast to Stmt below valid whatever type the caller named.
            if (p->kind != Kind::kStmt) return SQL_ERROR;
            if (info != nullptr)
                *static_cast<SQLLEN*>(info) = static_cast<SQLLEN>(static_cast<Stmt*>(p)->rowCount);
            return SQL_SUCCESS;
        case SQL_DIAG_CURSOR_ROW_COUNT:
            if (info != nullptr) *static_cast<SQLLEN*>(info) = 0;
            return SQL_SUCCESS;
        case SQL_DIAG_DYNAMIC_FUNCTION:
            return text("");
        case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
            if (info != nullptr) *static_cast<SQLINTEGER*>(info) = SQL_DIAG_UNKNOWN_STATEMENT;
            return SQL_SUCCESS;
        default:
            break;
    }
    // From here on the field belongs to one record, so rec is checked now and not earlier: a
    // caller may pass 0 with the header fields above.
    if (rec < 1) return SQL_ERROR;
    if (static_cast<size_t>(rec) > p->diags.size()) return SQL_NO_DATA;
    const DiagRecord& d = p->diags[static_cast<size_t>(rec) - 1];
    switch (id) {
        case SQL_DIAG_SQLSTATE:
            return text(d.state);
        case SQL_DIAG_NATIVE:
            if (info != nullptr) *static_cast<SQLINTEGER*>(info) = d.native;
            return SQL_SUCCESS;
        case SQL_DIAG_MESSAGE_TEXT:
            return text(d.message);
        case SQL_DIAG_CLASS_ORIGIN:
        case SQL_DIAG_SUBCLASS_ORIGIN:
            // States that begin with IM are defined by ODBC itself, the others by the ISO
            // standard. So IM001 gives "ODBC 3.0" and 08003 gives "ISO 9075". The same answer
            // serves for class and subclass.
            return text(d.state.rfind("IM", 0) == 0 ? "ODBC 3.0" : "ISO 9075");
        case SQL_DIAG_CONNECTION_NAME:
        case SQL_DIAG_SERVER_NAME:
            return text("");
        case SQL_DIAG_ROW_NUMBER:
            // Records carry no row or column position, so both fields answer with the ODBC
            // constants for unknown. The row is an SQLLEN and the column an SQLINTEGER.
            if (info != nullptr) *static_cast<SQLLEN*>(info) = SQL_ROW_NUMBER_UNKNOWN;
            return SQL_SUCCESS;
        case SQL_DIAG_COLUMN_NUMBER:
            if (info != nullptr) *static_cast<SQLINTEGER*>(info) = SQL_COLUMN_NUMBER_UNKNOWN;
            return SQL_SUCCESS;
        default:
            return SQL_ERROR;
    }
}

// Sets a connection attribute. Callers hold the connection's lock and pass the result through
// done(), which turns a warning left here into SQL_SUCCESS_WITH_INFO. Neither width needs a text
// converted, so one body serves both.
SQLRETURN connectAttr(Dbc* dbc, SQLINTEGER attr, SQLPOINTER value) {
    // Integer attributes travel inside the pointer argument itself: value is the number, not the
    // address of one, and must not be dereferenced for them.
    const auto num = reinterpret_cast<SQLULEN>(value);
    switch (attr) {
        case SQL_ATTR_AUTOCOMMIT:
            // Turning autocommit off is answered with a warning and not an error, so an
            // application that does it routinely goes on working. Nothing is stored, and
            // getConnectAttr keeps reporting autocommit on.
            if (num == SQL_AUTOCOMMIT_OFF)
                dbc->warn("01S02", "the server commits every statement: autocommit stays on");
            return SQL_SUCCESS;
        case SQL_ATTR_LOGIN_TIMEOUT:
            dbc->loginTimeout = static_cast<SQLUINTEGER>(num);
            return SQL_SUCCESS;
        case SQL_ATTR_CONNECTION_TIMEOUT:
            dbc->connectionTimeout = static_cast<SQLUINTEGER>(num);
            return SQL_SUCCESS;
        // These are accepted without being stored, so setting them changes nothing in the driver.
        // Access mode and catalog, for example, are still reported by getConnectAttr with their
        // fixed values.
        case SQL_ATTR_ACCESS_MODE:
        case SQL_ATTR_TXN_ISOLATION:
        case SQL_ATTR_CURRENT_CATALOG:
        case SQL_ATTR_QUIET_MODE:
        case SQL_ATTR_PACKET_SIZE:
        case SQL_ATTR_ODBC_CURSORS:
        case SQL_ATTR_TRACE:
        case SQL_ATTR_TRACEFILE:
            return SQL_SUCCESS;
        default:
            return dbc->error("HY092",
                              "connection attribute " + std::to_string(attr) + " is not supported");
    }
}

// Reads a connection attribute. Most cases only choose a number in v, and the common tail writes
// it; the catalog name is text and returns on its own path. cap matters for that text only.
SQLRETURN getConnectAttr(Dbc* dbc, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER cap,
                         SQLINTEGER* len, bool wide) {
    // The numeric attributes here are 32-bit, so the tail writes exactly 4 bytes. A wider type
    // would overwrite memory next to the caller's variable.
    SQLUINTEGER v = 0;
    switch (attr) {
        case SQL_ATTR_AUTOCOMMIT:
            v = SQL_AUTOCOMMIT_ON;
            break;
        case SQL_ATTR_LOGIN_TIMEOUT:
            v = dbc->loginTimeout;
            break;
        case SQL_ATTR_CONNECTION_TIMEOUT:
            v = dbc->connectionTimeout;
            break;
        case SQL_ATTR_CONNECTION_DEAD:
            // A session given up by a cancel is not dead: the next statement logs in again.
            v = dbc->connected && !dbc->linkLost ? SQL_CD_FALSE : SQL_CD_TRUE;
            break;
        case SQL_ATTR_ACCESS_MODE:
            v = SQL_MODE_READ_WRITE;
            break;
        case SQL_ATTR_TXN_ISOLATION:
            // No isolation level bit is set, in keeping with a server that commits each statement
            // on its own.
            v = 0;
            break;
        // There is a single catalog with a fixed name, whatever was set before. Capacity and
        // length are in bytes here, so the wide form is not scaled.
        case SQL_ATTR_CURRENT_CATALOG: {
            SQLLEN n = 0;
            const bool whole =
                wide ? putWide("main", value, cap, &n) : putNarrow("main", value, cap, &n);
            if (len != nullptr) *len = static_cast<SQLINTEGER>(n);
            if (!whole) dbc->warn("01004", "string data, right truncated");
            return SQL_SUCCESS;
        }
        default:
            return dbc->error("HY092",
                              "connection attribute " + std::to_string(attr) + " is not supported");
    }
    // A null value pointer still yields the size through len.
    if (value != nullptr) std::memcpy(value, &v, sizeof v);
    if (len != nullptr) *len = sizeof v;
    return SQL_SUCCESS;
}

// Sets a statement attribute. Values the driver can act on are stored on the statement. Of the
// rest, some are replaced with a 01S02 warning, some are refused with HYC00, and some are accepted
// without effect.
SQLRETURN setStmtAttr(Stmt* st, SQLINTEGER attr, SQLPOINTER value) {
    // As in connectAttr, a number is carried in the pointer itself. The attributes whose names end
    // in PTR use value as a real address instead.
    const auto num = reinterpret_cast<SQLULEN>(value);
    switch (attr) {
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
            // Zero is refused before it is stored, so this call cannot leave a rowset of no rows
            // behind. Both attribute names, the ODBC 3 one and the older one, share the same
            // field, so the last one set wins.
            if (num == 0) return st->error("HY024", "a row array of 0 rows");
            st->rowArraySize = num;
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_BIND_TYPE:
            st->rowBindType = num;
            return SQL_SUCCESS;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            // Only the address is kept, here and for the other pointer attributes. The
            // application's variable must therefore stay alive until the pointer is replaced or
            // the statement is freed. Null is stored as it comes.
            st->rowsFetchedPtr = static_cast<SQLULEN*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_STATUS_PTR:
            st->rowStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_BIND_OFFSET_PTR:
            st->bindOffsetPtr = static_cast<SQLLEN*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_QUERY_TIMEOUT:
            st->queryTimeout = num;
            return SQL_SUCCESS;
        case SQL_ATTR_MAX_ROWS:
            st->maxRows = num;
            return SQL_SUCCESS;
        case SQL_ATTR_MAX_LENGTH:
            st->maxLength = num;
            return SQL_SUCCESS;
        case SQL_ATTR_PARAMSET_SIZE:
            // One parameter set is the only size that works, so 1 is accepted as a no-op and any
            // other number is an error. A mere warning would let an application believe that its
            // whole array was sent.
            if (num != 1) return st->error("HYC00", "parameter arrays are not supported");
            return SQL_SUCCESS;
        case SQL_ATTR_PARAMS_PROCESSED_PTR:
            st->paramsProcessedPtr = static_cast<SQLULEN*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_PARAM_STATUS_PTR:
            st->paramStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_PARAM_BIND_TYPE:
            if (num != SQL_PARAM_BIND_BY_COLUMN)
                return st->error("HYC00", "parameters are bound by column only");
            return SQL_SUCCESS;
        case SQL_ATTR_CURSOR_TYPE:
            // Another cursor type is not an error: the application is told by 01S02 that it gets a
            // forward-only cursor, and getStmtAttr reports that type. Concurrency below is treated
            // the same way.
            if (num != SQL_CURSOR_FORWARD_ONLY) {
                st->warn("01S02", "the cursor is forward-only");
            }
            return SQL_SUCCESS;
        case SQL_ATTR_CONCURRENCY:
            if (num != SQL_CONCUR_READ_ONLY) st->warn("01S02", "the cursor is read-only");
            return SQL_SUCCESS;
        case SQL_ATTR_CURSOR_SCROLLABLE:
            // Unlike the cursor type, a request for scrolling is refused outright, because
            // SQLFetchScroll takes no orientation but SQL_FETCH_NEXT.
            if (num != SQL_NONSCROLLABLE) return st->error("HYC00", "the cursor is forward-only");
            return SQL_SUCCESS;
        // Accepted but not stored. getStmtAttr answers for several of these with a fixed value,
        // whatever was set here.
        case SQL_ATTR_RETRIEVE_DATA:
        case SQL_ATTR_NOSCAN:
        case SQL_ATTR_ASYNC_ENABLE:
        case SQL_ATTR_CURSOR_SENSITIVITY:
        case SQL_ATTR_USE_BOOKMARKS:
        case SQL_ATTR_ENABLE_AUTO_IPD:
        case SQL_ATTR_METADATA_ID:
            return SQL_SUCCESS;
        default:
            return st->error("HY092",
                             "statement attribute " + std::to_string(attr) + " is not supported");
    }
}

// Reads a statement attribute. Descriptor handles are written at once; all other values go through
// v and the common tail. Attributes with a single supported value are answered with a constant, in
// line with what setStmtAttr lets through.
SQLRETURN getStmtAttr(Stmt* st, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER* len) {
    // Statement attributes are as wide as a pointer, unlike the 32-bit connection ones, so the
    // tail writes sizeof(SQLULEN) bytes, which is 8 on a 64-bit platform. The caller's variable
    // must be that large even for small numbers.
    SQLULEN v = 0;
    switch (attr) {
        case SQL_ATTR_APP_ROW_DESC:
        case SQL_ATTR_APP_PARAM_DESC:
        case SQL_ATTR_IMP_ROW_DESC:
        case SQL_ATTR_IMP_PARAM_DESC: {
            // The statement keeps ownership of its four descriptors and hands out bare addresses.
            // Such a handle is valid only as long as the statement is.
            Desc* d = attr == SQL_ATTR_APP_ROW_DESC     ? st->ard.get()
                      : attr == SQL_ATTR_APP_PARAM_DESC ? st->apd.get()
                      : attr == SQL_ATTR_IMP_ROW_DESC   ? st->ird.get()
                                                        : st->ipd.get();
            if (value != nullptr) *static_cast<SQLHDESC*>(value) = d;
            if (len != nullptr) *len = sizeof(SQLHDESC);
            return SQL_SUCCESS;
        }
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
            v = st->rowArraySize;
            break;
        case SQL_ATTR_ROW_BIND_TYPE:
            v = st->rowBindType;
            break;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            // The stored address itself is returned, not the number it points to.
            v = reinterpret_cast<SQLULEN>(st->rowsFetchedPtr);
            break;
        case SQL_ATTR_ROW_STATUS_PTR:
            v = reinterpret_cast<SQLULEN>(st->rowStatusPtr);
            break;
        case SQL_ATTR_ROW_BIND_OFFSET_PTR:
            v = reinterpret_cast<SQLULEN>(st->bindOffsetPtr);
            break;
        case SQL_ATTR_QUERY_TIMEOUT:
            v = st->queryTimeout;
            break;
        case SQL_ATTR_MAX_ROWS:
            v = st->maxRows;
            break;
        case SQL_ATTR_MAX_LENGTH:
            v = st->maxLength;
            break;
        case SQL_ATTR_PARAMSET_SIZE:
            v = 1;
            break;
        case SQL_ATTR_CURSOR_TYPE:
            v = SQL_CURSOR_FORWARD_ONLY;
            break;
        case SQL_ATTR_CONCURRENCY:
            v = SQL_CONCUR_READ_ONLY;
            break;
        case SQL_ATTR_CURSOR_SCROLLABLE:  // NOLINT(bugprone-branch-clone): equal numbers
            v = SQL_NONSCROLLABLE;
            break;
        case SQL_ATTR_CURSOR_SENSITIVITY:
            v = SQL_UNSPECIFIED;
            break;
        case SQL_ATTR_RETRIEVE_DATA:
            v = SQL_RD_ON;
            break;
        case SQL_ATTR_USE_BOOKMARKS:  // NOLINT(bugprone-branch-clone): equal numbers
            v = SQL_UB_OFF;
            break;
        case SQL_ATTR_ASYNC_ENABLE:
            v = SQL_ASYNC_ENABLE_OFF;
            break;
        case SQL_ATTR_NOSCAN:
            v = SQL_NOSCAN_OFF;
            break;
        case SQL_ATTR_ROW_NUMBER:
            v = 0;
            break;
        default:
            return st->error("HY092",
                             "statement attribute " + std::to_string(attr) + " is not supported");
    }
    if (value != nullptr) std::memcpy(value, &v, sizeof v);
    if (len != nullptr) *len = sizeof v;
    return SQL_SUCCESS;
}

// Builds the answer of SQLSpecialColumns inside the driver. The table name is not used, since the
// same row id row describes every table. For any idType but SQL_BEST_ROWID the result has its
// eight columns and no rows, which is a valid empty answer and not an error.
SQLRETURN specialColumns(Stmt* st, SQLUSMALLINT idType) {
    std::vector<Column> cols;
    // Describes one result column. Text columns get a size of 128 and numeric ones 10, and every
    // column is marked nullable.
    const auto col = [](const char* n, SQLSMALLINT t) {
        Column c;
        c.name = n;
        c.sqlType = t;
        c.size = t == SQL_WVARCHAR ? 128 : 10;
        c.nullable = SQL_NULLABLE;
        return c;
    };
    // The order of these columns is a contract twice over: applications read the ODBC catalog
    // results by position, and the row below lists its values in the same order.
    cols.push_back(col("SCOPE", SQL_SMALLINT));
    cols.push_back(col("COLUMN_NAME", SQL_WVARCHAR));
    cols.push_back(col("DATA_TYPE", SQL_SMALLINT));
    cols.push_back(col("TYPE_NAME", SQL_WVARCHAR));
    cols.push_back(col("COLUMN_SIZE", SQL_INTEGER));
    cols.push_back(col("BUFFER_LENGTH", SQL_INTEGER));
    cols.push_back(col("DECIMAL_DIGITS", SQL_SMALLINT));
    cols.push_back(col("PSEUDO_COLUMN", SQL_SMALLINT));
    std::vector<std::vector<Value>> rows;
    if (idType == SQL_BEST_ROWID) {
        // Every table row has its row id, which no field stands for.
        rows.push_back({intValue(SQL_SCOPE_SESSION), textValue("rowid"), intValue(SQL_BIGINT),
                        textValue("INT64"), intValue(19), intValue(8), intValue(0),
                        intValue(SQL_PC_PSEUDO)});
    }
    // Columns and rows are moved into the statement, so the result is fetched like any other and
    // the local vectors must not be used afterwards.
    setLocalResult(st, std::move(cols), std::move(rows));
    return SQL_SUCCESS;
}

}  // namespace

extern "C" {

// ---- handles ----

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    if (output == nullptr) return SQL_ERROR;
    *output = SQL_NULL_HANDLE;
    // A diagnostic can only be left on the parent handle, because on failure there is no new one
    // to carry it. That is why the error cases below write to dbc.
    switch (type) {
        case SQL_HANDLE_ENV:
            *output = new Env();
            return SQL_SUCCESS;
        case SQL_HANDLE_DBC: {
            Env* env = as<Env>(input, Kind::kEnv);
            if (env == nullptr) return SQL_INVALID_HANDLE;
            *output = new Dbc(env);
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_STMT: {
            Dbc* dbc = as<Dbc>(input, Kind::kDbc);
            if (dbc == nullptr) return SQL_INVALID_HANDLE;
            // Allocating a statement changes the connection's list of statements, which this lock
            // guards. SQLFreeHandle takes the same lock when it removes one.
            std::lock_guard<std::recursive_mutex> g(dbc->lock);
            dbc->clearDiags();
            // A statement can only be made on an open connection, so the application has to
            // connect first.
            if (!dbc->connected)
                return done(dbc, dbc->error("08003", "the connection is not open"));
            *output = allocStmt(dbc);
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_DESC: {
            Dbc* dbc = as<Dbc>(input, Kind::kDbc);
            if (dbc == nullptr) return SQL_INVALID_HANDLE;
            // Descriptors exist only as the four that belong to each statement, reached through
            // SQLGetStmtAttr.
            return done(dbc, dbc->error("HYC00", "explicit descriptors are not supported"));
        }
        default:
            return SQL_ERROR;
    }
}

// Destroys a handle of the given type. The type must match the handle's own kind, otherwise
// SQL_INVALID_HANDLE is returned and nothing is freed. After success the handle must not be used
// again.
SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h) {
    switch (type) {
        case SQL_HANDLE_ENV: {
            Env* e = as<Env>(h, Kind::kEnv);
            if (e == nullptr) return SQL_INVALID_HANDLE;
            e->kind = Kind{};
            delete e;
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_DBC: {
            Dbc* d = as<Dbc>(h, Kind::kDbc);
            if (d == nullptr) return SQL_INVALID_HANDLE;
            // An open connection has to be closed by SQLDisconnect first. The handle survives this
            // refusal, so the application can read the HY010 record, disconnect and try again.
            if (d->connected) return done(d, d->error("HY010", "disconnect first"));
            d->kind = Kind{};
            delete d;
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_STMT: {
            Stmt* s = as<Stmt>(h, Kind::kStmt);
            if (s == nullptr) return SQL_INVALID_HANDLE;
            // The lock taken is the connection's and not the statement's own: freeStmt ends the
            // life of the statement, and a guard on a mutex inside it would unlock destroyed
            // memory on return.
            std::lock_guard<std::recursive_mutex> g(s->dbc->lock);  // it guards the list
            freeStmt(s);
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_DESC:
            // Nothing is deleted here, because the descriptors an application can hold are owned
            // by their statements and go away with them.
            return as<Desc>(h, Kind::kDesc) != nullptr ? SQL_SUCCESS : SQL_INVALID_HANDLE;
        default:
            return SQL_ERROR;
    }
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option) {
    // Dropping must branch off before ENTER. Otherwise the guard would hold the statement's own
    // lock while the statement is destroyed.
    if (option == SQL_DROP) return SQLFreeHandle(SQL_HANDLE_STMT, h);
    ENTER(Stmt, kStmt, st, h);
    switch (option) {
        // Unlike SQLCloseCursor, closing here is not an error when no result is open, so it can be
        // called before reusing a statement in any state.
        case SQL_CLOSE:
            st->closeCursor();
            return SQL_SUCCESS;
        case SQL_UNBIND:
            // Forgets the column buffers only. The open result stays, and so do the parameters,
            // which the next option clears.
            st->bound.clear();
            return SQL_SUCCESS;
        case SQL_RESET_PARAMS:
            st->params.clear();
            return SQL_SUCCESS;
        default:
            return done(st, st->error("HY092", "unknown SQLFreeStmt option"));
    }
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    ENTER(Env, kEnv, env, h);
    if (attr == SQL_ATTR_ODBC_VERSION) {
        // The version is a number carried in the pointer. It goes through the pointer-sized SQLLEN
        // first, because a pointer cannot be reinterpreted directly as a narrower integer.
        env->odbcVersion = static_cast<SQLINTEGER>(reinterpret_cast<SQLLEN>(value));
        return SQL_SUCCESS;
    }
    // Accepted without being stored. SQLGetEnvAttr goes on reporting pooling off and
    // null-terminated output whatever was set.
    if (attr == SQL_ATTR_CONNECTION_POOLING || attr == SQL_ATTR_CP_MATCH ||
        attr == SQL_ATTR_OUTPUT_NTS)
        return SQL_SUCCESS;
    return done(env, env->error("HY092", "environment attribute not supported"));
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER,
                                SQLINTEGER* len) {
    ENTER(Env, kEnv, env, h);
    SQLINTEGER v = 0;
    if (attr == SQL_ATTR_ODBC_VERSION)
        v = env->odbcVersion;
    else if (attr == SQL_ATTR_OUTPUT_NTS)
        v = SQL_TRUE;
    else if (attr == SQL_ATTR_CONNECTION_POOLING)
        v = SQL_CP_OFF;
    else
        return done(env, env->error("HY092", "environment attribute not supported"));
    if (value != nullptr) *static_cast<SQLINTEGER*>(value) = v;
    if (len != nullptr) *len = sizeof v;
    return SQL_SUCCESS;
}

// ---- connections ----

SQLRETURN SQL_API SQLConnect(SQLHDBC h, SQLCHAR* dsn, SQLSMALLINT dsnLen, SQLCHAR* uid,
                             SQLSMALLINT uidLen, SQLCHAR* pwd, SQLSMALLINT pwdLen) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, connectDsn(dbc, narrowArg(dsn, dsnLen), narrowArg(uid, uidLen),
                                narrowArg(pwd, pwdLen)));
}

SQLRETURN SQL_API SQLConnectW(SQLHDBC h, SQLWCHAR* dsn, SQLSMALLINT dsnLen, SQLWCHAR* uid,
                              SQLSMALLINT uidLen, SQLWCHAR* pwd, SQLSMALLINT pwdLen) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc,
                connectDsn(dbc, wideArg(dsn, dsnLen), wideArg(uid, uidLen), wideArg(pwd, pwdLen)));
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC h, SQLHWND, SQLCHAR* in, SQLSMALLINT inLen, SQLCHAR* out,
                                   SQLSMALLINT outCap, SQLSMALLINT* outLen,
                                   SQLUSMALLINT completion) {
    std::string completed;
    SQLRETURN rc = driverConnect(h, narrowArg(in, inLen), &completed, completion);
    // The completed string is only written after a successful connect. The handle needs no second
    // null test, because driverConnect has already accepted it.
    if (SQL_SUCCEEDED(rc)) {
        Dbc* dbc = as<Dbc>(h, Kind::kDbc);
        // Locked again because putText may add a warning. ENTER is not used here: it would clear
        // the warnings that connecting has just left.
        std::lock_guard<std::recursive_mutex> g(dbc->lock);
        // A cut string does not undo the connection: the code becomes SQL_SUCCESS_WITH_INFO and
        // the connection stays open. The capacity counts characters, which for this narrow form
        // are bytes.
        if (putText(dbc, completed, out, outCap, outLen, false) != SQL_SUCCESS)
            rc = SQL_SUCCESS_WITH_INFO;
    }
    return rc;
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND, SQLWCHAR* in, SQLSMALLINT inLen,
                                    SQLWCHAR* out, SQLSMALLINT outCap, SQLSMALLINT* outLen,
                                    SQLUSMALLINT completion) {
    std::string completed;
    SQLRETURN rc = driverConnect(h, wideArg(in, inLen), &completed, completion);
    if (SQL_SUCCEEDED(rc)) {
        Dbc* dbc = as<Dbc>(h, Kind::kDbc);
        std::lock_guard<std::recursive_mutex> g(dbc->lock);
        // The same as in the narrow form, except that putText scales the character capacity to
        // bytes.
        if (putText(dbc, completed, out, outCap, outLen, true) != SQL_SUCCESS)
            rc = SQL_SUCCESS_WITH_INFO;
    }
    return rc;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, disconnect(dbc));
}

// The length argument is ignored, as no attribute that connectAttr stores is a text. The narrow
// and wide forms are therefore identical.
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, connectAttr(dbc, attr, value));
}
SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, connectAttr(dbc, attr, value));
}
SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER cap,
                                    SQLINTEGER* len) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, getConnectAttr(dbc, attr, value, cap, len, false));
}
SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER cap,
                                     SQLINTEGER* len) {
    // The wide flag only matters for the catalog name; numbers are written alike by both forms.
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, getConnectAttr(dbc, attr, value, cap, len, true));
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT cap,
                             SQLSMALLINT* len) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, getInfo(dbc, type, value, cap, len, false));
}
SQLRETURN SQL_API SQLGetInfoW(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT cap,
                              SQLSMALLINT* len) {
    ENTER(Dbc, kDbc, dbc, h);
    return done(dbc, getInfo(dbc, type, value, cap, len, true));
}

SQLRETURN SQL_API SQLGetFunctions(SQLHDBC h, SQLUSMALLINT id, SQLUSMALLINT* supported) {
    ENTER(Dbc, kDbc, dbc, h);
    // The output is checked here, so getFunctions receives a pointer that is not null.
    if (supported == nullptr) return done(dbc, dbc->error("HY009", "null output"));
    return done(dbc, getFunctions(dbc, id, supported));
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT) {
    // Every statement was committed when the server answered it: nothing is left to end.
    if (type == SQL_HANDLE_ENV) return as<Env>(h, Kind::kEnv) ? SQL_SUCCESS : SQL_INVALID_HANDLE;
    // Any type but the environment is taken to be a connection, so a statement handle is refused
    // by its kind. The diagnostics are not touched.
    return as<Dbc>(h, Kind::kDbc) ? SQL_SUCCESS : SQL_INVALID_HANDLE;
}

SQLRETURN SQL_API SQLNativeSql(SQLHDBC h, SQLCHAR* in, SQLINTEGER inLen, SQLCHAR* out,
                               SQLINTEGER cap, SQLINTEGER* outLen) {
    ENTER(Dbc, kDbc, dbc, h);
    SQLLEN n = 0;
    // The SQL text is returned as it came: the driver does no rewriting of its own here. Length
    // and capacity are 32-bit, so the 32767 limit of the other texts does not apply.
    const bool whole = putNarrow(narrowArg(in, inLen), out, cap, &n);
    if (outLen != nullptr) *outLen = static_cast<SQLINTEGER>(n);
    if (!whole) dbc->warn("01004", "string data, right truncated");
    return done(dbc, SQL_SUCCESS);
}
SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC h, SQLWCHAR* in, SQLINTEGER inLen, SQLWCHAR* out,
                                SQLINTEGER cap, SQLINTEGER* outLen) {
    ENTER(Dbc, kDbc, dbc, h);
    SQLLEN n = 0;
    // Both factors are widened before they are multiplied. A capacity of 1,100,000,000 characters
    // at 2 bytes each would overflow a 32-bit SQLINTEGER, but fits where SQLLEN has 64 bits.
    const bool whole =
        putWide(wideArg(in, inLen), out,
                static_cast<SQLLEN>(cap) * static_cast<SQLLEN>(sizeof(SQLWCHAR)), &n);
    if (outLen != nullptr)
        *outLen = static_cast<SQLINTEGER>(n / static_cast<SQLLEN>(sizeof(SQLWCHAR)));
    if (!whole) dbc->warn("01004", "string data, right truncated");
    return done(dbc, SQL_SUCCESS);
}

// ---- statements ----

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT h, SQLCHAR* sql, SQLINTEGER len) {
    ENTER(Stmt, kStmt, st, h);
    // The connection is checked before the SQL text is converted. needConnection has left the
    // record, so only the code is passed on.
    if (needConnection(st) != SQL_SUCCESS) return done(st, SQL_ERROR);
    return done(st, execDirect(st, narrowArg(sql, len)));
}
SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* sql, SQLINTEGER len) {
    ENTER(Stmt, kStmt, st, h);
    if (needConnection(st) != SQL_SUCCESS) return done(st, SQL_ERROR);
    return done(st, execDirect(st, wideArg(sql, len)));
}
SQLRETURN SQL_API SQLPrepare(SQLHSTMT h, SQLCHAR* sql, SQLINTEGER len) {
    ENTER(Stmt, kStmt, st, h);
    // Preparing does not ask for an open connection at this level; SQLExecute makes that check
    // when the statement is to be run.
    return done(st, prepare(st, narrowArg(sql, len)));
}
SQLRETURN SQL_API SQLPrepareW(SQLHSTMT h, SQLWCHAR* sql, SQLINTEGER len) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, prepare(st, wideArg(sql, len)));
}
SQLRETURN SQL_API SQLExecute(SQLHSTMT h) {
    ENTER(Stmt, kStmt, st, h);
    if (needConnection(st) != SQL_SUCCESS) return done(st, SQL_ERROR);
    return done(st, execute(st));
}
SQLRETURN SQL_API SQLNumParams(SQLHSTMT h, SQLSMALLINT* n) {
    ENTER(Stmt, kStmt, st, h);
    // Counts the marks found in the statement's text, not the parameters bound so far. The two may
    // differ, as binding is allowed before or after preparing.
    if (n != nullptr) *n = static_cast<SQLSMALLINT>(st->marks.size());
    return SQL_SUCCESS;
}

// Records where a parameter's value will be found; no data is read here. The application's data
// and indicator buffers must stay valid until the statement has run, and their contents may change
// between runs. Binding the same number again replaces the earlier entry.
SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT number, SQLSMALLINT io,
                                   SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size,
                                   SQLSMALLINT digits, SQLPOINTER data, SQLLEN cap, SQLLEN* ind) {
    ENTER(Stmt, kStmt, st, h);
    if (number < 1) return done(st, st->error("07009", "parameters count from 1"));
    if (io != SQL_PARAM_INPUT)
        return done(st, st->error("HYC00", "only input parameters are supported"));
    // Parameters may be bound in any order. Binding number 3 first grows the list to three
    // entries, and 1 and 2 stay blank until their own calls. The list is never shortened here;
    // SQL_RESET_PARAMS empties it.
    if (st->params.size() < number) st->params.resize(number);
    Param& p = st->params[number - 1];
    p.io = io;
    p.cType = cType;
    p.sqlType = sqlType;
    p.size = size;
    p.digits = digits;
    p.data = data;
    p.cap = cap;
    p.ind = ind;
    // Marks the entry as really filled, as opposed to one that resize created to fill a gap.
    p.bound = true;
    return SQL_SUCCESS;
}

// Works together with SQLPutData for parameters whose values are supplied while the statement
// executes: this call names the parameter that is wanted, and SQLPutData then delivers its value,
// possibly in pieces. The progress between the calls is kept on the statement.
SQLRETURN SQL_API SQLParamData(SQLHSTMT h, SQLPOINTER* value) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, paramData(st, value));
}
SQLRETURN SQL_API SQLPutData(SQLHSTMT h, SQLPOINTER data, SQLLEN len) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, putData(st, data, len));
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* n) {
    ENTER(Stmt, kStmt, st, h);
    // Without an open result the count is 0, which is how an application tells a statement that
    // returned no rows set from a query.
    if (n != nullptr) *n = static_cast<SQLSMALLINT>(st->hasResult ? st->cols.size() : 0);
    return SQL_SUCCESS;
}

// Both widths share describeCol, and the last argument alone selects the encoding of the name.
SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT h, SQLUSMALLINT col, SQLCHAR* name, SQLSMALLINT cap,
                                 SQLSMALLINT* nameLen, SQLSMALLINT* type, SQLULEN* size,
                                 SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    return describeCol(h, col, name, cap, nameLen, type, size, digits, nullable, false);
}
SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT cap,
                                  SQLSMALLINT* nameLen, SQLSMALLINT* type, SQLULEN* size,
                                  SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    return describeCol(h, col, name, cap, nameLen, type, size, digits, nullable, true);
}

SQLRETURN SQL_API SQLColAttribute(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field,
                                  SQLPOINTER chars, SQLSMALLINT cap, SQLSMALLINT* len,
                                  SQLLEN* number) {
    return colAttr(h, col, field, chars, cap, len, number, false);
}
SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field,
                                   SQLPOINTER chars, SQLSMALLINT cap, SQLSMALLINT* len,
                                   SQLLEN* number) {
    return colAttr(h, col, field, chars, cap, len, number, true);
}

// Records the buffer for one column, to be filled by later fetches, so data and ind must stay
// valid until they are unbound or replaced. A column number beyond the result is not refused,
// since binding may come before the statement is run.
SQLRETURN SQL_API SQLBindCol(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT cType, SQLPOINTER data,
                             SQLLEN cap, SQLLEN* ind) {
    ENTER(Stmt, kStmt, st, h);
    if (col == 0) return done(st, st->error("07009", "bookmarks are not supported"));
    if (cap < 0) return done(st, st->error("HY090", "a negative buffer length"));
    // The list is indexed by the column number itself, so slot 0 stays unused: column 3 needs a
    // size of 4 and lands in bound[3]. The parameter list differs, as it is indexed by number - 1.
    if (st->bound.size() <= col) st->bound.resize(col + 1u);
    st->bound[col] = BoundCol{cType, data, cap, ind};
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT h) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, fetch(st));
}
SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT h, SQLSMALLINT orientation, SQLLEN) {
    ENTER(Stmt, kStmt, st, h);
    // With SQL_FETCH_NEXT this is the same as SQLFetch, and the offset argument has no meaning.
    // Other orientations stop here, before the cursor moves.
    if (orientation != SQL_FETCH_NEXT)
        return done(st, st->error("HY106", "the cursor is forward-only: SQL_FETCH_NEXT only"));
    return done(st, fetch(st));
}
SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT cType, SQLPOINTER buf,
                             SQLLEN cap, SQLLEN* ind) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, getData(st, col, cType, buf, cap, ind));
}
SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* n) {
    ENTER(Stmt, kStmt, st, h);
    // The same number that diagField gives for SQL_DIAG_ROW_COUNT.
    if (n != nullptr) *n = static_cast<SQLLEN>(st->rowCount);
    return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, moreResults(st));
}
SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT h) {
    ENTER(Stmt, kStmt, st, h);
    // Closing without an open result is an error here, while SQLFreeStmt with SQL_CLOSE accepts
    // it.
    if (!st->hasResult) return done(st, st->error("24000", "no cursor is open"));
    st->closeCursor();
    return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLCancel(SQLHSTMT h) {
    // Called from another thread while the statement runs: no lock of the handle is taken.
    Stmt* st = as<Stmt>(h, Kind::kStmt);
    // For the same reason the diagnostics are not cleared and done() is not called: both would
    // change state that the running thread uses under the lock. Using ENTER would make the cancel
    // wait for the very statement it is meant to stop.
    if (st == nullptr) return SQL_INVALID_HANDLE;
    return cancel(st);
}

// The length argument is ignored because setStmtAttr takes numbers and addresses but no texts, so
// the narrow and wide forms do the same.
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, setStmtAttr(st, attr, value));
}
SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, setStmtAttr(st, attr, value));
}
SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER,
                                 SQLINTEGER* len) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, getStmtAttr(st, attr, value, len));
}
SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT h, SQLINTEGER attr, SQLPOINTER value, SQLINTEGER,
                                  SQLINTEGER* len) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, getStmtAttr(st, attr, value, len));
}

// ---- diagnostics ----

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLCHAR* state,
                                SQLINTEGER* native, SQLCHAR* msg, SQLSMALLINT cap,
                                SQLSMALLINT* len) {
    return diagRec(type, h, rec, state, native, msg, cap, len, false);
}
SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLWCHAR* state,
                                 SQLINTEGER* native, SQLWCHAR* msg, SQLSMALLINT cap,
                                 SQLSMALLINT* len) {
    return diagRec(type, h, rec, state, native, msg, cap, len, true);
}
SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT id,
                                  SQLPOINTER info, SQLSMALLINT cap, SQLSMALLINT* len) {
    return diagField(type, h, rec, id, info, cap, len, false);
}
SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT id,
                                   SQLPOINTER info, SQLSMALLINT cap, SQLSMALLINT* len) {
    return diagField(type, h, rec, id, info, cap, len, true);
}

// ---- catalog ----

SQLRETURN SQL_API SQLTables(SQLHSTMT h, SQLCHAR* cat, SQLSMALLINT catLen, SQLCHAR* sch,
                            SQLSMALLINT schLen, SQLCHAR* tab, SQLSMALLINT tabLen, SQLCHAR* typ,
                            SQLSMALLINT typLen) {
    ENTER(Stmt, kStmt, st, h);
    if (needConnection(st) != SQL_SUCCESS) return done(st, SQL_ERROR);
    // Whether catalog and schema were null is passed beside the converted texts, so that tables
    // can tell an argument that was left out from an empty string.
    return done(
        st, tables(st, catalogArg(cat, catLen), catalogArg(sch, schLen), catalogArg(tab, tabLen),
                   catalogArg(typ, typLen), cat == nullptr, sch == nullptr));
}
SQLRETURN SQL_API SQLTablesW(SQLHSTMT h, SQLWCHAR* cat, SQLSMALLINT catLen, SQLWCHAR* sch,
                             SQLSMALLINT schLen, SQLWCHAR* tab, SQLSMALLINT tabLen, SQLWCHAR* typ,
                             SQLSMALLINT typLen) {
    ENTER(Stmt, kStmt, st, h);
    if (needConnection(st) != SQL_SUCCESS) return done(st, SQL_ERROR);
    // The null tests look at the original pointers, because the converted strings can no longer
    // show the difference.
    return done(
        st, tables(st, catalogArgW(cat, catLen), catalogArgW(sch, schLen), catalogArgW(tab, tabLen),
                   catalogArgW(typ, typLen), cat == nullptr, sch == nullptr));
}
SQLRETURN SQL_API SQLColumns(SQLHSTMT h, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* tab,
                             SQLSMALLINT tabLen, SQLCHAR* col, SQLSMALLINT colLen) {
    ENTER(Stmt, kStmt, st, h);
    if (needConnection(st) != SQL_SUCCESS) return done(st, SQL_ERROR);
    // The catalog and schema arguments are ignored; only the table and column texts narrow the
    // answer.
    return done(st, columns(st, catalogArg(tab, tabLen), catalogArg(col, colLen)));
}
SQLRETURN SQL_API SQLColumnsW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                              SQLWCHAR* tab, SQLSMALLINT tabLen, SQLWCHAR* col,
                              SQLSMALLINT colLen) {
    ENTER(Stmt, kStmt, st, h);
    if (needConnection(st) != SQL_SUCCESS) return done(st, SQL_ERROR);
    return done(st, columns(st, catalogArgW(tab, tabLen), catalogArgW(col, colLen)));
}
SQLRETURN SQL_API SQLStatistics(SQLHSTMT h, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                                SQLCHAR* tab, SQLSMALLINT tabLen, SQLUSMALLINT, SQLUSMALLINT) {
    ENTER(Stmt, kStmt, st, h);
    // Unlike SQLTables and SQLColumns, no open connection is demanded at this level. The options
    // for uniqueness and accuracy are ignored.
    return done(st, statistics(st, catalogArg(tab, tabLen)));
}
SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                 SQLWCHAR* tab, SQLSMALLINT tabLen, SQLUSMALLINT, SQLUSMALLINT) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, statistics(st, catalogArgW(tab, tabLen)));
}
SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT h, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                                 SQLCHAR* tab, SQLSMALLINT tabLen) {
    ENTER(Stmt, kStmt, st, h);
    // Only the table name is passed on; catalog and schema are ignored, as in SQLColumns.
    return done(st, primaryKeys(st, catalogArg(tab, tabLen)));
}
SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT h, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                  SQLWCHAR* tab, SQLSMALLINT tabLen) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, primaryKeys(st, catalogArgW(tab, tabLen)));
}
SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT h, SQLUSMALLINT idType, SQLCHAR*, SQLSMALLINT,
                                    SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLUSMALLINT,
                                    SQLUSMALLINT) {
    ENTER(Stmt, kStmt, st, h);
    // Only idType affects the answer, which specialColumns builds without the server. The names,
    // scope and nullability arguments are unused, so the narrow and wide forms share everything.
    return done(st, specialColumns(st, idType));
}
SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT h, SQLUSMALLINT idType, SQLWCHAR*, SQLSMALLINT,
                                     SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLUSMALLINT,
                                     SQLUSMALLINT) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, specialColumns(st, idType));
}
SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT h, SQLSMALLINT type) {
    ENTER(Stmt, kStmt, st, h);
    // The type code is the only input and no text is passed in, so the wide form makes exactly the
    // same call.
    return done(st, typeInfo(st, type));
}
SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT h, SQLSMALLINT type) {
    ENTER(Stmt, kStmt, st, h);
    return done(st, typeInfo(st, type));
}

}  // extern "C"
