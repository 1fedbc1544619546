// The server's settings, its logged-in users and the control commands.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Checks how the settings, the list of online users and the control commands are translated
// between the caller's wide structures and the server's narrow records. putField() and putWord()
// place values at fixed offsets in a zeroed wire image, which the peer returns as a reply or which
// serves as the expected request. settingsWire() and settings() describe the same record in its
// two forms, and expectSettings() and expectOnline() check the converted side. The helpers write
// no terminators and check no bounds, so the image must be zeroed and large enough beforehand.
void putField(std::vector<uint8_t>& w, size_t at, const std::string& narrow) {
    std::memcpy(w.data() + at, narrow.data(), narrow.size());
}
// Stores four little-endian bytes, whatever the alignment of `at`.
void putWord(std::vector<uint8_t>& w, size_t at, uint32_t v) {
    const std::vector<uint8_t> b = u32le(v);
    std::memcpy(w.data() + at, b.data(), 4);
}

using Gap = std::array<uint8_t, 3>;
// Three different nonzero bytes, so a cleared or reordered gap is noticed.
constexpr Gap kServerGap = {0xA1, 0xA2, 0xA3};

// The settings in wire form: the eighteen words from byte 16 hold 1000 + their index, except
// word 13, which is byte1 (0x7B) and the three gap bytes.
std::vector<uint8_t> settingsWire(Gap gap = kServerGap, uint8_t endGap = 0xEE) {
    // Layout: text1 in bytes 0 to 15, eighteen words up to 87, text2 up to 347, text3 up to 365,
    // then two gap bytes.
    std::vector<uint8_t> w(368, 0);
    putField(w, 0, ansi(u"服务器1"));
    for (uint32_t i = 0; i < 18; ++i) putWord(w, 16 + 4 * i, 1000 + i);
    // Word 13 starts at 16 + 4 * 13 = 68. The loop has just stored 1013 there, so these two writes
    // must come after it to replace all four bytes.
    w[68] = 0x7B;
    std::memcpy(w.data() + 69, gap.data(), 3);
    putField(w, 88, ansi(u"D:\\数据\\库"));
    putField(w, 348, "v9.1");
    w[366] = endGap, w[367] = endGap;
    return w;
}

void expectSettings(const SystemInfo& s) {
    EXPECT_EQ(std::u16string(s.text1), u"服务器1");
    const int32_t values[] = {s.value1,    s.value2,  s.value3, s.value4, s.value5,
                              s.value6,    s.value7,  s.value8, s.value9, s.tableCount,
                              s.viewCount, s.value12, s.value13};
    // The thirteen values come before word 13, so position and index agree: tableCount is word 9
    // and must be 1009, viewCount is word 10 and must be 1010.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(values[i], 1000 + i);
    EXPECT_EQ(s.byte1, 0x7B);
    EXPECT_EQ(Gap({s.gap1[0], s.gap1[1], s.gap1[2]}), kServerGap);  // as the server sent them
    // After the byte and its gap the numbering goes on with word 14.
    EXPECT_EQ(s.logDays, 1014);
    EXPECT_EQ(s.value15, 1015);
    EXPECT_EQ(s.value17, 1017);
    EXPECT_EQ(std::u16string(s.text2), u"D:\\数据\\库");
    EXPECT_EQ(std::u16string(s.text3), u"v9.1");
}

// The caller form of settingsWire(), with the given bytes in the gap.
SystemInfo settings(Gap gap) {
    SystemInfo s;
    std::memset(&s, 0x5A, sizeof s);  // texts end at their terminators; the rest is noise
    const std::u16string t1 = u"服务器1", t2 = u"D:\\数据\\库", t3 = u"v9.1";
    // Copies one unit more than the text so that its terminator ends it before the noise.
    std::memcpy(s.text1, t1.c_str(), (t1.size() + 1) * 2);
    std::memcpy(s.text2, t2.c_str(), (t2.size() + 1) * 2);
    std::memcpy(s.text3, t3.c_str(), (t3.size() + 1) * 2);
    int32_t* values[] = {&s.value1,    &s.value2,  &s.value3, &s.value4, &s.value5,
                         &s.value6,    &s.value7,  &s.value8, &s.value9, &s.tableCount,
                         &s.viewCount, &s.value12, &s.value13};
    for (int i = 0; i < 13; ++i) *values[i] = 1000 + i;
    s.byte1 = 0x7B;
    std::memcpy(s.gap1, gap.data(), 3);
    s.logDays = 1014, s.value15 = 1015, s.value16 = 1016, s.value17 = 1017;
    return s;
}

}  // namespace

class ServerInfo : public Connected {};

TEST_F(ServerInfo, GetSystemInfoCopiesTheValuesAsTheyStand) {
    struct Case {
        const char* what;
        Response reply;
        int32_t result;
        bool converted;
    };
    // 369 bytes, one more than the record, which is enough to have the whole reply refused.
    std::vector<uint8_t> tooLong = settingsWire();
    tooLong.push_back(0);
    const Case cases[] = {
        {"a whole record", ok(0, settingsWire()), 0, true},
        {"a positive result converts too", ok(4, settingsWire()), 4, true},
        {"a failure leaves the record", ok(-3039, settingsWire()), -3039, false},
        {"a reply longer than the record", ok(0, tooLong), -1107, false},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        struct {
            SystemInfo info;
            uint8_t guard[32];
        } out;
        // The guard lies directly behind the record, so a conversion that runs past the end of
        // SystemInfo changes the pattern.
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(TOV_GetSystemInfo(h, &out.info), c.result) << c.what;
        if (c.converted)
            expectSettings(out.info);
        else
            EXPECT_TRUE(untouched(&out.info, sizeof out.info, 0x5A)) << c.what;
        EXPECT_TRUE(untouched(out.guard, sizeof out.guard, 0x5A)) << c.what;
        EXPECT_EQ(peer.lastRequest().main, 16u);
        EXPECT_EQ(peer.lastRequest().sub, 4u);
        EXPECT_TRUE(peer.lastRequest().body.empty());
    }
    // A reply cut inside the values: what arrived whole is taken, nothing beyond it is read.
    const std::vector<uint8_t> whole = settingsWire();
    // 60 bytes hold text1 and the first eleven words. Even so value1 must be 0 and not 1000: the
    // block of values did not arrive whole, so none of it counts, whereas text1 did. The missing
    // texts become empty instead of keeping the 0x5A filling.
    peer.scriptOnce(ok(0, std::vector<uint8_t>(whole.begin(), whole.begin() + 60)));
    SystemInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(TOV_GetSystemInfo(h, &info), 0);
    EXPECT_EQ(std::u16string(info.text1), u"服务器1");
    EXPECT_EQ(info.value1, 0);
    EXPECT_EQ(info.text2[0], 0);
    EXPECT_EQ(info.text3[0], 0);

    EXPECT_EQ(TOV_GetSystemInfo(h, nullptr), -1);
    EXPECT_EQ(TOV_GetSystemInfo(h + 99, &info), -6031);
}

TEST_F(ServerInfo, SetSystemInfoSendsZeroInTheGaps) {
    const SystemInfo info = settings({0x33, 0x34, 0x35});  // noise in the gap must not travel
    EXPECT_EQ(TOV_SetSystemInfo(h, &info), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16u);
    EXPECT_EQ(r.sub, 106u);
    // Both gaps are zero in the expected body, and so are the bytes behind the texts, although the
    // caller's structure holds noise in those places.
    EXPECT_EQ(r.body, settingsWire({0, 0, 0}, 0));
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_SetSystemInfo(h, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerInfo, GetSystemInfoExShiftsTheSettingsAndWritesItsSize) {
    std::vector<uint8_t> w(1764, 0);
    // A first word that cannot be mistaken for the size the caller must find in its place.
    putWord(w, 0, 0xFFFFFFFF);
    const std::vector<uint8_t> base = settingsWire();
    // The shared settings start four bytes later here, so their last two bytes, at 366, land at
    // 370.
    std::memcpy(w.data() + 4, base.data(), base.size());  // its end gap is the gap at 370
    putWord(w, 372, 18);
    putWord(w, 376, 19);
    for (int i = 0; i < 1024; ++i) w[380 + i] = static_cast<uint8_t>(i * 7);
    // Four texts in fields of 16 bytes, from 1404 to 1467; the eight raw bytes follow at 1468.
    for (int k = 0; k < 4; ++k) putField(w, 1404 + 16 * k, "t" + std::to_string(4 + k));
    for (int i = 0; i < 8; ++i) w[1468 + i] = static_cast<uint8_t>(0xB0 + i);
    putField(w, 1476, "text8");
    putField(w, 1508, ansi(u"长文本九"));

    peer.script(16, 143, ok(0, w));
    struct {
        SystemInfoEx info;
        uint8_t guard[32];
    } out;
    std::memset(&out, 0x5A, sizeof out);
    int ignored = 0;
    EXPECT_EQ(TOV_GetSystemInfoEx(h, &out.info, &ignored), 0);
    const SystemInfoEx& x = out.info;
    // The size is that of the caller's structure, 2408 bytes, and not the 1764 bytes of the wire
    // form or the word the server sent.
    EXPECT_EQ(x.size, 2408);
    expectSettings(x.base);
    EXPECT_EQ(x.value18, 18);
    EXPECT_EQ(x.value19, 19);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(x.bytes1[i], static_cast<uint8_t>(i * 7));
    EXPECT_EQ(std::u16string(x.text4), u"t4");
    EXPECT_EQ(std::u16string(x.text7), u"t7");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(x.bytes2[i], 0xB0 + i);
    EXPECT_EQ(std::u16string(x.text8), u"text8");
    EXPECT_EQ(std::u16string(x.text9), u"长文本九");
    EXPECT_TRUE(untouched(out.guard, sizeof out.guard, 0x5A));
    EXPECT_TRUE(peer.lastRequest().body.empty());

    putWord(w, 0, 0);  // whatever the server puts first
    peer.script(16, 143, ok(0, w));
    // The third argument may be null or point to something; the outcome is the same.
    EXPECT_EQ(TOV_GetSystemInfoEx(h, &out.info, nullptr), 0);
    EXPECT_EQ(out.info.size, 2408);

    // The reply carries a full record, yet a failure must leave even the size field unwritten.
    peer.script(16, 143, ok(-1, w));
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(TOV_GetSystemInfoEx(h, &out.info, nullptr), -1);
    EXPECT_TRUE(untouched(&out, sizeof out, 0x5A));
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetSystemInfoEx(h, nullptr, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerInfo, FiguresOfTheSettings) {
    struct Case {
        const char* what;
        Response reply;
        int32_t logDays;        // TOV_GetLogDays's result
        int32_t result;         // the other two
        int32_t tables, views;  // what *pnValue holds afterwards (-9: untouched)
    };
    // Only result 0 leads to the figures: word 14 gives 1014 days, and words 9 and 10 give the two
    // counts. Any other result is passed on. TOV_GetLogDays returns days and results through the
    // same value, so a positive server result of 3 looks like three days.
    const Case cases[] = {
        {"result 0", ok(0, settingsWire({0, 0, 0}, 0)), 1014, 0, 1009, 1010},
        {"a positive result", ok(3, settingsWire({0, 0, 0}, 0)), 3, 3, -9, -9},
        {"a server failure", ok(-3039), -3039, -3039, -9, -9},
    };
    for (const Case& c : cases) {
        peer.script(16, 4, c.reply);
        EXPECT_EQ(TOV_GetLogDays(h), c.logDays) << c.what;
        int32_t value = -9;
        EXPECT_EQ(TOV_GetTableCount(h, &value), c.result) << c.what;
        EXPECT_EQ(value, c.tables) << c.what;
        value = -9;
        EXPECT_EQ(TOV_GetViewCount(h, &value), c.result) << c.what;
        EXPECT_EQ(value, c.views) << c.what;
    }
    // Three cases with three calls each: every figure fetches the settings anew.
    EXPECT_EQ(peer.requestsFor(16, 4).size(), 9u);
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetTableCount(h, nullptr), -1);
    EXPECT_EQ(TOV_GetViewCount(h, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_EQ(TOV_GetLogDays(h + 99), -6031);
}

namespace {
// The reply of the online list: a word we do not read, the count, then the records.
std::vector<uint8_t> onlineReply(int32_t count, int records) {
    // The size follows `records`, while the header carries `count`, so a reply can promise more or
    // fewer users than it holds. Two records make 8 + 2 * 132 = 272 bytes.
    std::vector<uint8_t> w(8 + 132 * static_cast<size_t>(records), 0);
    putWord(w, 0, 0xDEADBEEF);
    putWord(w, 4, static_cast<uint32_t>(count));
    for (int i = 0; i < records; ++i) {
        const size_t at = 8 + 132 * static_cast<size_t>(i);
        // The words of record 0 are 10 to 14 and those of record 1 are 20 to 24, so a record read
        // at the wrong offset gives wrong values.
        for (uint32_t k = 0; k < 5; ++k) putWord(w, at + 4 * k, 10 * (i + 1) + k);
        putField(w, at + 20, ansi(u"用户") + std::to_string(i));
        putField(w, at + 84, "10.0.0." + std::to_string(i));
        putField(w, at + 116, "s" + std::to_string(i));
    }
    return w;
}
void expectOnline(const OnlineUser& u, int i) {
    EXPECT_EQ(u.value1, 10 * (i + 1));
    EXPECT_EQ(u.value5, 10 * (i + 1) + 4);
    // Builds a single digit, so `i` has to stay below 10.
    const std::u16string s(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(std::u16string(u.text1), u"用户" + s);
    EXPECT_EQ(std::u16string(u.text2), u"10.0.0." + s);
    EXPECT_EQ(std::u16string(u.text3), u"s" + s);
}
}  // namespace

TEST_F(ServerInfo, OnlineUsersAreBoundByTheReplyAndTheRoom) {
    struct Case {
        const char* what;
        int32_t room;
        Response reply;
        int32_t result, countAfter, converted;
    };
    const std::vector<uint8_t> three = onlineReply(3, 3);
    // Removes half of the third 132-byte record while the header still promises three.
    const std::vector<uint8_t> halfRecord(three.begin(), three.end() - 66);
    // One record's reply padded to the whole area of room 1 (244 + 12 bytes), and one byte more.
    const std::vector<uint8_t> exactArea =
        cat({onlineReply(1, 1), std::vector<uint8_t>(256 - 140, 0)});
    const std::vector<uint8_t> overArea = cat({exactArea, {0}});
    // Seven users against a room of 5 is an error that converts nothing but passes back 7, so the
    // caller learns the number needed. A count that fits the room is lowered to the records that
    // arrived whole: 4 promised and 2 sent gives 2. A nonzero result, or a reply larger than the
    // area, leaves the count alone.
    const Case cases[] = {
        {"2 users, room for 5", 5, ok(0, onlineReply(2, 2)), 0, 2, 2},
        {"no users", 5, ok(0, onlineReply(0, 0)), 0, 0, 0},
        {"more users than room", 5, ok(0, onlineReply(7, 7)), -1107, 7, 0},
        {"a count above the records sent", 5, ok(0, onlineReply(4, 2)), 0, 2, 2},
        {"a record cut short", 5, ok(0, halfRecord), 0, 2, 2},
        {"a negative count", 5, ok(0, onlineReply(-3, 1)), 0, 0, 0},
        {"a reply without its header", 5, ok(0, {1, 2, 3, 4}), 0, 0, 0},
        {"a positive result", 5, ok(1, onlineReply(2, 2)), 1, 5, 0},
        {"a server failure", 5, ok(-3100, onlineReply(2, 2)), -3100, 5, 0},
        {"a reply filling the area", 1, ok(0, exactArea), 0, 1, 1},
        {"a reply beyond the area", 1, ok(0, overArea), -1107, 1, 0},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        struct {
            OnlineUser users[5];
            uint8_t guard[32];
        } out;
        std::memset(&out, 0x5A, sizeof out);
        int32_t count = c.room;
        EXPECT_EQ(TOV_GetUserOnlineInfo(h, out.users, &count), c.result) << c.what;
        EXPECT_EQ(count, c.countAfter) << c.what;
        for (int i = 0; i < c.converted; ++i) expectOnline(out.users[i], i);
        // Runs from the first entry that was not converted to the end of the guard, so one check
        // covers the unused entries and the bytes behind them.
        EXPECT_TRUE(
            untouched(&out.users[c.converted], sizeof out - c.converted * sizeof(OnlineUser), 0x5A))
            << c.what;
        EXPECT_EQ(peer.lastRequest().sub, 100u) << c.what;
        EXPECT_TRUE(peer.lastRequest().body.empty()) << c.what;
    }

    // 30000 is the largest room accepted; the loop below shows that 30001 is turned away with the
    // same error as 0.
    std::vector<OnlineUser> many(30000);
    int32_t count = 30000;
    peer.scriptOnce(ok(0, onlineReply(2, 2)));
    EXPECT_EQ(TOV_GetUserOnlineInfo(h, many.data(), &count), 0);
    EXPECT_EQ(count, 2);
    expectOnline(many[1], 1);

    const size_t before = peer.requestCount();
    for (const int32_t room : {0, -1, 30001, INT32_MIN}) {
        count = room;
        EXPECT_EQ(TOV_GetUserOnlineInfo(h, many.data(), &count), room < 0 ? -1100 : -1107) << room;
        // A refused room is not corrected: the caller finds its own number again.
        EXPECT_EQ(count, room);
    }
    count = 1;
    EXPECT_EQ(TOV_GetUserOnlineInfo(h, nullptr, &count), -1107);
    EXPECT_EQ(TOV_GetUserOnlineInfo(h, many.data(), nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(ServerInfo, ControlCommands) {
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        uint32_t main, sub;
        std::vector<uint8_t> body;
    };
    // The lambdas hide the different argument lists, so one loop can check them all. Pause and
    // Continue send no body, KickOutUser sends its number as one word, and ReloadDict sends the
    // narrow name without a terminator.
    const Case cases[] = {
        {"KickOutUser", [&] { return TOV_KickOutUser(h, 0x01020304); }, 16, 101, u32le(0x01020304)},
        {"Pause", [&] { return TOV_Pause(h); }, 16, 104, {}},
        {"Continue", [&] { return TOV_Continue(h); }, 16, 105, {}},
        {"ReloadDict", [&] { return TOV_ReloadDict(h, u"词典"); }, 16, 128, bytesOf(ansi(u"词典"))},
        {"ReloadDict without a name", [&] { return TOV_ReloadDict(h, nullptr); }, 16, 128, {}},
    };
    for (const Case& c : cases) {
        // A failing reply is scripted on purpose: it shows that the server's result is passed
        // through unchanged.
        peer.script(c.main, c.sub, ok(-3100));
        EXPECT_EQ(c.call(), -3100) << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, c.main) << c.what;
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
    EXPECT_EQ(TOV_Pause(h + 99), -6031);
}

TEST_F(ServerInfo, EngineAndReplicationConfiguration) {
    std::vector<uint8_t> config(128);
    for (int i = 0; i < 128; ++i) config[i] = static_cast<uint8_t>(255 - i);
    struct Case {
        const char* what;
        Response reply;
        int32_t result;
        std::vector<uint8_t> after;
    };
    const std::vector<uint8_t> fill(128, 0x5A);
    std::vector<uint8_t> tooLong = config;
    tooLong.push_back(1);
    // Unlike the settings, this record is filled even when the result is negative: three bytes
    // arrive, a zero follows them, and the other 124 keep their pattern. Only the reply of 129
    // bytes leaves it whole.
    const Case cases[] = {
        {"128 bytes", ok(0, config), 0, config},
        {"a short reply and its zero byte", ok(-4001, {1, 2, 3}), -4001,
         cat({{1, 2, 3, 0}, std::vector<uint8_t>(124, 0x5A)})},
        {"a reply longer than the record", ok(0, tooLong), -1107, fill},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        struct {
            MoravelConfig config;
            uint8_t guard[16];
        } out;
        // Refilled in each round, since `after` describes the record as a mix of reply bytes and
        // this pattern.
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(TOV_GetMoravelConfigParam(h, &out.config), c.result) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(out.config.bytes, out.config.bytes + 128), c.after)
            << c.what;
        EXPECT_TRUE(untouched(out.guard, sizeof out.guard, 0x5A)) << c.what;
        EXPECT_EQ(peer.lastRequest().main, 76u) << c.what;
        EXPECT_TRUE(peer.lastRequest().body.empty()) << c.what;
    }
    MoravelConfig in;
    std::memcpy(in.bytes, config.data(), 128);
    peer.script(77, 0, ok(-4000));
    EXPECT_EQ(TOV_SetMoravelConfigParam(h, &in), -4000);
    EXPECT_EQ(peer.lastRequest().main, 77u);
    // The 128 bytes travel as they stand, with no header or terminator around them.
    EXPECT_EQ(peer.lastRequest().body, config);
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_GetMoravelConfigParam(h, nullptr), -1);
    EXPECT_EQ(TOV_SetMoravelConfigParam(h, nullptr), -1);
    EXPECT_EQ(peer.requestCount(), before);

    peer.script(300, 0, okText(ansi(u"主机=10.0.0.2")));
    TOV_WCHAR text[32];
    // The count is in bytes, not in units, both on the way in and on the way out.
    int32_t bytes = sizeof text;
    EXPECT_EQ(TOV_GetRepliServerConfig(h, text, &bytes), 0);
    EXPECT_EQ(std::u16string(text), u"主机=10.0.0.2");
    // Eleven units at two bytes each; the terminator is written but not counted.
    EXPECT_EQ(bytes, 22);
    EXPECT_EQ(peer.lastRequest().main, 300u);
    EXPECT_TRUE(peer.lastRequest().body.empty());
    bytes = sizeof text;
    // The buffer still holds the text of the first call, so the checks below show that a refused
    // handle clears both the text and the count.
    EXPECT_EQ(TOV_GetRepliServerConfig(h + 99, text, &bytes), -6031);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(text[0], 0);
}
