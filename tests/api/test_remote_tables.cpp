// Tables connected to other hosts.
#include <gtest/gtest.h>

#include <cstring>

#include "peer/fixtures.h"

using namespace quirn::test;

namespace {

// Drives the calls that tie tables to other hosts against the fixture's scripted peer and compares
// the bytes they send. A block starts with its numbers, low byte first, and texts follow in the
// code page, either in zero-padded fields or at their bare length. Scripted replies show how a
// status or text comes back, and the request count taken beforehand proves that a refused call
// sent nothing.
class RemoteTables : public Connected {};

TEST_F(RemoteTables, ConnectTablePlacesEveryArgumentInItsField) {
    const std::u16string tooLong(300, u'x');  // cut to 255 bytes, the field stays terminated
    EXPECT_EQ(
        TOV_ConnectTable(h, u"主机", tooLong.c_str(), 0x11223344, 0x5566, u"t3", nullptr, u""), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 68u);
    EXPECT_EQ(r.sub, 0u);
    // The numbers lead the block although the texts come first in the call. The size is 4 + 2 + 5
    // * 256 = 1286 bytes, and the null and the empty last texts both become zero-filled fields.
    const std::vector<uint8_t> want = cat({u32le(0x11223344),
                                           {0x66, 0x55},
                                           field(ansi(u"主机"), 256),
                                           field(std::string(255, 'x'), 256),
                                           field("t3", 256),
                                           field("", 256),
                                           field("", 256)});
    EXPECT_EQ(r.body, want);

    // Always 1286 bytes, whatever the texts.
    EXPECT_EQ(TOV_ConnectTable(h, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(peer.lastRequest().body, std::vector<uint8_t>(1286, 0));

    // A negative status from the peer is returned to the caller unchanged.
    peer.script(68, 0, ok(-3010));
    EXPECT_EQ(TOV_ConnectTable(h, u"a", u"b", 1, 2, u"c", u"d", u"e"), -3010);
}

TEST_F(RemoteTables, ReconnectBlock) {
    EXPECT_EQ(TOV_TableReConHost(h, 5, u"10.1.2.3", 80, std::u16string(70, u'库').c_str(), u"user"),
              0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 72u);
    EXPECT_EQ(r.sub, 0u);
    // Thirty-one two-byte characters fill 62 of the 64 bytes; the field keeps its terminator.
    const std::vector<uint8_t> want = cat({u32le(5),
                                           {80, 0},
                                           field("10.1.2.3", 32),
                                           field(ansi(std::u16string(31, u'库')), 64),
                                           field("user", 32),
                                           {0, 0}});
    EXPECT_EQ(r.body, want);
}

TEST_F(RemoteTables, HitCountSendsTheKeyAndTheName) {
    // Only the first three words of the handle form the key. The 3 and the 0xFFFFFFFF values
    // behind them must not appear in the body, where the name follows without a terminator.
    RecordSetHandle rs{7, 100, 0xABCDEF01, 3, 0xFFFFFFFF, 0xFFFFFFFF};
    peer.script(89, 0, ok(42));
    EXPECT_EQ(TOV_GetTableHitCount(h, reinterpret_cast<const QueryKey*>(&rs), u"表甲"), 42);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 89u);
    EXPECT_EQ(r.sub, 0u);
    EXPECT_EQ(r.body, cat({u32le(7), u32le(100), u32le(0xABCDEF01), bytesOf(ansi(u"表甲"))}));

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetTableHitCount(h, nullptr, u"t"), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(RemoteTables, HostIPIsATextReply) {
    peer.script(71, 0, okText("192.168.0.9"));
    // The buffer has 40 units but the call is told 64 bytes, which is 32 units, so buf[32] is the
    // first one it must not touch. The returned size of 22 is 11 characters of two bytes, without
    // the terminator.
    std::vector<TOV_WCHAR> buf(40, u'#');
    int32_t bytes = 64;
    EXPECT_EQ(TOV_GetTableHostIP(h, 0x01020304, buf.data(), &bytes), 0);
    EXPECT_EQ(std::u16string(buf.data()), u"192.168.0.9");
    EXPECT_EQ(bytes, 22);
    EXPECT_EQ(buf[32], u'#');
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 71u);
    EXPECT_EQ(r.body, u32le(0x01020304));

    bytes = 20;  // 11 characters and a terminator need 24 bytes
    EXPECT_EQ(TOV_GetTableHostIP(h, 1, buf.data(), &bytes), -1107);

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetTableHostIP(h, 1, nullptr, &bytes), -1);
    EXPECT_EQ(TOV_GetTableHostIP(h, 1, buf.data(), nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(RemoteTables, ClosedHandle) {
    // A handle value other than the fixture's own. The text call still empties its output and sets
    // the size to 0, so a caller can't mistake old contents for a reply.
    const TOV_HCONN closed = h + 99;
    const QueryKey key{};
    std::vector<TOV_WCHAR> buf(8, u'#');
    int32_t bytes = 16;
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_ConnectTable(closed, u"a", u"b", 1, 2, u"c", u"d", u"e"), -6031);
    EXPECT_EQ(TOV_TableReConHost(closed, 1, u"a", 2, u"b", u"c"), -6031);
    EXPECT_EQ(TOV_GetTableHitCount(closed, &key, u"t"), -6031);
    EXPECT_EQ(TOV_GetTableHostIP(closed, 1, buf.data(), &bytes), -6031);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(peer.requestCount(), before);
}

}  // namespace
