// The ODBC driver through unixODBC's driver manager (a DSN-less connection string naming the
// built driver) against quirnd.
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/quirnd_fixture.h"
#include "quirn/utf.h"

#ifndef QUIRN_ODBC_DRIVER
// connStr and the port 1 case put this after DRIVER=, so a build that does not define it still
// compiles.
#define QUIRN_ODBC_DRIVER ""
#endif

namespace quirn::test {
namespace {

// UTF-8 never needs more UTF-16 units than it has bytes, so the buffer is ample: 😀 is 4 bytes,
// gets 10 units and needs 2. The returned count becomes the length, and a negative result gives an
// empty text.
std::u16string wide(const std::string& s) {
    std::u16string w(s.size() * 2 + 2, u'\0');
    const int32_t n = quirn_utf8_to_utf16(s.c_str(), w.data(), w.size());
    w.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return w;
}
// One UTF-16 unit takes at most 3 bytes in UTF-8, and the extra byte leaves room for a terminator.
// For 震😀, 3 units give a buffer of 10 bytes, of which 7 are used.
std::string narrow(const std::u16string& w) {
    std::string s(w.size() * 3 + 1, '\0');
    const int32_t n = quirn_utf16_to_utf8(w.c_str(), s.data(), s.size());
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
}

// Stays empty, with native 0, when the handle has no diagnostic record.
struct Diag {
    std::string state, message;
    SQLINTEGER native = 0;
};
// Reads the first record only. Call it straight after the failing call, because the next ODBC call
// on the same handle discards its records. The state buffer holds five characters and the
// terminator.
Diag diag(SQLSMALLINT type, SQLHANDLE h) {
    Diag d;
    SQLCHAR state[6] = {}, msg[2048] = {};
    SQLSMALLINT len = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &d.native, msg, sizeof msg, &len))) {
        d.state = reinterpret_cast<char*>(state);
        d.message = reinterpret_cast<char*>(msg);
    }
    return d;
}

// A figure of /proc/self/status (VmRSS in kB, Threads).
long status(const char* key) {
    // The key must include the colon, since the number is parsed from right behind it: "VmRSS:
    // 5120 kB" gives 5120, as stol skips the blanks and stops before the unit. A key that no line
    // starts with gives 0.
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return 0;
}
long rssKb() {
    return status("VmRSS:");
}

// A statement handle freed when it goes out of scope, as an application frees its own.
class Statement {
  public:
    // A constructor cannot use ASSERT, which returns from the function, so a failed allocation is
    // only recorded here and later calls run on a null handle.
    explicit Statement(SQLHDBC dbc) {
        EXPECT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_)));
    }
    // This must run before the connection is disconnected, because SQLDisconnect frees the
    // connection's statements itself. Locals of a test body meet that, as they go before TearDown.
    ~Statement() {
        if (h_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, h_);
    }
    // A copy would free the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Lets the object be passed straight to ODBC calls and to exec; ownership stays here.
    operator SQLHSTMT() const { return h_; }

  private:
    SQLHSTMT h_ = nullptr;
};

// Each test gets a server, an ODBC environment and an empty notes table. The table is made over
// the inherited native connection h, not through ODBC, and the ODBC connections made by connect
// are closed in TearDown.
class OdbcTest : public QuirndTest {
  protected:
    // Narrow texts in UTF-8, so that any text fits the server's code page.
    OdbcTest() : QuirndTest({"--ansi-codepage", "65001"}) {}
    // Returning early when the server is not ready does not stop the test body from running, which
    // is why each test repeats the ready() check.
    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)));
        // The version has to be set before the first connection handle is allocated from this
        // environment, or the driver manager refuses that allocation.
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        // A table of every kind of field the statements use: text, declared length, number,
        // real and BLOB.
        makeTable("notes", {{"title", 1031},
                            {"body", 1036},
                            {"n", 1028},
                            {"x", 1027},
                            {"pic", 1039},
                            {"short", 1030}});
    }
    // Goes from the inside out: connections, then the environment, then the base class. A
    // connected handle cannot be freed, so each one is disconnected first. After an early return
    // from SetUp the list is empty and env_ is null, and both steps fall away.
    void TearDown() override {
        for (SQLHDBC d : dbcs_) {
            SQLDisconnect(d);
            SQLFreeHandle(SQL_HANDLE_DBC, d);
        }
        if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, env_);
        QuirndTest::TearDown();
    }

    // Builds the header and its field records in one zeroed block, so whatever is not set here is
    // zero. Names are copied without a length check and must fit the record's arrays. A failed
    // ASSERT leaves only this helper, not the calling test.
    void makeTable(const std::string& name, const std::vector<std::pair<std::string, int>>& f) {
        std::vector<uint8_t> buf(sizeof(TableStructure) + f.size() * sizeof(FieldInfo), 0);
        auto* ts = reinterpret_cast<TableStructure*>(buf.data());
        const std::u16string n = wide(name);
        std::memcpy(ts->name, n.data(), n.size() * 2);
        ts->info.fieldCount = static_cast<int32_t>(f.size());
        for (size_t i = 0; i < f.size(); ++i) {
            const std::u16string fn = wide(f[i].first);
            std::memcpy(ts->fields[i].text1, fn.data(), fn.size() * 2);
            ts->fields[i].typeWord = TOV_TYPEWORD(f[i].second, 0);
            // Only type 1030, the "short" field, gets a length of 10. The 22001 case and the
            // catalog test both depend on that number; title shows its 255 in the catalog too.
            ts->fields[i].length = f[i].second == 1030 ? 10 : 255;
        }
        ASSERT_EQ(TOV_CreateTable(h, ts), 0);
    }

    // The extra keywords go in front because the first of a repeated keyword wins: "PWD=wrong"
    // therefore overrides the PWD=secret at the end. Port 0 stands for the fixture's own server,
    // whose port is read anew on each call.
    std::string connStr(const std::string& extra = "", uint16_t port = 0) {
        return extra + ";DRIVER=" + QUIRN_ODBC_DRIVER +
               ";SERVER=127.0.0.1;PORT=" + std::to_string(port != 0 ? port : server->port()) +
               ";UID=admin;PWD=secret";
    }
    // A connection; rc gets SQLDriverConnect's result, and the diagnostic on failure.
    SQLHDBC connect(const std::string& s, SQLRETURN* rc = nullptr, Diag* d = nullptr) {
        SQLHDBC dbc = nullptr;
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc);
        SQLCHAR out[1024];
        SQLSMALLINT outLen = 0;
        // SQL_DRIVER_NOPROMPT makes an incomplete or refused string fail instead of opening a
        // dialog.
        const SQLRETURN r = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)s.c_str(), SQL_NTS, out,
                                             sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
        if (rc != nullptr) *rc = r;
        if (!SQL_SUCCEEDED(r)) {
            // The diagnostic must be copied before the handle is freed, as it goes with the
            // handle.
            if (d != nullptr) *d = diag(SQL_HANDLE_DBC, dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            return nullptr;
        }
        // Only connected handles are listed. A test that disconnects and frees one itself has to
        // take it off the list, or TearDown would use it again.
        dbcs_.push_back(dbc);
        return dbc;
    }
    SQLRETURN exec(SQLHSTMT s, const std::string& sql) {
        // Closes a record set left open by the previous statement, which would otherwise make the
        // next execution fail; with none open it does nothing. Parameter and column bindings
        // survive it.
        SQLFreeStmt(s, SQL_CLOSE);
        return SQLExecDirect(s, (SQLCHAR*)sql.c_str(), SQL_NTS);
    }
    // The first column of the first row as UTF-8 (or "NULL").
    std::string scalar(SQLHSTMT s, const std::string& sql) {
        // A failed statement is recorded with its message but does not end the test; the fetch
        // then fails too and the caller compares against "<no row>".
        EXPECT_TRUE(SQL_SUCCEEDED(exec(s, sql))) << sql << ": " << diag(SQL_HANDLE_STMT, s).message;
        if (!SQL_SUCCEEDED(SQLFetch(s))) return "<no row>";
        char buf[4096];
        SQLLEN ind = 0;
        SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
        // Closing here leaves the statement ready for direct use. The value is already in buf, so
        // the cursor is no longer needed.
        SQLFreeStmt(s, SQL_CLOSE);
        return ind == SQL_NULL_DATA ? "NULL" : std::string(buf);
    }

    // Null until SetUp has found the server ready.
    SQLHENV env_ = nullptr;
    // Connections that TearDown still has to disconnect and free, in the order they were opened.
    std::vector<SQLHDBC> dbcs_;
};

TEST_F(OdbcTest, ConnectionStringsAndTheirSqlStates) {
    if (!ready()) return;
    struct Case {
        std::string extra;
        const char* state;  // nullptr: connects
    };
    // The bad values cover two kinds of refusal: credentials the server rejects, and values that
    // are invalid in themselves, such as a port above 65535.
    const std::vector<Case> cases = {
        {"", nullptr},
        {"CODEPAGE=936", nullptr},
        {"PWD=wrong", "28000"},  // the first of a repeated keyword holds
        {"UID=nobody", "28000"},
        {"PORT=99999", "HY024"},
        {"CODEPAGE=klingon", "HY024"},
    };
    for (const Case& c : cases) {
        SQLRETURN rc = 0;
        Diag d;
        SQLHDBC dbc = connect(connStr(c.extra), &rc, &d);
        if (c.state == nullptr) {
            EXPECT_NE(dbc, nullptr) << c.extra << ": " << d.message;
        } else {
            EXPECT_EQ(dbc, nullptr) << c.extra;
            EXPECT_EQ(d.state, c.state) << c.extra << ": " << d.message;
            // The driver may quote parts of the connection string in its message, but never the
            // password.
            EXPECT_EQ(d.message.find("wrong"), std::string::npos) << "the password shows";
        }
    }
    // Nothing listens on port 1: no connection.
    Diag d;
    EXPECT_EQ(connect(std::string("DRIVER=") + QUIRN_ODBC_DRIVER +
                          ";SERVER=127.0.0.1;PORT=1;UID=admin;PWD=secret",
                      nullptr, &d),
              nullptr);
    // Unreachable is told apart from a refused login, which gives 28000 above.
    EXPECT_EQ(d.state, "08001") << d.message;
}

TEST_F(OdbcTest, AwkwardTextsRoundTripThroughParametersNarrowAndWide) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    Statement s(dbc);
    // Several of these would change the statement if parameter text were pasted into the SQL
    // unescaped: the quotes, the ? and the --. The 23 digits exceed a 64-bit integer and must stay
    // text, and the empty text must not turn into NULL.
    const std::vector<std::string> texts = {"",
                                            "it's \"quoted\"",
                                            "tab\there",
                                            "new\nline\r\n",
                                            "四川发生地震",
                                            "12345678901234567890123",
                                            "\\N",
                                            "back\\slash",
                                            "?",
                                            "-- not a comment",
                                            "😀 beyond the BMP"};
    for (size_t i = 0; i < texts.size(); ++i) {
        for (const bool w : {false, true}) {
            const std::string& t = texts[i];
            // Emptying the table each round leaves exactly one record for the SELECT below to
            // find.
            ASSERT_TRUE(SQL_SUCCEEDED(exec(s, "DELETE FROM notes")));
            ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(
                s, (SQLCHAR*)"INSERT INTO notes (title, body, n) VALUES (?, ?, ?)", SQL_NTS)));
            std::u16string wt = wide(t);
            std::vector<SQLWCHAR> wbuf(wt.begin(), wt.end());
            wbuf.push_back(0);
            // Lengths are in bytes for both kinds, without the terminator. The emoji text is 17
            // UTF-16 units, so 34 bytes wide, and 19 bytes narrow.
            SQLLEN len = w ? static_cast<SQLLEN>(wt.size() * sizeof(SQLWCHAR))
                           : static_cast<SQLLEN>(t.size());
            SQLLEN nullInd = SQL_NULL_DATA;
            SQLBIGINT n = static_cast<SQLBIGINT>(i);
            SQLLEN nInd = 0;
            if (w) {
                SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 255, 0,
                                 wbuf.data(), 0, &len);
            } else {
                SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 255, 0,
                                 (SQLPOINTER)t.data(), 0, &len);
            }
            // The NULL comes from the indicator alone, so no value buffer is needed.
            SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, nullptr, 0,
                             &nullInd);
            SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &n, 0, &nInd);
            ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s)))
                << t << ": " << diag(SQL_HANDLE_STMT, s).message;
            SQLLEN count = 0;
            SQLRowCount(s, &count);
            EXPECT_EQ(count, 1);
            // The bindings point at variables of this loop round. They are dropped before the
            // statement runs anything else, so that it never reads buffers that have gone out of
            // scope.
            SQLFreeStmt(s, SQL_RESET_PARAMS);
            ASSERT_TRUE(SQL_SUCCEEDED(exec(s, "SELECT title, body, n FROM notes")));
            ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
            SQLWCHAR back[512] = {};
            SQLLEN ind = 0;
            char nb[512] = {};
            if (w) {
                ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(s, 1, SQL_C_WCHAR, back, sizeof back, &ind)));
                EXPECT_EQ(ind, static_cast<SQLLEN>(wt.size() * sizeof(SQLWCHAR)));
                EXPECT_EQ(std::u16string(back, back + wt.size()), wt) << t;
            } else {
                ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(s, 1, SQL_C_CHAR, nb, sizeof nb, &ind)));
                EXPECT_EQ(std::string(nb, static_cast<size_t>(ind)), t);
            }
            ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(s, 2, SQL_C_CHAR, nb, sizeof nb, &ind)));
            EXPECT_EQ(ind, SQL_NULL_DATA);
            // No round uses -1, so a call that succeeds without writing a value shows up.
            SQLBIGINT nBack = -1;
            ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(s, 3, SQL_C_SBIGINT, &nBack, 0, &ind)));
            EXPECT_EQ(nBack, n);
        }
    }
}

TEST_F(OdbcTest, NumbersBlobsAndDatesAsParametersComeBackTheSame) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    Statement s(dbc);
    // The parameters come straight back from a SELECT without a table, so no field type can
    // convert them. hex() and typeof() show what the server itself received.
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLPrepare(s, (SQLCHAR*)"SELECT ?, ?, ?, hex(?), ?, typeof(?)", SQL_NTS)));
    SQLBIGINT big = INT64_MIN;
    double x = 0.1;
    SQLINTEGER i32 = -7;
    // A zero byte, a byte that is not valid UTF-8, a quote and a backslash: each would be lost or
    // altered if the value passed through as plain text.
    const unsigned char bytes[] = {0, 0xff, '\'', 0x5c, 'a'};
    // The last member counts nanoseconds, so 500000000 is half a second and comes back as
    // ".500000".
    SQL_TIMESTAMP_STRUCT ts{2024, 5, 12, 14, 28, 4, 500000000};
    // One zero indicator serves all fixed-size parameters: it only has to differ from
    // SQL_NULL_DATA. The binary one needs its real length.
    SQLLEN blen = sizeof bytes, z = 0;
    SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &big, 0, &z);
    SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &x, 0, &z);
    SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &i32, 0, &z);
    SQLBindParameter(s, 4, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 5, 0, (SQLPOINTER)bytes, 5,
                     &blen);
    // 26 is the length of the text form: 19 characters up to the seconds, the point, and 6
    // decimals.
    SQLBindParameter(s, 5, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 26, 6, &ts, 0,
                     &z);
    SQLBindParameter(s, 6, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &x, 0, &z);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(s))) << diag(SQL_HANDLE_STMT, s).message;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    SQLBIGINT b2 = 0;
    double x2 = 0;
    SQLINTEGER i2 = 0;
    char hex[64], when[64], type[16];
    SQLLEN ind = 0;
    SQLGetData(s, 1, SQL_C_SBIGINT, &b2, 0, &ind);
    SQLGetData(s, 2, SQL_C_DOUBLE, &x2, 0, &ind);
    SQLGetData(s, 3, SQL_C_SLONG, &i2, 0, &ind);
    SQLGetData(s, 4, SQL_C_CHAR, hex, sizeof hex, &ind);
    SQLGetData(s, 5, SQL_C_CHAR, when, sizeof when, &ind);
    SQLGetData(s, 6, SQL_C_CHAR, type, sizeof type, &ind);
    EXPECT_EQ(b2, INT64_MIN);
    // Compared exactly on purpose: a value rounded on its way through decimal text would fail.
    EXPECT_EQ(x2, 0.1);
    EXPECT_EQ(i2, -7);
    EXPECT_STREQ(hex, "00FF275C61");
    EXPECT_STREQ(when, "2024-05-12 14:28:04.500000");
    EXPECT_STREQ(type, "real");
    SQLFreeStmt(s, SQL_CLOSE);
    // The types the columns describe themselves with.
    ASSERT_TRUE(SQL_SUCCEEDED(exec(s, "SELECT n, x, title, pic, 1, 'a' FROM notes")));
    const SQLSMALLINT want[] = {SQL_BIGINT,        SQL_DOUBLE,   SQL_WVARCHAR,
                                SQL_LONGVARBINARY, SQL_WVARCHAR, SQL_WVARCHAR};
    // ODBC numbers columns from 1, the array from 0.
    for (SQLUSMALLINT c = 1; c <= 6; ++c) {
        SQLSMALLINT type2 = 0;
        SQLDescribeCol(s, c, nullptr, 0, nullptr, &type2, nullptr, nullptr, nullptr);
        EXPECT_EQ(type2, want[c - 1]) << "column " << c;
    }
}

TEST_F(OdbcTest, ErrorsMapToSqlStatesWithTheServersWords) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    Statement s(dbc);
    struct Case {
        std::string sql, state, words;
    };
    // The text for the short field has 19 characters against its declared 10.
    const std::vector<Case> cases = {
        {"SELECT * FROM nosuch", "42S02", "no such table"},
        {"SELEC 1", "42000", "syntax error"},
        {"CREATE TABLE t (a)", "42000", ""},
        {"INSERT INTO notes (short) VALUES ('far longer than ten')", "22001", "longer than"},
        {"INSERT INTO notes (n) VALUES ('notanumber')", "22018", "not a number"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exec(s, c.sql), SQL_ERROR) << c.sql;
        const Diag d = diag(SQL_HANDLE_STMT, s);
        EXPECT_EQ(d.state, c.state) << c.sql << ": " << d.message;
        EXPECT_LT(d.native, 0) << c.sql;
        EXPECT_NE(d.message.find(c.words), std::string::npos) << d.message;
    }
    // Text the server's code page cannot hold is refused, never replaced: the driver asks the
    // server for its code page (936 by default).
    Quirnd gbkServer;
    // This connection is pushed last onto dbcs_, which the pop_back at the end relies on.
    SQLHDBC gbk = connect(connStr("", gbkServer.port()));
    ASSERT_NE(gbk, nullptr);
    {
        // makeTable works on the member h, so h is swapped to the second server for that one call
        // and then swapped back. Without the second swap, TOV_CloseConn would close the fixture's
        // own connection.
        TOV_HCONN g2 = 0;
        ASSERT_EQ(openConn(gbkServer.port(), g2), 0);
        std::swap(h, g2);
        makeTable("notes", {{"title", 1031}});
        std::swap(h, g2);
        TOV_CloseConn(g2);
    }
    // Held by pointer so that it can be freed before the connection is disconnected below, rather
    // than at the end of the test.
    auto g = std::make_unique<Statement>(gbk);
    EXPECT_EQ(exec(*g, "INSERT INTO notes (title) VALUES ('😀')"), SQL_ERROR);
    EXPECT_EQ(diag(SQL_HANDLE_STMT, *g).state, "22018");
    // The refused INSERT must leave no record behind, not even one with a substitute character.
    EXPECT_EQ(scalar(*g, "SELECT count(*) FROM notes"), "0");
    EXPECT_TRUE(SQL_SUCCEEDED(exec(*g, "INSERT INTO notes (title) VALUES ('四川')")));
    EXPECT_EQ(scalar(*g, "SELECT title FROM notes"), "四川");
    g.reset();
    // Done by hand because gbkServer is a local and ends with the test body, before TearDown would
    // reach this connection.
    SQLDisconnect(gbk);
    SQLFreeHandle(SQL_HANDLE_DBC, gbk);
    dbcs_.pop_back();
}

TEST_F(OdbcTest, LargeResultInRowArraysWithFlatMemory) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    Statement s(dbc);
    const int rows = 100000;
    // The server generates the records itself: i runs from 1 to 100000, and printf pads it with
    // zeros to 200 digits.
    ASSERT_TRUE(SQL_SUCCEEDED(
        exec(s,
             "INSERT INTO notes (n, body) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
             "FROM c WHERE i < " +
                 std::to_string(rows) + ") SELECT i, printf('%0200d', i) FROM c")))
        << diag(SQL_HANDLE_STMT, s).message;
    ASSERT_TRUE(SQL_SUCCEEDED(exec(s, "SELECT n, body FROM notes ORDER BY n")));
    // 500 records per fetch make 200 fetches for the whole table.
    constexpr SQLULEN kArray = 500;
    std::vector<SQLBIGINT> n(kArray);
    std::vector<SQLLEN> nInd(kArray), bInd(kArray);
    // Each record has a slot of 256 bytes, enough for 200 digits and the terminator; record 3
    // starts at byte 768.
    std::vector<char> body(kArray * 256);
    // Hides the status() function within this test; rssKb still calls the function.
    std::vector<SQLUSMALLINT> status(kArray);
    SQLULEN fetched = 0;
    // The array size, the two pointers and the bindings take effect with the next SQLFetch, so
    // they may follow the execution but must precede the first fetch.
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)kArray, 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0);
    SQLBindCol(s, 1, SQL_C_SBIGINT, n.data(), 0, nInd.data());
    SQLBindCol(s, 2, SQL_C_CHAR, body.data(), 256, bInd.data());
    int64_t seen = 0;
    long peak = 0, start = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) != SQL_NO_DATA) {
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << diag(SQL_HANDLE_STMT, s).message;
        for (SQLULEN r = 0; r < fetched; ++r) {
            ASSERT_EQ(status[r], SQL_ROW_SUCCESS);
            ASSERT_EQ(n[r], seen + 1);
            ASSERT_EQ(bInd[r], 200);
            ASSERT_EQ(std::stoll(std::string(&body[r * 256], 200)), seen + 1);
            ++seen;
        }
        // The baseline is taken once, after the first 500 records, so the buffers and the first
        // page already count in it.
        if (seen == static_cast<int64_t>(kArray)) start = rssKb();
        peak = std::max(peak, rssKb());
    }
    EXPECT_EQ(seen, rows);
    // 20 MB of records pass through; what stays is one page of them (AddressSanitizer keeps
    // freed memory in quarantine, so the figure says nothing there).
    const long growth = peak - start;
#ifndef __SANITIZE_ADDRESS__
    // The limit of 12 MB lies well below the 20 MB of the whole result, so a driver that kept
    // every record would fail.
    EXPECT_LT(growth, 12 * 1024) << "kB of growth";
#endif
    (void)growth;
}

TEST_F(OdbcTest, LongValuesComeInPiecesWithSqlGetData) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    Statement s(dbc);
    // The blob makes exactly 80 pieces of 65536 bytes. hex(zeroblob(60000)) gives 60000 times
    // "00", and each becomes 震😀, three UTF-16 units.
    const int blob = 5 * 1024 * 1024, chars = 60000;
    ASSERT_TRUE(SQL_SUCCEEDED(exec(s, "INSERT INTO notes (pic, body) VALUES (randomblob(" +
                                          std::to_string(blob) + "), replace(hex(zeroblob(" +
                                          std::to_string(chars) + ")), '00', '震😀'))")))
        << diag(SQL_HANDLE_STMT, s).message;
    // The blob is random, so the server's own hex of its first 8 bytes is read beforehand to
    // compare with.
    const std::string head = scalar(s, "SELECT hex(substr(pic, 1, 8)) FROM notes");
    ASSERT_TRUE(SQL_SUCCEEDED(exec(s, "SELECT pic, body FROM notes")));
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    std::vector<unsigned char> got, piece(65536);
    SQLLEN ind = 0;
    SQLRETURN rc;
    // Each call continues where the last one stopped, and SQL_NO_DATA comes only after the last
    // piece has been handed out.
    while ((rc = SQLGetData(s, 1, SQL_C_BINARY, piece.data(), 65536, &ind)) != SQL_NO_DATA) {
        ASSERT_TRUE(SQL_SUCCEEDED(rc));
        // ind tells what was left before this call, not what was copied. The first call reports
        // 5242880 or no total, and 65536 bytes are taken; only a last, shorter piece would use ind
        // itself.
        got.insert(got.end(), piece.begin(),
                   piece.begin() + (ind > 65536 || ind == SQL_NO_TOTAL ? 65536 : ind));
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(blob));
    char hex[17];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator lands in hex[16].
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", got[static_cast<size_t>(i)]);
    EXPECT_EQ(std::string(hex), head);
    // Text in small wide pieces: no piece ends inside a surrogate pair.
    std::u16string text;
    // Room for 100 units and the terminator. The first piece can end on the 震 at index 99; a full
    // second one would end at index 199, the first half of a pair, so it has to stop after 99
    // units.
    SQLWCHAR w[101];
    while ((rc = SQLGetData(s, 2, SQL_C_WCHAR, w, sizeof w, &ind)) != SQL_NO_DATA) {
        ASSERT_TRUE(SQL_SUCCEEDED(rc));
        for (size_t i = 0; i < 100 && w[i] != 0; ++i) text.push_back(static_cast<char16_t>(w[i]));
        ASSERT_FALSE(w[0] >= 0xDC00 && w[0] <= 0xDFFF) << "a piece starts with a low surrogate";
    }
    EXPECT_EQ(text.size(), static_cast<size_t>(chars) * 3);
    EXPECT_EQ(narrow(text.substr(0, 3)), "震😀");
}

TEST_F(OdbcTest, CatalogFunctionsDescribeTheTables) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    Statement s(dbc);
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLTables(s, nullptr, 0, nullptr, 0, (SQLCHAR*)"no%", SQL_NTS, nullptr, 0)));
    char name[256];
    SQLLEN ind = 0;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    SQLGetData(s, 3, SQL_C_CHAR, name, sizeof name, &ind);
    EXPECT_STREQ(name, "notes");
    // The pattern matches one table only.
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
    SQLFreeStmt(s, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLColumns(s, nullptr, 0, nullptr, 0, (SQLCHAR*)"notes", SQL_NTS, nullptr, 0)));
    std::vector<std::string> got;
    while (SQLFetch(s) == SQL_SUCCESS) {
        char col[64], type[32];
        SQLSMALLINT dataType = 0;
        SQLINTEGER size = 0;
        // The ordinals are fixed by ODBC: 4 is the column name, 5 the type code, 6 the type name,
        // 7 the size. They are read in ascending order, which works with any driver.
        SQLGetData(s, 4, SQL_C_CHAR, col, sizeof col, &ind);
        SQLGetData(s, 5, SQL_C_SSHORT, &dataType, 0, &ind);
        SQLGetData(s, 6, SQL_C_CHAR, type, sizeof type, &ind);
        SQLGetData(s, 7, SQL_C_SLONG, &size, 0, &ind);
        got.push_back(std::string(col) + " " + type + " " + std::to_string(dataType) + " " +
                      std::to_string(size));
    }
    // In the order SetUp declares the fields. The codes are ODBC's: -9 is SQL_WVARCHAR, -10
    // SQL_WLONGVARCHAR, -5 SQL_BIGINT, 8 SQL_DOUBLE, -4 SQL_LONGVARBINARY and -8 SQL_WCHAR.
    const std::vector<std::string> want = {"title VCHAR -9 255",    "body LTEXT -10 2147483647",
                                           "n INT64 -5 19",         "x NUM 8 15",
                                           "pic LOB -4 2147483647", "short CHAR -8 10"};
    EXPECT_EQ(got, want);
    SQLFreeStmt(s, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetTypeInfo(s, SQL_ALL_TYPES)));
    int types = 0;
    while (SQLFetch(s) == SQL_SUCCESS) ++types;
    EXPECT_GE(types, 8);
    char dbms[64];
    SQLSMALLINT len = 0;
    SQLGetInfo(dbc, SQL_DBMS_NAME, dbms, sizeof dbms, &len);
    EXPECT_STREQ(dbms, "quirnd");
    // SQL_TC_NONE is 0, so starting from 99 proves that the call wrote the answer.
    SQLUSMALLINT txn = 99;
    SQLGetInfo(dbc, SQL_TXN_CAPABLE, &txn, sizeof txn, nullptr);
    EXPECT_EQ(txn, SQL_TC_NONE);
    SQLUSMALLINT have = 0;
    SQLGetFunctions(dbc, SQL_API_SQLCANCEL, &have);
    EXPECT_EQ(have, SQL_TRUE);
}

TEST_F(OdbcTest, CancelGivesTheStatementUpAndTheConnectionGoesOn) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    Statement s(dbc);
    // Running a statement first makes sure the connection is fully up before its threads are
    // counted.
    EXPECT_EQ(scalar(s, "SELECT 1"), "1");
    const long threads = status("Threads:");  // the connection's thread among them
    std::atomic<bool> started{false};
    // Waits for the flag, then 300 ms more, so that the query is under way when the cancel
    // arrives. SQLCancel may be called from another thread while the statement is busy.
    std::thread canceller([&] {
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SQLCancel(s);
    });
    const auto t0 = std::chrono::steady_clock::now();
    started = true;
    const SQLRETURN rc = exec(s,
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                              "WHERE i < 30000000) SELECT count(*) FROM c");
    const auto took = std::chrono::steady_clock::now() - t0;
    canceller.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(diag(SQL_HANDLE_STMT, s).state, "HY008");
    // Counting to 30 million must not run to its end: the call has to return soon after the
    // cancel, the 300 ms included.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(scalar(s, "SELECT 40 + 2"), "42");
    // The given-up session's threads end once the server lets its statement go: a cancel
    // leaves no thread behind.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The threads end some time after the cancel, so the count is polled for up to 30 seconds
    // instead of being checked once.
    while (status("Threads:") > threads && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status("Threads:"), threads);
}

TEST_F(OdbcTest, DisconnectFreesTheStatementsLeftOnTheConnection) {
    if (!ready()) return;
    // Statements left allocated, one in the middle of a record set: SQLDisconnect ends them
    // (LeakSanitizer sees any it did not), and the connection handle connects again.
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    // Plain handles instead of Statement, whose destructor would free them a second time after
    // SQLDisconnect.
    SQLHSTMT open = nullptr, idle = nullptr;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &open)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &idle)));
    ASSERT_TRUE(SQL_SUCCEEDED(exec(open, "SELECT 1 UNION ALL SELECT 2")));
    ASSERT_EQ(SQLFetch(open), SQL_SUCCESS);
    // The driver manager forgets the two handles here: they are not to be used again.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDisconnect(dbc)));
    const std::string s = connStr();
    // Called directly because connect() would allocate a new handle, and the point is to reuse
    // this one. It is still in dbcs_, so TearDown closes the second connection.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)s.c_str(), SQL_NTS, nullptr,
                                               0, nullptr, SQL_DRIVER_NOPROMPT)))
        << diag(SQL_HANDLE_DBC, dbc).message;
    Statement again(dbc);
    EXPECT_EQ(scalar(again, "SELECT 6 * 7"), "42");
}

TEST_F(OdbcTest, ServerRestartMidFetchIsLinkFailureAndANewConnectionWorks) {
    if (!ready()) return;
    SQLHDBC dbc = connect(connStr());
    ASSERT_NE(dbc, nullptr);
    {
        Statement s(dbc);
        // Several pages of records: the first is in memory when the server goes away.
        ASSERT_TRUE(SQL_SUCCEEDED(
            exec(s,
                 "INSERT INTO notes (n, body) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT "
                 "i + 1 FROM c WHERE i < 20000) SELECT i, printf('%0200d', i) FROM c")));
        ASSERT_TRUE(SQL_SUCCEEDED(exec(s, "SELECT n, body FROM notes ORDER BY n")));
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        // Started with the same code page as the fixture's constructor gives, so the new
        // connection below works under the same conditions.
        restart({"--ansi-codepage", "65001"});
        SQLRETURN rc;
        // Starts at 1 for the record fetched before the restart. The loop may still deliver
        // records already in memory before the failure shows.
        int rows = 1;
        while ((rc = SQLFetch(s)) == SQL_SUCCESS) ++rows;
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_LT(rows, 20000);
        const Diag d = diag(SQL_HANDLE_STMT, s);
        EXPECT_EQ(d.state, "08S01") << d.message;
        SQLUINTEGER dead = SQL_CD_FALSE;
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)));
        EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_TRUE));
        // The next statement on the old connection fails the same way, at once.
        EXPECT_EQ(exec(s, "SELECT 1"), SQL_ERROR);
        EXPECT_EQ(diag(SQL_HANDLE_STMT, s).state, "08S01");
    }
    SQLHDBC fresh = connect(connStr());
    ASSERT_NE(fresh, nullptr);
    Statement s(fresh);
    // The committed records outlive the restart, and only the connection was lost.
    EXPECT_EQ(scalar(s, "SELECT count(*) FROM notes"), "20000");
}

TEST_F(OdbcTest, EightConnectionsAtOnce) {
    if (!ready()) return;
    std::vector<SQLHDBC> conns;
    // All connections are opened on this thread, because connect() appends to dbcs_ without a
    // lock.
    for (int i = 0; i < 8; ++i) {
        conns.push_back(connect(connStr()));
        ASSERT_NE(conns.back(), nullptr);
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value, since the loop variable changes while the threads run. Each
        // thread has its own connection and statement; they share only the atomic counter, and
        // conns is no longer changed.
        threads.emplace_back([&, i] {
            SQLHSTMT s = nullptr;
            SQLAllocHandle(SQL_HANDLE_STMT, conns[static_cast<size_t>(i)], &s);
            for (int k = 0; k < 30; ++k) {
                // The value is unique to thread and round: thread 3 asks for 3000 to 3029, so an
                // answer delivered to the wrong connection does not match.
                const std::string v = std::to_string(i * 1000 + k);
                SQLFreeStmt(s, SQL_CLOSE);
                // A failed round is skipped and simply missing from the count, which the final
                // check for 240 catches.
                if (!SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR*)("SELECT " + v).c_str(), SQL_NTS)))
                    continue;
                char buf[32];
                SQLLEN ind = 0;
                if (SQLFetch(s) == SQL_SUCCESS &&
                    SQL_SUCCEEDED(SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &ind)) && v == buf)
                    ++good;
            }
            SQLFreeHandle(SQL_HANDLE_STMT, s);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 8 * 30);
}

}  // namespace
}  // namespace quirn::test
