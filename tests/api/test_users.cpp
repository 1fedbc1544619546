// Accounts, groups and membership: the requests they send and the records they read back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// The values are picked to expose packing errors: 0x01020304 shows a wrong byte order, -2 a lost
// sign, and the Chinese texts a missing conversion to the server's code page.
UserInfo sampleUser() {
    UserInfo u{};
    setText(u.name, u"alice");
    setText(u.text1, u"管理员");
    u.value1 = 0x01020304;
    u.value2 = -2;
    setText(u.text2, u"描述 text2");
    setText(u.text3, u"t3");
    setText(u.text4, u"t4");
    setText(u.text5, u"t5");
    u.value3 = 33;
    u.value4 = 0x7FFFFFFF;
    return u;
}

// The wire form of sampleUser(), built from the member table of the record.
std::vector<uint8_t> sampleUserWire() {
    // The fields have fixed widths: 64 + 64 + 4 + 4 + 128 + 64 + 32 + 32 + 4 + 4 = 400 bytes. A
    // change to the record must be made here and in the offsets the tests use.
    return cat({field("alice", 64), field(ansi(u"管理员"), 64), u32le(0x01020304),
                u32le(static_cast<uint32_t>(-2)), field(ansi(u"描述 text2"), 128), field("t3", 64),
                field("t4", 32), field("t5", 32), u32le(33), u32le(0x7FFFFFFF)});
}

std::vector<uint8_t> groupWire(int32_t value1, const std::u16string& name,
                               const std::u16string& text1) {
    // A group record starts with its number, then a 64-byte and a 128-byte text, 196 bytes
    // together.
    return cat(
        {u32le(static_cast<uint32_t>(value1)), field(ansi(name), 64), field(ansi(text1), 128)});
}

}  // namespace

class Users : public Connected {};

// The flag is not part of the record. It picks the sub command, 4 when set and 5 when clear, and
// the 400 body bytes are the same either way.
TEST_F(Users, AddUserSendsTheWireRecordUnderTheFlagsSubCommand) {
    const UserInfo user = sampleUser();
    const std::vector<uint8_t> wire = sampleUserWire();
    ASSERT_EQ(wire.size(), 400u);
    struct Case {
        TOV_BOOL flag;
        uint32_t sub;
    };
    // 0x80 must act like 1: the flag is tested for being nonzero, not for one particular value.
    for (const Case c : {Case{1, 4}, Case{0, 5}, Case{0x80, 4}}) {
        peer.script(17, c.sub, ok(-3203));
        EXPECT_EQ(TOV_AddUser(h, &user, c.flag), -3203) << int(c.flag);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 17u);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_EQ(r.body, wire);
    }
    // The scripts above would still answer -3203. Without them the peer replies with result 0.
    peer.clearScripts();
    // Texts that fill their arrays without a terminator are cut so the field stays terminated.
    UserInfo full = sampleUser();
    for (TOV_WCHAR& c : full.text4) c = u'x';
    for (TOV_WCHAR& c : full.name) c = u'名';
    EXPECT_EQ(TOV_AddUser(h, &full, 1), 0);
    const Request r = peer.lastRequest();
    ASSERT_EQ(r.body.size(), 400u);
    // Each 名 takes two bytes, so 31 of them fill 62 of the 64 bytes. A 32nd would leave no room
    // for the terminator, and the cut falls between characters.
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin(), r.body.begin() + 64),
              field(ansi(std::u16string(31, u'名')), 64));
    // The field starts at 64 + 64 + 4 + 4 + 128 + 64 = 328 and is 32 bytes wide, which holds 31
    // one-byte characters and the zero.
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 328, r.body.begin() + 360),
              field(std::string(31, 'x'), 32));
    // The members behind the cut texts must be neither shifted nor overwritten.
    EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 360, r.body.end()),
              std::vector<uint8_t>(wire.begin() + 360, wire.end()));

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_AddUser(h, nullptr, 1), -1);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_EQ(TOV_AddUser(h + 99, &user, 1), -6031);
    EXPECT_EQ(peer.requestCount(), before);
}

// The caller has no say in the number of the record: it is always sent as 3. The flag picks sub
// command 1 when set and 2 when clear.
TEST_F(Users, AddGroupSendsValueThreeAndBothTexts) {
    struct Case {
        const char16_t* name;
        const char16_t* text1;
        TOV_BOOL flag;
        uint32_t sub;
        std::vector<uint8_t> body;
    };
    // Seventy characters take 140 bytes in a double-byte code page, well over the 64-byte field,
    // so 31 of them are expected on the wire.
    const std::u16string longName(70, u'组');
    const Case cases[] = {
        {u"editors", u"编辑组", 1, 1, groupWire(3, u"editors", u"编辑组")},
        {u"editors", u"编辑组", 0, 2, groupWire(3, u"editors", u"编辑组")},
        {u"组", nullptr, 1, 1, groupWire(3, u"组", u"")},
        {longName.c_str(), u"", 0, 2, groupWire(3, std::u16string(31, u'组'), u"")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TOV_AddGroup(h, c.name, c.text1, c.flag), 0);
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 17u);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_EQ(r.body, c.body);
    }
    const size_t before = peer.requestCount();
    // The name is required. A null second text is sent as an empty field, as the third row above
    // shows.
    EXPECT_EQ(TOV_AddGroup(h, nullptr, u"x", 1), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Users, NameCommands) {
    using Call = std::function<int32_t(const char16_t*, const char16_t*)>;
    // Each call takes both names so that commands with one and with two names fit the same table.
    // The rows with one name ignore the second.
    struct Case {
        const char* what;
        Call call;
        uint32_t sub;
        std::vector<uint8_t> body;  // for the names 用户a and 组b
        bool twoNames;
    };
    const std::vector<uint8_t> userA = bytesOf(ansi(u"用户a"));
    const Case cases[] = {
        {"DeleteUser", [&](auto a, auto) { return TOV_DeleteUser(h, a); }, 6, withZero(u"用户a"),
         false},
        {"DeleteGroup", [&](auto a, auto) { return TOV_DeleteGroup(h, a); }, 3, withZero(u"用户a"),
         false},
        {"AddUserToGroup", [&](auto a, auto b) { return TOV_AddUserToGroup(h, a, b); }, 7,
         cat({userA, {0, 0}, withZero(u"组b")}), true},
        {"DeleteUserFromGroup", [&](auto a, auto b) { return TOV_DeleteUserFromGroup(h, a, b); }, 8,
         cat({userA, {0, 0}, withZero(u"组b")}), true},
    };
    for (const Case& c : cases) {
        // A server failure must come back unchanged, so a negative result is scripted for each
        // command.
        peer.script(17, c.sub, ok(-3220));
        EXPECT_EQ(c.call(u"用户a", u"组b"), -3220) << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 17u) << c.what;
        EXPECT_EQ(r.sub, c.sub) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.call(nullptr, u"组b"), -1) << c.what;
        // For a command with one name the second argument is never passed on, so a null there
        // proves nothing.
        if (c.twoNames) {
            EXPECT_EQ(c.call(u"用户a", nullptr), -1) << c.what;
        }
        EXPECT_EQ(peer.requestCount(), before) << c.what;
    }
    // From here the peer answers with its default result 0 again.
    peer.clearScripts();
    // An empty name is still a name: its terminator alone, and the separator after the first.
    EXPECT_EQ(TOV_AddUserToGroup(h, u"", u""), 0);
    EXPECT_EQ(peer.lastRequest().body, std::vector<uint8_t>({0, 0, 0}));
}

namespace {
// Wire records whose members all differ: record i carries i in its numbers and texts.
std::vector<uint8_t> userRecords(int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
        const std::string s = std::to_string(i);
        // The number bases lie 100 apart and the texts have their own prefixes, so a member read
        // from the wrong place shows up as a mismatch. Each pass appends one 400-byte record.
        out = cat({out, field("user" + s, 64), field(ansi(u"文") + s, 64), u32le(100 + i),
                   u32le(200 + i), field("t2-" + s, 128), field("t3-" + s, 64),
                   field("t4-" + s, 32), field("t5-" + s, 32), u32le(300 + i), u32le(400 + i)});
    }
    return out;
}
// The digit is made by adding i to the character 0, so n must not go above 10.
std::vector<uint8_t> groupRecords(int n) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i)
        out = cat({out, groupWire(10 + i, u"g" + std::u16string(1, u'0' + i), u"说明")});
    return out;
}
// The counterpart of userRecords(): i is the index of the record. The expected texts are built
// with a single digit, so it works for 0 to 9 only.
void expectUser(const UserInfo& u, int i) {
    const std::u16string s(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(std::u16string(u.name), u"user" + s);
    EXPECT_EQ(std::u16string(u.text1), u"文" + s);
    EXPECT_EQ(u.value1, 100 + i);
    EXPECT_EQ(u.value2, 200 + i);
    EXPECT_EQ(std::u16string(u.text2), u"t2-" + s);
    EXPECT_EQ(std::u16string(u.text3), u"t3-" + s);
    EXPECT_EQ(std::u16string(u.text4), u"t4-" + s);
    EXPECT_EQ(std::u16string(u.text5), u"t5-" + s);
    EXPECT_EQ(u.value3, 300 + i);
    EXPECT_EQ(u.value4, 400 + i);
}
}  // namespace

TEST_F(Users, GetUserFillsOnlyTheRecordsThatArrived) {
    struct Case {
        const char* what;
        int32_t room;
        Response reply;
        int32_t result, countAfter, converted;
    };
    const std::vector<uint8_t> three = userRecords(3);
    const std::vector<uint8_t> partOfFourth(three.begin(), three.begin() + 1000);
    const Case cases[] = {
        {"3 records into room for 10", 10, ok(0, userRecords(3)), 0, 3, 3},
        {"a positive result converts too", 4, ok(2, userRecords(2)), 2, 2, 2},
        {"5 records into room for 2", 2, ok(0, userRecords(5)), -1107, 5, 0},
        {"room 0 and a record", 0, ok(0, userRecords(1)), -1107, 0, 0},
        {"room 0 and no records", 0, ok(0), 0, 0, 0},
        {"an empty reply", 3, ok(0), 0, 0, 0},
        {"a record cut short is not converted", 3, ok(0, partOfFourth), 0, 2, 2},
        {"a failure with data converts nothing", 3, ok(-3220, userRecords(1)), -3220, 1, 0},
    };
    for (const Case& c : cases) {
        peer.scriptOnce(c.reply);
        struct {
            UserInfo users[10];
            uint8_t guard[64];
        } out;
        std::memset(&out, 0xA5, sizeof out);
        int32_t count = c.room;
        EXPECT_EQ(TOV_GetUser(h, out.users, &count, u"用户"), c.result) << c.what;
        EXPECT_EQ(count, c.countAfter) << c.what;
        for (int i = 0; i < c.converted; ++i) expectUser(out.users[i], i);
        EXPECT_TRUE(
            untouched(&out.users[c.converted], sizeof out - c.converted * sizeof(UserInfo), 0xA5))
            << c.what;
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.sub, 15u) << c.what;
        EXPECT_EQ(r.body, withZero(u"用户")) << c.what;
    }
    // The same array with the count the server asked for takes all five.
    peer.scriptOnce(ok(0, userRecords(5)));
    UserInfo users[5];
    int32_t count = 5;
    EXPECT_EQ(TOV_GetUser(h, users, &count, u"a"), 0);
    EXPECT_EQ(count, 5);
    expectUser(users[4], 4);

    const size_t before = peer.requestCount();
    count = -1;  // refused as a missing array is
    EXPECT_EQ(TOV_GetUser(h, users, &count, u"a"), -1);
    EXPECT_EQ(count, -1);
    count = 1;
    EXPECT_EQ(TOV_GetUser(h, users, &count, nullptr), -1);
    EXPECT_EQ(TOV_GetUser(h, nullptr, &count, u"a"), -1);
    EXPECT_EQ(TOV_GetUser(h, users, nullptr, u"a"), -1);
    count = INT32_MAX;  // a reply area no 32-bit length can describe
    EXPECT_EQ(TOV_GetUser(h, users, &count, u"a"), -1100);
    EXPECT_EQ(peer.requestCount(), before);
    count = 2;
    EXPECT_EQ(TOV_GetUser(h + 99, users, &count, u"a"), -6031);
    EXPECT_EQ(count, 2);
}

// The same count rules as for users, applied to the 196-byte group record under sub command 16.
TEST_F(Users, GetGroupUsesTheGroupRecord) {
    peer.script(17, 16, ok(0, groupRecords(2)));
    struct {
        GroupInfo groups[3];
        uint8_t guard[16];
    } out;
    std::memset(&out, 0xA5, sizeof out);
    int32_t count = 3;
    EXPECT_EQ(TOV_GetGroup(h, out.groups, &count, u"g"), 0);
    EXPECT_EQ(count, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(out.groups[i].value1, 10 + i);
        EXPECT_EQ(std::u16string(out.groups[i].name), u"g" + std::u16string(1, u'0' + i));
        EXPECT_EQ(std::u16string(out.groups[i].text1), u"说明");
    }
    // Two of the three records were filled, so the third and the guard must still hold the fill
    // value.
    EXPECT_TRUE(untouched(&out.groups[2], sizeof(GroupInfo) + sizeof out.guard, 0xA5));
    EXPECT_EQ(peer.lastRequest().body, withZero(u"g"));

    peer.script(17, 16, ok(0, groupRecords(4)));
    count = 3;
    EXPECT_EQ(TOV_GetGroup(h, out.groups, &count, u"g"), -1107);
    EXPECT_EQ(count, 4);
    // A positive result without data is passed on as it is, and the count drops to 0. The count
    // comes from the bytes received, not from the result.
    peer.script(17, 16, ok(6));
    count = 3;
    EXPECT_EQ(TOV_GetGroup(h, out.groups, &count, u"g"), 6);
    EXPECT_EQ(count, 0);
}

// The members come as one text, not as records, so the length argument is in bytes: the room on
// the way in, the text without its terminator on the way out. The name is optional here.
TEST_F(Users, MembershipListsAreTextReplies) {
    struct Case {
        const char* what;
        int32_t (*call)(TOV_HCONN, TOV_WCHAR*, int32_t*, const TOV_WCHAR*);
        uint32_t sub;
    };
    const Case cases[] = {{"GetUserOfGroup", TOV_GetUserOfGroup, 18},
                          {"GetGroupOfUser", TOV_GetGroupOfUser, 17}};
    for (const Case& c : cases) {
        peer.script(17, c.sub, okText(ansi(u"张三,李四")));
        TOV_WCHAR text[32];
        int32_t bytes = sizeof text;
        EXPECT_EQ(c.call(h, text, &bytes, u"组"), 0) << c.what;
        EXPECT_EQ(std::u16string(text), u"张三,李四") << c.what;
        // Five characters of two bytes each, although the server sent 9 narrow bytes.
        EXPECT_EQ(bytes, 10) << c.what;
        EXPECT_EQ(peer.lastRequest().sub, c.sub) << c.what;
        EXPECT_EQ(peer.lastRequest().body, withZero(u"组")) << c.what;
        // Without a name the block is empty, not a lone terminator.
        bytes = sizeof text;
        EXPECT_EQ(c.call(h, text, &bytes, nullptr), 0) << c.what;
        EXPECT_TRUE(peer.lastRequest().body.empty()) << c.what;
        bytes = 10;  // the 9 narrow bytes arrive, but 5 characters and a terminator need 12
        EXPECT_EQ(c.call(h, text, &bytes, u"组"), -1107) << c.what;
        // A text that does not fit sets the length to 0, so the size needed is not reported as it
        // is for the record calls.
        EXPECT_EQ(bytes, 0) << c.what;
        const size_t before = peer.requestCount();
        EXPECT_EQ(c.call(h, nullptr, &bytes, u"组"), -1) << c.what;
        EXPECT_EQ(peer.requestCount(), before) << c.what;
        bytes = sizeof text;
        // The length is also cleared when the connection is unknown, even though the buffer had
        // room enough.
        EXPECT_EQ(c.call(h + 99, text, &bytes, u"组"), -6031) << c.what;
        EXPECT_EQ(bytes, 0) << c.what;
    }
}

// Each text that must stay out of the log starts with "acct-", so one search at the end covers
// them. A text added to these calls needs the same prefix to be covered.
TEST_F(Users, AccountTextsNeverReachTheLog) {
    ScratchDir dir;
    UserInfo user = sampleUser();
    setText(user.name, u"acct-NAME");
    setText(user.text1, u"acct-PASS");
    setText(user.text2, u"acct-TEXT2");
    int32_t count = 1;
    UserInfo out[1];
    Response broken;  // a reply page that fails its check: logged by the transport
    broken.fault = Fault::kBadChecksum;
    // The replies take the calls through three paths: a server error, a success and a failed
    // transport. The 900 bytes hold two user records and a remainder, too many for the room of
    // one.
    for (const Response& reply : {ok(-3203), ok(0, std::vector<uint8_t>(900)), broken}) {
        // The sub commands match the calls below: 4 and 1 are the forms with the flag set, 15
        // reads users and 7 adds a member.
        peer.script(17, 4, reply);
        peer.script(17, 15, reply);
        peer.script(17, 1, reply);
        peer.script(17, 7, reply);
        // The results are ignored on purpose, as only what reaches the log matters here.
        TOV_AddUser(h, &user, 1);
        count = 1;
        TOV_GetUser(h, out, &count, u"acct-NAME");
        TOV_AddGroup(h, u"acct-GROUP", u"acct-PASS", 1);
        TOV_AddUserToGroup(h, u"acct-NAME", u"acct-GROUP");
    }
    TOV_AddUser(h + 99, &user, 1);
    // This must hold for the next check to mean something: an empty log would contain no account
    // text either.
    EXPECT_NE(dir.log().find("[Error]"), std::string::npos);  // the failures were logged
    EXPECT_EQ(dir.log().find("acct-"), std::string::npos) << dir.log();
}
