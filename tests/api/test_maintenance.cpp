// Indexing, maintenance and backup: requests, request records and the 4-byte answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer/fixtures.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// Low byte first: 0x1234 becomes 34 12, and a short of -2 is expected as 0xFFFE, thus FE FF.
std::vector<uint8_t> u16le(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Caller-side record whose packed form is tableBackupWire(); the two hold the same values and have
// to be changed together.
TableBackupRequest tableBackup() {
    TableBackupRequest r;
    std::memset(&r, 0x5A, sizeof r);  // the packing must not carry anything past the texts
    r.value1 = 0x01020304;
    setText(r.text1, u"文献库");
    setText(r.text2, u"D:\\备份\\t1.bak");
    return r;
}
// The packed record is 4 + 128 + 260 = 392 bytes, with text1 starting at offset 4 and text2 at
// offset 132. Texts are converted to the ANSI code page before they are fitted to their fields.
std::vector<uint8_t> tableBackupWire() {
    return cat(
        {u32le(0x01020304), field(ansi(u"文献库"), 128), field(ansi(u"D:\\备份\\t1.bak"), 260)});
}

// Here the two texts come before the two values on the wire. The -1 in value2 checks that a
// negative number travels as its 32-bit pattern, 0xFFFFFFFF in fileTableWire().
FileTableRequest fileTable() {
    FileTableRequest r;
    std::memset(&r, 0x5A, sizeof r);
    setText(r.text1, u"tbl");
    setText(r.text2, u"/data/导入.txt");
    r.value1 = 7;
    r.value2 = -1;
    return r;
}
// Both text fields are 256 bytes wide, so the values sit at offsets 512 and 516 and the record
// ends at 520.
std::vector<uint8_t> fileTableWire() {
    return cat(
        {field("tbl", 256), field(ansi(u"/data/导入.txt"), 256), u32le(7), u32le(0xFFFFFFFF)});
}

// The four shorts differ from each other, so a swapped pair would change the packed bytes;
// backupWire() is the matching expectation.
BackupRequest backup() {
    BackupRequest r;
    std::memset(&r, 0x5A, sizeof r);
    r.short1 = 1;
    r.short2 = -2;
    r.short3 = 0x1234;
    r.short4 = 0;
    r.value1 = 20240131;
    setText(r.text1, u"全部");
    setText(r.text2, u"E:\\bak");
    // The values 0xF0 to 0xFB are all different, so a shift, a reversal or a text conversion of
    // these raw bytes would show.
    for (int i = 0; i < 12; ++i) r.bytes1[i] = static_cast<uint8_t>(0xF0 + i);
    return r;
}
// Four shorts take 8 bytes and value1 takes 4, so text1 starts at 12, text2 at 140 and the 12 raw
// bytes at 400, for 412 in all. The slices in the field-limit test below rely on these offsets.
std::vector<uint8_t> backupWire() {
    std::vector<uint8_t> raw;
    for (int i = 0; i < 12; ++i) raw.push_back(static_cast<uint8_t>(0xF0 + i));
    return cat({u16le(1), u16le(0xFFFE), u16le(0x1234), u16le(0), u32le(20240131),
                field(ansi(u"全部"), 128), field("E:\\bak", 260), raw});
}

using Maintenance = Connected;

}  // namespace

// Each row gives a label, a call, the main and sub command it must produce and the exact body.
// Append and table-to-file share command 35 and differ only in what follows the 520-byte record:
// append adds nothing, while table-to-file adds a count word even when there are no columns.
TEST_F(Maintenance, EachExportSendsItsCommandAndBlocks) {
    uint8_t answer[4];
    char16_t text[32];
    // Sizes passed through n are in bytes, not characters: 64 for these 32 characters.
    int32_t n = sizeof text;
    const TableBackupRequest tb = tableBackup();
    const FileTableRequest ft = fileTable();
    const BackupRequest bk = backup();
    // The first element of such a list is its own length in elements, itself included. {3, 5, 7}
    // therefore sends three words, and {1, 99} sends the single word 1.
    const int32_t cols357[] = {3, 5, 7};
    const int32_t cols1[] = {1, 99};  // only the first element travels
    // TOV_TableToFile takes the count as a separate argument, so this is a plain array: a count of
    // 2 sends the words 2, 4 and 0xFFFFFFF7.
    const int32_t columns[] = {4, -9};
    const RequestCase cases[] = {
        {"index: name without terminator",
         [&](TOV_HCONN c) { return TOV_IndexTable(c, answer, u"table1"); }, 56, 0,
         bytesOf("table1")},
        {"index: ANSI name", [&](TOV_HCONN c) { return TOV_IndexTable(c, answer, u"文献表"); }, 56,
         0, bytesOf(ansi(u"文献表"))},
        {"optimise", [&](TOV_HCONN c) { return TOV_OptimizeTable(c, answer, u"t"); }, 58, 0,
         bytesOf("t")},
        {"re-index", [&](TOV_HCONN c) { return TOV_ReIndexTable(c, answer, 5, -2); }, 94, 0,
         cat({u32le(5), u32le(0xFFFFFFFE)})},
        {"index by columns 3,5,7",
         [&](TOV_HCONN c) { return TOV_IndexTableByCol(c, answer, u"tbl", cols357); }, 57, 0,
         cat({u32le(3), u32le(5), u32le(7), bytesOf("tbl")})},
        {"index by a list of one",
         [&](TOV_HCONN c) { return TOV_IndexTableByCol(c, answer, u"tbl", cols1); }, 57, 0,
         cat({u32le(1), bytesOf("tbl")})},
        {"back up a table", [&](TOV_HCONN c) { return TOV_BackupTable(c, answer, &tb); }, 59, 0,
         tableBackupWire()},
        {"restore a table", [&](TOV_HCONN c) { return TOV_RestoreTable(c, answer, &tb); }, 60, 0,
         tableBackupWire()},
        {"append a file", [&](TOV_HCONN c) { return TOV_FileAppendTable(c, answer, &ft); }, 35, 0,
         fileTableWire()},
        {"table to file, two columns",
         [&](TOV_HCONN c) { return TOV_TableToFile(c, answer, &ft, columns, 2); }, 35, 0,
         cat({fileTableWire(), u32le(2), u32le(4), u32le(0xFFFFFFF7)})},
        {"table to file, no columns",
         [&](TOV_HCONN c) { return TOV_TableToFile(c, answer, &ft, nullptr, 0); }, 35, 0,
         cat({fileTableWire(), u32le(0)})},
        {"backup", [&](TOV_HCONN c) { return TOV_Backup(c, &bk); }, 85, 0, backupWire()},
        {"restore", [&](TOV_HCONN c) { return TOV_Restore(c, &bk); }, 86, 0, backupWire()},
        {"backup dates",
         [&](TOV_HCONN c) {
             // The call may overwrite n, so it is reset inside the lambda and each run starts with
             // the full buffer size.
             n = sizeof text;
             return TOV_GetBakDateList(c, 7, u"bak", text, &n);
         },
         88, 0, cat({u32le(7), bytesOf("bak")})},
    };
    // The expected bodies come from the same helpers as the rows above, so their sizes are pinned
    // to literal numbers first; a slip in a helper then stops the test here.
    ASSERT_EQ(tableBackupWire().size(), 392u);
    ASSERT_EQ(fileTableWire().size(), 520u);
    ASSERT_EQ(backupWire().size(), 412u);
    expectRequests(peer, h, cases);
}

TEST_F(Maintenance, RecordTextsStayWithinTheirFields) {
    // 128 Chinese characters need 256 bytes: the 128-byte field keeps whole characters and its
    // terminator, and nothing reaches the next field.
    TableBackupRequest tb{};
    // Of the 128 bytes in the field, 63 two-byte characters use 126 and leave two for the end. A
    // 64th character would fill the field and leave no room for a terminator.
    const std::u16string longName(128, u'库');
    std::memcpy(tb.text1, longName.data(), sizeof tb.text1);  // no terminator in the caller's text
    setText(tb.text2, u"p");
    uint8_t answer[4];
    ASSERT_EQ(TOV_BackupTable(h, answer, &tb), 0);
    const std::vector<uint8_t> body = peer.lastRequest().body;
    ASSERT_EQ(body.size(), 392u);
    // Bytes 4 to 131 are text1, after the 4-byte value. Byte 132 is the first of text2, so finding
    // 'p' there shows that the cut text did not spill over.
    const std::vector<uint8_t> name(body.begin() + 4, body.begin() + 132);
    EXPECT_EQ(name, field(ansi(std::u16string(63, u'库')), 128));
    EXPECT_EQ(body[132], 'p');

    // The last text of a record fills its caller field without a terminator: the packing reads
    // no further than the record (the record sits alone on the heap for the address checker).
    auto fileReq = std::make_unique<FileTableRequest>();
    // Everything not set below must be zero, because the tail check expects value2 to be 0.
    std::memset(fileReq.get(), 0, sizeof *fileReq);
    // Every unit of text2 is set, so no terminator is left in it; the packed field must still end
    // in one, after 255 characters.
    for (auto& c : fileReq->text2) c = u'x';
    fileReq->value1 = 1;
    ASSERT_EQ(TOV_FileAppendTable(h, answer, fileReq.get()), 0);
    const std::vector<uint8_t> fb = peer.lastRequest().body;
    ASSERT_EQ(fb.size(), 520u);
    EXPECT_EQ(std::vector<uint8_t>(fb.begin() + 256, fb.begin() + 512),
              field(std::string(255, 'x'), 256));
    // The two values follow the cut text at their usual offsets, so the long text has not moved or
    // overwritten them.
    EXPECT_EQ(std::vector<uint8_t>(fb.begin() + 512, fb.end()), cat({u32le(1), u32le(0)}));

    auto bk = std::make_unique<BackupRequest>();
    std::memset(bk.get(), 0, sizeof *bk);
    for (auto& c : bk->text2) c = u'y';
    ASSERT_EQ(TOV_Backup(h, bk.get()), 0);
    const std::vector<uint8_t> bb = peer.lastRequest().body;
    ASSERT_EQ(bb.size(), 412u);
    // text2 occupies bytes 140 to 399. An unterminated text is cut to 259 characters there, and
    // the 12 raw bytes behind it must still be zero.
    EXPECT_EQ(std::vector<uint8_t>(bb.begin() + 140, bb.begin() + 400),
              field(std::string(259, 'y'), 260));
    EXPECT_EQ(std::vector<uint8_t>(bb.begin() + 400, bb.end()), zeros(12));
}

// Runs every export that returns an answer against every reply in the second table, then against a
// 5-byte reply. All of them are held to the same rules for a 4-byte answer area.
TEST_F(Maintenance, AnswersAreFourBytesAtMost) {
    const TableBackupRequest tb = tableBackup();
    const FileTableRequest ft = fileTable();
    const int32_t list[] = {1};
    const struct {
        const char* what;
        uint32_t main;
        std::function<int32_t(void*)> call;
    } exports[] = {
        {"index", 56, [&](void* a) { return TOV_IndexTable(h, a, u"t"); }},
        {"optimise", 58, [&](void* a) { return TOV_OptimizeTable(h, a, u"t"); }},
        {"re-index", 94, [&](void* a) { return TOV_ReIndexTable(h, a, 1, 2); }},
        {"index by columns", 57, [&](void* a) { return TOV_IndexTableByCol(h, a, u"t", list); }},
        {"back up a table", 59, [&](void* a) { return TOV_BackupTable(h, a, &tb); }},
        {"restore a table", 60, [&](void* a) { return TOV_RestoreTable(h, a, &tb); }},
        {"append a file", 35, [&](void* a) { return TOV_FileAppendTable(h, a, &ft); }},
        {"table to file", 35, [&](void* a) { return TOV_TableToFile(h, a, &ft, list, 1); }},
    };
    // A short answer is followed by one zero byte only: {9, 8} leaves 9, 8, 0 and the fourth byte
    // as it was. An empty reply writes nothing at all. The server's result is returned unchanged,
    // negative or positive, and its data is stored in both cases.
    const struct {
        const char* what;
        int32_t result;
        std::vector<uint8_t> reply;
        int32_t expected;
        std::vector<uint8_t> area;  // the answer area and two guard bytes after it
    } replies[] = {
        {"4 bytes", 0, {1, 2, 3, 4}, 0, {1, 2, 3, 4, 0xEE, 0xEE}},
        {"2 bytes and a zero after them", 0, {9, 8}, 0, {9, 8, 0, 0xEE, 0xEE, 0xEE}},
        {"no data", 0, {}, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"a server code with its answer", -3000, {5, 6, 7, 8}, -3000, {5, 6, 7, 8, 0xEE, 0xEE}},
        {"a positive server result", 12, {1, 0, 0, 0}, 12, {1, 0, 0, 0, 0xEE, 0xEE}},
    };
    for (const auto& e : exports) {
        for (const auto& r : replies) {
            SCOPED_TRACE(std::string(e.what) + ", " + r.what);
            // The reply is scripted again on every pass, since two of the exports share command 35
            // and each reply differs from the last.
            peer.script(e.main, 0, ok(r.result, r.reply));
            uint8_t area[6];
            // The area is refilled for each call, otherwise bytes left by an earlier answer could
            // satisfy the comparison.
            std::memset(area, 0xEE, sizeof area);
            EXPECT_EQ(e.call(area), r.expected);
            EXPECT_EQ(std::vector<uint8_t>(area, area + 6), r.area);
        }
        // A longer answer is refused; the guard bytes stay untouched.
        SCOPED_TRACE(std::string(e.what) + ", 5 bytes");
        peer.script(e.main, 0, ok(0, {1, 2, 3, 4, 5}));
        uint8_t area[6];
        std::memset(area, 0xEE, sizeof area);
        // Only the result and the two guard bytes are checked here; what the four answer bytes
        // hold after a refusal is left open.
        EXPECT_EQ(e.call(area), -1107);
        EXPECT_EQ(area[4], 0xEE);
        EXPECT_EQ(area[5], 0xEE);
    }
    // Backup and restore take no answer: a result and no data.
    const BackupRequest bk = backup();
    peer.script(85, 0, ok(-3000));
    EXPECT_EQ(TOV_Backup(h, &bk), -3000);
    peer.script(86, 0, ok(3));
    EXPECT_EQ(TOV_Restore(h, &bk), 3);
    EXPECT_EQ(TOV_Backup(h + 1000, &bk), -6031);
}

// A missing pointer or a negative column count gives -1, while a list length or count that cannot
// be sent gives -1100. A null list for the index by columns belongs to the second group, since its
// length is read from the list itself.
TEST_F(Maintenance, ArgumentErrorsSendNothing) {
    uint8_t answer[4];
    char16_t text[16];
    int32_t n = sizeof text;
    const TableBackupRequest tb = tableBackup();
    const FileTableRequest ft = fileTable();
    // Valid in both roles it plays below: as a list that states its own length of 2, and as a
    // plain array from which one column is asked.
    const int32_t cols[] = {2, 1};
    const int32_t zeroList[] = {0, 1};
    const int32_t negativeList[] = {-3};
    // The array has one element but claims INT32_MAX, so the length must be rejected before the
    // elements after it are read.
    const int32_t hugeList[] = {INT32_MAX};
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t expected;
    } cases[] = {
        {"index: null answer", [&] { return TOV_IndexTable(h, nullptr, u"t"); }, -1},
        {"index: null name", [&] { return TOV_IndexTable(h, answer, nullptr); }, -1},
        {"optimise: null answer", [&] { return TOV_OptimizeTable(h, nullptr, u"t"); }, -1},
        {"optimise: null name", [&] { return TOV_OptimizeTable(h, answer, nullptr); }, -1},
        {"re-index: null answer", [&] { return TOV_ReIndexTable(h, nullptr, 1, 2); }, -1},
        {"by columns: null list", [&] { return TOV_IndexTableByCol(h, answer, u"t", nullptr); },
         -1100},
        {"by columns: list length 0",
         [&] { return TOV_IndexTableByCol(h, answer, u"t", zeroList); }, -1100},
        {"by columns: negative list length",
         [&] { return TOV_IndexTableByCol(h, answer, u"t", negativeList); }, -1100},
        {"by columns: list too long to send",
         [&] { return TOV_IndexTableByCol(h, answer, u"t", hugeList); }, -1100},
        {"by columns: null name", [&] { return TOV_IndexTableByCol(h, answer, nullptr, cols); },
         -1},
        {"by columns: null answer", [&] { return TOV_IndexTableByCol(h, nullptr, u"t", cols); },
         -1},
        {"back up: null record", [&] { return TOV_BackupTable(h, answer, nullptr); }, -1},
        {"back up: null answer", [&] { return TOV_BackupTable(h, nullptr, &tb); }, -1},
        {"restore: null record", [&] { return TOV_RestoreTable(h, answer, nullptr); }, -1},
        {"restore: null answer", [&] { return TOV_RestoreTable(h, nullptr, &tb); }, -1},
        {"append: null record", [&] { return TOV_FileAppendTable(h, answer, nullptr); }, -1},
        {"append: null answer", [&] { return TOV_FileAppendTable(h, nullptr, &ft); }, -1},
        {"to file: null record", [&] { return TOV_TableToFile(h, answer, nullptr, cols, 1); }, -1},
        {"to file: null answer", [&] { return TOV_TableToFile(h, nullptr, &ft, cols, 1); }, -1},
        {"to file: negative count", [&] { return TOV_TableToFile(h, answer, &ft, cols, -1); }, -1},
        {"to file: columns missing", [&] { return TOV_TableToFile(h, answer, &ft, nullptr, 2); },
         -1},
        {"to file: count too large to send",
         [&] { return TOV_TableToFile(h, answer, &ft, cols, INT32_MAX); }, -1100},
        {"backup: null record", [&] { return TOV_Backup(h, nullptr); }, -1},
        {"restore: null record", [&] { return TOV_Restore(h, nullptr); }, -1},
        {"dates: null name", [&] { return TOV_GetBakDateList(h, 0, nullptr, text, &n); }, -1},
        {"dates: null buffer", [&] { return TOV_GetBakDateList(h, 0, u"b", nullptr, &n); }, -1},
        {"dates: null count", [&] { return TOV_GetBakDateList(h, 0, u"b", text, nullptr); }, -1},
    };
    // The count is compared once, after the whole table. A mismatch there means that some call
    // sent a request, but does not tell which.
    const size_t before = peer.requestCount();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(tc.call(), tc.expected);
    }
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Maintenance, BackupDatesComeBackAsOneText) {
    char16_t text[64];
    int32_t n = sizeof text;
    peer.script(88, 0, okText(ansi(u"20240101;20240201 完整")));
    ASSERT_EQ(TOV_GetBakDateList(h, 1, u"全部", text, &n), 0);
    EXPECT_EQ(std::u16string(text), u"20240101;20240201 完整");
    // The size comes back in bytes without the terminator: 20 characters make 40.
    EXPECT_EQ(n, 40);

    peer.script(88, 0, ok(0));
    // The previous call left 40 in n. It is reset, and text[0] is given a character, so that the
    // terminator checked below must come from this call.
    n = sizeof text;
    text[0] = u'x';
    ASSERT_EQ(TOV_GetBakDateList(h, 1, u"", text, &n), 0);
    EXPECT_EQ(text[0], 0);
    // A successful reply without data ends the text but leaves n at the 128 bytes passed in. A
    // failed call, as with the unknown handle below, sets n to 0.
    EXPECT_EQ(n, static_cast<int32_t>(sizeof text));
    EXPECT_EQ(peer.lastRequest().body, u32le(1));

    n = sizeof text;
    EXPECT_EQ(TOV_GetBakDateList(h + 1000, 1, u"b", text, &n), -6031);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(n, 0);
}
