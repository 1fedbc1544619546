// Table changes of quirnd through the library: structure changes that keep the records and the
// full-text index, a change that fails half-way, packing, moves, imports from the file area
// (bad lines, names that lead out of it), union tables, the weakest account, and hostile
// requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/quirnd_fixture.h"
#include "proto/bytes.h"
#include "quirn/tov_admin.h"
#include "quirn/tov_catalog.h"
#include "quirn/tov_maint.h"

namespace quirn::test {
namespace {

// Drives a running quirnd server through the client library and judges it by result codes,
// last-error texts and the records read back. SetUp starts a server and opens the connection h; a
// test then builds definitions with Definition, sends them with TOV_CreateTable or modify, and
// looks at the outcome through exec (a count or an error code), rows and found (record text), or
// fieldsOf and stored (the definition). The server and h are shared state of the fixture: restart
// replaces both over the same data directory, so other connections opened before it are of no use
// after it. Tests with extra sessions or threads open connections of their own and close them
// themselves.
constexpr int kInteger = 1024, kDate = 1025, kAuto = 1029, kChar = 1030, kLtext = 1036;

// The tests fill this by position, so the order of the members matters. {u"body", kLtext} leaves
// the length at 200 and the index type at 0; a field that asks for an index type has to spell out
// its length too, as in {u"title", kChar, 20, 2064}.
struct FieldSpec {
    std::u16string name;
    int type;
    uint32_t length = 200;
    uint32_t indexType = 0;  // value1: the index type the field asks for
};

// Field i of a caller-form definition (the record holds as many as its count says).
FieldInfo& fieldAt(uint8_t* definition, size_t i) {
    // Goes by bytes from the start of the record because the field entries run on past the
    // declared structure. Nothing checks i here: it must be below the number of fields the buffer
    // was sized for.
    return reinterpret_cast<FieldInfo*>(definition + offsetof(TableStructure, fields))[i];
}

// A table definition in the caller form.
struct Definition {
    // Owns the whole record; get() and fieldAt point into it, so those pointers hold only while
    // the Definition lives and the vector keeps its size.
    std::vector<uint8_t> bytes;
    Definition(const std::u16string& name, const std::vector<FieldSpec>& fields) {
        // Room for everything before the field entries plus one FieldInfo per field. The zero fill
        // matters: it ends the names copied below, which bring no terminator, and gives every
        // member not set here the value 0.
        bytes.assign(offsetof(TableStructure, fields) + sizeof(FieldInfo) * fields.size(), 0);
        auto* d = get();
        // A char16_t takes two bytes, so "news" copies 8. The length is not checked against the
        // array, so names in the tests must leave room for a closing zero.
        std::memcpy(d->name, name.data(), name.size() * 2);
        d->info.fieldCount = static_cast<int32_t>(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            FieldInfo& f = fieldAt(bytes.data(), i);
            std::memcpy(f.text1, fields[i].name.data(), fields[i].name.size() * 2);
            // The type stands above the low four bits, which stay 0: kChar, 1030, becomes 16480.
            // Types up to 4095 survive the cast to 16 bits, so the invalid type 2000 used below
            // reaches the server as 2000 (32000 >> 4) and not as some other number.
            f.typeWord = static_cast<uint16_t>(fields[i].type << 4);
            f.length = fields[i].length;
            f.value1 = fields[i].indexType;
        }
    }
    TableStructure* get() { return reinterpret_cast<TableStructure*>(bytes.data()); }
};

// Says where a field of the new structure takes its values: field is the new name, source the old
// one. {u"count", u"hits"} fills count from hits; a field without an item can still match by its
// own name, as title does in the reordering case below.
struct Item {
    std::u16string field, source;
};

class Tables : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef QUIRND_MISSING
        // The skip returns from SetUp, so no server is started and h stays 0, which TearDown
        // checks for.
        GTEST_SKIP() << "quirnd is not built";
#endif
        start();
    }
    void TearDown() override {
        // h is 0 after a skipped test or when no connection could be opened, and then there is
        // nothing to close. The server object is a member and goes later, so it still exists while
        // the connection is closed.
        if (h) TOV_CloseConn(h);
    }
    // The assertions return from this function alone. Called from SetUp, a failure keeps the test
    // body from running; called from restart, the test goes on with whatever h holds.
    void start(std::filesystem::path dir = {}) {
        server = std::make_unique<Quirnd>(std::vector<std::string>{}, dir);
        ASSERT_NE(server->port(), 0);
        ASSERT_EQ(openConn(server->port(), h), 0);
    }
    void restart() {
        TOV_CloseConn(h);
        // Cleared at once, so that a start that fails cannot make TearDown close the same
        // connection a second time.
        h = 0;
        // The order counts: the data must be marked as kept before the server object is destroyed,
        // and the path is copied out while that object still exists. Some tests get here after
        // killing the process with SIGKILL, when h is a connection to a server that is already
        // gone.
        server->keepData();
        const std::filesystem::path dir = server->dir();
        server.reset();
        start(dir);
        server->adoptData();
    }

    // The news table: a title held to 20 characters, a body, a number and a date-typed label,
    // three records.
    void makeNews(const std::u16string& name = u"news") {
        // Other tests lean on these details: title and body are indexed while the date-typed label
        // is not, 地震 stands in the first record only, and the third record's hits is NULL, written
        // \N. A test that needs several such tables in one database passes different names.
        Definition d(
            name,
            {{u"title", kChar, 20}, {u"body", kLtext}, {u"hits", kInteger}, {u"label", kDate}});
        ASSERT_EQ(TOV_CreateTable(h, d.get()), 0);
        ASSERT_EQ(add(name,
                      u"title\tbody\thits\tlabel\n"
                      u"四川发生地震\t今天下午四川发生了强烈地震。\t5\talpha\n"
                      u"Markets rally\tStocks rose sharply.\t7\tbeta\n"
                      u"Rain in Beijing\t北京今天下雨。\t\\N\tgamma\n"),
                  3);
    }
    // The first line of the text names the fields and each further line is a record. The result is
    // the number of records added, so three lines under the names give 3.
    int32_t add(const std::u16string& table, const std::u16string& text) {
        RecordTextBuf rec(table, text);
        return TOV_AddRecord(h, rec.get());
    }
    // Returns the count the server answers with (records found or rows changed) or a negative
    // error code. SELECT count(*) therefore gives 1, the single record that holds the count; use
    // rows to read the value itself. With who left at 0 the statement runs on h.
    int32_t exec(const std::u16string& sql, TOV_HCONN who = 0) {
        RecordSetHandle rs{};
        const int32_t r = TOV_ExecSql(who ? who : h, &rs, sql.c_str(), 0, 60, 1);
        // A positive query number stands for a result still open on the server, which must be
        // closed on the connection that opened it. Statements without a result leave the number at
        // its initial zero.
        if (rs.iQueryNo > 0) TOV_CloseSql(who ? who : h, &rs);
        return r;
    }
    // The records of a query as record text (UTF-8), without the line of field names.
    std::string rows(const std::u16string& sql) {
        // len goes in as the size of the buffer, 65536 bytes, and comes back as the bytes used, so
        // the text must be cut at len and not at the end of the vector.
        std::vector<uint8_t> reply(1 << 16);
        int32_t len = static_cast<int32_t>(reply.size());
        const int32_t r = TOV_ExecSql2(h, sql.c_str(), 1, reply.data(), &len, 30, 1);
        // An error becomes text in parentheses with its code and message. It cannot equal the
        // records a test expects, so the failed comparison itself prints what the server said.
        if (r < 0) return "(" + std::to_string(r) + ": " + lastError() + ")";
        // The first 12 bytes of the reply are not part of the text. From "title\nMarkets rally\n"
        // the next line leaves "Markets rally\n", and a query without records leaves an empty
        // string.
        const std::string text(reply.begin() + 12, reply.begin() + len);
        return text.substr(text.find('\n') + 1);
    }
    // The titles (or another field) of the records a full-text search of the table finds.
    std::string found(const std::u16string& table, const std::u16string& words,
                      const std::u16string& field = u"title") {
        // The index yields row ids and the table yields the field shown, so an index entry that
        // points to the wrong record shows up as a wrong title. The words go into the SQL as they
        // are: they may hold a field filter such as title:Stocks but no single quote.
        return rows(u"SELECT " + field + u" FROM \"" + table +
                    u"\" WHERE rowid IN (SELECT rowid FROM \"" + table + u"$fts\" WHERE \"" +
                    table + u"$fts\" MATCH '" + words + u"') ORDER BY rowid");
    }
    // Asks on h, so it tells of errors on that connection; call it straight after the failing
    // call, before another statement on h. The array starts as zeros, which ends the text.
    std::string lastError() {
        char16_t text[512] = {};
        int32_t bytes = sizeof text;
        TOV_Command(h, u"lasterror", nullptr, 0, text, &bytes);
        return utf8(text);
    }
    // The stored definition (wire form) of a table.
    std::vector<uint8_t> stored(const std::string& table) {
        // Compared byte for byte by the tests, so a change in lengths, types or index types is
        // noticed as well, which the names from fieldsOf would not show.
        std::vector<uint8_t> reply;
        command(h, 55, 0, withZero(table), &reply);
        return reply;
    }
    // The field names of a table as it describes itself, joined by ';'.
    std::string fieldsOf(const std::u16string& table) {
        // 1272 bytes plus 16 entries of 392, 7544 in all. The tables described in these tests have
        // at most five fields; a much wider one would need a larger buffer.
        std::vector<uint8_t> buf(1272 + 392 * 16);
        int32_t bytes = static_cast<int32_t>(buf.size());
        auto* d = reinterpret_cast<TableStructure*>(buf.data());
        if (TOV_GetTableInfoByName(h, d, &bytes, table.c_str()) != 0) return "(none)";
        std::string out;
        for (int32_t i = 0; i < d->info.fieldCount; ++i)
            out += (i ? ";" : "") + utf8(reinterpret_cast<const char16_t*>(
                                        fieldAt(buf.data(), static_cast<size_t>(i)).text1));
        return out;
    }
    // Sends the new structure d for the table of the same name. The list gives, for each new
    // field, the position of the old field it is filled from; an empty list matches by name, and
    // items name the sources instead. answer receives the number of records kept.
    int32_t modify(Definition& d, std::vector<int32_t> list,
                   const std::vector<Item>* items = nullptr, int32_t* answer = nullptr) {
        // The call expects the count in front of the positions: {0, 1, 2, 3} goes out as {4, 0, 1,
        // 2, 3} and an empty list as {0}. The size is taken before the insertion, so the count
        // does not include itself.
        list.insert(list.begin(), static_cast<int32_t>(list.size()));
        int32_t local = -1;
        // A null pointer chooses the plain call. An empty vector would still go through
        // TOV_ModiTableStruEx with zero items, which is why the callers turn empty lists of items
        // into nullptr.
        if (items == nullptr)
            return TOV_ModiTableStru(h, answer ? answer : &local, d.get(), list.data());
        std::vector<ModifyItem> recs(items->size());
        // The names are copied without a terminator, so the zeros end them.
        std::memset(recs.data(), 0, recs.size() * sizeof(ModifyItem));
        for (size_t i = 0; i < items->size(); ++i) {
            std::memcpy(recs[i].text1, (*items)[i].field.data(), (*items)[i].field.size() * 2);
            std::memcpy(recs[i].text2, (*items)[i].source.data(), (*items)[i].source.size() * 2);
        }
        return TOV_ModiTableStruEx(h, answer ? answer : &local, d.get(), list.data(), recs.data(),
                                   static_cast<int32_t>(recs.size()));
    }
    // A file of the server's file area.
    std::filesystem::path area() {
        // Creating a directory that exists is no error, so this may be called any number of times;
        // the union test calls it again on every pass of its checks.
        const auto dir = server->dir() / "files";
        std::filesystem::create_directories(dir);
        return dir;
    }
    void writeFile(const std::filesystem::path& p, const std::string& text) {
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete before an import asks for it. Binary mode keeps the bytes as given, which the
        // tests of the UTF-8 mark and the ANSI text depend on.
        std::ofstream(p, std::ios::binary) << text;
    }
    TOV_HCONN makeReader() {
        // The record is 400 bytes of single-byte text and numbers: the name at 0, the password at
        // 64 and the role at 128, where 1 makes a reader. The caller has to close the connection
        // returned.
        std::vector<uint8_t> user(400, 0);
        std::memcpy(user.data(), "reader", 6);
        std::memcpy(user.data() + 64, "pw", 2);
        wire::putU32le(user.data() + 128, 1);
        EXPECT_EQ(command(h, 17, 4, user), 0);
        TOV_HCONN reader = 0;
        EXPECT_EQ(openConn(server->port(), reader, u"reader", u"pw"), 0);
        return reader;
    }

    std::unique_ptr<Quirnd> server;
    TOV_HCONN h = 0;
};

const std::string kAllTitles = "四川发生地震\nMarkets rally\nRain in Beijing\n";

TEST_F(Tables, EveryKindOfChangeKeepsTheRecordsAndTheIndex) {
    struct Case {
        const char* what;
        std::vector<FieldSpec> fields;
        std::vector<int32_t> list;  // empty: fields match by name
        std::vector<Item> items;    // sent with TOV_ModiTableStruEx when not empty
        std::u16string search;      // words the index must find after the change
        std::u16string show;        // the field the search shows
        std::string expected;
        std::string fieldList;
    };
    // Between them the cases cover the three ways to name a source: by name, by position and by
    // items. In the last one title has no item and matches by name, while label is dropped because
    // no new field takes it.
    const std::vector<Case> cases = {
        {"a field added, by name",
         {{u"title", kChar, 20},
          {u"body", kLtext},
          {u"hits", kInteger},
          {u"label", kDate},
          {u"tag", kLtext}},
         {},
         {},
         u"body:地震",
         u"title",
         "四川发生地震\n",
         "title;body;hits;label;tag"},
        {"a field dropped",
         {{u"title", kChar, 20}, {u"body", kLtext}, {u"label", kDate}},
         {},
         {},
         u"sharply",
         u"title",
         "Markets rally\n",
         "title;body;label"},
        {"a field renamed, by position",
         {{u"headline", kChar, 20}, {u"body", kLtext}, {u"hits", kInteger}, {u"label", kDate}},
         {0, 1, 2, 3},
         {},
         u"headline:Beijing",
         u"headline",
         "Rain in Beijing\n",
         "headline;body;hits;label"},
        {"a field retyped into an indexed one: its words are found",
         {{u"title", kChar, 20}, {u"body", kLtext}, {u"hits", kInteger}, {u"label", kChar, 10}},
         {},
         {},
         u"label:beta",
         u"title",
         "Markets rally\n",
         "title;body;hits;label"},
        {"fields reordered and renamed by the items",
         {{u"text", kLtext}, {u"title", kChar, 20}, {u"count", kInteger}},
         {},
         {{u"text", u"body"}, {u"count", u"hits"}},
         u"text:下雨",
         u"title",
         "Rain in Beijing\n",
         "text;title;count"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives news0 to news4, one digit per case, so the cases do not touch each other's
        // records. The checks after the loop use news0 (the added tag) and news3 (the retyped
        // label), so reordering the cases means changing those names too.
        const std::u16string name = u"news" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
        makeNews(name);
        Definition d(name, c.fields);
        // Starts at a value no change reports, so an answer the call did not write cannot pass for
        // 3.
        int32_t kept = -1;
        const std::vector<Item>* items = c.items.empty() ? nullptr : &c.items;
        ASSERT_EQ(modify(d, c.list, items, &kept), 0) << lastError();
        EXPECT_EQ(kept, 3);
        EXPECT_EQ(fieldsOf(name), c.fieldList);
        EXPECT_EQ(found(name, c.search, c.show), c.expected);
        // The records kept their values and their row ids.
        const std::u16string title = c.fieldList.starts_with("headline") ? u"headline" : u"title";
        EXPECT_EQ(rows(u"SELECT " + title + u" FROM " + name + u" ORDER BY rowid"), kAllTitles);
        // The full-text index refers to records by row id; a copy that numbered them anew would
        // leave searches pointing at other records.
        EXPECT_EQ(rows(u"SELECT group_concat(rowid) FROM " + name), "1,2,3\n");
        // Writes after the change reach the index under the new structure.
        ASSERT_EQ(add(name, title + u"\n新的地震报道\n"), 1) << lastError();
        EXPECT_EQ(exec(u"SELECT rowid FROM \"" + name + u"$fts\" WHERE \"" + name +
                       u"$fts\" MATCH '新的'"),
                  1);
    }
    // The added field's own words are found once it has some.
    ASSERT_EQ(exec(u"UPDATE news0 SET tag = 'urgent' WHERE hits = 7"), 1);
    EXPECT_EQ(found(u"news0", u"tag:urgent"), "Markets rally\n");
    // An index of words stays one of words.
    Definition words(u"wnews", {{u"title", kChar, 20, 2064}});
    ASSERT_EQ(TOV_CreateTable(h, words.get()), 0);
    ASSERT_EQ(add(u"wnews", u"title\n我爱北京天安门\n"), 1);
    Definition wordsMore(u"wnews", {{u"title", kChar, 20, 2064}, {u"note", kLtext}});
    ASSERT_EQ(modify(wordsMore, {}), 0) << lastError();
    EXPECT_EQ(found(u"wnews", u"北京"), "我爱北京天安门\n");
    // 京天 stands in the title as two neighbouring characters, but it joins the end of 北京 to the
    // start of 天安门. An index of words finds nothing; a hit here would mean the change had rebuilt
    // it as one that matches across word borders.
    EXPECT_EQ(found(u"wnews", u"京天"), "");
    Definition mixed(u"wnews", {{u"title", kChar, 20, 2064}, {u"note", kLtext, 200, 2065}});
    // The fields of a table share one full-text index, so asking for two different kinds, 2064 and
    // 2065, in one definition is refused.
    EXPECT_EQ(modify(mixed, {}), -3005);
    // Retyped values follow the new column's type: the date-typed text became a CHAR field.
    EXPECT_EQ(rows(u"SELECT label FROM news3 ORDER BY rowid"), "alpha\nbeta\ngamma\n\\N\n");
}

TEST_F(Tables, AChangeThatFailsLeavesTableDefinitionAndIndexAsTheyWere) {
    makeNews();
    const std::vector<uint8_t> before = stored("news");
    // Runs after every refused change and looks at four things apart: the stored bytes, the fields
    // as described, the records and the index. The search for alpha would succeed if the index of
    // the first failed case, where label becomes an indexed CHAR, had been left behind.
    auto unchanged = [&] {
        EXPECT_EQ(stored("news"), before);
        EXPECT_EQ(fieldsOf(u"news"), "title;body;hits;label");
        EXPECT_EQ(rows(u"SELECT title, hits FROM news ORDER BY rowid"),
                  "四川发生地震\t5\nMarkets rally\t7\nRain in Beijing\t\\N\n");
        EXPECT_EQ(found(u"news", u"地震"), "四川发生地震\n");
        EXPECT_EQ(found(u"news", u"alpha"), "");  // the label is not indexed
    };
    struct Case {
        const char* what;
        std::vector<FieldSpec> fields;
        std::vector<int32_t> list;
        std::vector<Item> items;
        int32_t code;
        std::string error;  // a part of the last error
    };
    // In the first case 四川发生地震 has exactly six characters and fits the new limit, while "Markets
    // rally" has 13 and does not, so the failure depends on the records and not on the definition.
    // In the fifth, title and Title count as one name because case is ignored.
    const std::vector<Case> cases = {
        // The records are copied before this one fails: the new table, its index and the
        // copied records all go.
        {"the titles do not fit a shorter declared length",
         {{u"title", kChar, 6}, {u"body", kLtext}, {u"hits", kInteger}, {u"label", kChar, 10}},
         {},
         {},
         -3005,
         "field title"},
        {"a source beyond the old fields",
         {{u"title", kChar, 20}, {u"body", kLtext}},
         {0, 9},
         {},
         -1100,
         "no field 9"},
        {"a list that does not give a source per field",
         {{u"title", kChar, 20}, {u"body", kLtext}},
         {0},
         {},
         -1100,
         "1 sources for 2 fields"},
        {"an item naming a field the table lacks",
         {{u"title", kChar, 20}, {u"body", kLtext}},
         {},
         {{u"body", u"nope"}},
         -3011,
         "no field nope"},
        {"two fields of one name", {{u"title", kChar, 20}, {u"Title", kLtext}}, {}, {}, -3011, ""},
        {"a type that is not one", {{u"title", kChar, 20}, {u"body", 2000}}, {}, {}, -3005, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Definition d(u"news", c.fields);
        EXPECT_EQ(modify(d, c.list, c.items.empty() ? nullptr : &c.items), c.code);
        // An empty expected text is found at position 0 of any message, so the cases that give ""
        // are held to their code alone.
        EXPECT_NE(lastError().find(c.error), std::string::npos) << lastError();
        unchanged();
    }
    // A view that reads a field keeps it.
    ASSERT_EQ(TOV_CreateView(h, u"hot", u"SELECT title, hits FROM news WHERE hits > 6", 0, 1), 0);
    // Leaves out hits, which the view hot both shows and filters by, so the change must be refused
    // and the message must name the view.
    Definition withoutHits(u"news", {{u"title", kChar, 20}, {u"body", kLtext}});
    EXPECT_EQ(modify(withoutHits, {}), -3005);
    EXPECT_NE(lastError().find("view hot"), std::string::npos) << lastError();
    unchanged();
    // A view that reads a table that went does not stop a rename (SQLite checks every view),
    // and the table comes back under its name with its index.
    Definition gone(u"gone", {{u"a", kInteger}});
    ASSERT_EQ(TOV_CreateTable(h, gone.get()), 0);
    ASSERT_EQ(TOV_CreateView(h, u"stale", u"SELECT a FROM gone", 0, 1), 0);
    ASSERT_EQ(TOV_DropTableByName(h, u"gone"), 0);
    EXPECT_EQ(TOV_TableRename(h, u"news", u"renamed", nullptr), 0) << lastError();
    EXPECT_EQ(TOV_TableRename(h, u"renamed", u"news", nullptr), 0) << lastError();
    unchanged();
    Definition missing(u"nosuch", {{u"a", kInteger}});
    EXPECT_EQ(modify(missing, {}), -3000);
    // Nothing of the failed changes stands in the way of the next one.
    Definition d(u"news", {{u"title", kChar, 30}, {u"body", kLtext}, {u"hits", kInteger}});
    EXPECT_EQ(modify(d, {}), 0) << lastError();
    EXPECT_EQ(found(u"news", u"地震"), "四川发生地震\n");
    // The view was made before the two renames and before this change, and it must still read
    // news. Only the record with hits 7 passes its hits > 6; the one with 5 does not, and NULL
    // compares as neither true nor false.
    EXPECT_EQ(rows(u"SELECT title FROM hot"), "Markets rally\n");
}

TEST_F(Tables, TwoTablesChangedPackedAndUsedAgainAfterARestart) {
    makeNews(u"one");
    makeNews(u"two");
    // Records deleted before a pack: the ones left keep their row ids, which the index and
    // an AUTO field hold.
    ASSERT_EQ(exec(u"DELETE FROM one WHERE hits = 5"), 1);
    // n matches no old field, so it is filled as an AUTO field and takes the row ids, 2 and 3. The
    // same change drops hits and label.
    Definition d1(u"one", {{u"title", kChar, 20}, {u"body", kLtext}, {u"n", kAuto}});
    ASSERT_EQ(modify(d1, {}), 0) << lastError();
    EXPECT_EQ(rows(u"SELECT n FROM one ORDER BY rowid"), "2\n3\n");
    Definition d2(u"two", {{u"body", kLtext}, {u"title", kChar, 20}});
    // By position, body is filled from the old title and title from the old body; matching by name
    // would have moved the columns but not the texts. It fits: "Stocks rose sharply." has exactly
    // the 20 characters title allows.
    ASSERT_EQ(modify(d2, {0, 1}), 0) << lastError();  // the two texts swap places
    EXPECT_EQ(found(u"two", u"title:Stocks", u"body"), "Markets rally\n");

    restart();
    EXPECT_EQ(fieldsOf(u"one"), "title;body;n");
    EXPECT_EQ(fieldsOf(u"two"), "body;title");
    EXPECT_EQ(TOV_PackTable(h, u"one"), 0);
    EXPECT_EQ(TOV_PackTable(h, u"two"), 0);
    EXPECT_EQ(TOV_PackTable(h, u"nosuch"), -3000);
    EXPECT_EQ(rows(u"SELECT group_concat(rowid) || ' ' || group_concat(n) FROM one"), "2,3 2,3\n");
    EXPECT_EQ(found(u"one", u"Beijing"), "Rain in Beijing\n");
    EXPECT_EQ(found(u"one", u"地震"), "");
    // The table holds row ids 2 and 3, so the new record gets 4 and its AUTO field follows without
    // being named in the text. The body is searched through the index as packed after the restart.
    ASSERT_EQ(add(u"one", u"title\tbody\nQuake\t又一次地震\n"), 1);
    EXPECT_EQ(rows(u"SELECT title, n FROM one WHERE rowid IN (SELECT rowid FROM \"one$fts\" "
                   u"WHERE \"one$fts\" MATCH '地震')"),
              "Quake\t4\n");
    EXPECT_EQ(found(u"two", u"body:Stocks", u"body"), "");
    EXPECT_EQ(found(u"two", u"body:rally", u"body"), "Markets rally\n");

    // Opening, closing and moving within the one database.
    EXPECT_EQ(TOV_OpenTable(h, u"one"), 0);
    EXPECT_EQ(TOV_CloseTable(h, u"one"), 0);
    EXPECT_EQ(TOV_MoveTable(h, u"one", u"main"), 0);
    EXPECT_EQ(TOV_MoveTable(h, u"one", u""), 0);
    // The server keeps one database, so "main" and an empty name are accepted as the place the
    // table already is, and another name is refused. A missing table is reported as such even when
    // the place is right.
    EXPECT_EQ(TOV_MoveTable(h, u"one", u"archive"), -3012);
    EXPECT_NE(lastError().find("one database"), std::string::npos);
    EXPECT_EQ(TOV_MoveTable(h, u"nosuch", u"main"), -3000);
}

TEST_F(Tables, ChangesWhileAnotherSessionWritesAndSearches) {
    makeNews();
    TOV_HCONN other = 0;
    ASSERT_EQ(openConn(server->port(), other), 0);
    std::atomic<bool> done{false};
    // added and failures are plain variables because the writer alone changes them while it runs
    // and this thread reads them after join. The two threads also keep to their own connections,
    // the writer to other and this one to h.
    int added = 0;
    std::string failures;
    std::thread writer([&] {
        auto failed = [&](const char* what, int32_t code) {
            char16_t text[512] = {};
            int32_t bytes = sizeof text;
            TOV_Command(other, u"lasterror", nullptr, 0, text, &bytes);
            failures += std::string(what) + " " + std::to_string(code) + ": " + utf8(text) + "\n";
        };
        while (!done) {
            // Names only title, the one indexed field that every structure in the loop below has,
            // so an add is valid whichever change has just gone through and any failure is the
            // server's doing.
            RecordTextBuf rec(u"news", u"title\nwriter 地震\n");
            const int32_t r = TOV_AddRecord(other, rec.get());
            if (r == 1)
                ++added;
            else
                failed("add", r);
            const int32_t n =
                exec(u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH 'writer'", other);
            if (n < 0) failed("search", n);
        }
    });
    // The fields come and go; the title stays.
    for (int i = 0; i < 10; ++i) {
        std::vector<FieldSpec> fields = {{u"title", kChar, 20}, {u"body", kLtext}};
        // Even rounds add a field (extra0, extra2 and so on) and odd rounds drop the one before,
        // ten changes in all. The first also drops hits and label, and the last leaves title and
        // body.
        if (i % 2 == 0) fields.push_back({u"extra" + std::u16string(1, u'0' + i), kLtext});
        Definition d(u"news", fields);
        EXPECT_EQ(modify(d, {}), 0) << lastError();
    }
    done = true;
    writer.join();
    EXPECT_EQ(failures, "");
    // Without a single successful add the counts below would hold for a server that had let no
    // write through.
    EXPECT_GT(added, 0);
    EXPECT_EQ(exec(u"SELECT * FROM news"), 3 + added);
    EXPECT_EQ(exec(u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH 'writer'"), added);
    // The word is in the first of the three original records and in each record the writer added.
    // A record lost from the index during a change, or entered twice, would break the count.
    EXPECT_EQ(exec(u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH '地震'"), 1 + added);
    TOV_CloseConn(other);
}

TEST_F(Tables, AChangeCutShortByAKillIsWholeOrNotThereAtAll) {
    makeNews();
    // Enough rows to make the change take a while. The longest title, "bulk 100000", has 11
    // characters and stays within the 20 that title allows, so the change cannot fail because of
    // the data.
    ASSERT_EQ(exec(u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                   u"100000) INSERT INTO news(title, body, hits) SELECT 'bulk ' || x, 'many "
                   u"words ' || x, x FROM c"),
              100000);
    // The change takes about 200 ms here; the server is killed in the middle of it.
    std::thread change([&] {
        Definition d(u"news", {{u"title", kChar, 20}, {u"body", kLtext}, {u"tag", kLtext}});
        // The result is ignored on purpose: the connection breaks when the server dies, and the
        // change may or may not have been committed by then.
        modify(d, {});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    server->stop(SIGKILL);
    // The thread still uses h, which restart closes and replaces, so it has to end first.
    change.join();
    restart();
    const std::string fields = fieldsOf(u"news");
    // Either structure is right, since the delay does not hit the same moment on every machine.
    // What must hold in both cases is that the fields, the 100003 records and the index agree.
    EXPECT_TRUE(fields == "title;body;hits;label" || fields == "title;body;tag") << fields;
    EXPECT_EQ(exec(u"SELECT * FROM news"), 100003);
    EXPECT_EQ(exec(u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH 'many'"), 100000);
    EXPECT_EQ(found(u"news", u"地震"), "四川发生地震\n");
    // Whatever the kill left half-made must not block a later change of the same table, and that
    // change must still carry the whole index over.
    Definition again(u"news", {{u"title", kChar, 20}, {u"body", kLtext}, {u"note", kLtext}});
    EXPECT_EQ(modify(again, {}), 0) << lastError();
    EXPECT_EQ(exec(u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH 'words'"), 100000);
}

// Eight writers at once, the server killed among them: every write that was acknowledged is
// there after the restart (writers share their disk syncs, and each is answered only once its
// commit is on the disk).
TEST_F(Tables, EveryAcknowledgedWriteOfConcurrentWritersSurvivesAKill) {
    makeNews();
    constexpr int kWriters = 8;
    // One element per writer, so the threads write to different places and need no lock; the
    // values are read after all of them have joined.
    std::vector<int> acknowledged(kWriters, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            TOV_HCONN c = 0;
            if (openConn(server->port(), c) != 0) return;
            // hits counts 1, 2, 3 and so on, and the writer stops at the first statement that does
            // not return 1. So at most one write per writer can be on disk without having been
            // acknowledged, the one that was under way when the server died.
            for (int n = 1; !stop; ++n) {
                const std::string sql = "INSERT INTO news(title, hits) VALUES('w" +
                                        std::to_string(w) + "', " + std::to_string(n) + ")";
                RecordSetHandle rs{};
                if (TOV_ExecSql(c, &rs, std::u16string(sql.begin(), sql.end()).c_str(), 0, 30, 1) !=
                    1)
                    break;
                acknowledged[static_cast<size_t>(w)] = n;
            }
            TOV_CloseConn(c);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char16_t stats[4096] = {};
    int32_t bytes = sizeof stats;
    ASSERT_EQ(TOV_Command(h, u"stats", nullptr, 0, stats, &bytes), 0);
    EXPECT_NE(utf8(stats).find("disk syncs"), std::string::npos) << utf8(stats);
    // The kill comes before stop is set, so the writers are still sending when the server goes;
    // the other order could let them finish in peace and would test nothing.
    server->stop(SIGKILL);
    stop = true;
    for (auto& t : writers) t.join();
    restart();
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE("writer " + std::to_string(w));
        EXPECT_GT(acknowledged[static_cast<size_t>(w)], 0);
        // The bound leaves out a write that was committed but not answered. If 57 was the last
        // number acknowledged, row 58 may or may not exist, but the count of rows up to 57 must be
        // 57, with none missing and none doubled.
        const std::string sql =
            "SELECT count(*) FROM news WHERE title = 'w" + std::to_string(w) +
            "' AND hits <= " + std::to_string(acknowledged[static_cast<size_t>(w)]);
        const std::string have = rows(std::u16string(sql.begin(), sql.end()));
        EXPECT_EQ(have, std::to_string(acknowledged[static_cast<size_t>(w)]) + "\n");
    }
}

// Many rows in and out of a table: its full-text index is merged in the background (a line of
// the day log says so) and finds what it found before.
TEST_F(Tables, AnIndexThatManyRowsWentThroughIsMergedInTheBackground) {
    makeNews();
    // Three rounds put 6000 rows in and take them all out again, so the index has seen far more
    // entries than the three records that remain in the table.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(exec(u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                       u"2000) INSERT INTO news(title, body) SELECT 'churn', 'passing words ' || x "
                       u"FROM c"),
                  2000);
        ASSERT_EQ(exec(u"DELETE FROM news WHERE title = 'churn'"), 2000);
    }
    // Reads every file in the log directory from its start on each call. The error code makes a
    // directory that does not exist yet count as no match instead of throwing.
    const auto merged = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(server->dir() / "logs", ec)) {
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);)
                if (line.find("merged the full-text index news$fts") != std::string::npos)
                    return true;
        }
        return false;
    };
    // The merge runs on its own time, so this looks up to 100 times, 50 ms apart, about five
    // seconds in all, and goes on as soon as the line is there.
    for (int i = 0; i < 100 && !merged(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(merged());
    EXPECT_EQ(found(u"news", u"地震"), "四川发生地震\n");
    EXPECT_EQ(exec(u"SELECT rowid FROM \"news$fts\" WHERE \"news$fts\" MATCH 'passing'"), 0);
}

TEST_F(Tables, ImportsReadRecordTextFromTheFileAreaOnly) {
    makeNews();
    const auto dir = area();
    writeFile(dir / "more.rec",
              "\xEF\xBB\xBFtitle\thits\n台风登陆\t9\nSnow\t\\N\n");  // UTF-8 with a mark
    // Two records, and title is recognised as a field although the mark stands directly before it
    // in the file.
    EXPECT_EQ(TOV_ImportTable2(h, u"news", u"more.rec"), 2) << lastError();
    EXPECT_EQ(found(u"news", u"台风"), "台风登陆\n");
    // The command of one name reads <table>.rec.
    writeFile(dir / "news.rec", ansi(u"title\n冰雹\n"));  // in the ANSI code page
    EXPECT_EQ(TOV_ImportTable(h, u"news"), 1) << lastError();
    EXPECT_EQ(found(u"news", u"冰雹"), "冰雹\n");
    std::filesystem::create_directories(dir / "sub");
    writeFile(dir / "sub" / "x.rec", "title\nNested\n");
    // A backslash separates directories as a slash does, so this reads x.rec in sub. The refused
    // names below use both kinds for the same reason.
    EXPECT_EQ(TOV_ImportTable2(h, u"news", u"sub\\x.rec"), 1);
    const int32_t count = exec(u"SELECT * FROM news");
    // Three records from makeNews, two from more.rec and one each from news.rec and sub. Later
    // checks compare with this number to show that a refused import added nothing.
    ASSERT_EQ(count, 7);

    // A bad line: nothing of the file is imported, and the last error names the line.
    writeFile(dir / "bad.rec", "title\thits\nfine\t1\nbroken\n");
    EXPECT_EQ(TOV_ImportTable2(h, u"news", u"bad.rec"), -3038);
    EXPECT_NE(lastError().find("line 3"), std::string::npos) << lastError();
    // The third line is 32 characters long against the 20 of title. The message has to give both
    // the line and the field.
    writeFile(dir / "long.rec", "title\nshort\nthis title is longer than twenty\n");
    EXPECT_EQ(TOV_ImportTable2(h, u"news", u"long.rec"), -3014);
    EXPECT_NE(lastError().find("line 3: field title"), std::string::npos) << lastError();
    EXPECT_EQ(exec(u"SELECT * FROM news"), count);

    // Names that lead out of the area, or to nothing that can be read.
    writeFile(server->dir() / "secret.rec", "title\nstolen\n");
    std::filesystem::create_symlink(server->dir() / "secret.rec", dir / "link.rec");
    std::filesystem::create_directory_symlink(server->dir(), dir / "up");
    std::filesystem::create_symlink(dir / "more.rec", dir / "inside.rec");
    // Opening a pipe for reading normally waits until someone writes to it, and nobody does here.
    // The server must see that this is no regular file instead of hanging on it.
    ASSERT_EQ(::mkfifo((dir / "pipe.rec").c_str(), 0600), 0);
    struct Case {
        std::u16string file;
        int32_t code;
    };
    // The codes tell the reasons apart: -1100 for a name that is not accepted, -3409 for a file
    // that is not there and -3405 for something that is there but is no plain file.
    const Case cases[] = {
        {u"../secret.rec", -1100},
        {u"sub/../../secret.rec", -1100},
        {u"..\\secret.rec", -1100},
        {u"/etc/passwd", -1100},
        {u"\\etc\\passwd", -1100},
        {u"C:secret.rec", -1100},
        {u"link.rec", -1100},
        {u"up/secret.rec", -1100},
        {u"", -1100},
        {u"missing.rec", -3409},
        {u"sub", -3405},
        {u"pipe.rec", -3405},
        {u"inside.rec", -1100},  // the file area follows no link, not even one inside it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.file));
        EXPECT_EQ(TOV_ImportTable2(h, u"news", c.file.c_str()), c.code) << lastError();
    }
    EXPECT_EQ(exec(u"SELECT * FROM news WHERE title = 'stolen'"), 0);
    EXPECT_EQ(TOV_ImportTable2(h, u"nosuch", u"more.rec"), -3000);
    // With neither table nor file, the missing table is what gets reported. The table other below
    // exists, so there the missing other.rec comes through, as -3015.
    EXPECT_EQ(TOV_ImportTable(h, u"nofile"), -3000);
    Definition other(u"other", {{u"title", kChar, 20}});
    ASSERT_EQ(TOV_CreateTable(h, other.get()), 0);
    EXPECT_EQ(TOV_ImportTable(h, u"other"), -3015);  // no other.rec
}

TEST_F(Tables, AUnionTableSearchesItsMembersAndTakesNoWrites) {
    makeNews(u"y2024");
    makeNews(u"y2025");
    // Marks the records of y2025 so that a result shows which member it came from. The longest
    // title, "Rain in Beijing 2025", has exactly the 20 characters allowed.
    ASSERT_EQ(exec(u"UPDATE y2025 SET title = title || ' 2025'"), 3);
    Definition odd(u"odd", {{u"title", kChar, 20}, {u"body", kLtext}});
    ASSERT_EQ(TOV_CreateTable(h, odd.get()), 0);

    struct Make {
        const char16_t* name;
        const char16_t* members;
        int32_t code;
    };
    // The order matters at the end: all must exist before deeper can try to use it as a member.
    // The names refused before it leave nothing that stands in its way.
    const Make makes[] = {
        {u"mixed", u"y2024;odd", -3003},    // different structures
        {u"gone", u"y2024;nosuch", -3000},  // a member missing
        {u"twice", u"y2024;y2024", -1100},  // a member twice
        {u"none", u"", -1100},              // no members
        {u"y2024", u"y2025", -3008},        // the name is taken
        {u"bad name", u"y2024", -3010},     // not a name
        {u"quirn_x", u"y2024", -3010},      // the server's own
        {u"all", u"y2024;y2025", 0},
        {u"deeper", u"all;y2024", -3003},  // a union of unions
    };
    for (const Make& m : makes) {
        SCOPED_TRACE(utf8(m.name));
        EXPECT_EQ(TOV_CreateUnionTable(h, m.name, m.members, nullptr, nullptr), m.code)
            << lastError();
    }
    EXPECT_EQ(TOV_CreateUnionTable(h, u"elsewhere", u"y2024", u"note", u"archive"), -1100);
    // The counts of the block are of UTF-16 units, not of the bytes that carry the texts.
    EXPECT_EQ(TOV_CreateUnionTable(h, u"全部新闻", u"y2025", u"第三个文本", u"main"), 0)
        << lastError();
    EXPECT_EQ(exec(u"SELECT * FROM 全部新闻 WHERE title LIKE '%2025'"), 3);

    // One table to read and to search.
    EXPECT_EQ(exec(u"SELECT * FROM \"all\""), 6);
    EXPECT_EQ(rows(u"SELECT title FROM \"all$fts\" WHERE \"all$fts\" MATCH '地震' ORDER BY title"),
              "四川发生地震\n四川发生地震 2025\n");
    EXPECT_EQ(rows(u"SELECT count(*) FROM \"all$fts\" WHERE \"all$fts\" MATCH 'body:Stocks'"),
              "2\n");
    // Both members have a record about Beijing; the condition on title keeps the one of y2025,
    // whose hits is NULL. It shows that a search can be combined with an ordinary condition, the
    // rank and a limit.
    EXPECT_EQ(rows(u"SELECT hits FROM \"all$fts\" WHERE \"all$fts\" MATCH 'Beijing OR 北京' "
                   u"AND title LIKE '%2025' ORDER BY rank LIMIT 1"),
              "\\N\n");
    // count(rank) skips NULLs, so 0 says that without a search no record has a rank, while all six
    // are still listed.
    EXPECT_EQ(rows(u"SELECT count(*), count(rank) FROM \"all$fts\""), "6\t0\n");
    EXPECT_EQ(exec(u"SELECT * FROM \"all$fts\" WHERE \"all$fts\" MATCH 'AND AND'"), -1109);
    EXPECT_EQ(fieldsOf(u"all"), "title;body;hits;label");
    char16_t info[64] = {};
    int32_t bytes = sizeof info;
    EXPECT_EQ(TOV_GetUnionTableInfo(h, u"all", info, &bytes), 0);
    EXPECT_EQ(utf8(info), "y2024;y2025");
    // The call before has overwritten bytes with the length of its answer, so the size of the
    // buffer must be set again.
    bytes = sizeof info;
    EXPECT_EQ(TOV_GetUnionTableInfo(h, u"y2024", info, &bytes), -3000);

    // Nothing writes it, whatever the road; its members stay while it reads them.
    auto refused = [&] {
        EXPECT_EQ(exec(u"INSERT INTO \"all\"(title) VALUES('x')"), -3211);
        EXPECT_EQ(exec(u"UPDATE \"all\" SET hits = 1"), -3213);
        EXPECT_EQ(exec(u"DELETE FROM \"all\""), -3212);
        EXPECT_EQ(exec(u"INSERT INTO \"all$fts\"(title) VALUES('x')"), -3017);
        EXPECT_EQ(add(u"all", u"title\nx\n"), -3211);
        writeFile(area() / "u.rec", "title\nx\n");
        EXPECT_EQ(TOV_ImportTable2(h, u"all", u"u.rec"), -3211);
        EXPECT_EQ(TOV_ClearTableByName(h, u"all"), -3013);
        EXPECT_EQ(TOV_TableRename(h, u"all", u"every", nullptr), -3005);
        Definition d(u"all", {{u"title", kChar, 20}});
        EXPECT_EQ(modify(d, {}), -3005);
        EXPECT_EQ(TOV_DropTableByName(h, u"y2024"), -3004);
        EXPECT_NE(lastError().find("member of the union table all"), std::string::npos);
        EXPECT_EQ(TOV_TableRename(h, u"y2025", u"later", nullptr), -3005);
        Definition member(u"y2025", {{u"title", kChar, 20}});
        EXPECT_EQ(modify(member, {}), -3005);
        EXPECT_EQ(exec(u"SELECT * FROM \"all\""), 6);
    };
    refused();
    // Tables that are no members change as ever beside it.
    EXPECT_EQ(TOV_TableRename(h, u"odd", u"odd2", nullptr), 0);
    Definition oddChange(u"odd2", {{u"title", kChar, 20}});
    EXPECT_EQ(modify(oddChange, {}), 0) << lastError();
    EXPECT_EQ(TOV_DropTableByName(h, u"odd2"), 0);
    // A member's records and its packing show through.
    ASSERT_EQ(add(u"y2025", u"title\tbody\nFlood\t洪水来了\n"), 1);
    EXPECT_EQ(TOV_PackTable(h, u"y2025"), 0);
    EXPECT_EQ(TOV_PackTable(h, u"all"), 0);
    EXPECT_EQ(rows(u"SELECT title FROM \"all$fts\" WHERE \"all$fts\" MATCH '洪水'"), "Flood\n");

    restart();
    {
        SCOPED_TRACE("after a restart");
        // Takes away the Flood record added above, because refused() expects six records; it also
        // shows that a member still takes writes after the restart.
        ASSERT_EQ(exec(u"DELETE FROM y2025 WHERE title = 'Flood'"), 1);
        refused();
        EXPECT_EQ(rows(u"SELECT count(*) FROM \"all$fts\" WHERE \"all$fts\" MATCH 'Beijing'"),
                  "2\n");
    }
    // Dropped, it lets its members go.
    EXPECT_EQ(TOV_DropTableByName(h, u"all"), 0);
    EXPECT_EQ(exec(u"SELECT * FROM \"all\""), -3506);
    // The same drop gave -3004 while the union stood. The name all is free again too, and the new
    // union shows the three records of its single member.
    EXPECT_EQ(TOV_DropTableByName(h, u"y2024"), 0);
    EXPECT_EQ(TOV_CreateUnionTable(h, u"all", u"y2025", nullptr, nullptr), 0);
    EXPECT_EQ(exec(u"SELECT * FROM \"all\""), 3);
}

TEST_F(Tables, AUnionTableShowsNoMoreThanTheMembersGrantsAllow) {
    makeNews(u"y2024");
    makeNews(u"y2025");
    ASSERT_EQ(TOV_CreateUnionTable(h, u"all", u"y2024;y2025", nullptr, nullptr), 0);
    // The same layout that makeReader fills, but the role at 128 stays 0, so alice is an ordinary
    // user and is held back by the grants alone.
    std::vector<uint8_t> user(400, 0);
    std::memcpy(user.data(), "alice", 5);
    std::memcpy(user.data() + 64, "pw", 2);
    ASSERT_EQ(command(h, 17, 4, user), 0);
    auto grant = [&](const std::u16string& table, const std::u16string& value, bool fields) {
        RightItem it{};
        std::memcpy(it.name, u"alice", 10);
        std::memcpy(it.text1, table.data(), table.size() * 2);
        return fields ? TOV_GrantDBField(h, &it, value.c_str(), 1)
                      : TOV_GrantDBRight(h, &it, value.c_str(), 1);
    };
    // A value of 0 takes the right to the table away, and the empty value further down gives it
    // back. alice stays connected throughout, so each grant has to take effect on an open session.
    ASSERT_EQ(grant(u"y2025", u"0", false), 0);  // nothing of y2025
    TOV_HCONN alice = 0;
    ASSERT_EQ(openConn(server->port(), alice, u"alice", u"pw"), 0);
    const std::u16string search = u"SELECT title FROM \"all$fts\" WHERE \"all$fts\" MATCH '地震'";
    EXPECT_EQ(exec(u"SELECT title FROM \"all\"", alice), -3210);
    EXPECT_EQ(exec(search, alice), -3210);
    EXPECT_EQ(exec(u"SELECT title FROM \"all$fts\"", alice), -3210);
    // Every record again, but of y2024 only its titles: the view reads every field of its
    // members, the search table only the fields asked for.
    ASSERT_EQ(grant(u"y2025", u"", false), 0);
    EXPECT_EQ(exec(u"SELECT title FROM \"all\"", alice), 6);
    ASSERT_EQ(grant(u"y2024", u"title", true), 0);
    EXPECT_EQ(exec(u"SELECT title FROM \"all\"", alice), -3210);
    EXPECT_EQ(exec(u"SELECT title FROM \"all$fts\"", alice), 6);
    EXPECT_EQ(exec(u"SELECT body FROM \"all$fts\"", alice), -3210);
    // A search could find records by the fields left out.
    EXPECT_EQ(exec(search, alice), -3210);
    // The same search on h finds two records, so the refusals to alice are due to the grants and
    // not to a search that fails for everyone.
    EXPECT_EQ(exec(search), 2);
    TOV_CloseConn(alice);
}

// A field whose index type asks for an index of its values gets one: lookups read it, a rename
// and a change of the structure keep it, the old name takes a new table with its own, and an
// account that may not read the field cannot read it through the index either.
TEST_F(Tables, IndexTypesMakeIndexesThatLookupsRead) {
    // n and tag ask for an index of their values and name, with index type 0, does not. name is
    // the contrast that shows the plans below differ because of the definition.
    Definition def(u"people",
                   {{u"name", 1030, 40}, {u"n", 1024, 32, 2049}, {u"tag", 1031, 200, 2061}});
    ASSERT_EQ(TOV_CreateTable(h, def.get()), 0);
    ASSERT_EQ(exec(u"INSERT INTO people(name, n, tag) SELECT 'p' || x, x, 't' || (x % 7) FROM "
                   u"(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                   u"500) SELECT x FROM c)"),
              500);
    // Asks SQLite how it would run the lookup instead of timing it. The index appears in the plan
    // under the name <table>$index$<field>, which the checks look for.
    const auto plan = [&](const std::u16string& table, const std::u16string& where) {
        return rows(u"EXPLAIN QUERY PLAN SELECT name FROM " + table + u" WHERE " + where);
    };
    EXPECT_NE(plan(u"people", u"n = 250").find("USING INDEX people$index$n"), std::string::npos)
        << plan(u"people", u"n = 250");
    EXPECT_NE(plan(u"people", u"tag = 't3'").find("people$index$tag"), std::string::npos);
    EXPECT_EQ(plan(u"people", u"name = 'p1'").find("USING INDEX"), std::string::npos);
    EXPECT_EQ(rows(u"SELECT name FROM people WHERE n = 250"), "p250\n");

    // The index must take the new table name along. If it kept the name people$index$n, creating
    // people again two lines down would collide with it.
    ASSERT_EQ(TOV_TableRename(h, u"people", u"folk", nullptr), 0) << lastError();
    EXPECT_NE(plan(u"folk", u"n = 250").find("USING INDEX folk$index$n"), std::string::npos);
    ASSERT_EQ(TOV_CreateTable(h, def.get()), 0);  // the old name, with indexes of its own
    EXPECT_NE(plan(u"people", u"n = 1").find("USING INDEX people$index$n"), std::string::npos);
    // Without the tag: the fields that stay keep their values and their index.
    Definition fewer(u"folk", {{u"name", 1030, 40}, {u"n", 1024, 32, 2049}});
    EXPECT_GE(modify(fewer, {}), 0) << lastError();
    EXPECT_NE(plan(u"folk", u"n = 250").find("USING INDEX folk$index$n"), std::string::npos);
    EXPECT_EQ(rows(u"SELECT name FROM folk WHERE n = 250"), "p250\n");

    TOV_HCONN reader = makeReader();
    RightItem it{};
    std::memcpy(it.name, u"reader", 12);
    std::memcpy(it.text1, u"folk", 8);
    // The reader may now read name alone. Using n in a condition or a sort order reveals its
    // values as surely as selecting it, so both are refused, even though the index could answer
    // without showing n.
    ASSERT_EQ(TOV_GrantDBField(h, &it, u"name", 1), 0);
    EXPECT_EQ(exec(u"SELECT name FROM folk WHERE n = 250", reader), -3210);
    EXPECT_EQ(exec(u"SELECT name FROM folk ORDER BY n", reader), -3210);
    // The 1 is the single record with the count, not the 500 people; counting reads no field and
    // stays allowed.
    EXPECT_EQ(exec(u"SELECT count(*) FROM folk", reader), 1);
    EXPECT_EQ(exec(u"SELECT name FROM folk WHERE name = 'p7'", reader), 1);
    TOV_CloseConn(reader);
}

TEST_F(Tables, TheWeakestAccountChangesNothing) {
    makeNews();
    ASSERT_EQ(TOV_CreateUnionTable(h, u"all", u"news", nullptr, nullptr), 0);
    writeFile(area() / "news.rec", "title\nx\n");
    const TOV_HCONN reader = makeReader();
    Definition d(u"news", {{u"title", kChar, 20}});
    // A count of 0 and no positions, the form for matching by name. It is written out by hand
    // because modify sends its requests on h and these must come from the reader.
    std::vector<int32_t> list = {0};
    int32_t answer = 0;
    struct Case {
        const char* what;
        int32_t result, code;
    };
    // The calls run here, in order, while the array is being filled; the loop below merely
    // compares the results. A failing case therefore does not stop the later calls.
    const Case cases[] = {
        {"modify", TOV_ModiTableStru(reader, &answer, d.get(), list.data()), -3214},
        {"modify with items",
         TOV_ModiTableStruEx(reader, &answer, d.get(), list.data(), nullptr, 0), -3214},
        {"pack", TOV_PackTable(reader, u"news"), -3214},
        {"import", TOV_ImportTable(reader, u"news"), -3214},
        {"import a file", TOV_ImportTable2(reader, u"news", u"news.rec"), -3214},
        {"move", TOV_MoveTable(reader, u"news", u"main"), -3214},
        {"union", TOV_CreateUnionTable(reader, u"u2", u"news", nullptr, nullptr), -3215},
        {"open", TOV_OpenTable(reader, u"all"), 0},
        {"read the union", exec(u"SELECT * FROM \"all\"", reader), 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.code) << c.what;
    char16_t info[64] = {};
    int32_t bytes = sizeof info;
    EXPECT_EQ(TOV_GetUnionTableInfo(reader, u"all", info, &bytes), 0);
    // Asked on h, so the table is seen as it is and not as the reader's rights would show it.
    EXPECT_EQ(fieldsOf(u"news"), "title;body;hits;label");
    EXPECT_EQ(exec(u"SELECT * FROM news"), 3);
    TOV_CloseConn(reader);
}

TEST_F(Tables, RequestsThatLieAboutTheirLengthsAreRefused) {
    makeNews();
    const std::vector<uint8_t> def = tableDefinition("news", {{"title", kChar}, {"body", kLtext}});
    auto with = [&](std::initializer_list<std::vector<uint8_t>> parts) { return cat(parts); };
    struct Case {
        const char* what;
        uint32_t main, sub;
        std::vector<uint8_t> body;
        int32_t code;
    };
    // These bodies go straight to the server, past the library that would have built them
    // correctly. 0xFFFFFFFF is -1 when read as signed. In the overflow case the three counts add
    // up to 0 in 32 bits, which would pass a plain comparison with the two bytes sent, so the sum
    // has to be checked for overflow.
    const std::vector<Case> cases = {
        {"modify without a list", 46, 0, def, -1100},
        {"modify with a list longer than sent", 46, 0, with({def, u32le(3), u32le(0)}), -1100},
        {"modify with a list of a negative count", 46, 0, with({def, u32le(0xFFFFFFFF)}), -1100},
        {"modify cut in its fields", 46, 0, std::vector<uint8_t>(def.begin(), def.end() - 5),
         -1100},
        {"modify of a huge field count", 46, 0,
         [&] {
             // Only the field count, at byte 688 of the wire form, is changed; the two fields
             // behind it stay. The definition thus claims 2147483647 fields, and the server must
             // refuse before it reserves or reads that many.
             auto b = def;
             wire::putU32le(b.data() + 688, 0x7FFFFFFF);
             return with({b, u32le(0)});
         }(),
         -3005},
        {"items beyond the block", 78, 0, with({def, u32le(1000), u32le(0)}), -1100},
        {"items of a negative count", 78, 0, with({def, u32le(0x80000000), u32le(0)}), -1100},
        {"union counts beyond the bytes", 44, 141,
         with({u32le(100), u32le(0), u32le(5), bytesOf("ab")}), -1100},
        {"union counts that overflow", 44, 141,
         with({u32le(0xFFFFFFFF), u32le(0xFFFFFFFF), u32le(2), bytesOf("ab")}), -1100},
        {"union without its header", 44, 141, bytesOf("ab"), -1100},
        {"import without the separator", 16392, 0, withZero("news"), -1100},
        {"move without the separator", 16393, 0, bytesOf("news"), -1100},
        {"empty modify", 46, 0, {}, -1100},
        {"empty pack", 47, 0, {}, -3000},
        {"empty union info", 55, 142, {}, -3000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command(h, c.main, c.sub, c.body), c.code) << c.what;
        // Checked after every request, and fatal, so a crash is put down to the request that
        // caused it instead of showing as a row of failures in the later cases.
        ASSERT_TRUE(server->alive()) << c.what;
    }
    EXPECT_EQ(fieldsOf(u"news"), "title;body;hits;label");
    EXPECT_EQ(found(u"news", u"地震"), "四川发生地震\n");
}

}  // namespace
}  // namespace quirn::test
