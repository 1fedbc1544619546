// The cluster centre's white list, nodes and log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "peer/fixtures.h"

using namespace quirn::test;

namespace {

// Built from a count and a character because a string literal of zero bytes would end at its first
// one. Joining with + keeps the zeros, so "g" + kFlag + "t" is four bytes long.
const std::string kFlag(2, '\0');  // the two zero bytes behind a flagged block

class Cluster : public Connected {};

// The table rows script no reply and rely on the peer's own answer giving result 0. The scripted
// error codes come after the loop, where they cannot change the result of a row with the same
// sub-command.
TEST_F(Cluster, CommandsWithoutReply) {
    struct Case {
        const char* what;
        uint32_t sub;
        std::function<int32_t(TOV_HCONN)> call;
        std::string body;
    };
    // Of two names only the first is followed by the zero pair; the second ends with the body.
    // With both names null just the pair is left, a body of two bytes.
    const Case cases[] = {
        {"add: name 1 flagged, name 2 not", 0,
         [](TOV_HCONN h) { return TOV_Cluster_AddTable(h, u"grp", u"tabl"); },
         "grp" + kFlag + "tabl"},
        {"add with Chinese names", 0,
         [](TOV_HCONN h) { return TOV_Cluster_AddTable(h, u"集群组", u"表"); },
         ansi(u"集群组") + kFlag + ansi(u"表")},
        {"delete table", 1, [](TOV_HCONN h) { return TOV_Cluster_DeleteTable(h, u"g", u"t"); },
         "g" + kFlag + "t"},
        {"delete table, null names are empty", 1,
         [](TOV_HCONN h) { return TOV_Cluster_DeleteTable(h, nullptr, nullptr); }, kFlag},
        {"delete group", 2, [](TOV_HCONN h) { return TOV_Cluster_DeleteGroup(h, u"组一"); },
         ansi(u"组一")},
        {"remove node", 7, [](TOV_HCONN h) { return TOV_Cluster_RemoveNode(h, u"10.0.0.7"); },
         "10.0.0.7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(h), 0) << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 102u) << c.what;
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.bodyText(), c.body) << c.what;
    }
    // Server results come back unchanged.
    peer.script(102, 0, ok(-3655));
    EXPECT_EQ(TOV_Cluster_AddTable(h, u"g", u"t"), -3655);
    peer.script(102, 2, ok(-9005));
    EXPECT_EQ(TOV_Cluster_DeleteGroup(h, u"g"), -9005);
}

TEST_F(Cluster, TextReplies) {
    using Call = std::function<int32_t(TOV_HCONN, TOV_WCHAR*, int32_t*)>;
    struct Case {
        const char* what;
        uint32_t sub;
        Call call;
        std::vector<uint8_t> body;
    };
    const Case cases[] = {
        {"table nodes", 3,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) {
             return TOV_Cluster_GetTableNodes(h, u"表一", p, n);
         },
         bytesOf(ansi(u"表一"))},
        {"all nodes",
         4,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) { return TOV_Cluster_GetAllNodes(h, p, n); },
         {}},
        {"groups",
         5,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) { return TOV_Cluster_GetGroups(h, p, n); },
         {}},
        {"group tables", 6,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) {
             return TOV_Cluster_GetGroupTables(h, u"g1", p, n);
         },
         bytesOf("g1")},
        {"log remote nodes", 8,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) {
             return TOV_Cluster_LogGetRemoteNodes(h, u"n", p, n);
         },
         bytesOf("n")},
        {"log local nodes: both names flagged, then V", 9,
         [](TOV_HCONN h, TOV_WCHAR* p, int32_t* n) {
             // The four bytes of this value differ, so a wrong byte order would show: the body
             // must end in 04 03 02 01.
             return TOV_Cluster_LogGetLocalNodes(h, u"ab", u"cde", 0x01020304, p, n);
         },
         cat({bytesOf("ab" + kFlag + "cde" + kFlag), u32le(0x01020304)})},
    };
    for (const Case& c : cases) {
        peer.script(102, c.sub, okText(ansi(u"节点1;节点2")));
        // The buffer has 40 units but the call is told 60 bytes, which is 30 units. Unit 30 is
        // thus the first one the call may not write, and it must still hold '#'.
        std::vector<TOV_WCHAR> buf(40, u'#');
        int32_t bytes = 60;
        EXPECT_EQ(c.call(h, buf.data(), &bytes), 0) << c.what;
        EXPECT_EQ(std::u16string(buf.data()), u"节点1;节点2") << c.what;
        // The length comes back in bytes of wide text without the terminator: 7 units give 14,
        // although the narrow reply had 11 bytes.
        EXPECT_EQ(bytes, 14) << c.what;
        EXPECT_EQ(buf[30], u'#') << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 102u) << c.what;
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;

        // An empty reply gives an empty text, keeps the length and returns the server's result;
        // on a closed handle the text is empty and the length 0.
        peer.script(102, c.sub, ok(-3652));
        // The first call left 14 here. Setting 60 again makes "keeps the length" distinguishable
        // from a length that was written.
        bytes = 60;
        EXPECT_EQ(c.call(h, buf.data(), &bytes), -3652) << c.what;
        EXPECT_EQ(buf[0], 0) << c.what;
        EXPECT_EQ(bytes, 60) << c.what;
        // The empty reply has already cleared this unit, so it is spoiled again; otherwise the
        // check after the closed handle would pass without any write.
        buf[0] = u'#';
        EXPECT_EQ(c.call(h + 99, buf.data(), &bytes), -6031) << c.what;
        EXPECT_EQ(buf[0], 0) << c.what;
        EXPECT_EQ(bytes, 0) << c.what;
    }
}

// ---- the cluster log ----

constexpr size_t kWireRecord = 76;

// Builds one record of 12 + 64 = 76 bytes. All 12 head bytes get the same value, so a test can
// tell records apart by looking at any head byte.
std::vector<uint8_t> wireRecord(uint8_t head, const std::string& narrow) {
    std::vector<uint8_t> r(12, head);
    const auto t = field(narrow, 64);
    r.insert(r.end(), t.begin(), t.end());
    return r;
}

// A log reply: 4 unread bytes, the announced count, then the records.
std::vector<uint8_t> logReply(uint32_t announced, std::vector<std::vector<uint8_t>> records) {
    // The announced count is independent of the records passed in, which lets a test build a reply
    // that claims more or fewer than it holds. The non-zero filler exposes a decoder that takes
    // the count from the wrong word.
    std::vector<uint8_t> out = cat({u32le(0xDEADBEEF), u32le(announced)});
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

class ClusterLog : public Connected {
  protected:
    ClusterLogQuery query() {
        ClusterLogQuery q{};
        setText(q.szText1, u"日志");
        setText(q.szText2, u"2026-01-01");
        setText(q.szText3, u"sixteen-chars-ab");  // no terminator within its 16 units
        q.dwValue = 0xA1B2C3D4;
        return q;
    }
    // Records with guard records on both sides; the middle `room` ones are the caller's.
    std::vector<ClusterLogRecord> guarded(size_t room) {
        // Index 0 and the last index are the guards, so callers pass &v[1] as their array and v[1]
        // to v[room] is what the export may fill.
        std::vector<ClusterLogRecord> v(room + 2);
        std::memset(v.data(), 0x5A, v.size() * sizeof(ClusterLogRecord));
        return v;
    }
    // Compares the whole record byte by byte, padding included, so even a single stray zero
    // written by the export counts as a touch.
    static bool untouched(const ClusterLogRecord& r) {
        const auto* p = reinterpret_cast<const uint8_t*>(&r);
        return std::all_of(p, p + sizeof r, [](uint8_t b) { return b == 0x5A; });
    }
};

TEST_F(ClusterLog, SendsTheQueryAndDecodesTheRecords) {
    peer.script(102, 10,
                ok(0, logReply(2, {wireRecord(1, ansi(u"第一条")), wireRecord(2, "second")})));
    const ClusterLogQuery q = query();
    auto recs = guarded(5);
    int32_t count = 5;
    ASSERT_EQ(TOV_Cluster_LogGetRecords(h, &q, &recs[1], &count), 0);

    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 102u);
    EXPECT_EQ(r.sub, 10u);
    // The fields add up to 256 + 16 + 16 + 4 = 292 bytes, then come two zero bytes and the
    // caller's room of 5. The third text loses its 16th character because its 16-byte field must
    // keep a terminator.
    const std::vector<uint8_t> want =
        cat({field(ansi(u"日志"), 256), field("2026-01-01", 16), field("sixteen-chars-a", 16),
             u32le(0xA1B2C3D4), zeros(2), u32le(5)});
    EXPECT_EQ(r.body, want);

    EXPECT_EQ(count, 2);
    EXPECT_EQ(recs[1].byHead[0], 1);
    EXPECT_EQ(recs[1].byHead[11], 1);
    EXPECT_EQ(std::u16string(recs[1].szText), u"第一条");
    EXPECT_EQ(recs[2].byHead[5], 2);
    EXPECT_EQ(std::u16string(recs[2].szText), u"second");
    EXPECT_TRUE(untouched(recs[0]));
    // Records 3 to 5 are room that the two-record reply did not use, and record 6 is the rear
    // guard; none of them may be cleared or written.
    for (size_t i = 3; i < recs.size(); ++i) EXPECT_TRUE(untouched(recs[i])) << i;
}

TEST_F(ClusterLog, RepliesThatLieOrFallShort) {
    struct Case {
        const char* what;
        Response reply;
        int32_t result, count;  // count after the call
        size_t decoded;         // records written
    };
    const auto rec = wireRecord(7, "r");
    auto partial = logReply(2, {rec});
    partial.resize(partial.size() + 40, 'x');  // half a second record
    // The room is 3 records, which offers 3 * 76 + 12 = 240 bytes. Four records need 8 + 304 =
    // 312, so that reply is refused and the count stays 3. Announcing 9 is accepted because the
    // 160 bytes sent fit, and only the 2 whole records are counted. A result other than 0, even a
    // positive one, decodes nothing and keeps the count.
    const Case cases[] = {
        {"announces 9, holds 2", ok(0, logReply(9, {rec, rec})), 0, 2, 2},
        {"holds one and a half", ok(0, partial), 0, 1, 1},
        {"negative count", ok(0, logReply(0x80000000u, {rec})), 0, 0, 0},
        {"shorter than its head", ok(0, {1, 2, 3}), 0, 0, 0},
        {"no data", ok(0), 0, 0, 0},
        {"more records than room", ok(0, logReply(4, {rec, rec, rec, rec})), -1107, 3, 0},
        {"server error with records", ok(-3661, logReply(1, {rec})), -3661, 3, 0},
        {"positive result", ok(1, logReply(1, {rec})), 1, 3, 0},
    };
    const ClusterLogQuery q = query();
    for (const Case& c : cases) {
        peer.script(102, 10, c.reply);
        auto recs = guarded(3);
        int32_t count = 3;
        EXPECT_EQ(TOV_Cluster_LogGetRecords(h, &q, &recs[1], &count), c.result) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        for (size_t i = 0; i < recs.size(); ++i) {
            // Records are numbered from 1 here because index 0 is the front guard; with decoded 0
            // the condition holds for no index.
            const bool written = i >= 1 && i <= c.decoded;
            EXPECT_EQ(untouched(recs[i]), !written) << c.what << " record " << i;
            if (written) {
                EXPECT_EQ(std::u16string(recs[i].szText), u"r") << c.what;
            }
        }
    }
}

TEST_F(ClusterLog, CapacityBoundsAndArguments) {
    const ClusterLogQuery q = query();
    std::vector<ClusterLogRecord> recs(8095);
    const size_t before = peer.requestCount();
    // Negative counts give -1100, while 0 and 8096, just outside the range 1 to 8095, give -1107.
    // The count must come back as it was passed.
    for (int32_t bad : {0, -1, 8096, INT32_MIN}) {
        int32_t count = bad;
        EXPECT_EQ(TOV_Cluster_LogGetRecords(h, &q, recs.data(), &count), bad < 0 ? -1100 : -1107)
            << bad;
        EXPECT_EQ(count, bad);
    }
    int32_t count = 1;
    // A null record array is reported like missing room, -1107, whereas a null query or a null
    // count gives -1.
    EXPECT_EQ(TOV_Cluster_LogGetRecords(h, &q, nullptr, &count), -1107);
    EXPECT_EQ(TOV_Cluster_LogGetRecords(h, nullptr, recs.data(), &count), -1);
    EXPECT_EQ(TOV_Cluster_LogGetRecords(h, &q, recs.data(), nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);

    // A count of 8095 offers 8095 * 76 + 12 bytes: a reply of exactly that size fits, one byte
    // more does not.
    std::vector<uint8_t> full = logReply(8095, {});
    // The size is 615232 bytes: the 8-byte head, 8095 records of 76 bytes and 4 spare bytes, which
    // do not amount to another record.
    full.resize(8095 * kWireRecord + 12, 0);
    peer.script(102, 10, ok(0, full));
    count = 8095;
    EXPECT_EQ(TOV_Cluster_LogGetRecords(h, &q, recs.data(), &count), 0);
    EXPECT_EQ(count, 8095);
    EXPECT_EQ(peer.lastRequest().body.size(), 292u + 2 + 4);
    full.push_back(0);
    peer.script(102, 10, ok(0, full));
    EXPECT_EQ(TOV_Cluster_LogGetRecords(h, &q, recs.data(), &count), -1107);
    EXPECT_EQ(count, 8095);

    // Unlike the text replies, which set the length to 0 on a closed handle, the record count
    // keeps its value.
    EXPECT_EQ(TOV_Cluster_LogGetRecords(h + 99, &q, recs.data(), &count), -6031);
    EXPECT_EQ(count, 8095);
}

TEST_F(Cluster, EveryExportOnAClosedHandle) {
    const TOV_HCONN closed = h + 99;
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_Cluster_AddTable(closed, u"a", u"b"), -6031);
    EXPECT_EQ(TOV_Cluster_DeleteTable(closed, u"a", u"b"), -6031);
    EXPECT_EQ(TOV_Cluster_DeleteGroup(closed, u"a"), -6031);
    EXPECT_EQ(TOV_Cluster_RemoveNode(closed, u"a"), -6031);
    EXPECT_EQ(peer.requestCount(), before);
}

}  // namespace
