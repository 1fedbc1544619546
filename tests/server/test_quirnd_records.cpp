// The catalog, SQL and record sets of quirnd through the library: a table with a full-text
// index, records in Chinese and English in both code pages, record sets read in pieces, a
// BLOB of several megabytes, writes through a record set, rights, and durability.
#include <gtest/gtest.h>

#include <random>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"

namespace quirn::test {
namespace {

// Drives a running quirnd over the connection h of the base fixture and compares exact record
// counts, texts and error codes. The fixture creates the table news; add() fills it from record
// text, query() opens a record set on it, and readAll() drains that set through bulk reads whose
// 12-byte head says how far to advance. Writes, BLOBs and single-field reads address the same sets
// by the bytes of their handle. The durability test stands outside the fixture because it starts
// two servers, one after the other, on a single data directory.
class Records : public QuirndTest {
  protected:
    // The base class comes first because it provides h. A failed ASSERT here keeps googletest from
    // running the test body, so the tests can take the table news for granted.
    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        ASSERT_EQ(command(h, 44, 137,
                          tableDefinition("news", {{"title", 1030},
                                                   {"day", 1025},
                                                   {"body", 1036},
                                                   {"photo", 1039},
                                                   {"hits", 1024}})),
                  0);
    }
    // The first line of the text names the columns and may leave some out or reorder them. The
    // result is the number of records added, or a negative code.
    int32_t add(const std::u16string& text) {
        RecordTextBuf rec(u"news", text);
        return TOV_AddRecord(h, rec.get());
    }

    // The handle starts zeroed. Without result, an iRecCount of 0 cannot by itself tell an empty
    // set from a failed statement, so pass result where that matters.
    RecordSetHandle query(const std::u16string& sql, int32_t* result = nullptr, bool utf8 = true) {
        RecordSetHandle rs{};
        const int32_t r = TOV_ExecSql(h, &rs, sql.c_str(), 0, 30, utf8 ? 1 : 0);
        if (result) *result = r;
        return rs;
    }

    // Reads the whole set as record text (UTF-8) through bulk reads of at most room bytes each.
    std::string readAll(const RecordSetHandle& rs, uint32_t room = 0, int* replies = nullptr,
                        uint8_t codePage = 1) {
        // next is the number of the first record still to be read; the loop ends when it reaches
        // the count held in the caller's handle, so that count must be current.
        std::string all;
        uint32_t next = 0;
        int n = 0;
        while (next < static_cast<uint32_t>(rs.iRecCount)) {
            BulkReadRequest req{};
            // The first 12 bytes of a handle are the key that names its record set in later
            // requests.
            std::memcpy(&req.Key, &rs, 12);
            req.dwRec = next;
            req.Params.dwParam = room;
            req.Params.byParam = codePage;
            std::vector<uint8_t> out(1 << 20);
            const int32_t size = static_cast<int32_t>(out.size());
            const int32_t r = TOV_BulkGetRecord(h, out.data(), &size, &req);
            // An error ends the loop quietly. The text is then too short, which the caller's
            // comparison shows.
            if (r <= 0) break;
            // Bytes 0 to 3 of the reply hold its whole size including the 12-byte head, bytes 4 to
            // 7 the number of records in it. A size of 40 means 28 bytes of text.
            const uint32_t total = wire::getU32le(out.data());
            all.append(reinterpret_cast<char*>(out.data()) + 12, total - 12);
            next += wire::getU32le(out.data() + 4);
            ++n;
        }
        if (replies) *replies = n;
        return all;
    }
};

TEST_F(Records, TablesAreCreatedDescribedListedRenamedAndDropped) {
    const auto def = tableDefinition("dict", {{"word", 1031}, {"n", 1024}});
    ASSERT_EQ(command(h, 44, 137, def), 0);
    // Creating the same table twice is refused, even with an identical definition.
    EXPECT_EQ(command(h, 44, 137, def), -3008);
    std::vector<uint8_t> reply;
    ASSERT_EQ(command(h, 55, 0, withZero("dict"), &reply), 0);
    // The description must equal the definition byte for byte, so a described table can be created
    // again from its reply.
    EXPECT_EQ(reply, def);
    ASSERT_EQ(command(h, 54, 0, {}, &reply), 0);
    // news was created before dict, so the list does not follow the order of creation.
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "dict;news");

    struct Bad {
        std::vector<uint8_t> def;
        int32_t code;
    };
    // -3010 stands for a refused table name, -3011 for a refused field name, -3003 for an unknown
    // type or no fields. The name rowid would clash with SQLite's own, and a and A count as the
    // same field.
    const Bad bad[] = {
        {tableDefinition("x\"; DROP TABLE news; --", {{"a", 1024}}), -3010},
        {tableDefinition("quirn_users", {{"a", 1024}}), -3010},
        {tableDefinition("t2", {{"a b", 1024}}), -3011},
        {tableDefinition("t2", {{"rowid", 1024}}), -3011},
        {tableDefinition("t2", {{"a", 1024}, {"A", 1030}}), -3011},
        {tableDefinition("t2", {{"a", 2048}}), -3003},
        {tableDefinition("t2", {}), -3003},
        {std::vector<uint8_t>(100, 0), -1100},
    };
    for (const auto& b : bad) EXPECT_EQ(command(h, 44, 137, b.def), b.code);

    // Rename: current name, new name, no third text.
    std::vector<uint8_t> ren(12, 0);
    // Three little-endian lengths (4, 5 and 0) make the 12-byte head; the texts follow without
    // separators, then one zero byte, 22 bytes in all. Wrong lengths would split dictwords
    // elsewhere.
    wire::putU32le(ren.data(), 4);
    wire::putU32le(ren.data() + 4, 5);
    for (char c : std::string("dictwords")) ren.push_back(static_cast<uint8_t>(c));
    ren.push_back(0);
    ASSERT_EQ(command(h, 53, 0, ren), 0);
    ASSERT_EQ(command(h, 55, 0, withZero("words"), &reply), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data())), "words");
    EXPECT_EQ(command(h, 55, 0, withZero("dict"), &reply), -3000);
    // The renamed table keeps its index working.
    RecordTextBuf rec(u"words", u"word\tn\nhello world\t1\n");
    EXPECT_EQ(TOV_AddRecord(h, rec.get()), 1);
    int32_t r = 0;
    // The index is a companion table whose rowids are those of the records. The hit needs both its
    // rename along with the table and the entry of a record added afterwards.
    RecordSetHandle rs = query(
        u"SELECT word FROM words WHERE rowid IN (SELECT rowid FROM \"words$fts\" WHERE "
        u"\"words$fts\" MATCH 'world')",
        &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(rs.iRecCount, 1);

    // Command 52 empties the table and 51 drops it. The first drop succeeds, so the count of 0
    // came from an empty table and not from a missing one.
    EXPECT_EQ(command(h, 52, 0, withZero("words")), 0);
    EXPECT_EQ(query(u"SELECT * FROM words").iRecCount, 0);
    EXPECT_EQ(command(h, 51, 0, withZero("words")), 0);
    EXPECT_EQ(command(h, 51, 0, withZero("words")), -3000);
    EXPECT_EQ(command(h, 51, 0, withZero("quirn_users")), -3016);
}

TEST_F(Records, RecordTextRoundTripsAndFullTextFindsChineseAndEnglish) {
    // After C++ unescaping this holds a backslash and a t, not a real tab, which would end the
    // field. A backslash is doubled, quotes stay as they are, and \N alone stands for NULL.
    const std::u16string tricky = u"tab\\there, line\\nbreak, back\\\\slash, \"quotes\" 'too'";
    ASSERT_EQ(add(u"title\tday\tbody\thits\n"
                  u"四川发生地震\t2024-05-12\t今天下午四川发生了强烈地震。\t10\n"
                  u"Markets rally\t2024-06-01\tStocks rose sharply on Monday.\t20\n"
                  u"Odd\t2024-07-01\t" +
                  tricky + u"\t\\N\n"),
              3);
    int32_t r = 0;
    RecordSetHandle rs = query(u"SELECT title, day, body, hits FROM news ORDER BY day", &r);
    ASSERT_EQ(r, 3);
    ASSERT_EQ(rs.iRecCount, 3);
    EXPECT_EQ(readAll(rs), utf8(u"四川发生地震\t2024-05-12\t今天下午四川发生了强烈地震。\t10\n"
                                u"Markets rally\t2024-06-01\tStocks rose sharply on Monday.\t20\n"
                                u"Odd\t2024-07-01\t" +
                                tricky + u"\t\\N\n"));
    // The same in the ANSI code page.
    EXPECT_EQ(readAll(rs, 0, nullptr, 0),
              ansi(u"四川发生地震\t2024-05-12\t今天下午四川发生了强烈地震。\t10\n"
                   u"Markets rally\t2024-06-01\tStocks rose sharply on Monday.\t20\n"
                   u"Odd\t2024-07-01\t" +
                   tricky + u"\t\\N\n"));

    struct Search {
        std::u16string match;
        std::string titles;
    };
    // 震 and 四 both occur in the record but never next to each other in this order, so 震四 finds
    // nothing: Chinese text matches as a sequence, not as loose characters. The word stocks finds
    // Stocks whatever its case.
    const Search searches[] = {
        {u"地震", "四川发生地震\n"},
        {u"强烈", "四川发生地震\n"},
        {u"震四", ""},
        {u"stocks", "Markets rally\n"},
        {u"body:sharply OR title:odd", "Markets rally\nOdd\n"},
    };
    for (const auto& s : searches) {
        // The flag changes the code page of the statement call alone; readAll still asks for
        // UTF-8, so both rounds expect the same titles.
        for (bool inUtf8 : {true, false}) {
            SCOPED_TRACE(utf8(s.match));
            RecordSetHandle f = query(
                u"SELECT title FROM news WHERE rowid IN (SELECT rowid FROM "
                u"\"news$fts\" WHERE \"news$fts\" MATCH '" +
                    s.match + u"') ORDER BY day",
                &r, inUtf8);
            // Zero is a valid result here, as 震四 has no hits; a negative value is the failure.
            ASSERT_GE(r, 0);
            EXPECT_EQ(readAll(f), s.titles);
        }
    }
    RecordSetHandle d = query(u"SELECT title FROM news WHERE day >= '2024-06-01' ORDER BY day", &r);
    EXPECT_EQ(readAll(d), "Markets rally\nOdd\n");
}

TEST_F(Records, LargeSetsAreReadInPiecesThatFitTheCallersRoom) {
    // In UTF-8 a record takes 612 bytes: 8 for the title, 600 for the 200 characters of the body,
    // one digit, two tabs and a newline. All 60 make 36720 bytes, well below the 1 MB buffer.
    std::u16string text = u"title\tbody\thits\n";
    for (int i = 0; i < 60; ++i)
        text += u"标题 " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"\t" +
                std::u16string(200, u'文') + u"\t" + std::u16string(1, u'0' + i % 10) + u"\n";
    ASSERT_EQ(add(text), 60);
    RecordSetHandle rs = query(u"SELECT title, body, hits FROM news");
    ASSERT_EQ(rs.iRecCount, 60);
    int replies = 0;
    const std::string whole = readAll(rs, 0, &replies);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 60);
    const std::string pieces = readAll(rs, 4000, &replies);
    // Six records (3672 bytes) fit into 4000 and a seventh does not, so about ten replies are
    // needed.
    EXPECT_GT(replies, 5);
    // Equal texts prove that no record is cut, lost or repeated where one reply ends and the next
    // begins.
    EXPECT_EQ(pieces, whole);

    // Room for less than one record: -1108, and the head says how much one needs.
    BulkReadRequest req{};
    std::memcpy(&req.Key, &rs, 12);
    req.Params.dwParam = 100;
    std::vector<uint8_t> out(4096);
    // The buffer itself would hold a record, so the refusal comes from the 100 in dwParam.
    const int32_t size = 4096;
    EXPECT_EQ(TOV_BulkGetRecord(h, out.data(), &size, &req), -1108);
    EXPECT_GT(wire::getU32le(out.data()), 100u);
    EXPECT_EQ(wire::getU32le(out.data() + 4), 0u);
}

TEST_F(Records, WritesGoThroughTheRecordSet) {
    ASSERT_EQ(add(u"title\thits\nfirst\t1\nsecond\t2\nthird\t3\n"), 3);
    RecordSetHandle rs = query(u"SELECT title, hits FROM news ORDER BY hits");
    ASSERT_EQ(rs.iRecCount, 3);
    EXPECT_EQ(rs.dwOpaque5 & 0x10000u, 0x10000u);  // writable

    // One field of record 1.
    const std::u16string value = u"第二条\\t新";
    // The structure ends in a text of variable length, so the buffer is sized from the offset of
    // that text. Lengths count bytes: six UTF-16 units make 12, with no closing zero.
    std::vector<uint8_t> cd(offsetof(ColData, Data.szText) + value.size() * 2);
    auto* c = reinterpret_cast<ColData*>(cd.data());
    std::memcpy(&c->Key, &rs, 12);
    c->dwRec = 1;
    c->dwField = 0;
    c->Data.nLen = static_cast<int32_t>(value.size() * 2);
    std::memcpy(c->Data.szText, value.data(), value.size() * 2);
    EXPECT_EQ(TOV_SetColData(h, c), 1);
    // The set shows the change without a new query. The \t comes back as written, so the value was
    // taken with the escapes of record text.
    EXPECT_EQ(readAll(rs), "first\t1\n" + utf8(u"第二条\\t新") + "\t2\nthird\t3\n");

    // A record deleted through the set leaves it; the others move up.
    std::vector<int32_t> list = {1, 0};
    EXPECT_EQ(TOV_DelRecordsetRows(h, &rs, reinterpret_cast<const RecList*>(list.data())), 1);
    EXPECT_EQ(TOV_GetVQRecordCount(h, &rs), 2);
    // The count in rs is the caller's copy and still says 3. It must be refreshed before readAll,
    // which loops up to it.
    EXPECT_EQ(TOV_RefreshVQDataSet(h, &rs), 0);
    EXPECT_EQ(rs.iRecCount, 2);
    EXPECT_EQ(readAll(rs), utf8(u"第二条\\t新") + "\t2\nthird\t3\n");
    EXPECT_EQ(query(u"SELECT * FROM news WHERE title = 'first'").iRecCount, 0);

    // Computed sets can be read but not written.
    RecordSetHandle sum = query(u"SELECT count(*) AS n, sum(hits) FROM news");
    ASSERT_EQ(sum.iRecCount, 1);
    EXPECT_EQ(sum.dwOpaque5 & 0x10000u, 0u);
    EXPECT_EQ(readAll(sum), "2\t5\n");  // second (2) and third (3)
    std::vector<int32_t> one = {1, 0};
    EXPECT_EQ(TOV_DelRecordsetRows(h, &sum, reinterpret_cast<const RecList*>(one.data())), -3022);

    // Closed sets and forged handles are refused.
    EXPECT_EQ(TOV_CloseSql(h, &sum), 0);
    EXPECT_EQ(TOV_CloseSql(h, &sum), -1104);
    RecordSetHandle forged = rs;
    // A single flipped bit makes the handle invalid, while the genuine one still passes below.
    forged.dwOpaque2 ^= 1;
    EXPECT_EQ(TOV_ValidateQuery(h, reinterpret_cast<const QueryKey*>(&forged)), -1104);
    EXPECT_EQ(TOV_ValidateQuery(h, reinterpret_cast<const QueryKey*>(&rs)), 0);
    // The lock holds against its own connection too: a second lock and a close are both refused
    // until it is released.
    EXPECT_EQ(TOV_LockQuery(h, &rs, 1), 0);
    EXPECT_EQ(TOV_LockQuery(h, &rs, 1), -3027);
    EXPECT_EQ(TOV_CloseSql(h, &rs), -3027);
    EXPECT_EQ(TOV_LockQuery(h, &rs, 0), 0);
    EXPECT_EQ(TOV_CloseSql(h, &rs), 0);
}

TEST_F(Records, BlobsOfSeveralMegabytesRoundTrip) {
    ASSERT_EQ(add(u"title\nwith photo\n"), 1);
    RecordSetHandle rs = query(u"SELECT title, photo, body FROM news");
    ASSERT_EQ(rs.iRecCount, 1);
    // The 17 extra bytes keep the size from being a multiple of the 1 MB piece, so the last read
    // is a short one. The fixed seed gives the same bytes in each run.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const auto* key = reinterpret_cast<const QueryKey*>(&rs);
    // Written in two pieces (the second appended), read back in pieces of 1 MB.
    const int32_t half = static_cast<int32_t>(data.size() / 2);
    // Field 1 is photo, by its place in the SELECT. The argument before the data is 0 to replace
    // and 1 to append, and the result is the length of the whole field after the write.
    ASSERT_EQ(TOV_SetBLob(h, key, 0, 1, 0, data.data(), half), half);
    ASSERT_EQ(
        TOV_SetBLob(h, key, 0, 1, 1, data.data() + half, static_cast<int32_t>(data.size()) - half),
        static_cast<int32_t>(data.size()));
    std::vector<uint8_t> back;
    for (uint32_t off = 0; off < data.size(); off += 1 << 20) {
        std::vector<uint8_t> piece(1 << 20);
        const int32_t total = TOV_GetBLob(h, key, 0, 1, off, piece.data(), 1 << 20, 0);
        ASSERT_EQ(total, static_cast<int32_t>(data.size()));
        // TOV_GetBLob returns the length of the whole field, not of the piece, so the piece is
        // trimmed here: in the fourth round 3145745 - 3145728 leaves 17 bytes.
        piece.resize(std::min<size_t>(piece.size(), data.size() - off));
        back.insert(back.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(back, data);

    // A text field read as a BLOB comes in the code page asked for.
    const std::string body = ansi(u"正文 body");
    // Two Chinese characters take 2 bytes each in ANSI and 3 in UTF-8; with the five of " body"
    // that makes 9 here and 11 below.
    ASSERT_EQ(TOV_SetBLob(h, key, 0, 2, 0, body.data(), static_cast<int32_t>(body.size())), 9);
    char text[32] = {};
    EXPECT_EQ(TOV_GetBLob(h, key, 0, 2, 0, text, sizeof text, 1), 11);
    EXPECT_EQ(std::string(text), utf8(u"正文 body"));
    // The ANSI answer is two bytes shorter, so without clearing the end of the UTF-8 one would
    // remain behind it.
    std::memset(text, 0, sizeof text);
    EXPECT_EQ(TOV_GetBLob(h, key, 0, 2, 0, text, sizeof text, 0), 9);
    EXPECT_EQ(std::string(text), body);
}

TEST_F(Records, StatementsRunOnlyWithTheAccountsRights) {
    // A reader account (role 1).
    const std::vector<uint8_t> user = userRecord("reader", "pw", 1);
    ASSERT_EQ(command(h, 17, 4, user), 0);
    EXPECT_EQ(command(h, 17, 4, user), -3203);
    ASSERT_EQ(add(u"title\nvisible\n"), 1);
    TOV_HCONN reader = 0;
    ASSERT_EQ(openConn(server->port(), reader, u"reader", u"pw"), 0);

    // Inserting, deleting and updating have a code each, and the system table is closed even to h.
    // Schema changes, transactions and a second statement after a semicolon give -3502, a syntax
    // error -3506. The final UPDATE expects 2 records, the visible one and the one inserted just
    // before it, so the reader's INSERT must have left nothing.
    expectStatementResults({
        {reader, u"SELECT title FROM news", 1},
        {reader, u"INSERT INTO news(title) VALUES('x')", -3211},
        {reader, u"UPDATE news SET title = 'x'", -3213},
        {reader, u"DELETE FROM news", -3212},
        {reader, u"SELECT * FROM quirn_users", -3017},
        {h, u"SELECT hash FROM quirn_users", -3017},
        {h, u"CREATE TABLE t(a)", -3502},
        {h, u"DROP TABLE news", -3502},
        {h, u"PRAGMA journal_mode=DELETE", -3502},
        {h, u"ATTACH DATABASE '/tmp/x.db' AS x", -3502},
        {h, u"BEGIN", -3502},
        {h, u"VACUUM", -3502},
        {h, u"SELECT 1; DELETE FROM news", -3502},
        {h, u"SELEKT 1", -3506},
        {h, u"INSERT INTO news(title) VALUES('by sql')", 1},
        {h, u"UPDATE news SET hits = 5", 2},
    });
    // Records the reader cannot add through the record commands either.
    RecordTextBuf rec(u"news", u"title\nnope\n");
    EXPECT_EQ(TOV_AddRecord(reader, rec.get()), -3211);
    EXPECT_EQ(command(reader, 17, 6, withZero("admin")), -3205);
    EXPECT_EQ(TOV_CloseConn(reader), 0);
    // Deleting the account ends it; a login of the name is then told what a wrong password is.
    EXPECT_EQ(command(h, 17, 6, withZero("reader")), 0);
    EXPECT_EQ(openConn(server->port(), reader, u"reader", u"pw"), -3201);
}

TEST_F(Records, FieldReadsHeadersBinaryFormsAppendsAndTextResults) {
    ASSERT_EQ(TOV_AppentStart(h, u"news"), 0);
    // The two texts name their columns in opposite order; the heading line decides where a value
    // goes, not its position.
    RecordTextBuf a(u"news", u"hits\ttitle\n1\t甲\n");
    RecordTextBuf b(u"news", u"title\thits\n乙\t2\n丙\t\\N\n");
    EXPECT_EQ(TOV_AppentTable(h, a.get()), 1);
    EXPECT_EQ(TOV_AppentTable(h, b.get()), 2);
    // The end of the append reports the total of its parts, 1 + 2.
    EXPECT_EQ(TOV_AppentEnd(h, u"news"), 3);
    RecordTextBuf broken(u"news", u"title\tnope\nx\ty\n");
    EXPECT_EQ(TOV_AddRecord(h, broken.get()), -3011);
    RecordTextBuf badEscape(u"news", u"title\nbad\\q\n");
    EXPECT_EQ(TOV_AddRecord(h, badEscape.get()), -3038);
    char16_t error[128] = {};
    int32_t bytes = sizeof error;
    EXPECT_EQ(TOV_Command(h, u"lasterror", nullptr, 0, error, &bytes), 0);
    EXPECT_NE(std::u16string(error).find(u"line 2"), std::u16string::npos);

    RecordSetHandle rs = query(u"SELECT title, hits FROM news ORDER BY rowid");
    // Still three records: neither refused text left anything behind.
    ASSERT_EQ(rs.iRecCount, 3);
    // The declared types of its fields: table columns have theirs, an expression none.
    {
        RecordSetHandle typed = query(u"SELECT title, hits, hits + 1 FROM news");
        const std::string id = std::to_string(typed.iQueryNo);
        const std::u16string word = u"columns " + std::u16string(id.begin(), id.end());
        char16_t types[64] = {};
        bytes = sizeof types;
        EXPECT_EQ(TOV_Command(h, word.c_str(), nullptr, 0, types, &bytes), 0);
        // The text ends in a tab because the third type, that of the expression, is empty.
        EXPECT_EQ(std::u16string(types), u"TEXT\tINTEGER\t");
        bytes = sizeof types;
        EXPECT_EQ(TOV_Command(h, u"columns 9999", nullptr, 0, types, &bytes), -1104);
        TOV_CloseSql(h, &typed);
    }
    // One field: its length in ANSI and its content in the code page asked for.
    rs.iCurRec = 1;
    rs.dwOpaque4 = 0;
    // 乙 takes two bytes in ANSI and three in UTF-8, hence 2 here and 3 from the read below.
    EXPECT_EQ(TOV_GetColDataLen(h, &rs), 2);
    ColDataRequest cd{};
    cd.Params.byParam = 1;
    // The request learns its record from the copied handle, so iCurRec has to be set before this
    // copy. The field number follows at byte 24.
    std::memcpy(cd.abTail, &rs, 24);
    wire::putU32le(cd.abTail + 24, 0);
    char out[64] = {};
    int32_t len = sizeof out;
    EXPECT_EQ(TOV_GetColDataEx(h, out, &len, &cd), 3);
    EXPECT_EQ(std::string(out, 3), utf8(u"乙"));

    BulkReadRequest req{};
    std::memcpy(&req.Key, &rs, 12);
    req.Params.byParam = 1;
    std::vector<uint8_t> reply(4096);
    len = 4096;
    ASSERT_EQ(TOV_BulkGetColData2(h, reply.data(), &len, &req), 3);  // with the names
    EXPECT_EQ(std::string(reply.begin() + 12, reply.begin() + len),
              utf8(u"title\thits\n甲\t1\n乙\t2\n丙\t\\N\n"));
    req.nItems = 1;
    req.adwItems[0] = 1;
    // The call before left the length of its reply in len, so the room must be set again.
    len = 4096;
    ASSERT_EQ(TOV_BulkGetColDataEx(h, reply.data(), &len, &req), 3);  // binary, field 1 only
    // A binary value is a 32-bit length and its bytes, with no separators. NULL has the length
    // 0xFFFFFFFF and no bytes, which keeps it apart from an empty value of length 0.
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 12, reply.begin() + len),
              cat({u32le(1), {'1'}, u32le(1), {'2'}, u32le(0xFFFFFFFFu)}));

    // The whole result as text in one reply.
    len = 4096;
    // NULL > 1 is not true in SQL, so 丙 drops out along with 甲 and one record remains.
    EXPECT_EQ(
        TOV_ExecSql2(h, u"SELECT hits FROM news WHERE hits > 1", 1, reply.data(), &len, 30, 1), 1);
    EXPECT_EQ(std::string(reply.begin() + 12, reply.begin() + len), "hits\n2\n");
}

TEST(ServerDurability, AcknowledgedWritesSurviveAKill) {
#ifdef QUIRND_MISSING
    GTEST_SKIP() << "quirnd is not built";
#endif
    std::filesystem::path dir;
    {
        Quirnd server;
        ASSERT_NE(server.port(), 0);
        // The directory has to outlive this server object, which ends with the block, because the
        // second server opens it.
        server.keepData();
        dir = server.dir();
        TOV_HCONN h = 0;
        ASSERT_EQ(openConn(server.port(), h), 0);
        ASSERT_EQ(command(h, 44, 137, tableDefinition("log", {{"line", 1031}})), 0);
        RecordTextBuf rec(u"log", u"line\n已确认的记录\n");
        ASSERT_EQ(TOV_AddRecord(h, rec.get()), 1);
        // SIGKILL cannot be caught, so the server gets no chance to write anything on its way out;
        // the record must have left the process by the time TOV_AddRecord returned.
        server.stop(SIGKILL);
        TOV_CloseConn(h);
    }
    Quirnd again({}, dir);
    again.keepData();
    ASSERT_NE(again.port(), 0);
    TOV_HCONN h = 0;
    ASSERT_EQ(openConn(again.port(), h), 0);
    RecordSetHandle rs{};
    ASSERT_EQ(TOV_ExecSql(h, &rs, u"SELECT line FROM log", 0, 30, 1), 1);
    BulkReadRequest req{};
    std::memcpy(&req.Key, &rs, 12);
    req.Params.byParam = 1;
    std::vector<uint8_t> out(4096);
    const int32_t size = 4096;
    ASSERT_EQ(TOV_BulkGetRecord(h, out.data(), &size, &req), 1);
    // The text is read up to a zero byte, which the zero-filled buffer supplies.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 12), utf8(u"已确认的记录\n"));
    TOV_CloseConn(h);
    // The server is stopped before its directory is removed. The error_code form does not throw,
    // so a failed cleanup does not fail the test.
    again.stop(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace quirn::test
