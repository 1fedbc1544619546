// Related words and concepts, record-set relevance and SQL, keyword marking, test searches.
#include <gtest/gtest.h>

#include "common/records_support.h"

using namespace quirn;
using namespace quirn::test;

namespace {

using Relevance = Connected;

TEST_F(Relevance, RelatedWordsRequest) {
    WideOut out(50);
    EXPECT_EQ(TOV_GetRelevantWords(h, u"D", out.data(), 100, 11, 22, 33, u"W"), 1);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 16u);
    EXPECT_EQ(r.sub, 136u);
    EXPECT_EQ(r.body, cat({u32le(11), u32le(22), u32le(33), u32le(100),
                           bytesOf(std::string("D\\W\0", 4))}));

    ASSERT_EQ(TOV_GetRelevantWords(h, u"目录", out.data(), 100, 0, 0, 0, u"文件"), 1);
    EXPECT_EQ(peer.lastRequest().body,
              cat({zeros(12), u32le(100), bytesOf(ansi(u"目录\\文件")), {0}}));
}

namespace {
Response lying(Response r, uint32_t claimedData) {
    r.totalLength = 28 + claimedData;
    return r;
}
}  // namespace

TEST_F(Relevance, RelatedWordsResults) {
    struct Case {
        Response reply;
        int32_t size;
        int32_t result;
        std::u16string text;
    } cases[] = {
        {okText(ansi(u"相关词")), 100, 1, u"相关词"},
        // A reply holding only a terminator: no text, although the server succeeded.
        {okText(std::string(1, '\0')), 100, -1, u""},
        // No reply data at all leaves the size as it was.
        {ok(0), 100, 1, u""},
        // Every server failure folds into 0, a text or not.
        {okText("x", -3000), 100, 0, u"x"},
        {ok(-1112), 100, 0, u""},
        // Longer than the buffer: the executor's -1107 is a failure like any other.
        {okText(std::string(200, 'x')), 100, 0, u""},
        // Fits the narrow buffer but not the two characters of the wide one.
        {okText("abc"), 4, -1107, u""},
        // An empty text into a buffer with no room for a terminator writes nothing.
        {okText(std::string(1, '\0')), 1, -1, u""},
        // A header claiming more data than arrived: the missing bytes end the text.
        {lying(okText("ab"), 50), 100, 1, u"ab"},
    };
    for (const Case& c : cases) {
        peer.script(16, 136, c.reply);
        WideOut out(static_cast<size_t>(c.size / 2));
        EXPECT_EQ(TOV_GetRelevantWords(h, u"d", out.data(), c.size, 0, 0, 0, u"f"), c.result)
            << c.size;
        EXPECT_EQ(out.text(), c.text);
        EXPECT_TRUE(out.guardsIntact());
    }
}

TEST_F(Relevance, RelatedWordsSizesAndPaths) {
    peer.script(16, 136, okText("abc"));
    const size_t before = peer.requestCount();
    WideOut out(8);
    EXPECT_EQ(TOV_GetRelevantWords(h, u"d", out.data(), -1, 0, 0, 0, u"f"), -1);
    EXPECT_EQ(TOV_GetRelevantWords(h, u"d", nullptr, 16, 0, 0, 0, u"f"), -1);
    // A path of 511 characters is not sent and the output is left alone.
    const std::u16string dir(300, u'd'), file(210, u'f');
    EXPECT_EQ(TOV_GetRelevantWords(h, dir.c_str(), out.data(), 16, 0, 0, 0, file.c_str()), 0);
    EXPECT_EQ(TOV_GetRelevantWords(h, dir.c_str(), out.data(), 0, 0, 0, 0, file.c_str()), -1);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_TRUE(out.untouched());

    // 510 characters are sent.
    const std::u16string shorter(209, u'f');
    EXPECT_EQ(TOV_GetRelevantWords(h, dir.c_str(), out.data(), 16, 0, 0, 0, shorter.c_str()), 1);
    EXPECT_EQ(peer.lastRequest().body.size(), 16u + 511u);
    EXPECT_EQ(out.text(), u"abc");

    // A size of 0 is sent, and nothing is written to the buffer.
    peer.script(16, 136, ok(0));
    WideOut none(1);
    EXPECT_EQ(TOV_GetRelevantWords(h, u"d", none.data(), 0, 0, 0, 0, u"f"), -1);
    EXPECT_EQ(peer.requestCount(), before + 2);
    EXPECT_TRUE(none.untouched());
    EXPECT_TRUE(none.guardsIntact());
}

TEST_F(Relevance, RecordSetCommands) {
    const RecordSetHandle set = recordSet();
    peer.script(16386, 0, ok(5));
    EXPECT_EQ(TOV_GetRecordRelevant(h, &set), 5);
    EXPECT_EQ(peer.lastRequest().body, raw(&set, 24));
    EXPECT_EQ(peer.lastRequest().main, 16386u);

    struct Case {
        bool utf8;
        std::string reply;
    } cases[] = {{false, ansi(u"选择 a")}, {true, utf8(u"选择 a")}};
    for (const Case& c : cases) {
        peer.script(16387, 0, okText(c.reply));
        WideOut out(20);
        int32_t n = 40;
        EXPECT_EQ(TOV_GetQuerySQL(h, &set, out.data(), &n, c.utf8 ? 1 : 0), 0);
        EXPECT_EQ(out.text(), u"选择 a");
        EXPECT_EQ(n, 8);
        EXPECT_EQ(peer.lastRequest().body, raw(&set, 24));
    }
    const size_t before = peer.requestCount();
    WideOut out(20);
    int32_t n = 40;
    EXPECT_EQ(TOV_GetRecordRelevant(h, nullptr), -1);
    EXPECT_EQ(TOV_GetQuerySQL(h, nullptr, out.data(), &n, 0), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

TEST_F(Relevance, PredictedConcept) {
    peer.script(34953, 0, okText(ansi(u"概念")));
    WideOut out(20);
    int32_t n = 40;
    EXPECT_EQ(
        TOV_PredictRelevantConcept(h, u"ab", 0x01020304u, out.data(), &n, 7, u"c", 0x0A0B0C0Du), 0);
    const Request r = peer.lastRequest();
    EXPECT_EQ(
        r.body,
        cat({u32le(0x01020304u), u32le(0x0A0B0C0Du), {7}, bytesOf(std::string("ab\\c\0", 5))}));
    EXPECT_EQ(r.body.size(), 14u);
    EXPECT_EQ(out.text(), u"概念");
    EXPECT_EQ(n, 4);

    const size_t before = peer.requestCount();
    EXPECT_EQ(TOV_PredictRelevantConcept(h, nullptr, 0, out.data(), &n, 0, u"c", 0), -1);
    EXPECT_EQ(TOV_PredictRelevantConcept(h, u"ab", 0, nullptr, &n, 0, u"c", 0), -1);
    EXPECT_EQ(TOV_PredictRelevantConcept(h, u"ab", 0, out.data(), nullptr, 0, u"c", 0), -1);
    EXPECT_EQ(TOV_PredictRelevantConcept(h, u"ab", 0, out.data(), &n, 0, nullptr, 0), -1);
    EXPECT_EQ(peer.requestCount(), before);
}

class Mark : public Connected {
  protected:
    // A MarkRequest with its keywords inline after the fixed part.
    Sized<MarkRequest> request(int32_t textLen, const char16_t* text, int32_t wordsLen,
                               const std::u16string& words) {
        Sized<MarkRequest> m(offsetof(MarkRequest, szKeyWords) + (words.size() + 1) * 2);
        m->nTextLen = textLen;
        m->szText = text;
        setText(m->szMark1, u"<b>");
        setText(m->szMark2, u"</b>");
        m->nWordsLen = wordsLen;
        m.putText(offsetof(MarkRequest, szKeyWords), words);
        return m;
    }
};

TEST_F(Mark, BlocksHaveTheCallersCapacities) {
    peer.script(92, 0, okText(ansi(u"<b>词</b>")));
    Sized<MarkRequest> m = request(100, u"一个词", 20, u"词 二");
    WideOut out(32);
    int32_t n = 64;
    EXPECT_EQ(TOV_MarkKeyWordEx(h, m.get(), out.data(), &n), 0);
    EXPECT_EQ(out.text(), u"<b>词</b>");
    EXPECT_EQ(n, 16);
    const Request r = peer.lastRequest();
    EXPECT_EQ(r.main, 92u);
    const std::vector<uint8_t> block1 =
        cat({u32le(100), zeros(4), field("<b>", 16), field("</b>", 16), u32le(20),
             field(ansi(u"词 二"), 20)});
    ASSERT_EQ(block1.size(), 64u);
    EXPECT_EQ(r.body, cat({block1, zeros(2), field(ansi(u"一个词"), 100)}));
}

TEST_F(Mark, TextsLongerThanTheirFieldsAreCut) {
    Sized<MarkRequest> m = request(4, u"abcdef", 3, u"xyz");
    setText(m->szMark1, u"0123456789abcdefg");
    WideOut out(8);
    int32_t n = 16;
    EXPECT_EQ(TOV_MarkKeyWordEx(h, m.get(), out.data(), &n), 0);
    const std::vector<uint8_t> block1 = cat({u32le(4), zeros(4), field("0123456789abcde", 16),
                                             field("</b>", 16), u32le(3), field("xy", 3)});
    EXPECT_EQ(peer.lastRequest().body, cat({block1, zeros(2), field("abc", 4)}));

    // Empty capacities: a 44-byte block 1 and an empty block 2; a null text is empty.
    Sized<MarkRequest> e = request(0, nullptr, 0, u"ignored");
    EXPECT_EQ(TOV_MarkKeyWordEx(h, e.get(), out.data(), &n), 0);
    EXPECT_EQ(peer.lastRequest().body.size(), 44u + 2u);
}

TEST_F(Mark, ArgumentErrorsSendNothing) {
    const size_t before = peer.requestCount();
    WideOut out(8);
    int32_t n = 16;
    EXPECT_EQ(TOV_MarkKeyWordEx(h, nullptr, out.data(), &n), -1);
    EXPECT_EQ(TOV_MarkKeyWordEx(h, request(-1, u"a", 4, u"b").get(), out.data(), &n), -1100);
    EXPECT_EQ(TOV_MarkKeyWordEx(h, request(4, u"a", -1, u"b").get(), out.data(), &n), -1100);
    EXPECT_EQ(TOV_MarkKeyWordEx(h, request(4, u"a", INT32_MAX, u"b").get(), out.data(), &n), -1100);
    EXPECT_EQ(TOV_MarkKeyWordEx(h, request(4, u"a", 4, u"b").get(), nullptr, &n), -1);
    EXPECT_EQ(peer.requestCount(), before);
    EXPECT_TRUE(out.untouched());
}

TEST_F(Relevance, SearchTest) {
    peer.script(87, 0, okText("3 hits"));
    WideOut out(16);
    int32_t n = 32;
    EXPECT_EQ(TOV_SearchTest(h, u"检索 x", out.data(), &n), 0);
    EXPECT_EQ(peer.lastRequest().body, bytesOf(ansi(u"检索 x")));
    EXPECT_EQ(peer.lastRequest().main, 87u);
    EXPECT_EQ(out.text(), u"3 hits");
    EXPECT_EQ(n, 12);

    // The text-reply rules: too small a buffer, and a closed handle.
    n = 10;
    EXPECT_EQ(TOV_SearchTest(h, u"x", out.data(), &n), -1107);
    EXPECT_EQ(n, 0);
    n = 32;
    EXPECT_EQ(TOV_SearchTest(0x7FFFFFF0u, u"x", out.data(), &n), -6031);
    EXPECT_EQ(out.text(), u"");
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(out.guardsIntact());
}

}  // namespace
