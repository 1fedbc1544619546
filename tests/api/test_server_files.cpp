// The server's file system: path commands, directory and disk lists, file writes and reads.
#include <gtest/gtest.h>

#include <cstring>

#include "common/server_files_helpers.h"
#include "peer/fixtures.h"
#include "proto/bytes.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Drives the file commands against a scripted peer and checks both directions: the bytes each
// request carries and what a reply does to the caller's memory. Requests are compared with bodies
// put together from fixed-width fields and little-endian words; dirRecord() and fileBlock() build
// reply records and caller blocks. Output buffers are filled with a pattern first, so a byte
// written too far shows up. Calls with bad arguments are bracketed by requestCount(), which must
// not move. A reply has to be scripted before the call that consumes it.
class ServerFiles : public Connected {};

// A record is 260 bytes on the wire: a 256-byte narrow name field and a four-byte value.
std::vector<uint8_t> dirRecord(const std::string& name, uint32_t value) {
    return cat({field(name, 256), u32le(value)});
}

// A FileBlock with room for its data, as callers allocate it.
std::vector<uint8_t> fileBlock(const std::u16string& path, uint32_t a1, uint32_t a2, int32_t length,
                               const std::vector<uint8_t>& data = {}) {
    // The 0xAB filling makes stray bytes visible if they travel, and eight of them remain behind
    // the data. The FileBlock lives inside this vector, so the vector must outlive any pointer
    // cast from it.
    std::vector<uint8_t> buf(sizeof(FileBlock) + data.size() + 8, 0xAB);
    auto* fb = reinterpret_cast<FileBlock*>(buf.data());
    setText(fb->Path, path);
    fb->Arg1 = a1;
    fb->Arg2 = a2;
    // Length is stored as given and not derived from `data`, which lets tests claim negative, huge
    // or merely larger sizes than the block holds.
    fb->Length = length;
    std::copy(data.begin(), data.end(), fb->Data);
    return buf;
}

}  // namespace

TEST_F(ServerFiles, SinglePathCommandsSendTheNarrowPathWithoutTerminator) {
    using Fn = int32_t (*)(TOV_HCONN, const TOV_WCHAR*);
    struct Case {
        Fn fn;
        uint32_t sub;
    };
    const Case cases[] = {
        {TOV_MakeDir, 116}, {TOV_DeleteFiles, 117}, {TOV_RemoveDir, 118}, {TOV_FileIsExist, 120}};
    for (const Case& c : cases) {
        // One script serves the three calls of this round. The server's negative result must come
        // back unchanged, and the request is inspected even though the command failed.
        peer.script(16, c.sub, ok(-3409));
        EXPECT_EQ(c.fn(h, u"d:\\数据\\x"), -3409) << c.sub;
        Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 16u);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_EQ(r.bodyText(), ansi(u"d:\\数据\\x")) << c.sub;
        EXPECT_EQ(c.fn(h, u"a"), -3409);
        EXPECT_EQ(peer.lastRequest().body.size(), 1u);  // one character, no terminator
        EXPECT_EQ(c.fn(h, nullptr), -3409);
        EXPECT_TRUE(peer.lastRequest().body.empty());  // a null path is the empty block
        // Removes this command's script so that the next round depends only on its own.
        peer.clearScripts();
    }
    const size_t before = peer.requestCount();
    // A handle that was never opened is refused locally, so the peer sees no request.
    EXPECT_EQ(TOV_MakeDir(h + 1, u"x"), -6031);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerFiles, PathPairsTravelAsTwoFixedFields) {
    using Fn = int32_t (*)(TOV_HCONN, const PathPair*);
    const std::pair<Fn, uint32_t> cases[] = {
        {TOV_CopyFiles, 114}, {TOV_CopyDir, 115}, {TOV_FileRename, 119}};
    PathPair pair;
    setText(pair.Source, u"c:\\源");
    // 300 characters: the target is cut so that its field keeps a terminator.
    setText(pair.Target, std::u16string(300, u'目'));
    for (const auto& [fn, sub] : cases) {
        EXPECT_EQ(fn(h, &pair), 0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.sub, sub);
        // 129 two-byte characters take 258 of the 260 bytes. One more would fill the field and
        // leave no room for a terminator.
        EXPECT_EQ(r.body,
                  cat({field(ansi(u"c:\\源"), 260), field(ansi(std::u16string(129, u'目')), 260)}));
    }
    const size_t before = peer.requestCount();
    // A null pair is an error, unlike a null path in the single-path commands, which is sent as an
    // empty block.
    for (const auto& [fn, sub] : cases) EXPECT_EQ(fn(h, nullptr), -1) << sub;
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerFiles, DirCountSendsA260ByteFieldWhoseLastFourBytesStayZero) {
    // The result itself is the count, so 42 is a success value and not a status.
    peer.script(16, 1, ok(42));
    EXPECT_EQ(TOV_GetServerDirCount(h, u"e:\\logs"), 42);
    EXPECT_EQ(peer.lastRequest().body, field("e:\\logs", 260));
    EXPECT_EQ(TOV_GetServerDirCount(h, std::u16string(300, u'p').c_str()), 42);
    // The path is cut to 255 bytes, so a terminator follows it at offset 255, ahead of the last
    // four bytes.
    EXPECT_EQ(peer.lastRequest().body, field(std::string(255, 'p'), 260));
    EXPECT_EQ(TOV_GetServerDirCount(h, nullptr), 42);
    // A null path still sends the full field, filled with zeros, where the single-path commands
    // send nothing.
    EXPECT_EQ(peer.lastRequest().body, std::vector<uint8_t>(260, 0));
}

TEST_F(ServerFiles, DiskInfoOffersRoomForTheCallersCount) {
    // 128 records fill the 1548-byte buffer exactly; one byte more does not fit.
    std::vector<uint8_t> records(128 * 12);
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i * 7);
    // Two entries more than the count offered, so that list[128] can show a write past the room.
    std::vector<DiskInfo> list(130);
    std::memset(list.data(), 0x5A, list.size() * sizeof(DiskInfo));
    int32_t count = 128;
    // The records are 128 * 12 = 1536 bytes, and 12 more bytes make up the 1548. The second reply
    // below has one trailing zero more and is refused as a whole, with the count left at 128.
    peer.scriptOnce(ok(0, cat({counted(128, records), {0, 0, 0, 0}})));
    ASSERT_EQ(TOV_GetServerDiskInfo(h, list.data(), &count), 0);
    EXPECT_EQ(peer.lastRequest().sub, 0u);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    EXPECT_EQ(count, 128);
    EXPECT_EQ(std::memcmp(list.data(), records.data(), records.size()), 0);
    EXPECT_EQ(list[128].abData[0], 0x5A);
    count = 128;
    peer.scriptOnce(ok(0, cat({counted(128, records), {0, 0, 0, 0, 0}})));
    EXPECT_EQ(TOV_GetServerDiskInfo(h, list.data(), &count), -1107);
    EXPECT_EQ(count, 128);

    const size_t before = peer.requestCount();
    // 128 is the largest count accepted: 129 and 0 share one error, and a negative count has
    // another. The count is left as the caller set it.
    for (int32_t bad : {0, -1, 129}) {
        count = bad;
        EXPECT_EQ(TOV_GetServerDiskInfo(h, list.data(), &count), bad < 0 ? -1100 : -1107) << bad;
        EXPECT_EQ(count, bad);
    }
    count = 2;
    EXPECT_EQ(TOV_GetServerDiskInfo(h, nullptr, &count), -1107);
    EXPECT_EQ(TOV_GetServerDiskInfo(h, list.data(), nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerFiles, DirListSendsTheRoomBetweenTheTwoValuesAndDecodesEachRecord) {
    peer.script(16, 2,
                ok(0, counted(2, cat({dirRecord(ansi(u"目录"), 7), dirRecord("b.txt", 9)}))));
    DirEntry list[4];
    std::memset(list, 0x5A, sizeof list);
    int32_t count = 3;
    ASSERT_EQ(TOV_GetServerDirList(h, list, &count, u"d:\\", 11, 22), 0);
    const Request r = peer.lastRequest();
    // The room of 3 entries travels as the middle word, between the caller's values 11 and 22.
    EXPECT_EQ(r.body, cat({field("d:\\", 260), u32le(11), u32le(3), u32le(22)}));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::u16string(list[0].Name), u"目录");
    EXPECT_EQ(list[0].Value, 7u);
    EXPECT_EQ(std::u16string(list[1].Name), u"b.txt");
    EXPECT_EQ(list[1].Value, 9u);
    // Only two records arrived, so the third entry keeps its fill pattern although the caller had
    // room for it.
    EXPECT_EQ(list[2].Value, 0x5A5A5A5Au);  // untouched
}

TEST_F(ServerFiles, ListRepliesThatLieOrFail) {
    const auto two = cat({dirRecord("a", 1), dirRecord("b", 2)});
    struct Case {
        const char* what;
        Response reply;
        int32_t room;
        int32_t result, countAfter, decoded;
    };
    // For result 0 the count becomes the smallest of the records named, the records that arrived
    // whole and the room: 5 named but 2 sent gives 2, and 100 bytes of a third 260-byte record do
    // not count. Negative counts and replies too short for a count give 0. With a nonzero result,
    // or a reply one byte above 2 * 260 + 12, the count and the entries stay as they were.
    const Case cases[] = {
        {"no records", ok(0, counted(0, {})), 3, 0, 0, 0},
        {"a positive result is not decoded", ok(1, counted(2, two)), 3, 1, 3, 0},
        {"a negative result is not decoded", ok(-3400, counted(2, two)), 3, -3400, 3, 0},
        {"more records named than arrived", ok(0, counted(5, two)), 3, 0, 2, 2},
        {"more records named than the room", ok(0, counted(9, two)), 2, 0, 2, 2},
        {"a negative count", ok(0, counted(static_cast<uint32_t>(-4), two)), 3, 0, 0, 0},
        {"a reply too short for its count", ok(0, {1, 2, 3, 4, 5}), 3, 0, 0, 0},
        {"a record cut short is not taken",
         ok(0, counted(3, cat({two, std::vector<uint8_t>(100, 3)}))), 3, 0, 2, 2},
        {"a reply longer than the buffer", ok(0, std::vector<uint8_t>(2 * 260 + 13)), 2, -1107, 2,
         0},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        DirEntry list[4];
        std::memset(list, 0x5A, sizeof list);
        int32_t count = c.room;
        EXPECT_EQ(TOV_GetServerDirList(h, list, &count, u"x", 0, 0), c.result) << c.what;
        EXPECT_EQ(count, c.countAfter) << c.what;
        // The two records carry the values 1 and 2, so entry i must hold i + 1.
        for (int i = 0; i < c.decoded; ++i)
            EXPECT_EQ(list[i].Value, static_cast<uint32_t>(i + 1)) << c.what;
        for (int i = c.decoded; i < 4; ++i) EXPECT_EQ(list[i].Value, 0x5A5A5A5Au) << c.what;
    }
    const size_t before = peer.requestCount();
    DirEntry one;
    int32_t count = 0;
    EXPECT_EQ(TOV_GetServerDirList(h, &one, &count, u"x", 0, 0), -1107);
    count = 1;
    EXPECT_EQ(TOV_GetServerDirList(h, nullptr, &count, u"x", 0, 0), -1107);
    // At 260 bytes a record, this many records would need a size beyond the range of int32_t, so
    // the call fails before it sends anything.
    count = INT32_MAX / 2;
    EXPECT_EQ(TOV_GetServerDirList(h, &one, &count, u"x", 0, 0), -1100);
    EXPECT_EQ(TOV_GetServerDirList(h, &one, nullptr, u"x", 0, 0), -1);
    EXPECT_EQ(peer.requestCount(), before);
    count = 1;
    EXPECT_EQ(TOV_GetServerDirList(h + 1, &one, &count, u"x", 0, 0), -6031);
    EXPECT_EQ(count, 1);
}

TEST_F(ServerFiles, WriteFileSendsHeadDataAndAZeroWord) {
    auto empty = fileBlock(u"f.bin", 1, 2, 0);
    EXPECT_EQ(TOV_WriteFile(h, reinterpret_cast<FileBlock*>(empty.data())), 0);
    Request r = peer.lastRequest();
    EXPECT_EQ(r.sub, 125u);
    // 260 bytes of path and four words of four bytes: the two arguments, the length and the
    // closing zero.
    ASSERT_EQ(r.body.size(), 276u);
    EXPECT_EQ(r.body, cat({field("f.bin", 260), u32le(1), u32le(2), u32le(0), u32le(0)}));

    // A large write is one request of many pages.
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 1);
    auto big = fileBlock(u"文件.dat", 0xA1, 0xB2, static_cast<int32_t>(data.size()), data);
    peer.script(16, 125, ok(-3404));
    EXPECT_EQ(TOV_WriteFile(h, reinterpret_cast<FileBlock*>(big.data())), -3404);
    r = peer.lastRequest();
    EXPECT_EQ(r.body, cat({field(ansi(u"文件.dat"), 260), u32le(0xA1), u32le(0xB2),
                           u32le(static_cast<uint32_t>(data.size())), data, u32le(0)}));
    // Division rounded up: 100304 bytes at 1004 to a page make 100 pages.
    EXPECT_EQ(r.pageLens.size(), (24 + 276 + data.size() + 4 + 1003) / 1004);

    const size_t before = peer.requestCount();
    auto negative = fileBlock(u"f", 0, 0, -1);
    EXPECT_EQ(TOV_WriteFile(h, reinterpret_cast<FileBlock*>(negative.data())), -1100);
    // Adding the 276 bytes of an empty write to this length would pass INT32_MAX, so it is refused
    // like a negative length.
    auto huge = fileBlock(u"f", 0, 0, INT32_MAX - 100);
    EXPECT_EQ(TOV_WriteFile(h, reinterpret_cast<FileBlock*>(huge.data())), -1100);
    EXPECT_EQ(TOV_WriteFile(h, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerFiles, ReadFileSendsTheReadFormAndConvertsItsReply) {
    // The three data bytes must not travel: the request carries the path and three words, and
    // zeros where data would follow. The length 4096 is sent as given, although the block holds
    // far less.
    auto req = fileBlock(u"日志.txt", 5, 6, 4096, {9, 9, 9});
    const auto* fb = reinterpret_cast<const FileBlock*>(req.data());
    peer.script(16, 126, ok(3, cat({u32le(0x11223344), bytesOf("abc"), {0}})));
    uint8_t out[64];
    std::memset(out, 0x5A, sizeof out);
    int32_t length = 20;  // units: 40 bytes of out
    ASSERT_EQ(TOV_ReadFile(h, out, &length, fb), 3);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.body, cat({field(ansi(u"日志.txt"), 260), u32le(5), u32le(6), u32le(4096),
                           std::vector<uint8_t>(60, 0)}));
    // The value takes four raw bytes and "abc" with its terminator takes four units, so 12 bytes
    // of `out` change. The count covers the text only, not the value. The positive result 3 does
    // not prevent the conversion.
    EXPECT_EQ(length, 4);  // units written with the terminator
    EXPECT_EQ(wire::getU32le(out), 0x11223344u);
    std::u16string text(4, u'\0');
    std::memcpy(text.data(), out + 4, 8);
    EXPECT_EQ(text, std::u16string(u"abc\0", 4));
    for (size_t i = 12; i < sizeof out; ++i) ASSERT_EQ(out[i], 0x5A) << i;
}

TEST_F(ServerFiles, ReadFileNeverWritesPastTheCallersRoom) {
    struct Case {
        const char* what;
        Response reply;
        int32_t room;
        int32_t result, lengthAfter;
        std::vector<uint8_t> written;  // the bytes of out that change
    };
    const auto value = u32le(0x01020304);
    // The room limits the reply in bytes, although the caller's buffer has two bytes for each unit
    // of it: 4 + 2 + 1 = 7 bytes fill a room of 7 exactly, while 10 bytes against 8 are refused. A
    // value without text, or even part of one, is copied as it came and gives a length of 0. On a
    // negative result neither the buffer nor the length changes.
    const Case cases[] = {
        // The reply fills the room: abcd has no terminator within it, so the text does not fit.
        {"text without terminator", ok(0, cat({value, bytesOf("abcd")})), 8, 0, 0,
         cat({value, {0, 0}})},
        {"text exactly fitting", ok(0, cat({value, bytesOf("ab"), {0}})), 7, 0, 3,
         cat({value, {'a', 0, 'b', 0, 0, 0}})},
        {"only the value", ok(0, value), 4, 0, 0, value},
        {"a reply shorter than the value", ok(0, {7, 8}), 3, 0, 0, {7, 8}},
        {"no reply data", ok(1), 4, 1, 0, {}},
        {"a reply longer than the room", ok(0, cat({value, bytesOf("abcdef")})), 8, -1107, 8, {}},
        {"a negative result", ok(-3405, cat({value, bytesOf("x")})), 8, -3405, 8, {}},
        {"a chinese text", ok(0, cat({value, bytesOf(ansi(u"文件")), {0}})), 9, 0, 3,
         cat({value, {0x87, 0x65, 0xF6, 0x4E, 0, 0}})},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        auto req = fileBlock(u"f", 0, 0, 0);
        // Twice the room in bytes, since it is counted in UTF-16 units, plus 16 guard bytes.
        std::vector<uint8_t> out(2 * static_cast<size_t>(c.room) + 16, 0x5A);
        int32_t length = c.room;
        EXPECT_EQ(TOV_ReadFile(h, out.data(), &length, reinterpret_cast<FileBlock*>(req.data())),
                  c.result)
            << c.what;
        EXPECT_EQ(length, c.lengthAfter) << c.what;
        EXPECT_EQ(
            std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.written.size())),
            c.written)
            << c.what;
        for (size_t i = c.written.size(); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0x5A) << c.what << " at " << i;
    }
    const size_t before = peer.requestCount();
    auto req = fileBlock(u"f", 0, 0, 0);
    uint8_t out[8];
    int32_t length = -1;
    EXPECT_EQ(TOV_ReadFile(h, out, &length, reinterpret_cast<FileBlock*>(req.data())), -1100);
    length = 4;
    EXPECT_EQ(TOV_ReadFile(h, out, &length, nullptr), -1);
    EXPECT_EQ(TOV_ReadFile(h, nullptr, &length, reinterpret_cast<FileBlock*>(req.data())), -1);
    EXPECT_EQ(TOV_ReadFile(h, out, nullptr, reinterpret_cast<FileBlock*>(req.data())), -1);
    EXPECT_EQ(peer.requestCount(), before);
    // The arguments are valid here, so the error comes from the handle alone, and the length is
    // kept.
    EXPECT_EQ(TOV_ReadFile(h + 1, out, &length, reinterpret_cast<FileBlock*>(req.data())), -6031);
    EXPECT_EQ(length, 4);
}
