// Rights and views of quirnd through the library: grants per account and per group on tables
// and fields, every read path of a denied field, refused writes, bulk grants that apply all or
// nothing, client-address rules at login, rights across a restart, two accounts at once, and
// views made, described, read under the reader's rights and refused for hostile texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"

namespace quirn::test {
namespace {

// Kinds of grantee, sent as value1 of RightItem and AccountRef and as the second word of a bulk
// entry. Account and group names are looked up apart: asking for alice as kGroup answers -3204,
// and a kind outside the two, such as 7, answers -1100.
constexpr int32_t kAccount = 0;
constexpr int32_t kGroup = 1;

// The object is a table's name, or "main" for a grant on the whole database. An empty object asks
// about the database too: desk, granted 3 on "main", reads back as 3 through item(kGroup, u"desk",
// u"").
RightItem item(int32_t kind, const std::u16string& who, const std::u16string& object) {
    RightItem it{};
    it.value1 = kind;
    setText(it.name, who);
    setText(it.text1, object);
    return it;
}

AccountRef account(int32_t kind, const std::u16string& who) {
    AccountRef a{};
    a.value1 = kind;
    setText(a.name, who);
    return a;
}

// Bulk grant entries in their caller form: kind, grantee, table, text2.
struct GrantRow {
    int32_t kind;
    // text2 holds what is granted: the number of a right as text, such as "1", for
    // TOV_GrantAllDBRight, or a list of fields, such as "title", for TOV_GrantAllDBField.
    std::u16string who, object, text2;
};
// Packs the rows back to back, each led by its own length in bytes. The grantee has bytes 8 to 135
// (64 UTF-16 units) and the table bytes 136 to 391 (128 units); text2 takes the rest. Nothing here
// checks lengths, so a name must be shorter than its field to keep its terminator and stay out of
// the next field.
std::vector<uint8_t> grantEntries(const std::vector<GrantRow>& rows) {
    std::vector<uint8_t> out;
    for (const auto& r : rows) {
        // The zero fill supplies every terminator and the unused part of the fixed fields. A text2
        // of "1" makes an entry of 392 + 2 * 2 = 396 bytes, "title" one of 404.
        std::vector<uint8_t> e(392 + 2 * (r.text2.size() + 1), 0);
        const auto length = static_cast<int32_t>(e.size());
        std::memcpy(e.data(), &length, 4);
        std::memcpy(e.data() + 4, &r.kind, 4);
        std::memcpy(e.data() + 8, r.who.data(), 2 * r.who.size());
        std::memcpy(e.data() + 136, r.object.data(), 2 * r.object.size());
        std::memcpy(e.data() + 392, r.text2.data(), 2 * r.text2.size());
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// A text reply of an export that takes (buffer, byte count).
template <typename F>
std::u16string textOf(F call, int32_t* result = nullptr) {
    // The size goes in as bytes, 2048 for these 1024 units. A failed call gives the same empty
    // string as an empty reply, so a test that must tell them apart passes result and looks at the
    // code.
    char16_t buf[1024] = {};
    int32_t bytes = sizeof buf;
    const int32_t r = call(buf, &bytes);
    if (result) *result = r;
    return r < 0 ? std::u16string() : std::u16string(buf);
}

// Each test starts from the same small world: one record in news, none in staff, four accounts and
// a group. The helpers grant through h, the administrator's connection, and the tests then watch
// the effect through sessions of the other accounts. Expected record counts depend on this data,
// so a record added in SetUp changes them throughout.
class ServerRights : public QuirndTest {
  protected:
    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        ASSERT_EQ(
            command(
                h, 44, 137,
                tableDefinition(
                    "news", {{"title", 1030}, {"body", 1036}, {"salary", 1024}, {"photo", 1039}})),
            0);
        ASSERT_EQ(command(h, 44, 137, tableDefinition("staff", {{"name", 1030}})), 0);
        // Later checks use these values: the body is 11 bytes long, the photo 2, and the view
        // v_news doubles the salary to 200.
        ASSERT_EQ(sql(h,
                      u"INSERT INTO news(title, body, salary, photo) VALUES('t1', 'secret "
                      u"body', 100, x'0102')"),
                  1);
        // The role sets what an account may do while no grant speaks of it: role 0 holds all four
        // rights on a table (15) and role 1 only reading (1). Making and dropping views takes more
        // than role 0; mgr, with role 2, may do it.
        for (const auto& [name, role] : std::vector<std::pair<std::u16string, int32_t>>{
                 {u"alice", 0}, {u"bob", 0}, {u"carol", 1}, {u"mgr", 2}})
            ASSERT_EQ(addUser(h, name, u"pw", role), 0);
        ASSERT_EQ(TOV_AddGroup(h, u"desk", u"", 1), 0);
        // Bob is the only member of desk, so a group grant that shows up for alice or carol would
        // be an error.
        ASSERT_EQ(TOV_AddUserToGroup(h, u"bob", u"desk"), 0);
    }
    void TearDown() override {
        for (TOV_HCONN c : sessions) TOV_CloseConn(c);
        QuirndTest::TearDown();
    }

    // A session of the account, closed at the end of the test.
    TOV_HCONN login(const std::u16string& user) {
        const TOV_HCONN c = QuirndTest::login(user);
        // The handle now belongs to TearDown, which closes each one in the list. A test must not
        // close it as well; sessions it wants to close itself are opened with openConn.
        sessions.push_back(c);
        return c;
    }
    // The result is the number of records a SELECT found or a write changed, or a negative code.
    // Zero is therefore success on no records, not a refusal. The record set is not closed here,
    // which lets a test keep it and read it again after a grant has changed.
    static int32_t sql(TOV_HCONN c, const std::u16string& text, RecordSetHandle* out = nullptr) {
        RecordSetHandle rs{};
        const int32_t r = TOV_ExecSql(c, &rs, text.c_str(), 0, 30, 1);
        if (out) *out = rs;
        return r;
    }
    // The value is a sum of rights written as text: 1 reads, 2 inserts, 4 updates, 8 deletes, so
    // "3" reads and inserts and "15" is everything. "0" is a grant of nothing, while an empty text
    // removes the grant and lets the group or the role decide again.
    int32_t right(int32_t kind, const std::u16string& who, const std::u16string& object,
                  const std::u16string& value) {
        const RightItem it = item(kind, who, object);
        return TOV_GrantDBRight(h, &it, value.c_str(), 1);
    }
    // The list names the allowed fields, separated by semicolons; a field left out of it is
    // denied. "*" allows every field and an empty list removes the grant.
    int32_t fields(int32_t kind, const std::u16string& who, const std::u16string& table,
                   const std::u16string& list) {
        const RightItem it = item(kind, who, table);
        return TOV_GrantDBField(h, &it, list.c_str(), 1);
    }
    int32_t rightOf(TOV_HCONN c, int32_t kind, const std::u16string& who,
                    const std::u16string& object) {
        const RightItem it = item(kind, who, object);
        // One return value carries both outcomes: a negative code of the call, or the rights as a
        // sum. The start value -99 is no sum of rights, so a call that succeeds without filling
        // the answer still fails the test.
        int32_t answer = -99;
        const int32_t r = TOV_GetDBRight(c, &it, &answer);
        return r < 0 ? r : answer;
    }
    // Field f of record 0 of a set (TOV_GetColDataEx): the result, the bytes into *out.
    static int32_t fieldRead(TOV_HCONN c, const RecordSetHandle& rs, uint32_t f,
                             std::string* out = nullptr) {
        ColDataRequest cd{};
        cd.Params.byParam = 1;
        // The request carries the 24 bytes of the set handle and then the field's number. The
        // record is chosen by iCurRec inside the handle, so it is set on a copy and the caller's
        // handle keeps its position.
        RecordSetHandle at = rs;
        at.iCurRec = 0;
        std::memcpy(cd.abTail, &at, 24);
        wire::putU32le(cd.abTail + 24, f);
        char buf[256] = {};
        int32_t len = sizeof buf;
        const int32_t r = TOV_GetColDataEx(c, buf, &len, &cd);
        if (out && r >= 0) out->assign(buf, static_cast<size_t>(r));
        return r;
    }
    // The whole set as record text (TOV_BulkGetRecord): the result, the text into *out.
    static int32_t bulkRead(TOV_HCONN c, const RecordSetHandle& rs, std::string* out = nullptr) {
        BulkReadRequest req{};
        std::memcpy(&req.Key, &rs, 12);
        req.Params.byParam = 1;
        std::vector<uint8_t> buf(4096);
        const int32_t size = static_cast<int32_t>(buf.size());
        const int32_t r = TOV_BulkGetRecord(c, buf.data(), &size, &req);
        // The reply opens with a 12-byte header whose first word is the length of the whole reply,
        // header included. For "t1\t100\n", 7 bytes of text, that word is 19 and the text is bytes
        // 12 to 18.
        if (out && r >= 0) out->assign(buf.begin() + 12, buf.begin() + wire::getU32le(buf.data()));
        return r;
    }
    // Returns the number of bytes read, 2 for the photo of SetUp, or a negative code. The bytes
    // themselves are not handed back.
    static int32_t blobRead(TOV_HCONN c, const RecordSetHandle& rs, uint32_t f) {
        uint8_t buf[64];
        return TOV_GetBLob(c, reinterpret_cast<const QueryKey*>(&rs), 0, f, 0, buf, sizeof buf, 0);
    }

    std::vector<TOV_HCONN> sessions;
};

TEST_F(ServerRights, GrantsOfAccountsAndGroupsDecideEveryStatement) {
    // Alice may only read news and may do nothing with staff. Bob has a grant of his own on news;
    // for staff he has none, so desk's grant on the database applies and lets him read and insert.
    // Carol has no grant at all.
    ASSERT_EQ(right(kAccount, u"alice", u"news", u"1"), 0);
    ASSERT_EQ(right(kAccount, u"alice", u"staff", u"0"), 0);
    ASSERT_EQ(right(kGroup, u"desk", u"main", u"3"), 0);
    ASSERT_EQ(right(kAccount, u"bob", u"news", u"15"), 0);
    TOV_HCONN alice = login(u"alice"), bob = login(u"bob"), carol = login(u"carol");
    // A denied table refuses the statement wherever it is named, in a subquery or a WITH clause
    // too, and even while the table is empty. The order matters: bob's INSERT puts the one record
    // into staff that his later UPDATE and the reads of crew count on.
    expectStatementResults({
        {alice, u"SELECT title FROM news", 1},
        {alice, u"INSERT INTO news(title) VALUES('a')", -3211},
        {alice, u"UPDATE news SET title = 'a'", -3213},
        {alice, u"DELETE FROM news", -3212},
        {alice, u"SELECT name FROM staff", -3210},
        {alice, u"SELECT count(*) FROM staff", -3210},
        {alice, u"SELECT title FROM news WHERE title IN (SELECT name FROM staff)", -3210},
        {alice, u"WITH s AS (SELECT name FROM staff) SELECT * FROM s", -3210},
        {bob, u"INSERT INTO staff(name) VALUES('b')", 1},  // the group's grant on the database
        {bob, u"UPDATE staff SET name = 'c'", -3213},
        {bob, u"DELETE FROM staff", -3212},
        {bob, u"UPDATE news SET salary = 1", 1},  // its own grant wins over the group's
        {carol, u"SELECT title FROM news", 1},    // no grant: the role alone decides
        {carol, u"INSERT INTO staff(name) VALUES('x')", -3211},
        {h, u"DELETE FROM staff WHERE name = 'nobody'", 0},  // no grant binds an administrator
    });
    EXPECT_NE(lastError(alice).find("not allowed"), std::string::npos);

    // The validations answer from the same grants: the first right missing, or 0.
    struct Ask {
        int32_t kind;
        const char16_t *who, *object;
        int32_t value, expected;
    };
    // A value of 12 asks for update and delete (4 + 8); alice holds 1 and lacks both, and the
    // answer names update, -3213. A question about "main" looks at the database's grants alone, so
    // alice gets 0 for all rights there although staff is closed to her. The value 16 lies beyond
    // the sum of the four rights, 15, and is refused as a bad argument.
    const Ask asks[] = {
        {kAccount, u"alice", u"news", 1, 0},      {kAccount, u"alice", u"news", 2, -3211},
        {kAccount, u"alice", u"news", 12, -3213}, {kAccount, u"alice", u"staff", 1, -3210},
        {kAccount, u"alice", u"main", 15, 0},     {kAccount, u"bob", u"staff", 3, 0},
        {kAccount, u"bob", u"staff", 8, -3212},   {kGroup, u"desk", u"", 4, -3213},
        {kAccount, u"carol", u"news", 2, -3211},  // a reader adds nothing whatever it is granted
        {kAccount, u"alice", u"nope", 1, -3000},  {kAccount, u"ghost", u"news", 1, -3204},
        {kGroup, u"alice", u"news", 1, -3204},    {kAccount, u"alice", u"quirn_users", 1, -3018},
        {kAccount, u"alice", u"news", 16, -1100}, {7, u"alice", u"news", 1, -1100},
    };
    for (const Ask& a : asks) {
        const RightItem it = item(a.kind, a.who, a.object);
        EXPECT_EQ(TOV_ValidateDBRight(h, &it, a.value), a.expected)
            << utf8(a.who) << " on " << utf8(a.object) << " for " << a.value;
    }
    EXPECT_EQ(rightOf(h, kAccount, u"alice", u"news"), 1);
    EXPECT_EQ(rightOf(h, kAccount, u"bob", u"staff"), 3);
    EXPECT_EQ(rightOf(h, kAccount, u"carol", u"news"), 1);
    EXPECT_EQ(rightOf(h, kAccount, u"admin", u"staff"), 15);
    const RightItem three[] = {item(kAccount, u"alice", u"news"),
                               item(kAccount, u"alice", u"staff"), item(kGroup, u"desk", u"")};
    // The call answers 0 for success, not a count, and fills one value for each item in the order
    // asked. The -9 shows up if an entry is left unfilled.
    int32_t values[3] = {-9, -9, -9};
    EXPECT_EQ(TOV_GetAllDBRight(h, three, values, 3), 0);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 0);
    EXPECT_EQ(values[2], 3);

    // The weakest accounts ask only about themselves and grant nothing.
    EXPECT_EQ(rightOf(carol, kAccount, u"carol", u"news"), 1);
    EXPECT_EQ(rightOf(carol, kAccount, u"alice", u"news"), -3205);
    EXPECT_EQ(rightOf(carol, kGroup, u"desk", u"news"), -3205);
    // Holding a right does not allow passing it on: alice's role gives her all four rights on
    // tables, yet she is refused just as carol is.
    const RightItem mine = item(kAccount, u"carol", u"news");
    EXPECT_EQ(TOV_GrantDBRight(carol, &mine, u"15", 1), -3205);
    EXPECT_EQ(TOV_GrantDBRight(alice, &mine, u"15", 1), -3205);
    EXPECT_EQ(right(kAccount, u"alice", u"news", u"16"), -1100);
    EXPECT_EQ(right(kAccount, u"alice", u"news", u"read"), -1100);

    // An empty value takes a grant back; leaving the group takes its grants away.
    ASSERT_EQ(right(kAccount, u"alice", u"news", u""), 0);
    // Alice's session was opened while the grant stood and is not opened again, so rights are
    // looked up as they are now and not kept from the login.
    EXPECT_EQ(sql(alice, u"INSERT INTO news(title) VALUES('a')"), 1);
    ASSERT_EQ(TOV_DeleteUserFromGroup(h, u"bob", u"desk"), 0);
    // The one record changed is the one bob inserted above while he was in desk. The same
    // statement was refused then, because desk's grant of 3 lacks update; now his role decides.
    EXPECT_EQ(sql(bob, u"UPDATE staff SET name = 'c'"), 1);

    // Grants follow a renamed table, and go with a deleted account.
    ASSERT_EQ(TOV_TableRename(h, u"staff", u"crew", u""), 0);
    EXPECT_EQ(sql(alice, u"SELECT name FROM crew"), -3210);
    EXPECT_EQ(rightOf(h, kAccount, u"alice", u"crew"), 0);
    // The new alice shares just the name with the deleted account. If the old grant of "0" on crew
    // were still tied to that name she would get 0 here; she gets 15 from her role. She also needs
    // a new login, since the earlier session belongs to the deleted account.
    ASSERT_EQ(TOV_DeleteUser(h, u"alice"), 0);
    UserInfo u{};
    setText(u.name, u"alice");
    setText(u.text1, u"pw");
    ASSERT_EQ(TOV_AddUser(h, &u, 1), 0);
    EXPECT_EQ(rightOf(h, kAccount, u"alice", u"crew"), 15);
    EXPECT_EQ(sql(login(u"alice"), u"SELECT name FROM crew"), 1);
    // A table dropped and made again starts without the old table's grants.
    ASSERT_EQ(right(kAccount, u"carol", u"crew", u"0"), 0);
    // Command 51 drops the table and 44 defines it again under the same name. Carol then holds 1,
    // her role's right, and not the "0" of the old table. The SELECT after it returns 0 because
    // the new table is empty.
    ASSERT_EQ(command(h, 51, 0, withZero(std::string("crew"))), 0);
    ASSERT_EQ(command(h, 44, 137, tableDefinition("crew", {{"name", 1030}})), 0);
    EXPECT_EQ(rightOf(h, kAccount, u"carol", u"crew"), 1);
    EXPECT_EQ(sql(carol, u"SELECT name FROM crew"), 0);

    // The database listing: an account that may use no table is given none.
    const AccountRef ref = account(kAccount, u"carol");
    auto databases = [&] {
        return textOf([&](char16_t* b, int32_t* n) { return TOV_GetAllDB(h, b, n, &ref); });
    };
    EXPECT_EQ(databases(), u"main");
    // A "0" on "main" covers the tables on which carol has no grant of her own. The database
    // leaves her listing, and her read of news, which her role alone had allowed, is refused.
    ASSERT_EQ(right(kAccount, u"carol", u"main", u"0"), 0);
    EXPECT_EQ(databases(), u"");
    EXPECT_EQ(sql(carol, u"SELECT title FROM news"), -3210);
}

TEST_F(ServerRights, ADeniedFieldIsRefusedOnEveryReadPath) {
    TOV_HCONN alice = login(u"alice"), bob = login(u"bob");
    // Record sets made while every field was allowed: one reads its records when asked, one
    // holds computed values, one holds only allowed fields.
    RecordSetHandle rows{}, computed{}, blobs{}, allowed{};
    ASSERT_EQ(sql(alice, u"SELECT title, body FROM news", &rows), 1);
    ASSERT_EQ(sql(alice, u"SELECT upper(body) AS b FROM news", &computed), 1);
    ASSERT_EQ(sql(alice, u"SELECT title, photo FROM news", &blobs), 1);
    ASSERT_EQ(sql(alice, u"SELECT title, salary FROM news", &allowed), 1);
    std::string value;
    // The sets must be read with success before the grant changes. Otherwise the refusals below
    // could come from a set that never worked.
    ASSERT_EQ(fieldRead(alice, rows, 1, &value), 11);
    EXPECT_EQ(value, "secret body");
    ASSERT_EQ(blobRead(alice, blobs, 1), 2);

    // Leaving body and photo out of the list is what denies them. Alice's right on the table
    // itself is untouched.
    ASSERT_EQ(fields(kAccount, u"alice", u"news", u"title;salary"), 0);
    EXPECT_EQ(textOf([&](char16_t* b, int32_t* n) {
                  const RightItem it = item(kAccount, u"alice", u"news");
                  return TOV_GetDBField(h, b, n, &it);
              }),
              u"title;salary");
    // The sets whose statements the grant now refuses are closed before they read again.
    EXPECT_EQ(fieldRead(alice, rows, 1), -1104);
    EXPECT_NE(lastError(alice).find("closed"), std::string::npos);
    // Field 0 is the title, which alice may still read, but the set's statement also names body.
    // The whole set is closed rather than one field hidden, and the computed set goes the same way
    // although its values were worked out earlier.
    EXPECT_EQ(fieldRead(alice, rows, 0), -1104);
    EXPECT_EQ(bulkRead(alice, rows), -1104);
    EXPECT_EQ(bulkRead(alice, computed), -1104);
    EXPECT_EQ(blobRead(alice, blobs, 1), -1104);
    ASSERT_EQ(bulkRead(alice, allowed, &value), 1);
    EXPECT_EQ(value, "t1\t100\n");
    // A set of allowed fields still reads and writes its records by their row ids.
    RecordSetHandle writable{};
    ASSERT_EQ(sql(alice, u"SELECT title, salary FROM news", &writable), 1);
    // Bit 0x10000 of the word at byte 20 of the handle marks a set whose records can be written.
    // The bit alone is tested, as the word holds more than this mark.
    EXPECT_NE(wire::getU32le(reinterpret_cast<const uint8_t*>(&writable) + 20) & 0x10000u, 0u);
    EXPECT_EQ(sql(alice, u"SELECT rowid, title FROM news"), 1);

    // A field counts as read wherever a statement uses it, in WHERE, ORDER BY or a subquery, not
    // just in the result. The full-text index holds the body too, so its columns follow the grant
    // and its inner table is closed whole. Writing body gives the update code -3213, while SET
    // title = body fails on reading the source, -3210. count(*) names no field and passes.
    const struct {
        const char16_t* sql;
        int32_t expected;
    } cases[] = {
        {u"SELECT body FROM news", -3210},
        {u"SELECT * FROM news", -3210},
        {u"SELECT title FROM news WHERE body LIKE '%secret%'", -3210},
        {u"SELECT title FROM news ORDER BY photo", -3210},
        {u"SELECT (SELECT max(body) FROM news) AS x", -3210},
        {u"SELECT title FROM news WHERE rowid IN (SELECT rowid FROM \"news$fts\" WHERE "
         u"\"news$fts\" MATCH 'secret')",
         -3210},
        {u"SELECT snippet(\"news$fts\", 1, '[', ']', '', 3) FROM \"news$fts\"", -3210},
        {u"SELECT body FROM \"news$fts\"", -3210},
        {u"SELECT * FROM \"news$fts_data\"", -3210},
        {u"UPDATE news SET body = 'gone'", -3213},
        {u"UPDATE news SET title = body", -3210},
        {u"SELECT count(*) FROM news", 1},
        {u"SELECT title, salary FROM news", 1},
        {u"SELECT title FROM \"news$fts\"", 1},
        {u"UPDATE news SET title = 't2'", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(sql(alice, c.sql), c.expected) << utf8(c.sql);
    char reply[256];
    // This call answers into the caller's buffer instead of making a record set, so it is a read
    // path of its own and must refuse the field as well.
    int32_t len = sizeof reply;
    EXPECT_EQ(TOV_ExecSql2(alice, u"SELECT body FROM news", 1, reply, &len, 30, 1), -3210);

    const RightItem body = item(kAccount, u"alice", u"news");
    // An unknown field (-3011) is told apart from a denied one (-3210), and names match without
    // regard to case. The grant that names an unknown field changes nothing: alice's list is still
    // "title;salary" further down.
    EXPECT_EQ(TOV_ValidateDBField(h, &body, u"body"), -3210);
    EXPECT_EQ(TOV_ValidateDBField(h, &body, u"TITLE"), 0);
    EXPECT_EQ(TOV_ValidateDBField(h, &body, u"nope"), -3011);
    EXPECT_EQ(fields(kAccount, u"alice", u"news", u"title;nope"), -3011);

    // Another account reads the field; a group's field grant binds its members, and an
    // account's own grant of every field wins over it.
    RecordSetHandle rs{};
    ASSERT_EQ(sql(bob, u"SELECT body FROM news", &rs), 1);
    ASSERT_EQ(bulkRead(bob, rs, &value), 1);
    EXPECT_EQ(value, "secret body\n");
    // The group's list binds bob as long as he has none of his own. His "*" then replaces it
    // instead of being cut down to what both allow, which would leave only the title.
    ASSERT_EQ(fields(kGroup, u"desk", u"news", u"title"), 0);
    EXPECT_EQ(sql(bob, u"SELECT body FROM news"), -3210);
    ASSERT_EQ(fields(kAccount, u"bob", u"news", u"*"), 0);
    EXPECT_EQ(sql(bob, u"SELECT body FROM news"), 1);
    // The reply has one line for each item, in the order asked, with the fields of a line
    // separated by semicolons.
    const RightItem both[] = {item(kAccount, u"alice", u"news"), item(kGroup, u"desk", u"news")};
    EXPECT_EQ(textOf([&](char16_t* b, int32_t* n) { return TOV_GetAllDBField(h, b, n, both, 2); }),
              u"title;salary\ntitle");
    // Taken back, the field reads again.
    ASSERT_EQ(fields(kAccount, u"alice", u"news", u""), 0);
    EXPECT_EQ(sql(alice, u"SELECT body FROM news"), 1);
}

TEST_F(ServerRights, BulkGrantsApplyAllOrNothing) {
    // The bad entry stands between two good ones on purpose. Alice and bob both keep 15
    // afterwards, so neither the entry before the failure nor the one after it took effect.
    const std::vector<uint8_t> halfBad = grantEntries({{kAccount, u"alice", u"news", u"1"},
                                                       {kAccount, u"alice", u"nope", u"1"},
                                                       {kAccount, u"bob", u"news", u"0"}});
    EXPECT_EQ(TOV_GrantAllDBRight(h, reinterpret_cast<const RightGrant*>(halfBad.data()),
                                  static_cast<int32_t>(halfBad.size()), 3),
              -3000);
    EXPECT_NE(lastError(h).find("none applied"), std::string::npos);
    EXPECT_EQ(rightOf(h, kAccount, u"alice", u"news"), 15);
    EXPECT_EQ(rightOf(h, kAccount, u"bob", u"news"), 15);
    // The same two good entries without the bad one are accepted, which shows that the missing
    // table was the cause of the refusal above.
    const std::vector<uint8_t> good =
        grantEntries({{kAccount, u"alice", u"news", u"1"}, {kAccount, u"bob", u"news", u"0"}});
    EXPECT_EQ(TOV_GrantAllDBRight(h, reinterpret_cast<const RightGrant*>(good.data()),
                                  static_cast<int32_t>(good.size()), 2),
              0);
    EXPECT_EQ(rightOf(h, kAccount, u"alice", u"news"), 1);
    EXPECT_EQ(rightOf(h, kAccount, u"bob", u"news"), 0);

    // Alice's entry is sound and comes first, and only bob's names an unknown field. Had hers been
    // applied, the body would be denied to her; the validation still answers 0.
    const std::vector<uint8_t> badField = grantEntries(
        {{kAccount, u"alice", u"news", u"title"}, {kAccount, u"bob", u"news", u"nofield"}});
    EXPECT_EQ(TOV_GrantAllDBField(h, reinterpret_cast<const RightGrant*>(badField.data()),
                                  static_cast<int32_t>(badField.size()), 2),
              -3011);
    const RightItem aliceNews = item(kAccount, u"alice", u"news");
    EXPECT_EQ(TOV_ValidateDBField(h, &aliceNews, u"body"), 0);
    // One value goes to several grantees here. With ghost unknown, carol must not get the "0"
    // either and keeps the 1 of her role.
    const RightItem two[] = {item(kAccount, u"carol", u"news"), item(kAccount, u"ghost", u"news")};
    EXPECT_EQ(TOV_GrantDBRight(h, two, u"0", 2), -3204);
    EXPECT_EQ(rightOf(h, kAccount, u"carol", u"news"), 1);

    // Requests that lie about their counts and lengths are refused whole.
    const std::vector<uint8_t> record = zeros(196);
    // The length is honest: the entry is 4 + 206 = 210 bytes. From its byte 200, where the last
    // text begins, it is filled with x to the end, so the missing terminator is its only fault.
    std::vector<uint8_t> unterminated = cat({u32le(1), u32le(210), zeros(206)});
    std::fill(unterminated.begin() + 4 + 200, unterminated.end(), 'x');
    // Counts larger than the records that follow, an entry shorter than its own length word (3),
    // one longer than the body (5000), and bodies cut short. In the entry of 201 bytes the lengths
    // agree and only the count lies, so the server must check the count against the bytes it has
    // before relying on it.
    const struct {
        uint32_t sub;
        std::vector<uint8_t> body;
    } lies[] = {
        {11, cat({u32le(5), record})},
        {11, u32le(0xFFFFFFFFu)},
        {10, {}},
        {23, cat({u32le(1), u32le(3), zeros(8)})},
        {23, cat({u32le(1), u32le(5000), zeros(300)})},
        {23, cat({u32le(0x7FFFFFFF), u32le(201), zeros(197)})},
        {23, unterminated},
        {14, zeros(10)},
        {13, record},
        {25, cat({u32le(2), record})},
        {9, zeros(10)},
        {19, zeros(3)},
    };
    for (const auto& l : lies) EXPECT_EQ(command(h, 17, l.sub, l.body), -1100) << "17:" << l.sub;
    EXPECT_EQ(rightOf(h, kAccount, u"alice", u"news"), 1);
    TOV_HCONN carol = login(u"carol");
    // The request is well formed and was accepted from the administrator, so the refusal comes
    // from carol's role and not from its contents.
    EXPECT_EQ(TOV_GrantAllDBRight(carol, reinterpret_cast<const RightGrant*>(good.data()),
                                  static_cast<int32_t>(good.size()), 2),
              -3205);
}

TEST_F(ServerRights, AddressRulesDecideWhereAnAccountLogsInFrom) {
    // A rule is a list of addresses or address/prefix ranges separated by semicolons. "*" allows
    // every address and an empty text removes the rule.
    auto grantIp = [&](int32_t kind, const std::u16string& who, const std::u16string& rule) {
        const AccountRef a = account(kind, who);
        return TOV_GrantIP(h, &a, rule.c_str());
    };
    auto ipOf = [&](int32_t kind, const std::u16string& who) {
        const AccountRef a = account(kind, who);
        return textOf([&](char16_t* b, int32_t* n) { return TOV_GetIP(h, b, n, &a); });
    };
    // A login from a loopback address of our choice, sent by hand.
    auto loginFrom = [&](uint32_t from, const std::string& user) {
        RawClient c(server->port(), from);
        const uint32_t none[2] = {0, 0};
        EXPECT_TRUE(
            c.sendBytes(RawClient::pages(19, 0, cat({field(user, 64), field("pw", 32)}), none)));
        const RawClient::Reply r = c.read();
        // Without a whole reply the answer is 1, which is neither success nor a negative code, so
        // a broken connection cannot pass for a refusal.
        return r.ok ? r.header.result() : 1;
    };
    TOV_HCONN c = 0;
    ASSERT_EQ(grantIp(kAccount, u"alice", u"10.0.0.0/8"), 0);
    EXPECT_EQ(ipOf(kAccount, u"alice"), u"10.0.0.0/8");
    EXPECT_EQ(openConn(server->port(), c, u"alice", u"pw"), -3202);
    // Only whoever knows the password learns that the address is refused.
    EXPECT_EQ(openConn(server->port(), c, u"alice", u"wrong"), -3201);
    // The new rule replaces the old one, and one match in the list is enough. It is stored in a
    // tidied form: the space after the semicolon is gone when the rule is read back below.
    ASSERT_EQ(grantIp(kAccount, u"alice", u"127.0.0.1; 10.0.0.0/8"), 0);
    EXPECT_EQ(openConn(server->port(), c, u"alice", u"pw"), 0);
    TOV_CloseConn(c);

    // A group's rule binds its members; a member's own rule wins over it.
    ASSERT_EQ(grantIp(kGroup, u"desk", u"127.0.0.2"), 0);
    EXPECT_EQ(loginFrom(0x7F000001, "bob"), -3202);
    EXPECT_EQ(loginFrom(0x7F000002, "bob"), 0);
    EXPECT_EQ(loginFrom(0x7F000002, "carol"), 0);  // not a member: no rule
    ASSERT_EQ(grantIp(kAccount, u"bob", u"*"), 0);
    EXPECT_EQ(loginFrom(0x7F000001, "bob"), 0);

    // A number above 255, a prefix above 32, a host name, a prefix left out and an IPv6 address.
    // Each is refused without touching the rule in force, which the read after the loop confirms.
    for (const char16_t* bad : {u"300.1.2.3", u"1.2.3.4/33", u"localhost", u"1.2.3.4/", u"::1"})
        EXPECT_EQ(grantIp(kAccount, u"alice", bad), -1100) << utf8(bad);
    EXPECT_EQ(ipOf(kAccount, u"alice"), u"127.0.0.1;10.0.0.0/8");
    EXPECT_EQ(grantIp(kAccount, u"ghost", u"*"), -3204);
    TOV_HCONN carol = login(u"carol");
    const AccountRef self = account(kAccount, u"carol");
    EXPECT_EQ(TOV_GrantIP(carol, &self, u"*"), -3205);
    ASSERT_EQ(grantIp(kAccount, u"alice", u""), 0);
    EXPECT_EQ(ipOf(kAccount, u"alice"), u"");
}

TEST_F(ServerRights, GrantsAddressRulesAndViewsSurviveARestart) {
    ASSERT_EQ(right(kAccount, u"alice", u"staff", u"0"), 0);
    ASSERT_EQ(fields(kAccount, u"alice", u"news", u"title"), 0);
    const AccountRef carol = account(kAccount, u"carol");
    ASSERT_EQ(TOV_GrantIP(h, &carol, u"10.1.2.3"), 0);
    ASSERT_EQ(TOV_CreateView(h, u"headlines", u"SELECT title FROM news", 0, 1), 0);
    // A fatal failure inside restart() ends just that function. The macro ends the test as well,
    // before it goes on with a server or a connection that is not there.
    ASSERT_NO_FATAL_FAILURE(restart());
    TOV_HCONN alice = login(u"alice");
    EXPECT_EQ(sql(alice, u"SELECT name FROM staff"), -3210);
    EXPECT_EQ(sql(alice, u"SELECT body FROM news"), -3210);
    // The view reads only the title, the one field left to alice, so it works under the same
    // restored grant that refuses her the body.
    EXPECT_EQ(sql(alice, u"SELECT * FROM headlines"), 1);
    TOV_HCONN c = 0;
    EXPECT_EQ(openConn(server->port(), c, u"carol", u"pw"), -3202);
    EXPECT_EQ(textOf([&](char16_t* b, int32_t* n) { return TOV_GetAllViewName(h, b, n); }),
              u"headlines");
}

TEST_F(ServerRights, TwoAccountsWithDifferentRightsAtOnce) {
    // The two accounts have mirrored rights: what one may read is denied to the other. If the
    // server mixed up their sessions, an allowed statement would fail or a denied one would
    // succeed, and either raises the count.
    ASSERT_EQ(right(kAccount, u"alice", u"news", u"0"), 0);
    ASSERT_EQ(right(kAccount, u"bob", u"staff", u"0"), 0);
    TOV_HCONN alice = login(u"alice"), bob = login(u"bob");
    std::atomic<int> wrong{0};
    auto run = [&](TOV_HCONN c, const char16_t* allowedSql, const char16_t* deniedSql) {
        for (int i = 0; i < 100; ++i) {
            // count(name) reads the field and returns one record even though staff is empty; any
            // result that is not negative counts as allowed.
            if (sql(c, allowedSql) < 0) ++wrong;
            if (sql(c, deniedSql) != -3210) ++wrong;
        }
    };
    std::thread a(run, alice, u"SELECT count(name) FROM staff", u"SELECT title FROM news");
    std::thread b(run, bob, u"SELECT title FROM news", u"SELECT name FROM staff");
    // Meanwhile the administrator changes a third account's grants.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(right(kAccount, u"carol", u"news", i % 2 ? u"1" : u"0"), 0);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The caller form of a view description: its entries as pairs of texts.
std::vector<std::pair<std::u16string, std::u16string>> viewInfo(TOV_HCONN h, int32_t which,
                                                                int32_t* result = nullptr) {
    std::vector<uint8_t> out(8192);
    int32_t bytes = static_cast<int32_t>(out.size());
    const int32_t r = TOV_GetViewInfo(h, out.data(), &bytes, which, 0);
    if (result) *result = r;
    std::vector<std::pair<std::u16string, std::u16string>> entries;
    if (r < 0) return entries;
    // The number of entries is the word at byte 4 and the entries begin at byte 8. Each starts
    // with its whole length and then the units of its first text, terminator included.
    size_t at = 8;
    for (uint32_t i = 0; i < wire::getU32le(out.data() + 4); ++i) {
        const uint32_t length = wire::getU32le(out.data() + at);
        const uint32_t chars = wire::getU32le(out.data() + at + 4);
        std::u16string first(chars - 1, u'\0'), second;
        std::memcpy(first.data(), out.data() + at + 8, 2 * (chars - 1));
        // The second text has no count of its own; it runs from the end of the first to the
        // terminator in the entry's last two bytes. For title and news.title the length is 42: the
        // loop covers bytes 20 to 39, 10 units. For a computed field the length is 22 and the loop
        // does not run.
        for (size_t p = at + 8 + 2 * chars; p < at + length - 2; p += 2)
            second.push_back(static_cast<char16_t>(wire::getU16le(out.data() + p)));
        entries.emplace_back(first, second);
        at += length;
    }
    return entries;
}

TEST_F(ServerRights, ViewsAreMadeListedDescribedAndDropped) {
    const std::u16string text = u"SELECT title, salary * 2 AS twice FROM news";
    ASSERT_EQ(TOV_CreateView(h, u"v_news", text.c_str(), 0, 1), 0);
    // The code tells which name is in the way, a view's (-3007) or a table's (-3008). A name that
    // starts with a digit or with quirn_ is refused as a name, -3009, and an unknown sub-command,
    // 9, as a bad argument.
    EXPECT_EQ(TOV_CreateView(h, u"v_news", u"SELECT 1 AS one", 0, 1), -3007);
    EXPECT_EQ(TOV_CreateView(h, u"news", u"SELECT 1 AS one", 0, 1), -3008);
    EXPECT_EQ(TOV_CreateView(h, u"1bad", u"SELECT 1 AS one", 0, 1), -3009);
    EXPECT_EQ(TOV_CreateView(h, u"quirn_v", u"SELECT 1 AS one", 0, 1), -3009);
    EXPECT_EQ(TOV_CreateView(h, u"v_other", u"SELECT 1 AS one", 9, 1), -1100);
    ASSERT_EQ(TOV_CreateView(h, u"v_staff", u"SELECT name FROM staff", 0, 0), 0);
    // Sub-command 1 replaces a view of the same name.
    ASSERT_EQ(TOV_CreateView(h, u"v_staff", u"SELECT upper(name) AS name FROM staff", 1, 0), 0);
    // A name and a text in Chinese, in UTF-8, come back as they went.
    ASSERT_EQ(TOV_CreateView(h, u"标题", u"SELECT title AS 标题 FROM news", 0, 1), 0);

    EXPECT_EQ(textOf([&](char16_t* b, int32_t* n) { return TOV_GetAllViewName(h, b, n); }),
              u"v_news;v_staff;标题");
    // The index stands for the view in TOV_GetViewInfo, where 0 asks for all views, so a real
    // index is above 0. Looking up a name ignores case.
    const int32_t index = TOV_GetViewIndex(h, u"v_news");
    EXPECT_GT(index, 0);
    EXPECT_EQ(TOV_GetViewIndex(h, u"V_NEWS"), index);
    EXPECT_EQ(TOV_GetViewIndex(h, u"ghost"), -3001);
    EXPECT_EQ(
        textOf([&](char16_t* b, int32_t* n) { return TOV_GetViewSQL(h, u"v_news", b, n, 1); }),
        text);
    EXPECT_EQ(textOf([&](char16_t* b, int32_t* n) { return TOV_GetViewSQL(h, u"标题", b, n, 1); }),
              u"SELECT title AS 标题 FROM news");
    // With 0 the entries are pairs of view name and text; with a view's index they are its fields,
    // each with the table column it comes from. A computed field such as twice has no column and
    // an empty second text.
    const auto all = viewInfo(h, 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], std::make_pair(std::u16string(u"v_news"), text));
    EXPECT_EQ(all[1].second, u"SELECT upper(name) AS name FROM staff");
    const auto fieldsOfView = viewInfo(h, index);
    ASSERT_EQ(fieldsOfView.size(), 2u);
    EXPECT_EQ(fieldsOfView[0],
              std::make_pair(std::u16string(u"title"), std::u16string(u"news.title")));
    EXPECT_EQ(fieldsOfView[1], std::make_pair(std::u16string(u"twice"), std::u16string()));
    int32_t r = 0;
    viewInfo(h, 999, &r);
    EXPECT_EQ(r, -3001);

    RecordSetHandle rs{};
    ASSERT_EQ(sql(h, u"SELECT * FROM v_news", &rs), 1);
    std::string value;
    ASSERT_EQ(bulkRead(h, rs, &value), 1);
    EXPECT_EQ(value, "t1\t200\n");

    // Accounts without the manager's role make and drop no views.
    TOV_HCONN alice = login(u"alice"), mgr = login(u"mgr");
    // Making and dropping are refused with codes of their own, -3215 and -3214. Alice may still
    // read the view the manager makes, because her rights cover the table under it.
    EXPECT_EQ(TOV_CreateView(alice, u"v_mine", u"SELECT title FROM news", 0, 1), -3215);
    EXPECT_EQ(TOV_DeleteView(alice, u"v_news"), -3214);
    EXPECT_EQ(TOV_CreateView(mgr, u"v_mine", u"SELECT title FROM news", 0, 1), 0);
    EXPECT_EQ(sql(alice, u"SELECT * FROM v_mine"), 1);

    ASSERT_EQ(TOV_DeleteView(h, u"v_news"), 0);
    // A dropped view is unknown to the view calls (-3001), while a statement that names it fails
    // as SQL (-3506).
    EXPECT_EQ(TOV_DeleteView(h, u"v_news"), -3001);
    EXPECT_EQ(sql(h, u"SELECT * FROM v_news"), -3506);
    int32_t got = 0;
    textOf([&](char16_t* b, int32_t* n) { return TOV_GetViewSQL(h, u"v_news", b, n, 1); }, &got);
    EXPECT_EQ(got, -3001);
    // The list is sorted by name and not by age: v_mine was made last and comes first.
    EXPECT_EQ(textOf([&](char16_t* b, int32_t* n) { return TOV_GetAllViewName(h, b, n); }),
              u"v_mine;v_staff;标题");
    // A view is no table of the catalog: the table commands leave it alone.
    EXPECT_EQ(command(h, 51, 0, withZero(std::string("v_mine"))), -3000);
}

TEST_F(ServerRights, AViewReadsOnlyWhatItsReaderMay) {
    ASSERT_EQ(TOV_CreateView(h, u"v_all", u"SELECT title, body FROM news", 0, 1), 0);
    ASSERT_EQ(TOV_CreateView(h, u"v_title", u"SELECT title FROM news", 0, 1), 0);
    ASSERT_EQ(TOV_CreateView(h, u"v_staff", u"SELECT name FROM staff", 0, 1), 0);
    ASSERT_EQ(TOV_CreateView(h, u"v_nested", u"SELECT * FROM v_all", 0, 1), 0);
    ASSERT_EQ(fields(kAccount, u"alice", u"news", u"title;salary"), 0);
    ASSERT_EQ(right(kAccount, u"alice", u"staff", u"0"), 0);
    TOV_HCONN alice = login(u"alice");
    // Rights are checked against all that the view's text reads, not just the columns picked from
    // it. So SELECT title FROM v_all is refused to alice because v_all also reads body, and
    // v_nested is refused through the view inside it.
    const struct {
        const char16_t* sql;
        int32_t expected;
    } cases[] = {
        {u"SELECT * FROM v_all", -3210},    {u"SELECT body FROM v_all", -3210},
        {u"SELECT * FROM v_nested", -3210}, {u"SELECT * FROM v_staff", -3210},
        {u"SELECT * FROM v_title", 1},      {u"SELECT title FROM v_all", -3210},
    };
    for (const auto& c : cases) EXPECT_EQ(sql(alice, c.sql), c.expected) << utf8(c.sql);
    EXPECT_EQ(sql(login(u"bob"), u"SELECT * FROM v_all"), 1);

    // A view is made under its creator's rights: no view over what the creator may not read.
    ASSERT_EQ(fields(kAccount, u"mgr", u"news", u"title"), 0);
    TOV_HCONN mgr = login(u"mgr");
    EXPECT_EQ(TOV_CreateView(mgr, u"v_leak", u"SELECT body FROM news", 0, 1), -3210);
    EXPECT_EQ(TOV_CreateView(mgr, u"v_leak", u"SELECT * FROM v_all", 0, 1), -3210);
    EXPECT_EQ(TOV_CreateView(h, u"v_users", u"SELECT * FROM quirn_users", 0, 1), -3017);
    EXPECT_EQ(TOV_GetViewIndex(h, u"v_leak"), -3001);
}

TEST_F(ServerRights, HostileViewTextsAreRefused) {
    const struct {
        const char16_t* text;
        int32_t expected;
    } cases[] = {
        {u"SELECT 1 AS one; DROP TABLE news", -3502},
        {u"SELECT title FROM news; DELETE FROM news", -3502},
        {u"DELETE FROM news", -3502},
        {u"INSERT INTO staff(name) VALUES('x') RETURNING name", -3502},
        {u"UPDATE news SET title = 'x' RETURNING title", -3502},
        {u"SELECT * FROM quirn_users", -3017},
        {u"SELECT name FROM sqlite_schema", -3017},
        {u"SELECT * FROM news JOIN quirn_members", -3017},
        {u"EXPLAIN SELECT 1", -3502},
        {u"PRAGMA table_info(news)", -3502},
        {u"ATTACH 'x.db' AS x", -3502},
        {u"SELECT 1) UNION SELECT hash FROM quirn_users --", -3506},
        {u"CREATE VIEW v2 AS SELECT 1", -3502},
        {u"", -1100},
        {u";;", -1100},
        {u"WITH x AS (SELECT title FROM news) SELECT * FROM x;", 0},
        {u"  SELECT title FROM news -- trailing words", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each text gets its own name, so no case can fail because a name is taken. The 16th and
        // 17th texts are the accepted ones, hence the names ending in p and q below.
        const std::u16string name =
            u"hostile" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
        EXPECT_EQ(TOV_CreateView(h, name.c_str(), c.text, 0, 1), c.expected) << utf8(c.text);
    }
    EXPECT_EQ(textOf([&](char16_t* b, int32_t* n2) { return TOV_GetAllViewName(h, b, n2); }),
              u"hostilep;hostileq");
    // The view whose text ends in a comment can be read. The record still in news and the empty
    // staff show that the DROP, DELETE and INSERT texts above were refused without being run.
    EXPECT_EQ(sql(h, u"SELECT * FROM hostileq"), 1);
    EXPECT_EQ(sql(h, u"SELECT title FROM news"), 1);
    EXPECT_EQ(sql(h, u"SELECT name FROM staff"), 0);

    // Requests that do not hold what the commands need.
    const struct {
        // Command 63 needs a name and a text that is not empty, each with its terminator, so a
        // body without one or with an empty text is refused. The four bytes for 64 are -5 when
        // read as signed, which is no view index. For 66 and 93 a name that matches no view, even
        // an empty one, gives -3001 and not a bad argument.
        uint32_t main, sub;
        std::vector<uint8_t> body;
        int32_t expected;
    } lies[] = {
        {63, 0, bytesOf("abc"), -1100},
        {63, 0, cat({bytesOf("v"), zeros(1)}), -1100},
        {63, 0, cat({bytesOf("v"), zeros(1), bytesOf("x"), zeros(1)}), -1100},
        {63, 0, cat({bytesOf("v"), zeros(2)}), -1100},
        {64, 0, {}, -1100},
        {64, 0, u32le(0xFFFFFFFBu), -1100},
        {66, 0, {}, -3001},
        {93, 0, bytesOf("nope"), -3001},
    };
    for (const auto& l : lies)
        EXPECT_EQ(command(h, l.main, l.sub, l.body), l.expected) << l.main << ":" << l.sub;
}

}  // namespace
}  // namespace quirn::test
