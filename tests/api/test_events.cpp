// Scheduled events: the event head and the data of each kind of event, and the event lists.
#include <gtest/gtest.h>

#include <cstring>

#include "common/server_files_helpers.h"
#include "peer/fixtures.h"
#include "proto/bytes.h"
#include "session/user_list.h"

using namespace quirn;
using namespace quirn::test;
using quirn::wire::getU32le;

namespace {

// These tests schedule events through the exported calls, then take the request that arrived at
// the test peer apart and compare it byte for byte. SetUp gives each test a connected handle and a
// plan, lastEvent() splits the newest request, and headFor() builds the head it should carry. Both
// helpers read the peer's state at the moment they are called, so they belong after the call under
// test and before any further request or login. Refused calls are checked by the peer's request
// count staying the same.
class Events : public Connected {
  protected:
    void SetUp() override {
        Connected::SetUp();
        // Twelve different bytes, 0xC0 to 0xCB, so that a plan copied in the wrong order or to the
        // wrong place shows up in the head.
        for (int i = 0; i < 12; ++i) plan.abPlan[i] = static_cast<uint8_t>(0xC0 + i);
    }
    // The one 18:2 request the last call sent, split into its event head and the data behind.
    struct Sent {
        std::vector<uint8_t> head, data;
        Request request;
    };
    Sent lastEvent() {
        Sent s;
        s.request = peer.lastRequest();
        EXPECT_EQ(s.request.main, 18u);
        EXPECT_EQ(s.request.sub, 2u);
        // A body shorter than the 44-byte head leaves both parts empty, so the comparison with
        // headFor() fails instead of the split running past the end.
        if (s.request.body.size() >= 44) {
            s.head.assign(s.request.body.begin(), s.request.body.begin() + 44);
            s.data.assign(s.request.body.begin() + 44, s.request.body.end());
        }
        return s;
    }
    // What an event head for main:sub with the given data length must hold.
    std::vector<uint8_t> headFor(uint32_t main, uint32_t sub, uint32_t dataLength) {
        // L counts the seven words from offset 16 to the end of the head, 28 bytes, plus the data.
        // The 4 length bytes and 12 plan bytes in front are outside it. It appears twice, at
        // offsets 16 and 28, and the first word is L + 20.
        const uint32_t L = 28 + dataLength;
        const auto session = peer.lastIssuedSession();
        return cat({u32le(L + 20), std::vector<uint8_t>(plan.abPlan, plan.abPlan + 12), u32le(L),
                    u32le(409), u32le(main | sub << 16), u32le(L), u32le(0), u32le(session[0]),
                    u32le(session[1])});
    }
    EventPlan plan{};
};

}  // namespace

TEST_F(Events, TextEventsCarryTheirTextsWithTerminators) {
    struct Case {
        const char* what;
        uint32_t main, sub;
        const char16_t *first, *second;
        std::vector<uint8_t> data;
    };
    // Which texts go out depends on the command: 58:0, 32:5 and 57:1 send the first alone, 56:0
    // and commands without a rule of their own send both. Null and empty differ: null adds no
    // bytes, an empty text still adds its terminator.
    const Case cases[] = {
        {"58:0 with a 10-character name", 58, 0, u"news_table", u"unused",
         cat({bytesOf("news_table"), zeros(1)})},
        {"32:5", 32, 5, u"select 1", u"unused", cat({bytesOf("select 1"), zeros(1)})},
        {"57:1", 57, 1, u"表名", nullptr, cat({bytesOf(ansi(u"表名")), zeros(1)})},
        {"a null text is an empty block", 58, 0, nullptr, u"unused", {}},
        {"an empty text is one zero byte", 32, 5, u"", u"unused", zeros(1)},
        {"56:0 sends two texts", 56, 0, u"t1", u"参数",
         cat({bytesOf("t1"), zeros(1), bytesOf(ansi(u"参数")), zeros(1)})},
        {"an unlisted command sends two texts", 77, 3, u"a", u"",
         cat({bytesOf("a"), zeros(1), zeros(1)})},
        {"an unlisted command with null texts", 77, 3, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        // The lengths of 999 fit none of the texts. For text events the expected data follows the
        // terminator alone, so the length arguments must have no effect.
        EXPECT_EQ(TOV_SetEvent(h, &plan, c.main, c.sub, c.first, 999, c.second, 999), 0) << c.what;
        const Sent s = lastEvent();
        EXPECT_EQ(s.data, c.data) << c.what;
        EXPECT_EQ(s.head, headFor(c.main, c.sub, static_cast<uint32_t>(c.data.size()))) << c.what;
    }
    // The head of 58:0 with a 10-character name: L = 39, and 59 in front.
    EXPECT_EQ(TOV_SetEvent(h, &plan, 58, 0, u"news_table", 0, nullptr, 0), 0);
    // The data is ten characters and a terminator, 11 bytes, so L = 28 + 11 and the first word is
    // 39 + 20. The second text is null here, which a command that sends only the first accepts.
    const Sent s = lastEvent();
    EXPECT_EQ(getU32le(s.head.data()), 59u);
    EXPECT_EQ(getU32le(s.head.data() + 16), 39u);
    EXPECT_EQ(getU32le(s.head.data() + 28), 39u);
    // The command word of 57:1.
    EXPECT_EQ(TOV_SetEvent(h, &plan, 57, 1, u"x", 0, nullptr, 0), 0);
    // The low half holds the main number and the high half the sub number: 57 + 1 * 65536 = 65593.
    EXPECT_EQ(getU32le(lastEvent().head.data() + 24), 65593u);
}

TEST_F(Events, RawEventsSendTheirBytesUnchanged) {
    // The zero inside the second block must survive: raw data is measured by its length arguments
    // and does not end at a zero byte.
    const uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8}, second[3] = {9, 0, 9};
    // A length of 0 drops the second block even though its pointer is valid.
    EXPECT_EQ(TOV_SetEvent(h, &plan, 61, 0, first, 8, second, 0), 0);
    Sent s = lastEvent();
    EXPECT_EQ(s.data, std::vector<uint8_t>(first, first + 8));
    EXPECT_EQ(getU32le(s.head.data() + 16), 36u);
    EXPECT_EQ(s.head, headFor(61, 0, 8));
    EXPECT_EQ(TOV_SetEvent(h, &plan, 61, 0, first, 2, second, 3), 0);
    s = lastEvent();
    EXPECT_EQ(s.data, (std::vector<uint8_t>{1, 2, 9, 0, 9}));
    EXPECT_EQ(s.head, headFor(61, 0, 5));
    // A null pointer is accepted as long as its length is 0; the event then consists of the head
    // alone.
    EXPECT_EQ(TOV_SetEvent(h, &plan, 61, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_TRUE(lastEvent().data.empty());

    // A negative length gives -1100 and a null pointer with a positive length gives -1, for either
    // block. Both are found before anything is sent.
    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_SetEvent(h, &plan, 61, 0, first, -1, second, 0), -1100);
    EXPECT_EQ(TOV_SetEvent(h, &plan, 61, 0, first, 1, second, -3), -1100);
    EXPECT_EQ(TOV_SetEvent(h, &plan, 61, 0, nullptr, 4, second, 0), -1);
    EXPECT_EQ(TOV_SetEvent(h, &plan, 61, 0, first, 4, nullptr, 2), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Events, BackupAndTransferEventsCarryTheRecordsTheirCommandsSend) {
    TableBackupRequest backup{};
    backup.value1 = 0x01020304;
    setText(backup.text1, u"新闻");
    setText(backup.text2, u"d:\\bak\\news");
    uint8_t answer[4];
    // Both commands carry the same record of 4 + 128 + 260 = 392 bytes. The length arguments are 0
    // and the second text must not appear, since the command alone decides the layout.
    for (uint32_t main : {59u, 60u}) {
        EXPECT_EQ(TOV_SetEvent(h, &plan, main, 0, &backup, 0, u"unused", 0), 0) << main;
        const Sent s = lastEvent();
        EXPECT_EQ(s.data,
                  cat({u32le(0x01020304), field(ansi(u"新闻"), 128), field("d:\\bak\\news", 260)}));
        EXPECT_EQ(s.head, headFor(main, 0, 392));
    }
    // The very block the backup export sends.
    const std::vector<uint8_t> event = lastEvent().data;
    EXPECT_EQ(TOV_RestoreTable(h, answer, &backup), 0);
    EXPECT_EQ(peer.lastRequest().body, event);

    FileTableRequest transfer{};
    setText(transfer.text1, u"in.txt");
    setText(transfer.text2, u"表");
    transfer.value1 = 5;
    transfer.value2 = 6;
    EXPECT_EQ(TOV_SetEvent(h, &plan, 35, 0, &transfer, 0, u"unused", 0), 0);
    const Sent s = lastEvent();
    EXPECT_EQ(s.data, cat({field("in.txt", 256), field(ansi(u"表"), 256), u32le(5), u32le(6)}));
    // Two 256-byte texts and two words: 256 + 256 + 4 + 4 = 520.
    EXPECT_EQ(s.head, headFor(35, 0, 520));
    EXPECT_EQ(TOV_FileAppendTable(h, answer, &transfer), 0);
    EXPECT_EQ(peer.lastRequest().body, s.data);

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_SetEvent(h, &plan, 59, 0, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(TOV_SetEvent(h, &plan, 35, 0, nullptr, 0, nullptr, 0), -1);
    // A null plan is refused by this export, while userList().SetEvent accepts one and sends
    // zeros, as the last test shows.
    EXPECT_EQ(TOV_SetEvent(h, nullptr, 58, 0, u"t", 0, nullptr, 0), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

namespace {
// An ExportRequest with its body, as callers allocate it; nSize is left at a value the event
// must not use.
std::vector<uint8_t> exportRequest(const std::u16string& body) {
    // The allocation runs from the start of the record to the body's terminator, with 8 spare
    // bytes of 0xAB behind it. Reading past the terminator would therefore bring nonzero bytes
    // into the event data.
    std::vector<uint8_t> buf(offsetof(ExportRequest, szBody) + (body.size() + 1) * 2 + 8, 0xAB);
    auto* r = reinterpret_cast<ExportRequest*>(buf.data());
    r->nSize = 7;
    setText(r->szName1, u"记录");
    setText(r->szName2, u"out.txt");
    r->dwValue1 = 0x11;
    r->dwValue2 = 0x22;
    std::memcpy(buf.data() + offsetof(ExportRequest, szBody), body.c_str(), (body.size() + 1) * 2);
    return buf;
}
}  // namespace

TEST_F(Events, RecordOutputEventsCarryTheirOwnLengthAndTheBodyWithItsTerminator) {
    // The fixed part is 4 + 256 + 256 + 4 + 4 = 524 bytes. The size word at its front also counts
    // the body and the body's terminator.
    const auto head = [](uint32_t size) {
        return cat({u32le(size), field(ansi(u"记录"), 256), field("out.txt", 256), u32le(0x11),
                    u32le(0x22)});
    };
    // An empty body: 524 + 1 bytes, the length in front.
    auto empty = exportRequest(u"");
    EXPECT_EQ(TOV_SetEvent(h, &plan, 67, 1, empty.data(), 0, nullptr, 0), 0);
    Sent s = lastEvent();
    EXPECT_EQ(s.data, cat({head(525), zeros(1)}));
    EXPECT_EQ(s.head, headFor(67, 1, 525));

    auto body = exportRequest(u"正文 body");
    EXPECT_EQ(TOV_SetEvent(h, &plan, 67, 1, body.data(), 0, u"文本", 0), 0);
    s = lastEvent();
    const std::string narrowBody = ansi(u"正文 body");
    // The second text is not part of this length. It follows the record as a block of its own, so
    // only the event head counts its 5 bytes, four of text and a terminator.
    const uint32_t size = 524 + static_cast<uint32_t>(narrowBody.size()) + 1;
    EXPECT_EQ(s.data,
              cat({head(size), bytesOf(narrowBody), zeros(1), bytesOf(ansi(u"文本")), zeros(1)}));
    EXPECT_EQ(s.head, headFor(67, 1, size + 5));

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_SetEvent(h, &plan, 67, 1, nullptr, 0, u"t", 0), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Events, TheEventHeadTakesNoSerialAndTheSessionOfTheMoment) {
    int32_t len = 0;
    // An ordinary command first, to learn the current serial. Serials are handed out one after
    // another, so the sums below hold only if nothing else draws one between these calls.
    ASSERT_EQ(TOV_CommandEx(h, 70, 0, 5, nullptr, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              0);
    const uint32_t before = peer.lastRequest().serial;
    ASSERT_EQ(TOV_SetEvent(h, &plan, 58, 0, u"t", 0, nullptr, 0), 0);
    const Sent s = lastEvent();
    EXPECT_EQ(s.request.serial, before + 1);
    // Offset 32 of the head stays 0; the serial travels only in the request that carries the
    // event.
    EXPECT_EQ(getU32le(s.head.data() + 32), 0u);
    EXPECT_EQ(s.request.session[0], getU32le(s.head.data() + 36));
    EXPECT_EQ(s.request.session[1], getU32le(s.head.data() + 40));
    // A second command exposes a serial drawn and thrown away: had the event taken two, this one
    // would get before + 3.
    ASSERT_EQ(TOV_CommandEx(h, 70, 0, 5, nullptr, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0),
              0);
    EXPECT_EQ(peer.lastRequest().serial,
              before + 2);  // the event took one serial, its own request's

    // A login passed through the handle gives the connection a new session; the next event
    // carries that one.
    const auto old = peer.lastIssuedSession();
    uint8_t login[132];
    len = sizeof login;
    ASSERT_EQ(TOV_CommandEx(h, 19, 0, 5, login, &len, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0), 0);
    // Without a changed session the last check would pass even if the event still used the old
    // one.
    ASSERT_NE(peer.lastIssuedSession(), old);
    ASSERT_EQ(TOV_SetEvent(h, &plan, 58, 0, u"t", 0, nullptr, 0), 0);
    EXPECT_EQ(lastEvent().head, headFor(58, 0, 2));
}

TEST_F(Events, TheAnswerOfAnEventIsDropped) {
    // The server's code is returned as it is, although the answer also carries bytes.
    peer.script(18, 2, ok(-9000, {1, 2, 3, 4}));
    EXPECT_EQ(TOV_SetEvent(h, &plan, 58, 0, u"t", 0, nullptr, 0), -9000);
    // Success with five answer bytes becomes -1107, so a code of 0 from the server does not
    // guarantee a result of 0.
    peer.script(18, 2, ok(0, {1, 2, 3, 4, 5}));
    EXPECT_EQ(TOV_SetEvent(h, &plan, 58, 0, u"t", 0, nullptr, 0), -1107);
    const size_t before = peer.requestCount();
    // A handle that names no connection is refused before a request is made.
    EXPECT_EQ(TOV_SetEvent(h + 1, &plan, 58, 0, u"t", 0, nullptr, 0), -6031);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Events, QueryAndDeleteSendTheirValues) {
    peer.script(18, 1, ok(-9000));
    EXPECT_EQ(TOV_QueryEvent(h, 0xA1B2C3D4), -9000);
    EXPECT_EQ(peer.lastRequest().body, u32le(0xA1B2C3D4));
    EXPECT_EQ(TOV_DeleteEvent(h, 7, 8), 0);
    EXPECT_EQ(peer.lastRequest().sub, 5u);
    EXPECT_EQ(peer.lastRequest().body, cat({u32le(7), u32le(8)}));
    EXPECT_EQ(TOV_QueryEvent(h + 1, 1), -6031);
}

TEST_F(Events, EventListsFillEachRecordFromItsOwnWireRecord) {
    using Fn = int32_t (*)(TOV_HCONN, EventEntry*, int32_t*, const uint32_t*);
    // A record takes 4 + 12 + 4 + 256 = 276 bytes on the wire. Each of the three below has its own
    // values in every field, so mixing two records up cannot go unnoticed.
    const auto wireRecord = [](uint32_t v1, uint8_t planByte, uint32_t v2,
                               const std::string& text) {
        return cat({u32le(v1), std::vector<uint8_t>(12, planByte), u32le(v2), field(text, 256)});
    };
    const auto three =
        cat({wireRecord(1, 0x11, 10, "first"), wireRecord(2, 0x22, 20, ansi(u"第二")),
             wireRecord(3, 0x33, 30, "third")});
    for (const auto& [fn, sub] :
         {std::pair<Fn, uint32_t>{TOV_GetEventPlan, 6}, {TOV_GetEventQueue, 7}}) {
        peer.script(18, sub, ok(0, cat({u32le(0), u32le(3), three})));
        EventEntry list[5];
        // The fill pattern reveals writes beyond the records received.
        std::memset(list, 0x5A, sizeof list);
        // On entry the count is the room in the list and is sent to the server; on return it is
        // the number of records filled in.
        int32_t count = 4;
        const uint32_t selector = 0x77;
        ASSERT_EQ(fn(h, list, &count, &selector), 0) << sub;
        EXPECT_EQ(peer.lastRequest().body, cat({u32le(4), u32le(0x77)}));
        EXPECT_EQ(count, 3);
        const char16_t* texts[] = {u"first", u"第二", u"third"};
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(list[i].Value1, i + 1);
            EXPECT_EQ(list[i].Plan.abPlan[11], 0x11 * (i + 1));
            EXPECT_EQ(list[i].Value2, 10 * (i + 1));
            EXPECT_EQ(std::u16string(list[i].Text), texts[i]);
        }
        // Room was given for four entries and three arrived, so the fourth must keep its fill.
        EXPECT_EQ(list[3].Value1, 0x5A5A5A5Au);

        // A count that lies, a failure and the argument errors.
        peer.script(18, sub, ok(0, cat({u32le(0), u32le(9), three})));
        count = 4;
        EXPECT_EQ(fn(h, list, &count, &selector), 0);
        EXPECT_EQ(count, 3);
        peer.script(18, sub, ok(-9000, cat({u32le(0), u32le(3), three})));
        count = 4;
        EXPECT_EQ(fn(h, list, &count, &selector), -9000);
        EXPECT_EQ(count, 4);
        const size_t before = peer.requestCount();
        // No room or no list gives -1107; a missing selector or count pointer gives -1.
        count = 0;
        EXPECT_EQ(fn(h, list, &count, &selector), -1107);
        count = 1;
        EXPECT_EQ(fn(h, nullptr, &count, &selector), -1107);
        EXPECT_EQ(fn(h, list, &count, nullptr), -1);
        EXPECT_EQ(fn(h, list, nullptr, &selector), -1);
        EXPECT_EQ(peer.requestCount(), before);
        // Replies scripted for one function must not be left over for the next round.
        peer.clearScripts();
    }
}

TEST_F(Events, TheEventPathRefusesBlocksTooLargeForOneMessage) {
    const uint8_t some[4] = {};
    uint8_t answer[4];
    // The two lengths add up to INT32_MAX - 60, which still fits a signed 32-bit number, and even
    // the 44-byte head would fit on top. The refusal must therefore come from a limit below
    // INT32_MAX. The pointers cover only four bytes, so reading the blocks would overrun them.
    const Block tooLong[] = {{some, INT32_MAX - 80}, {some, 20}};
    const Block tooMany[] = {{some, 4}, {some, 4}, {some, 4}};
    const Block one[] = {{some, 4, true}};
    const size_t before = peer.requestCount();
    // The lengths and the count are checked before any block is read.
    EXPECT_EQ(userList().SetEvent(h, answer, 61, 0, plan.abPlan, tooLong), -1100);
    EXPECT_EQ(userList().SetEvent(h, answer, 61, 0, plan.abPlan, tooMany), -1100);
    EXPECT_EQ(userList().SetEvent(h + 1, answer, 61, 0, plan.abPlan, one), -6031);
    EXPECT_EQ(peer.requestCount(), before);
    // A null plan reaches the server as zeros; the data goes without separators.
    EXPECT_EQ(userList().SetEvent(h, answer, 61, 0, nullptr, one), 0);
    const Sent s = lastEvent();
    EXPECT_EQ(std::vector<uint8_t>(s.head.begin() + 4, s.head.begin() + 16),
              std::vector<uint8_t>(12, 0));
    // Exactly four bytes: a separator or terminator would make a fifth.
    EXPECT_EQ(s.data, std::vector<uint8_t>(4, 0));
}
