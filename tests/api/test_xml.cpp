// XML output: the statement batch and its GO lines, and one field of a record as XML.
#include <gtest/gtest.h>

#include "common/records_support.h"

using namespace quirn;
using namespace quirn::test;

namespace {

// The first word of a batch body; BatchHeadAndTextForms compares it, while the split test skips
// over it.
constexpr uint32_t kTag = 0x20080512u;

class Xml : public Connected {
  protected:
    // The statement part of a batch request: the count word and the statements.
    std::vector<uint8_t> statementsSent() {
        const Request r = peer.lastRequest();
        EXPECT_EQ(r.main, 106u);
        EXPECT_EQ(r.sub, 0u);
        EXPECT_GE(r.body.size(), 13u);
        // The 13 bytes skipped are the tag, the size and the limit of 4 bytes each and the
        // one-byte flag. This holds only for batches without the two extra texts, whose bytes
        // would follow the flag; batch() passes null for both.
        return std::vector<uint8_t>(r.body.begin() + 13, r.body.end());
    }
    int32_t batch(const std::u16string& sql, int32_t size = 256, bool utf8 = false) {
        // The size argument is in bytes and WideOut is given characters, hence the half. The count
        // is a local copy because the export takes it by pointer.
        WideOut out(static_cast<size_t>(size / 2));
        int32_t n = size;
        return TOV_GetXmlRecordByMultiSQL(h, sql.c_str(), out.data(), &n, 0, nullptr, nullptr,
                                          utf8 ? 1 : 0);
    }
};

// Line feeds are dropped, and a line holding just GO, in either case, becomes the zero that ends a
// statement. "select a\nGO\nselect b" is sent as "select a", a zero, "select b" and two zeros, 19
// bytes with a count of 2. Where the input ends in a line feed, one closing zero is sent instead
// of two, as "AB\n" and "A\nGO\n" show. A blank line ahead of GO leaves the split in place.
TEST_F(Xml, BatchIsSplitAtGoLinesByteForByte) {
    struct Case {
        std::u16string sql;
        uint32_t count;
        // Built with an explicit length, since the text contains zeros and a plain literal would
        // stop at the first. The number must be corrected whenever the text is edited.
        std::string statements;
    } cases[] = {
        {u"select a\nGO\nselect b", 2, std::string("select a\0select b\0\0", 19)},
        {u"select a\ngo\nselect b\nGo\nc", 3, std::string("select a\0select b\0c\0\0", 21)},
        // A bare line feed joins the lines without a break.
        {u"sel\nect", 1, std::string("select\0\0", 8)},
        // Carriage returns stay and hide the separator; both line feeds go.
        {u"A\r\nGO\r\nB", 1, std::string("A\rGO\rB\0\0", 8)},
        // A batch ending in a separator has an empty last statement.
        {u"A\nGO\n", 2, std::string("A\0\0", 3)},
        {u"\nGO\nA", 2, std::string("\0A\0\0", 4)},
        // Not separators: too short at the end, a longer line, a blank line before GO.
        {u"A\nGO", 1, std::string("AGO\0\0", 5)},
        {u"A\nGOX\nB", 1, std::string("AGOXB\0\0", 7)},
        {u"A\n\nGO\nB", 2, std::string("A\0B\0\0", 5)},
        {u"AB\n", 1, std::string("AB\0", 3)},
        {u"A\nG0\nB", 1, std::string("AG0B\0\0", 6)},
    };
    for (const Case& c : cases) {
        // No reply is scripted here; the peer's default answer gives the result 0, and the test
        // looks at the request alone.
        ASSERT_EQ(batch(c.sql), 0);
        EXPECT_EQ(statementsSent(), cat({u32le(c.count), bytesOf(c.statements)}))
            << std::string(c.sql.begin(), c.sql.end());
    }
}

TEST_F(Xml, BatchHeadAndTextForms) {
    WideOut out(128);
    // A limit of 0 or less is sent as 20. The flag byte is 1 when both texts are given, even if
    // both are empty; with one of them null it is 0 and the other text is dropped. The texts are
    // joined without separator or terminator, so "ab" and "cd" go as "abcd".
    struct Case {
        int32_t limit;
        const char16_t* a;
        const char16_t* b;
        bool utf8;
        std::vector<uint8_t> after;  // what follows the size word
    } cases[] = {
        {0, nullptr, nullptr, false, cat({u32le(20), {0}})},
        {-5, nullptr, nullptr, false, cat({u32le(20), {0}})},
        {1, nullptr, nullptr, false, cat({u32le(1), {0}})},
        {7, u"ab", nullptr, false, cat({u32le(7), {0}})},
        {7, nullptr, u"cd", false, cat({u32le(7), {0}})},
        {7, u"ab", u"cd", false, cat({u32le(7), {1}, bytesOf("abcd")})},
        {7, u"", u"", false, cat({u32le(7), {1}})},
        // The texts stay in the ANSI code page when the batch goes in UTF-8.
        {2, u"选择", u"表", true, cat({u32le(2), {1}, bytesOf(ansi(u"选择表"))})},
    };
    for (const Case& c : cases) {
        int32_t n = 256;
        ASSERT_EQ(TOV_GetXmlRecordByMultiSQL(h, u"查询\nGO\nx", out.data(), &n, c.limit, c.a, c.b,
                                             c.utf8 ? 1 : 0),
                  0);
        // The last argument picks the encoding of the statements alone, so one request can carry
        // UTF-8 statements next to ANSI texts.
        const std::string sql = c.utf8 ? utf8(u"查询") : ansi(u"查询");
        EXPECT_EQ(peer.lastRequest().body, cat({u32le(kTag),
                                                u32le(256),
                                                c.after,
                                                u32le(2),
                                                bytesOf(sql),
                                                {0},
                                                bytesOf(std::string("x\0\0", 3))}))
            << c.limit;
        EXPECT_EQ(n, 256);  // the length produced is not reported
    }
}

TEST_F(Xml, BatchReplies) {
    struct Case {
        Response reply;
        bool utf8;
        // In bytes, and also the size word of the request; the wide buffer holds half as many
        // characters.
        int32_t size;
        int32_t result;
        // An empty string here differs from nullptr: it means the call wrote a terminator. In the
        // last case 101 narrow bytes fit in 128, but 101 characters do not fit in 64, so the text
        // is emptied and not cut. A text whose last byte is not zero loses that byte to the
        // terminator, so "<r>ab</r>" arrives without its final bracket.
        const char16_t* text;  // nullptr: szOut untouched
    } cases[] = {
        {okText(ansi(u"<r>值</r>") + '\0'), false, 256, 0, u"<r>值</r>"},
        {okText(std::string(utf8(u"<r>值</r>") + '\0')), true, 256, 0, u"<r>值</r>"},
        {ok(0), false, 256, 0, u""},
        // A last byte that is not the terminator: the server cut its text to the size.
        {okText("<r>ab</r>"), false, 256, -1107, u"<r>ab</r"},
        // A result other than 0 leaves the output alone, even with a text.
        {okText(std::string("<e/>\0", 5), -1109), false, 256, -1109, nullptr},
        {okText(std::string("<e/>\0", 5), 3), false, 256, 3, nullptr},
        // Longer than the buffer: the executor's -1107.
        {okText(std::string(300, 'x')), false, 256, -1107, nullptr},
        // Fits the narrow buffer but not the wide one of size / 2 characters.
        {okText(std::string(100, 'x') + '\0'), false, 128, -1107, u""},
    };
    for (const Case& c : cases) {
        peer.script(106, 0, c.reply);
        WideOut out(static_cast<size_t>(c.size / 2));
        int32_t n = c.size;
        EXPECT_EQ(TOV_GetXmlRecordByMultiSQL(h, u"select 1", out.data(), &n, 0, nullptr, nullptr,
                                             c.utf8 ? 1 : 0),
                  c.result);
        if (c.text == nullptr) {
            EXPECT_TRUE(out.untouched()) << c.result;
        } else {
            EXPECT_EQ(out.text(), c.text) << c.result;
        }
        EXPECT_TRUE(out.guardsIntact());
        // The count keeps its input value on success and on failure alike, so a caller finds the
        // length from the terminator.
        EXPECT_EQ(n, c.size);
    }
}

TEST_F(Xml, BatchArgumentErrorsSendNothing) {
    WideOut out(128);
    const size_t before = peer.requestCount();
    auto call = [&](const char16_t* sql, TOV_WCHAR* o, int32_t* pn) {
        return TOV_GetXmlRecordByMultiSQL(h, sql, o, pn, 0, nullptr, nullptr, 0);
    };
    // Counts of 0 and below are bad arguments, while 1 and 127 are valid but too small a buffer.
    // BatchReplies shows that 128 bytes are accepted.
    int32_t n0 = 0, nNeg = -1, n1 = 1, n127 = 127, n256 = 256;
    EXPECT_EQ(call(nullptr, out.data(), &n256), -6037);
    EXPECT_EQ(call(u"", out.data(), &n256), -6037);
    EXPECT_EQ(call(u"x", out.data(), nullptr), -6037);
    EXPECT_EQ(call(u"x", out.data(), &n0), -6037);
    EXPECT_EQ(call(u"x", out.data(), &nNeg), -6037);
    EXPECT_EQ(call(u"x", nullptr, &n256), -6037);
    EXPECT_EQ(call(u"x", out.data(), &n1), -1107);
    EXPECT_EQ(call(u"x", out.data(), &n127), -1107);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_TRUE(out.untouched());
    // The arguments are valid here, so the code comes from the unknown handle. The batch export
    // leaves the output as it was in this case, whereas the field export below sets its count to
    // 0.
    EXPECT_EQ(
        TOV_GetXmlRecordByMultiSQL(0x7FFFFFF0u, u"x", out.data(), &n256, 0, nullptr, nullptr, 0),
        -6031);
    EXPECT_TRUE(out.untouched());
}

class FieldXml : public Connected {
  protected:
    // The test framework builds a new fixture object for each test, so a test may change req
    // freely. The parameter texts are arrays inside the record, while szText1 and szText2 are
    // pointers to literals that outlive it.
    FieldXml() {
        req.RecordSet = recordSet(3, 10, 2);
        req.Params.dwParam = 0x01020304u;
        req.Params.byParam = 9;
        setText(req.Params.szParam1, u"标题");
        setText(req.Params.szParam2, u"p2");
        req.szText1 = u"字段";
        req.szText2 = u"t2";
    }
    XmlFieldRequest req{};
};

TEST_F(FieldXml, RequestBlocks) {
    WideOut out(64);
    int32_t n = 64;
    ASSERT_EQ(TOV_GetFieldValueByXml(h, &req, out.data(), &n), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 103u);
    EXPECT_EQ(r.sub, 0u);
    // The fixed block is 24 + 4 + 1 + 16 + 16 + 11 = 72 bytes, with both parameter texts narrowed
    // into fields of 16 bytes. The two longer texts follow without terminators, each preceded by
    // two zero bytes.
    const std::vector<uint8_t> block1 = cat({raw(&req.RecordSet, 24),
                                             u32le(0x01020304u),
                                             {9},
                                             field(ansi(u"标题"), 16),
                                             field("p2", 16),
                                             zeros(11)});
    ASSERT_EQ(block1.size(), 72u);
    EXPECT_EQ(r.body, cat({block1, zeros(2), bytesOf(ansi(u"字段")), zeros(2), bytesOf("t2")}));

    // A null second text is allowed and sends nothing, but the two zero bytes ahead of it remain.
    req.szText2 = nullptr;
    n = 64;
    ASSERT_EQ(TOV_GetFieldValueByXml(h, &req, out.data(), &n), 0);
    EXPECT_EQ(peer.lastRequest().body, cat({block1, zeros(2), bytesOf(ansi(u"字段")), zeros(2)}));
}

TEST_F(FieldXml, RepliesCountCharacters) {
    struct Case {
        Response reply;
        int32_t size;  // characters
        int32_t result;
        // Characters without the terminator, or -1 when the text arrived but does not fit with its
        // terminator. That case still returns 0, so a caller has to check the count as well as the
        // result: "abcd" fits in 5 and gives 4, but in 4 it gives -1 and an empty text.
        int32_t count;  // *pnOutSize afterwards
        std::u16string text;
    } cases[] = {
        {okText(ansi(u"ab中文")), 10, 0, 4, u"ab中文"},
        {okText(std::string("abcd\0", 5)), 5, 0, 4, u"abcd"},
        // Four characters and a terminator need five.
        {okText(ansi(u"abcd")), 4, 0, -1, u""},
        {okText("a"), 1, 0, -1, u""},
        {ok(0), 10, 0, 0, u""},
        {okText(std::string("\0zz", 3)), 10, 0, 0, u""},
        // A server failure still delivers its text.
        {okText("why", -3000), 10, -3000, 3, u"why"},
        // Longer than the buffer: the executor's -1107 and no text.
        {okText("abcdefghijkl"), 6, -1107, 0, u""},
    };
    for (const Case& c : cases) {
        peer.script(103, 0, c.reply);
        // The buffer has exactly the stated number of characters, so a terminator written one
        // place too far hits the guard.
        WideOut out(static_cast<size_t>(c.size));
        int32_t n = c.size;
        EXPECT_EQ(TOV_GetFieldValueByXml(h, &req, out.data(), &n), c.result);
        EXPECT_EQ(n, c.count) << c.size;
        EXPECT_EQ(out.text(), c.text);
        EXPECT_TRUE(out.guardsIntact());
    }
}

TEST_F(FieldXml, ABrokenExchangeDeliversAnEmptyText) {
    Response closing = ok(0);
    closing.fault = Fault::kCloseNow;
    peer.script(103, 0, closing);
    WideOut out(32);
    int32_t n = 32;
    EXPECT_EQ(TOV_GetFieldValueByXml(h, &req, out.data(), &n), -1201);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out.text(), u"");
    // The failed call left the count at 0, which would be refused with -6037 before the handle
    // could matter.
    n = 32;
    EXPECT_EQ(TOV_GetFieldValueByXml(0x7FFFFFF0u, &req, out.data(), &n), -6031);
    EXPECT_EQ(n, 0);
}

TEST_F(FieldXml, ArgumentErrorsSendNothing) {
    WideOut out(32);
    const size_t before = peer.requestCount();
    // Works on a copy of the request with a count of its own, so a change made for one check does
    // not reach the next.
    auto with = [&](auto change) {
        XmlFieldRequest r = req;
        change(r);
        int32_t n = 32;
        return TOV_GetFieldValueByXml(h, &r, out.data(), &n);
    };
    EXPECT_EQ(with([](XmlFieldRequest& r) { r.RecordSet.iQueryNo = -1; }), -6037);
    EXPECT_EQ(with([](XmlFieldRequest& r) { r.RecordSet.iCurRec = -1; }), -6037);
    // Records count from 0, so an index equal to the record count is already one past the end.
    EXPECT_EQ(with([](XmlFieldRequest& r) { r.RecordSet.iCurRec = r.RecordSet.iRecCount; }), -6037);
    EXPECT_EQ(with([](XmlFieldRequest& r) {
                  // With no records even index 0 is out of range; it is set to 0 so that the check
                  // for a negative index cannot be what refuses the call.
                  r.RecordSet.iRecCount = 0;
                  r.RecordSet.iCurRec = 0;
              }),
              -6037);
    EXPECT_EQ(with([](XmlFieldRequest& r) { r.szText1 = nullptr; }), -6037);
    EXPECT_EQ(with([](XmlFieldRequest& r) { r.szText1 = u""; }), -6037);
    int32_t n = 32, zero = 0;
    EXPECT_EQ(TOV_GetFieldValueByXml(h, nullptr, out.data(), &n), -6037);
    EXPECT_EQ(TOV_GetFieldValueByXml(h, &req, nullptr, &n), -6037);
    EXPECT_EQ(TOV_GetFieldValueByXml(h, &req, out.data(), nullptr), -6037);
    EXPECT_EQ(TOV_GetFieldValueByXml(h, &req, out.data(), &zero), -6037);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_TRUE(out.untouched());
    // The last record of the set is still a record.
    EXPECT_EQ(with([](XmlFieldRequest& r) { r.RecordSet.iCurRec = r.RecordSet.iRecCount - 1; }), 0);
    EXPECT_EQ(peer.requestCount(), before + 1);
}

}  // namespace
