// A statement that answers with its first records (96, 108, 109 and 90 with a room in the
// sub-command): the records are those a bulk read with names and declared types gives, a
// result that is all there keeps no set, a larger one keeps its set and reads on from where the
// reply ended, a failing statement answers as before, and the sets listed are closed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"
#include "quirn/tov_records.h"
#include "quirn/tov_sql.h"

namespace quirn::test {
namespace {

uint32_t wordAt(const std::string& bytes, size_t at) {
    return wire::getU32le(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

constexpr uint32_t kUtf8 = 0x200;
// Sub-command bits 12-15, n: room for 32 << n bytes.
constexpr uint32_t room(unsigned n) {
    return kUtf8 | (n << 12);
}

struct Answer {
    int32_t result = 0;
    RecordSetHandle handle{};
    std::string bulk;  // what follows the handle
};

class FirstRecords : public QuirndTest {
  public:
    FirstRecords() : QuirndTest({"--max-record-sets", "3"}) {}
    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        ASSERT_EQ(command(h, 44, 137, tableDefinition("news", {{"title", 1030}, {"n", 1024}})), 0);
        std::u16string text = u"title\tn\n";
        for (int i = 1; i <= 200; ++i)
            text += u"标题 " + std::u16string(wideOf(std::to_string(i))) + u"\t" +
                    std::u16string(wideOf(std::to_string(i))) + u"\n";
        RecordTextBuf rec(u"news", text);
        ASSERT_EQ(TOV_AddRecord(h, rec.get()), 200);
    }
    static std::u16string wideOf(const std::string& s) {
        return std::u16string(s.begin(), s.end());
    }

    RecordSetHandle open(const std::u16string& sql) {
        RecordSetHandle rs{};
        EXPECT_GE(TOV_ExecSql(h, &rs, sql.c_str(), kUtf8, 30, 1), 0) << utf8(sql);
        return rs;
    }
    // 96 with the sets to close.
    Answer closing(const std::u16string& sql, uint32_t sub, std::vector<RecordSetHandle> old = {},
                   int32_t buffer = 1 << 20) {
        Answer a;
        std::vector<uint8_t> reply(static_cast<size_t>(buffer));
        int32_t len = buffer;
        a.result = TOV_ExecSqlByCloseOldQuery(h, sql.c_str(), sub, reply.data(), &len,
                                              old.empty() ? nullptr : old.data(),
                                              static_cast<int32_t>(old.size()), 30, 1);
        take(a, reply, len);
        return a;
    }
    static void take(Answer& a, const std::vector<uint8_t>& reply, int32_t len) {
        if (a.result < 0 || len < 24) return;
        std::memcpy(&a.handle, reply.data(), 24);
        a.bulk.assign(reinterpret_cast<const char*>(reply.data()) + 24,
                      static_cast<size_t>(len) - 24);
    }
    // The reply of a bulk read of the set from record `first` (16399 with the declared types
    // when names, else 16398).
    std::string bulkRead(const RecordSetHandle& rs, uint32_t first, bool names, int32_t* got) {
        BulkReadRequest req{};
        std::memcpy(&req.Key, &rs, 12);
        req.dwRec = first;
        req.Params.byParam = names ? 3 : 1;
        std::vector<uint8_t> buf(1 << 20);
        int32_t size = static_cast<int32_t>(buf.size());
        *got = names ? TOV_BulkGetColData2(h, buf.data(), &size, &req)
                     : TOV_BulkGetColData(h, buf.data(), &size, &req);
        return std::string(reinterpret_cast<char*>(buf.data()), *got >= 0 ? size : 0);
    }
    bool isOpen(const RecordSetHandle& rs) {
        return TOV_ValidateQuery(h, reinterpret_cast<const QueryKey*>(&rs)) == 0;
    }
};

TEST_F(FirstRecords, ASmallResultComesWholeAsABulkReadGivesItAndKeepsNoSet) {
    if (!ready()) return;
    const std::u16string queries[] = {
        u"SELECT title, n FROM news WHERE rowid = 7",
        u"SELECT title, n FROM news WHERE n BETWEEN 11 AND 20 ORDER BY n DESC",
        u"SELECT n * 2 AS twice, NULL AS missing, x'00ff' AS b FROM news WHERE n < 4",
        u"SELECT title FROM news WHERE n > 1000",
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(utf8(q));
        // What the three requests of a set and a bulk read give.
        const RecordSetHandle rs = open(q);
        int32_t records = 0;
        const std::string expected = bulkRead(rs, 0, true, &records);
        ASSERT_EQ(records, rs.iRecCount);
        ASSERT_EQ(TOV_CloseSql(h, const_cast<RecordSetHandle*>(&rs)), 0);

        // 96 closes the sets listed, 109 those it searched within; 108 and 90 close none.
        std::vector<uint8_t> reply(1 << 20);
        struct Form {
            const char* name;
            int32_t (*run)(TOV_HCONN, const std::u16string&, const RecordSetHandle&,
                           std::vector<uint8_t>&, int32_t&);
            bool closes;
        };
        const Form forms[] = {
            {"96",
             [](TOV_HCONN c, const std::u16string& sql, const RecordSetHandle& o,
                std::vector<uint8_t>& r, int32_t& len) {
                 return TOV_ExecSqlByCloseOldQuery(c, sql.c_str(), room(15), r.data(), &len, &o, 1,
                                                   30, 1);
             },
             true},
            {"108 without sets",
             [](TOV_HCONN c, const std::u16string& sql, const RecordSetHandle&,
                std::vector<uint8_t>& r, int32_t& len) {
                 return TOV_ExecSql3(c, sql.c_str(), room(15), r.data(), &len, nullptr, 0, 0,
                                     nullptr, nullptr, 30, 1);
             },
             false},
            {"90",
             [](TOV_HCONN c, const std::u16string& sql, const RecordSetHandle&,
                std::vector<uint8_t>& r, int32_t& len) {
                 return TOV_ExecSql2(c, sql.c_str(), room(15), r.data(), &len, 30, 1);
             },
             false},
        };
        for (const auto& f : forms) {
            SCOPED_TRACE(f.name);
            RecordSetHandle old = open(u"SELECT n FROM news");
            int32_t len = static_cast<int32_t>(reply.size());
            Answer a;
            a.result = f.run(h, q, old, reply, len);
            take(a, reply, len);
            EXPECT_EQ(a.result, records);
            EXPECT_EQ(a.handle.iQueryNo, -1);  // nothing kept
            EXPECT_EQ(a.handle.iRecCount, records);
            EXPECT_EQ(a.handle.dwOpaque5, wordAt(expected, 8));
            EXPECT_EQ(a.bulk, expected);
            EXPECT_EQ(isOpen(old), !f.closes);
            if (!f.closes) {
                EXPECT_EQ(TOV_CloseSql(h, &old), 0);
            }
        }
    }
    // 109 with a set listed: the records within it, whole, and the set listed closed.
    RecordSetHandle low = open(u"SELECT title FROM news WHERE n <= 3");
    std::vector<uint8_t> reply(1 << 20);
    int32_t len = static_cast<int32_t>(reply.size());
    Answer within;
    within.result = TOV_ExecSql3Ex(h, u"SELECT n FROM news WHERE n <= 5 ORDER BY n", room(15),
                                   reply.data(), &len, &low, 1, 0, nullptr, nullptr, 30, 1);
    take(within, reply, len);
    EXPECT_EQ(within.result, 3);
    EXPECT_EQ(within.handle.iQueryNo, -1);
    const std::string three = "\n1\n2\n3\n";
    ASSERT_GE(within.bulk.size(), three.size());
    EXPECT_EQ(within.bulk.substr(within.bulk.size() - three.size()), three);
    EXPECT_FALSE(isOpen(low));
    // Nothing is kept, so the session's three sets are never used up.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(closing(u"SELECT n FROM news WHERE n = 3", room(15)).result, 1);
}

TEST_F(FirstRecords, ALargeResultKeepsItsSetAndStreamsOnFromTheReply) {
    if (!ready()) return;
    const std::u16string q = u"SELECT title, n FROM news ORDER BY n";
    const RecordSetHandle rs = open(q);
    int32_t all = 0;
    const std::string whole = bulkRead(rs, 0, true, &all);
    ASSERT_EQ(all, 200);
    ASSERT_EQ(TOV_CloseSql(h, const_cast<RecordSetHandle*>(&rs)), 0);
    const std::string names = whole.substr(12, whole.find('\n', whole.find('\n', 12) + 1) + 1 - 12);

    // 2 KiB of reply: the handle of a set as 32:s makes it (a plain SELECT of one table is
    // writable) and the first records; the rest reads on with bulk reads.
    const Answer a = closing(q, room(6));
    ASSERT_EQ(a.result, 200);
    ASSERT_GE(a.handle.iQueryNo, 0);
    EXPECT_EQ(a.handle.iRecCount, 200);
    EXPECT_EQ(a.handle.dwOpaque5, 2u | 0x10000u);
    EXPECT_LE(a.bulk.size() + 24, 2048u);
    ASSERT_GE(a.bulk.size(), 12u);
    EXPECT_EQ(wordAt(a.bulk, 0), a.bulk.size());
    const uint32_t first = wordAt(a.bulk, 4);
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 200u);
    EXPECT_EQ(a.bulk.substr(12, names.size()), names);
    std::string text = a.bulk.substr(12 + names.size());
    for (uint32_t at = first; at < 200;) {
        int32_t got = 0;
        const std::string page = bulkRead(a.handle, at, false, &got);
        ASSERT_GT(got, 0);
        text += page.substr(12);
        at += static_cast<uint32_t>(got);
    }
    EXPECT_EQ(text, whole.substr(12 + names.size()));

    // Room for less than the names: the handle alone, and the set reads from its start.
    const Answer bare =
        closing(u"SELECT title AS a_name_longer_than_the_room_leaves_for_it FROM news", room(1),
                {a.handle});
    ASSERT_EQ(bare.result, 200);
    EXPECT_TRUE(bare.bulk.empty());
    EXPECT_TRUE(isOpen(bare.handle));
    EXPECT_FALSE(isOpen(a.handle));
    int32_t got = 0;
    EXPECT_FALSE(bulkRead(bare.handle, 0, true, &got).empty());
    EXPECT_EQ(got, 200);
}

TEST_F(FirstRecords, ChangesAndFailuresAnswerAsWithoutRoom) {
    if (!ready()) return;
    const RecordSetHandle keep = open(u"SELECT n FROM news");
    // A change: the handle with -1 and the records changed, nothing after it; the sets listed
    // are closed.
    Answer a = closing(u"UPDATE news SET n = n + 1000 WHERE n <= 5", room(15), {keep});
    EXPECT_EQ(a.result, 5);
    EXPECT_EQ(a.handle.iQueryNo, -1);
    EXPECT_EQ(a.handle.iRecCount, 5);
    EXPECT_TRUE(a.bulk.empty());
    EXPECT_FALSE(isOpen(keep));
    // A change with results answers its records like a query.
    a = closing(u"DELETE FROM news WHERE n > 1000 RETURNING n", room(15));
    EXPECT_EQ(a.result, 5);
    EXPECT_EQ(a.handle.iQueryNo, -1);
    const std::string tail = "\n1001\n1002\n1003\n1004\n1005\n";
    ASSERT_GE(a.bulk.size(), tail.size());
    EXPECT_EQ(a.bulk.substr(a.bulk.size() - tail.size()), tail);

    // A failing statement answers as it does without room, and closes nothing.
    const RecordSetHandle held = open(u"SELECT n FROM news");
    const std::u16string failing[] = {
        u"SELEC x",                                         // does not parse
        u"SELECT * FROM sqlite_schema",                     // the server's own
        u"SELECT abs(-9223372036854775807 - 1) FROM news",  // fails while it runs
        u"CREATE TABLE t(x)",                               // not a query or change
    };
    for (const auto& sql : failing) {
        SCOPED_TRACE(utf8(sql));
        std::vector<uint8_t> reply(64);
        int32_t len = 64;
        const int32_t without =
            TOV_ExecSqlByCloseOldQuery(h, sql.c_str(), kUtf8, reply.data(), &len, &held, 1, 30, 1);
        const std::string errorWithout = lastError(h);
        EXPECT_LT(without, 0);
        const Answer with = closing(sql, room(15), {held});
        EXPECT_EQ(with.result, without);
        EXPECT_EQ(lastError(h), errorWithout);
        EXPECT_TRUE(isOpen(held));
    }
}

}  // namespace
}  // namespace quirn::test