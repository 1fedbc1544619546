// quirnd's XML output, relevance and marking, and the record-set commands around them, through
// the library: XML parsed back with libxml2, batches of statements, ranking, marks that look
// like SQL, related words, narrowed and random sets, bulk updates, field maps, and requests
// that lie about their handles and lengths.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "common/records_support.h"
#include "proto/bytes.h"
#include "quirn/tov_records.h"
#include "quirn/tov_sql.h"

namespace quirn::test {
namespace {

// One <field> of the XML: its attributes and its text.
struct XmlField {
    // An attribute the element does not have is kept as an empty string, so an empty encoding
    // means the text is the value itself.
    std::string name, type, encoding, text;
};
// The sets of a document: per <set>, its attributes and its records' fields.
struct XmlSet {
    // Values stay text, so counts are compared as strings such as "3". Looking up a missing name
    // with [] yields an empty string, which fails the comparison instead of throwing.
    std::map<std::string, std::string> attributes;
    std::vector<std::vector<XmlField>> records;
};

// xmlGetProp hands out an allocated copy that the caller must free, so the text is copied into the
// string first. A missing attribute and an empty one both come back as "".
std::string attr(xmlNodePtr n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// xmlNodeGetContent returns the text with its references resolved, so a value holding markup can
// be compared with the original characters. The copy it allocates is freed here, and the result
// does not depend on the document any more.
XmlField fieldOf(xmlNodePtr f) {
    XmlField out{attr(f, "name"), attr(f, "type"), attr(f, "encoding"), ""};
    xmlChar* t = xmlNodeGetContent(f);
    out.text = t ? reinterpret_cast<const char*>(t) : "";
    xmlFree(t);
    return out;
}

// The type is checked first because the children of an element also include text nodes, such as
// white space between tags.
bool named(xmlNodePtr n, const char* name) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0;
}

// Parses a document the way any XML reader would; false when it is not well-formed.
bool parseXml(const std::string& text, std::vector<XmlSet>& sets, std::string* root = nullptr) {
    // The options keep the parser off the network and stop it printing its complaints; a malformed
    // document shows only as a null result.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return false;
    xmlNodePtr top = xmlDocGetRootElement(doc);
    // A document that parsed has a root element, so top is not null here.
    if (root) *root = reinterpret_cast<const char*>(top->name);
    // Sets are appended and the vector is not cleared, so callers pass an empty one. Elements of
    // other names are skipped at each of the three levels.
    for (xmlNodePtr s = top->children; s; s = s->next) {
        if (!named(s, "set")) continue;
        XmlSet set;
        for (xmlAttrPtr a = s->properties; a; a = a->next)
            set.attributes[reinterpret_cast<const char*>(a->name)] =
                attr(s, reinterpret_cast<const char*>(a->name));
        for (xmlNodePtr r = s->children; r; r = r->next) {
            if (!named(r, "record")) continue;
            set.records.emplace_back();
            for (xmlNodePtr f = r->children; f; f = f->next)
                if (named(f, "field")) set.records.back().push_back(fieldOf(f));
        }
        sets.push_back(std::move(set));
    }
    xmlFreeDoc(doc);
    return true;
}

// Each test works on a table news with the texts title and body, the integer n and the blob photo.
// The helpers take an optional connection, where 0 stands for the fixture's own h.
class Output : public QuirndTest {
  protected:
    // The base set-up comes first because the table is made through h. When ready() is false the
    // table is not created.
    void SetUp() override {
        QuirndTest::SetUp();
        if (!ready()) return;
        ASSERT_EQ(
            command(h, 44, 137,
                    tableDefinition(
                        "news", {{"title", 1030}, {"body", 1036}, {"n", 1024}, {"photo", 1039}})),
            0);
    }
    // The reader's connection is closed before the base class tears down its part. A test that
    // closes it itself must set reader back to 0, or it would be closed twice.
    void TearDown() override {
        if (reader) TOV_CloseConn(reader);
        QuirndTest::TearDown();
    }

    // The first line of the text names the fields, separated by tabs, and each further line is one
    // record. The return value is the number of records added, which the tests compare with the
    // lines they wrote.
    int32_t add(const std::u16string& text, TOV_HCONN on = 0) {
        RecordTextBuf rec(u"news", text);
        return TOV_AddRecord(on ? on : h, rec.get());
    }
    // The handle starts zeroed and is returned whether or not the statement succeeded, so a caller
    // that expects a failure asks for the code through result. inUtf8 chooses the code page the
    // statement is sent in.
    RecordSetHandle query(const std::u16string& sql, int32_t* result = nullptr, TOV_HCONN on = 0,
                          bool inUtf8 = true) {
        RecordSetHandle rs{};
        const int32_t r = TOV_ExecSql(on ? on : h, &rs, sql.c_str(), 0, 30, inUtf8 ? 1 : 0);
        if (result) *result = r;
        return rs;
    }
    // Drops the handle and keeps the code, which for a change is the number of records changed: an
    // UPDATE that matches one record gives 1.
    int32_t sql(const std::u16string& text) {
        int32_t r = 0;
        query(text, &r);
        return r;
    }
    // The XML of a batch, as UTF-8 (it is ASCII, whichever code page it was read in).
    int32_t xml(const std::u16string& batch, std::string& out, int32_t size = 1 << 16,
                int32_t limit = 0, bool inUtf8 = true, TOV_HCONN on = 0) {
        // size counts bytes while WideOut counts UTF-16 units, hence the halving: the default of
        // 65536 bytes is 32768 units.
        WideOut buf(static_cast<size_t>(size / 2));
        int32_t n = size;
        const int32_t r = TOV_GetXmlRecordByMultiSQL(on ? on : h, batch.c_str(), buf.data(), &n,
                                                     limit, nullptr, nullptr, inUtf8 ? 1 : 0);
        // The text is taken over on failure too, so whatever the caller's string held before is
        // replaced.
        out = utf8(buf.text());
        return r;
    }
    // Logs in a reader account (role 1).
    void loginReader() {
        // The account is created through h, so h must be logged in already. A failed ASSERT leaves
        // only this helper and not the test that called it.
        ASSERT_EQ(command(h, 17, 4, userRecord("reader", "pw", 1)), 0);
        ASSERT_EQ(openConn(server->port(), reader, u"reader", u"pw"), 0);
    }
    // Pass the connection whose call failed, and ask before making another call on it that may
    // fail.
    std::string lastError(TOV_HCONN on = 0) {
        std::vector<uint8_t> reply;
        command(on ? on : h, 34959, 0, bytesOf("lasterror"), &reply);
        return std::string(reply.begin(), reply.end());
    }

    // 0 means that no reader is logged in; TearDown relies on it.
    TOV_HCONN reader = 0;
};

TEST_F(Output, XmlOfASetIsWellFormedAndCarriesEveryValueAsItIs) {
    // The value holds the end of a CDATA section, the end of a comment and something that already
    // looks like an escaped ampersand. That last part must come back as the five characters it is,
    // not as a single &.
    const std::u16string markup = u"<b>\"Tom\" & 'Jerry'</b> ]]> --> &amp;";
    // The doubled backslashes reach the server as the import format's own escapes: \r\n for a line
    // break and \N for a null. The literal is split after \x01 because the compiler would
    // otherwise take the following b as a further hex digit.
    ASSERT_EQ(add(u"title\tbody\tn\n"
                  u"四川发生地震\t今天下午\\r\\n四川发生了强烈地震。\t1\n" +
                  markup +
                  u"\t\\N\t2\n"
                  u"ctl\ta\x01"
                  u"b\t3\n"),
              3);
    // The blob starts with a zero byte, so a value handled as a zero-terminated string would come
    // out empty.
    ASSERT_EQ(sql(u"UPDATE news SET photo = x'00ff10' WHERE n = 1"), 1);
    for (bool inUtf8 : {true, false}) {
        SCOPED_TRACE(inUtf8 ? "UTF-8" : "ANSI");
        std::string text;
        ASSERT_EQ(xml(u"SELECT title, body, n, photo, n / 2.0 AS half FROM news ORDER BY n", text,
                      1 << 16, 0, inUtf8),
                  0);
        // Whichever code page the client reads it in, the text is the same: ASCII only.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        // An XML parser turns a bare carriage return into a line feed, so the \r\n expected below
        // survives only if the document carries the carriage return as a character reference.
        std::vector<XmlSet> sets;
        std::string root;
        ASSERT_TRUE(parseXml(text, sets, &root)) << text;
        EXPECT_EQ(root, "records");
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].attributes["statement"], "1");
        EXPECT_EQ(sets[0].attributes["records"], "3");
        EXPECT_EQ(sets[0].attributes["fields"], "5");
        ASSERT_EQ(sets[0].records.size(), 3u);
        struct Expect {
            size_t rec, field;
            std::string name, type, encoding, text;
        };
        // Records are listed by their place in ORDER BY n. In the last one the characters a, 0x01
        // and b are the bytes 61 01 62. The half of record 0 is 1 / 2.0, which is a real 0.5 and
        // not an integer 0.
        const Expect expect[] = {
            {0, 0, "title", "text", "", utf8(u"四川发生地震")},
            {0, 1, "body", "text", "", utf8(u"今天下午\r\n四川发生了强烈地震。")},
            {0, 2, "n", "integer", "", "1"},
            {0, 3, "photo", "blob", "", "00ff10"},
            {0, 4, "half", "real", "", "0.5"},
            {1, 0, "title", "text", "", utf8(markup)},
            {1, 1, "body", "null", "", ""},
            {1, 3, "photo", "null", "", ""},
            // A character XML 1.0 cannot carry: the value comes as the hex of its UTF-8.
            {2, 1, "body", "text", "hex", "610162"},
        };
        for (const auto& e : expect) {
            SCOPED_TRACE(e.name + " of record " + std::to_string(e.rec));
            // The number of records was asserted above, but the number of fields in each one was
            // not, so it is checked before indexing.
            ASSERT_LT(e.field, sets[0].records[e.rec].size());
            const XmlField& f = sets[0].records[e.rec][e.field];
            EXPECT_EQ(f.name, e.name);
            EXPECT_EQ(f.type, e.type);
            EXPECT_EQ(f.encoding, e.encoding);
            EXPECT_EQ(f.text, e.text);
        }
    }
}

TEST_F(Output, ABatchRunsEachStatementInOrderUnderTheSessionsRights) {
    // The starting values make the later order telling: after the UPDATE, A has 10, B has 20 and C
    // still has 3.
    ASSERT_EQ(add(u"title\tn\nA\t1\nB\t2\nC\t3\n"), 3);
    std::string text;
    // A separator of its own line ends a statement; other line feeds join the lines of one.
    ASSERT_EQ(xml(u"UPDATE news SET n = n * 10 \nWHERE title <> 'C'\nGO\nSELECT title, n FROM "
                  u"news \nORDER BY n\ngo\nSELECT count(*) AS c FROM news\nGO\n",
                  text, 1 << 16, 2),
              0);
    std::vector<XmlSet> sets;
    ASSERT_TRUE(parseXml(text, sets)) << text;
    ASSERT_EQ(sets.size(), 3u);  // the empty statement after the last separator adds none
    // Each statement gets a set, a change included. ORDER BY n now gives C, A, B; the limit of 2
    // writes only C and A, while the records attribute still tells the full count of 3.
    EXPECT_EQ(sets[0].attributes["changed"], "2");
    EXPECT_EQ(sets[1].attributes["statement"], "2");
    EXPECT_EQ(sets[1].attributes["records"], "3");
    ASSERT_EQ(sets[1].records.size(), 2u);  // nLimit 2
    EXPECT_EQ(sets[1].records[0][0].text, "C");
    EXPECT_EQ(sets[1].records[1][1].text, "10");
    EXPECT_EQ(sets[2].records[0][0].text, "3");

    struct Case {
        std::u16string batch;
        int32_t code;
        const char* error;  // what the last error starts with
    };
    // The first batch is built to leave a trace: its UPDATE gives A an n of 0 and its DELETE would
    // empty the table. The queries after the loop look for exactly these two effects.
    const Case cases[] = {
        {u"UPDATE news SET n = 0 WHERE title = 'A'\nGO\nSELEC nonsense\nGO\nDELETE FROM news",
         -3506, "statement 2: "},
        {u"SELECT * FROM quirn_users", -3017, "statement 1: "},
        {u"SELECT 1\nGO\nDROP TABLE news", -3502, "statement 2: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml(c.batch, text), c.code) << utf8(c.batch);
        // rfind with position 0 can match only at the very start, so a result of 0 means the error
        // begins with the number of the failing statement.
        EXPECT_EQ(lastError().rfind(c.error, 0), 0u) << lastError();
    }
    // The statements before a failing one stay done; the ones after it do not run.
    EXPECT_EQ(query(u"SELECT title FROM news WHERE n = 0").iRecCount, 1);
    EXPECT_EQ(query(u"SELECT title FROM news").iRecCount, 3);
    // A reader's batch reads, and its changes are refused.
    loginReader();
    EXPECT_EQ(xml(u"SELECT title FROM news", text, 1 << 16, 0, true, reader), 0);
    // The SELECT is allowed, so the code comes from the second statement. The count that follows
    // shows that the DELETE removed nothing.
    EXPECT_EQ(xml(u"SELECT 1\nGO\nDELETE FROM news", text, 1 << 16, 0, true, reader), -3212);
    EXPECT_EQ(query(u"SELECT title FROM news").iRecCount, 3);
}

TEST_F(Output, XmlTooLargeForTheCallerIsCutAndSaysSo) {
    // Titles end in a letter from A to Z and repeat after 26 rows, so the test counts records and
    // does not tell them apart by title.
    std::u16string rows = u"title\n";
    for (int i = 0; i < 200; ++i)
        rows += u"标题" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"\n";
    ASSERT_EQ(add(rows), 200);
    std::string text;
    // 512 bytes are 256 UTF-16 units, not enough for 200 records. The limit of 1000 lies above the
    // number of records, so that only the room can cut the text.
    EXPECT_EQ(xml(u"SELECT title FROM news", text, 512, 1000), -1107);
    // A room for the whole text gives all of it.
    ASSERT_EQ(xml(u"SELECT title FROM news", text, 1 << 20, 1000), 0);
    std::vector<XmlSet> sets;
    ASSERT_TRUE(parseXml(text, sets));
    EXPECT_EQ(sets.at(0).records.size(), 200u);
}

TEST_F(Output, AFieldOfTheCurrentRecordAsXmlOrByAPath) {
    // Record 0 holds an XML document, record 1 a text that is not XML, and record 2 a document
    // type whose entity b would expand to 10 times 10 letters.
    ASSERT_EQ(add(u"title\tbody\n地震\t<doc><a>1</a><b lang=\"zh\">二 &amp; 三</b></doc>\n"
                  u"plain\tnot xml <\n"
                  u"laughs\t<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY "
                  u"b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><d>&b;</d>\n"),
              3);
    // Ordering by rowid keeps the order of insertion, so the record numbers in the cases match the
    // lines added above.
    RecordSetHandle rs = query(u"SELECT title, body FROM news ORDER BY rowid");
    ASSERT_EQ(rs.iRecCount, 3);
    struct Case {
        int32_t rec;
        std::u16string field, path;
        int32_t code;
        std::string type, text;
    };
    const Case cases[] = {
        {0, u"title", u"", 0, "text", utf8(u"地震")},
        {0, u"BODY", u"", 0, "text", "<doc><a>1</a><b lang=\"zh\">二 &amp; 三</b></doc>"},
        {0, u"body", u"/doc/b", 0, "text", utf8(u"二 & 三")},
        {0, u"body", u"count(//*)", 0, "text", "3"},
        {0, u"body", u"/doc/[", -1100, "", ""},
        {1, u"body", u"/doc", -3024, "", ""},
        {2, u"body", u"/d", -3024, "", ""},  // entities of a document type are not read
        {0, u"nosuch", u"", -3011, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.field + u" " + c.path));
        // The record is chosen by iCurRec in the request's own copy of the handle, which leaves rs
        // unchanged for the next case. An empty path is sent as a null pointer.
        XmlFieldRequest req{};
        req.RecordSet = rs;
        req.RecordSet.iCurRec = c.rec;
        req.szText1 = c.field.c_str();
        req.szText2 = c.path.empty() ? nullptr : c.path.c_str();
        WideOut out(4096);
        int32_t chars = 4096;
        ASSERT_EQ(TOV_GetFieldValueByXml(h, &req, out.data(), &chars), c.code);
        // A failed call has no reply to parse, so the type and text of such cases are left empty
        // and not compared.
        if (c.code != 0) continue;
        const std::string doc = utf8(out.text());
        xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR);
        // This has to be fatal, since the next line reads the root element of d.
        ASSERT_NE(d, nullptr) << doc;
        // fieldOf copies the strings out, so the document can be freed before they are compared.
        const XmlField f = fieldOf(xmlDocGetRootElement(d));
        xmlFreeDoc(d);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.text, c.text);
    }
}

TEST_F(Output, RankingOrdersByRelevanceAndTheRelevanceOfARecordFollowsIt) {
    // The word is in 3 of 8 records. bm25 weighs a word by its rarity, about ln((8 - 3 + 0.5) / (3
    // + 0.5)) = 0.45 here. Without w1 to w4 it would be in 3 of 4 records and weigh next to
    // nothing, so the order could no longer be told reliably.
    ASSERT_EQ(add(u"title\tbody\n"
                  u"once\tthe market opened\n"
                  u"thrice\tmarket market market today\n"
                  u"none\tthe weather\n"
                  u"twice\tmarket and market\n"
                  u"w1\tsunny\nw2\train\nw3\tsnow\nw4\twind\n"),
              8);
    // This set has a bm25 column under a quoted name. The set called plain further down has none,
    // and asking for its relevance gives -3607.
    RecordSetHandle rs = query(
        u"SELECT title, bm25(\"news$fts\") AS \"bm25(news)\" FROM \"news$fts\" WHERE \"news$fts\" "
        u"MATCH 'market' ORDER BY rank");
    ASSERT_EQ(rs.iRecCount, 3);
    std::vector<int32_t> relevance;
    for (int32_t i = 0; i < 3; ++i) {
        RecordSetHandle at = rs;
        at.iCurRec = i;
        relevance.push_back(TOV_GetRecordRelevant(h, &at));
    }
    // bm25 itself is lower for a better match, which is why ORDER BY rank puts the best first. The
    // relevance runs the other way: positive, and falling along the set.
    EXPECT_GT(relevance[0], relevance[1]);
    EXPECT_GT(relevance[1], relevance[2]);
    EXPECT_GT(relevance[2], 0);
    std::string text;
    ASSERT_EQ(xml(u"SELECT title FROM \"news$fts\" WHERE \"news$fts\" MATCH 'market' ORDER BY "
                  u"rank",
                  text),
              0);
    std::vector<XmlSet> sets;
    ASSERT_TRUE(parseXml(text, sets));
    std::vector<std::string> order;
    for (const auto& r : sets.at(0).records) order.push_back(r.at(0).text);
    // The order follows how often the word occurs: three times, twice, once. It differs from the
    // order of insertion, so an unranked result would not pass.
    EXPECT_EQ(order, (std::vector<std::string>{"thrice", "twice", "once"}));

    RecordSetHandle plain = query(u"SELECT title FROM news");
    EXPECT_EQ(TOV_GetRecordRelevant(h, &plain), -3607);
    // The set has the records 0 to 2, so 3 is the first position past its end.
    RecordSetHandle past = rs;
    past.iCurRec = 3;
    EXPECT_EQ(TOV_GetRecordRelevant(h, &past), -1100);

    // A test search: one line per record, best first, with the words in their context.
    WideOut out(1024);
    // The size is in bytes, twice the 1024 units of the buffer.
    int32_t size = 2048;
    // The first word names the table and the rest is the search, as the -3000 for "nosuch market"
    // below shows. The result is the number of records found.
    EXPECT_EQ(TOV_SearchTest(h, u"news market", out.data(), &size), 3);
    const std::string lines = utf8(out.text());
    // The best match is "thrice", the second record added, and its line starts with 2.
    EXPECT_EQ(lines.substr(0, 2), "2\t");
    EXPECT_NE(lines.find("[market] [market] [market]"), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    EXPECT_EQ(TOV_SearchTest(h, u"news market AND (", out.data(), &size), -1100);
    EXPECT_EQ(TOV_SearchTest(h, u"nosuch market", out.data(), &size), -3000);
}

// A MarkRequest with its keywords inline.
struct Mark {
    // The 256 extra bytes hold the keywords behind the fixed part, so the room of 200 announced in
    // nWordsLen stays inside the allocation.
    Sized<MarkRequest> req{sizeof(MarkRequest) + 256};
    std::u16string text;
    // szText points into the member text and not into the argument, which may be a temporary. The
    // object therefore has to outlive the call that uses the request.
    Mark(const std::u16string& t, const std::u16string& m1, const std::u16string& m2,
         const std::u16string& words)
        : text(t) {
        // One UTF-16 unit takes at most three bytes in UTF-8, and one more is for the ending zero:
        // a text of 5 units announces 16.
        req->nTextLen = static_cast<int32_t>(t.size() * 3 + 1);
        req->szText = text.c_str();
        setText(req->szMark1, m1);
        setText(req->szMark2, m2);
        req->nWordsLen = 200;
        req.putText(offsetof(MarkRequest, szKeyWords), words);
    }
};

TEST_F(Output, KeywordsAreMarkedWithTheCallersMarksWhateverTheyHold) {
    struct Case {
        std::u16string text, mark1, mark2, words, marked;
    };
    // Keywords are separated by a space or a semicolon and found in either case, while the text
    // keeps its own: market marks Market. The second case has marks that would end a quoted SQL
    // string. A lone quote as keyword marks nothing.
    const Case cases[] = {
        {u"四川发生地震，Market rally", u"<b class=\"k\">", u"</b>", u"地震 market",
         u"四川发生<b class=\"k\">地震</b>，<b class=\"k\">Market</b> rally"},
        {u"drop the news table", u"'); DROP TABLE", u"\"--", u"news;table",
         u"drop the '); DROP TABLEnews\"-- '); DROP TABLEtable\"--"},
        {u"no keyword here", u"[", u"]", u"地震", u"no keyword here"},
        {u"quote\" inside", u"[", u"]", u"\"", u"quote\" inside"},
        {u"a \"quoted\" word", u"[", u"]", u"quoted", u"a \"[quoted]\" word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        Mark m(c.text, c.mark1, c.mark2, c.words);
        WideOut out(512);
        // Set again for every case, in bytes: 1024 for 512 units.
        int32_t size = 1024;
        ASSERT_EQ(TOV_MarkKeyWordEx(h, m.req.get(), out.data(), &size), 0);
        EXPECT_EQ(utf8(out.text()), utf8(c.marked));
    }
    // The table the second mark names is still there.
    EXPECT_EQ(add(u"title\nstill here\n"), 1);
}

TEST_F(Output, RelatedWordsComeFromTheRecordsTheWordsFind) {
    // The word is found in a, b and c. Among these "stocks" occurs twice and the other words once.
    // Record d has "stocks" but not "market", so its words must stay out.
    ASSERT_EQ(add(u"title\tbody\n"
                  u"a\tmarket rally stocks\n"
                  u"b\tmarket stocks fall\n"
                  u"c\tmarket bonds\n"
                  u"d\tweather sunny stocks\n"),
              4);
    struct Case {
        std::u16string table, word;
        int32_t room;
        int32_t code;
        std::string words;
    };
    // Words come by falling count and then by alphabet, without the word asked for. In 30 bytes,
    // "stocks;a;b" and its zero take 11 units or 22 bytes; adding ";bonds" would need 17 units or
    // 34 bytes, so the list stops before it.
    const Case cases[] = {
        {u"news", u"Market", 200, 1, "stocks;a;b;bonds;c;fall;rally"},
        {u"news", u"market", 30, 1, "stocks;a;b"},  // what fits 30 bytes of UTF-16
        {u"news", u"nothing", 200, -1, ""},         // an empty text: -1
        {u"nosuch", u"market", 200, 0, ""},         // the server failed: 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.table + u"\\" + c.word));
        // The buffer is exactly as large as the room announced, so guardsIntact() notices a write
        // past it.
        WideOut out(static_cast<size_t>(c.room / 2));
        EXPECT_EQ(
            TOV_GetRelevantWords(h, c.table.c_str(), out.data(), c.room, 0, 0, 0, c.word.c_str()),
            c.code);
        EXPECT_EQ(utf8(out.text()), c.words);
        EXPECT_TRUE(out.guardsIntact());
    }
    WideOut out(64);
    int32_t size = 128;
    // The same records are used here, but only the leading word comes back.
    EXPECT_EQ(TOV_PredictRelevantConcept(h, u"news", 0, out.data(), &size, 0, u"market", 0), 1);
    EXPECT_EQ(utf8(out.text()), "stocks");
}

TEST_F(Output, SessionsMarkAndFindWordsAtOnceWithoutSeeingEachOthersTexts) {
    // Besides "market" each word occurs once, so the alphabet decides and the list of related
    // words begins with "a". The threads rely on that first letter.
    ASSERT_EQ(add(u"title\tbody\na\tmarket stocks\nb\tmarket bonds\n"), 2);
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<TOV_HCONN> conns(kThreads);
    // Every thread gets a connection of its own, opened before any thread starts.
    for (auto& c : conns) ASSERT_EQ(openConn(server->port(), c), 0);
    // One counter per thread: each writes only its own element, so no lock is needed, and the
    // results are checked after the join.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    // t is captured by value, because the loop changes it while the threads are running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Thread 0 marks "wa" and expects "x <wa> y", thread 1 marks "wb", and so on. A
                // text or keyword from another session would give a different result.
                const std::u16string own =
                    u"w" + std::u16string(1, static_cast<char16_t>(u'a' + t));
                Mark m(u"x " + own + u" y", u"<", u">", own);
                WideOut out(256);
                int32_t size = 512;
                if (TOV_MarkKeyWordEx(conns[static_cast<size_t>(t)], m.req.get(), out.data(),
                                      &size) != 0 ||
                    out.text() != u"x <" + own + u"> y")
                    ++wrong[static_cast<size_t>(t)];
                WideOut words(64);
                if (TOV_GetRelevantWords(conns[static_cast<size_t>(t)], u"news", words.data(), 128,
                                         0, 0, 0, u"market") != 1 ||
                    words.text().substr(0, 1) != u"a")
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    // The join has to come before the counters are read and the connections closed, since the
    // threads use both.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << t;
    for (auto c : conns) TOV_CloseConn(c);
}

TEST_F(Output, TheQueryTextComesBackInTheCodePageItCameIn) {
    ASSERT_EQ(add(u"title\n地震\n"), 1);
    // The characters outside ASCII are what makes the two code pages differ. The condition also
    // has to match the record, so a count of 1 shows that the server read the text in the right
    // one.
    const std::u16string text = u"SELECT title FROM news WHERE title = '地震'";
    for (bool inUtf8 : {true, false}) {
        RecordSetHandle rs = query(text, nullptr, 0, inUtf8);
        ASSERT_EQ(rs.iRecCount, 1);
        WideOut out(256);
        int32_t size = 512;
        EXPECT_EQ(TOV_GetQuerySQL(h, &rs, out.data(), &size, inUtf8 ? 1 : 0), 0);
        EXPECT_EQ(out.text(), text);
        // After a refresh too.
        ASSERT_EQ(TOV_RefreshVQDataSet(h, &rs), 0);
        // The size is passed by pointer, so the full room is given again before the second call.
        size = 512;
        EXPECT_EQ(TOV_GetQuerySQL(h, &rs, out.data(), &size, inUtf8 ? 1 : 0), 0);
        EXPECT_EQ(out.text(), text);
    }
}

TEST_F(Output, StatementsThatCloseOrNarrowOtherRecordSets) {
    // With these numbers "low" holds A and B, and "odd" holds A and C.
    ASSERT_EQ(add(u"title\tn\nA\t1\nB\t2\nC\t3\nD\t4\n"), 4);
    RecordSetHandle low = query(u"SELECT title FROM news WHERE n <= 2");
    RecordSetHandle odd = query(u"SELECT title FROM news WHERE n % 2 = 1");
    ASSERT_EQ(low.iRecCount, 2);

    // 96: the new set, and the old ones are closed.
    RecordSetHandle fresh{};
    // The length goes in as the size of the handle to be filled, and is set again before later
    // calls because it is passed by pointer.
    int32_t len = sizeof fresh;
    RecordSetHandle old[] = {low};
    EXPECT_EQ(
        TOV_ExecSqlByCloseOldQuery(h, u"SELECT title FROM news", 0, &fresh, &len, old, 1, 30, 1),
        4);
    EXPECT_EQ(fresh.iRecCount, 4);
    // A handle begins with its 12-byte key, which is what makes the cast to QueryKey work. -1104
    // is the code for a set that is no longer open.
    EXPECT_EQ(TOV_ValidateQuery(h, reinterpret_cast<QueryKey*>(&low)), -1104);
    // A statement that fails closes nothing.
    RecordSetHandle keep[] = {fresh};
    // The set listed for closing is the one just opened, and the next line checks that it is still
    // valid.
    EXPECT_EQ(TOV_ExecSqlByCloseOldQuery(h, u"SELEC x", 0, &low, &len, keep, 1, 30, 1), -3506);
    EXPECT_EQ(TOV_ValidateQuery(h, reinterpret_cast<QueryKey*>(&fresh)), 0);

    // 108: the records of the statement that are in every set listed (bit 0: in none).
    struct Case {
        uint32_t flags;
        int32_t count;
        std::string titles;
    };
    // The statement finds A to D and "odd" holds A and C. Flags of 0 keep what is in both; bit 0
    // keeps the rest, B and D.
    const Case cases[] = {{0, 2, "A\nC\n"}, {1, 2, "B\nD\n"}};
    for (const auto& c : cases) {
        RecordSetHandle within{};
        len = sizeof within;
        RecordSetHandle sets[] = {odd};
        ASSERT_EQ(TOV_ExecSql3(h, u"SELECT title FROM news ORDER BY n", 0, &within, &len, sets, 1,
                               c.flags, u"a", u"b", 30, 1),
                  c.count);
        ASSERT_EQ(within.iRecCount, c.count);
        BulkReadRequest req{};
        // Only the key is needed to read records, and it is the first 12 bytes of the handle.
        std::memcpy(&req.Key, &within, 12);
        req.Params.byParam = 1;
        std::vector<uint8_t> buf(4096);
        const int32_t size = static_cast<int32_t>(buf.size());
        ASSERT_EQ(TOV_BulkGetRecord(h, buf.data(), &size, &req), c.count);
        // The reply starts with a 12-byte head whose first four bytes give the total size, low
        // byte first. For "A\nC\n" that is 16, which leaves 4 bytes of text.
        EXPECT_EQ(
            std::string(reinterpret_cast<char*>(buf.data()) + 12, wire::getU32le(buf.data()) - 12),
            c.titles);
        // Command 108 leaves the listed sets open; this is what tells it from 109 below, and the
        // second case needs "odd" again.
        EXPECT_EQ(TOV_ValidateQuery(h, reinterpret_cast<QueryKey*>(&odd)), 0);
    }
    // Sets of another table, or of values, cannot be matched by row.
    RecordSetHandle computed = query(u"SELECT title || '!' FROM news");
    // A computed title belongs to no column of a row, so this set offers nothing to match the
    // statement's records against.
    RecordSetHandle sets[] = {computed};
    RecordSetHandle none{};
    len = sizeof none;
    EXPECT_EQ(TOV_ExecSql3(h, u"SELECT title FROM news", 0, &none, &len, sets, 1, 0, nullptr,
                           nullptr, 30, 1),
              -1100);
    // Within other sets only a query runs: a change is refused before it is made.
    len = sizeof none;
    RecordSetHandle oddOnly[] = {odd};
    // RETURNING makes the DELETE yield records as a query does, so the refusal cannot depend on
    // whether the statement has a result. The count of 4 after it shows that no row was lost.
    EXPECT_EQ(TOV_ExecSql3(h, u"DELETE FROM news RETURNING title", 0, &none, &len, oddOnly, 1, 0,
                           nullptr, nullptr, 30, 1),
              -3502);
    EXPECT_EQ(query(u"SELECT title FROM news").iRecCount, 4);
    // 109: as 108, and the sets listed are closed (also one listed twice).
    RecordSetHandle odd2[] = {odd, odd};
    len = sizeof none;
    EXPECT_EQ(TOV_ExecSql3Ex(h, u"SELECT title FROM news", 0, &none, &len, odd2, 2, 0, nullptr,
                             nullptr, 30, 1),
              2);
    EXPECT_EQ(TOV_ValidateQuery(h, reinterpret_cast<QueryKey*>(&odd)), -1104);
    len = sizeof none;
    // Only the first entry is passed this time. It was closed by the call before, so it can no
    // longer be used to narrow a statement.
    EXPECT_EQ(TOV_ExecSql3(h, u"SELECT title FROM news", 0, &none, &len, odd2, 1, 0, nullptr,
                           nullptr, 30, 1),
              -1104);
}

TEST_F(Output, RowIdsSubsetsAndTheCountsOfPagedSets) {
    ASSERT_EQ(add(u"title\tn\nA\t1\nB\t2\nC\t3\nD\t4\nE\t5\n"), 5);
    ASSERT_EQ(sql(u"DELETE FROM news WHERE n = 1"), 1);  // row ids 2 to 5 remain
    // Ordered by n descending, position 0 is E with row id 5 and position 3 is B with row id 2.
    // Positions and row ids thus run in opposite directions and cannot be mistaken for each other.
    RecordSetHandle rs = query(u"SELECT title FROM news ORDER BY n DESC");
    ASSERT_EQ(rs.iRecCount, 4);
    // The key is a view of the first bytes of rs, so it follows any change to rs and must not
    // outlive it.
    const QueryKey* key = reinterpret_cast<const QueryKey*>(&rs);
    // A count(*) record comes from no single row, so asking for its row id is refused.
    RecordSetHandle computed = query(u"SELECT count(*) FROM news");
    const QueryKey* computedKey = reinterpret_cast<const QueryKey*>(&computed);
    struct Case {
        const char* what;
        int32_t got, want;
    };
    // The calls are made while this array is being built, in the order listed; the loop after it
    // only compares.
    const Case cases[] = {
        {"105 first", TOV_GetRowNativeId(h, key, 0), 5},
        {"105 last", TOV_GetRowNativeId(h, key, 3), 2},
        {"105 past the end", TOV_GetRowNativeId(h, key, 4), -1100},
        {"105 values", TOV_GetRowNativeId(h, computedKey, 0), -1100},
        {"107", TOV_VQExpandTo(h, key, 100), 4},
        {"34956", TOV_GetVQMaxRecordCount(h, key), 4},
        {"34955 main", TOV_GetRecCountByDbName(h, key, u"MAIN"), 4},
        {"34955 empty", TOV_GetRecCountByDbName(h, key, u""), 4},
        {"34955 other", TOV_GetRecCountByDbName(h, key, u"other"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    // 95: a random subset in the set's order; the same seed picks the same records.
    auto subset = [&](std::vector<int32_t> values, QueryKey& out) {
        // The count passed along leaves this extra value out, so the server sees only the caller's
        // values.
        values.push_back(0);  // never an empty array: the library refuses a null one
        return TOV_RandomSubSetQuery(h, key, values.data(), static_cast<int32_t>(values.size() - 1),
                                     &out);
    };
    QueryKey a{}, b{}, all{};
    // The first value is how many records to pick, the second the seed. With no values at all the
    // whole set of 4 comes back, and a negative number is refused.
    ASSERT_EQ(subset({2, 77}, a), 2);
    ASSERT_EQ(subset({2, 77}, b), 2);
    EXPECT_EQ(a.iRecCount, 2);
    // Equal content does not mean a shared set: each call opens one with a number of its own.
    EXPECT_NE(a.iQueryNo, b.iQueryNo);
    EXPECT_EQ(subset({}, all), 4);
    EXPECT_EQ(subset({-1}, all), -1100);
    // Reading positions and refreshing need a full handle, so the three parts of the key are
    // filled in and the rest stays zero.
    RecordSetHandle ha{a.iQueryNo, a.iRecCount, a.dwOpaque2, 0, 0, 0};
    RecordSetHandle hb{b.iQueryNo, b.iRecCount, b.dwOpaque2, 0, 0, 0};
    std::vector<int32_t> ids[2];
    for (int k = 0; k < 2; ++k) {
        for (int32_t i = 0; i < 2; ++i)
            ids[k].push_back(TOV_GetRowNativeId(h, reinterpret_cast<QueryKey*>(k ? &hb : &ha), i));
        // The set is ordered by falling n, and the row ids fall with it. A subset in the order of
        // picking could have them the other way round.
        EXPECT_GT(ids[k][0], ids[k][1]);  // the set's order: n descending
    }
    EXPECT_EQ(ids[0], ids[1]);
    // A subset refreshes as it is.
    EXPECT_EQ(TOV_RefreshVQDataSet(h, &ha), 0);
    EXPECT_EQ(ha.iRecCount, 2);
}

// An ExportRequest with its body inline.
struct Export {
    // The allocation ends right after the body's closing zero: "SELECT 1" has 8 characters and
    // needs 18 bytes behind the fixed part. nSize below repeats the same sum, so the two must be
    // changed together.
    Sized<ExportRequest> req;
    // A most of 0 sets no limit.
    explicit Export(const std::u16string& file, const std::u16string& body, uint32_t most = 0,
                    uint32_t flags = 0)
        : req(offsetof(ExportRequest, szBody) + (body.size() + 1) * 2) {
        req->nSize = static_cast<int32_t>(offsetof(ExportRequest, szBody) + (body.size() + 1) * 2);
        setText(req->szName1, file);
        req->dwValue1 = most;
        req->dwValue2 = flags;
        req.putText(offsetof(ExportRequest, szBody), body);
    }
};

TEST_F(Output, RecordsAreWrittenToAFileOfTheExportFolder) {
    // The escaped tab in the second title becomes a real tab in the table. The export has to
    // escape it again, or the line would have one field too many.
    ASSERT_EQ(add(u"title\tn\n地震\t1\ntab\\there\t2\nC\t3\n"), 3);
    const auto file = server->dir() / "exports" / "news.txt";
    // The file is read as raw bytes because it will hold two encodings one after the other. A file
    // that cannot be opened gives an empty string.
    auto content = [&] {
        std::string s;
        if (FILE* f = std::fopen(file.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    };
    // Starts at a value no export reports, so the check for 3 shows that the call filled it in.
    int32_t written = -1;
    Export all(u"news.txt", u"SELECT title, n FROM news ORDER BY n");
    ASSERT_EQ(TOV_OutputRecToText(h, &written, all.req.get(), u""), 3);
    EXPECT_EQ(written, 3);
    // With an empty last argument the first line consists of the field names.
    EXPECT_EQ(content(), ansi(u"title\tn\n地震\t1\ntab\\there\t2\nC\t3\n"));
    // At most two records, in UTF-8, after a first line of the caller's, added to the file.
    Export two(u"news.txt", u"SELECT title FROM news ORDER BY n", 2, 3);
    ASSERT_EQ(TOV_OutputRecToText(h, &written, two.req.get(), u"标题"), 2);
    // The first export is still there in the ANSI code page, followed by the second in UTF-8. The
    // caller's line stands where the field names would be.
    EXPECT_EQ(content(), ansi(u"title\tn\n地震\t1\ntab\\there\t2\nC\t3\n") +
                             utf8(u"标题\n地震\ntab\\there\n"));

    struct Case {
        std::u16string file, body;
        int32_t code;
    };
    // The first three cases vary the file name: one that climbs out of the folder, a hidden one
    // and an empty one. The others use a plain name and vary the statement.
    const Case cases[] = {
        {u"../escape.txt", u"SELECT 1", -1100},
        {u".hidden", u"SELECT 1", -1100},
        {u"", u"SELECT 1", -1100},
        {u"x.txt", u"DELETE FROM news", -3502},
        {u"x.txt", u"SELECT * FROM quirn_users", -3017},
        {u"x.txt", u"", -1100},
    };
    for (const auto& c : cases) {
        Export e(c.file, c.body);
        EXPECT_EQ(TOV_OutputRecToText(h, &written, e.req.get(), u""), c.code) << utf8(c.file);
    }
    // The export folder lies directly under the server's directory, so this is where
    // "../escape.txt" would have ended up.
    EXPECT_FALSE(std::filesystem::exists(server->dir() / "escape.txt"));
    EXPECT_EQ(query(u"SELECT title FROM news").iRecCount, 3);
    loginReader();
    EXPECT_EQ(TOV_OutputRecToText(reader, &written, all.req.get(), u""), -3205);
}

TEST_F(Output, ABulkUpdateChangesAllOrNothing) {
    ASSERT_EQ(add(u"title\tn\nA\t1\nB\t2\n"), 2);
    struct Case {
        std::u16string text;
        int32_t code;
    };
    // The code of a success is the number of records changed: 2 by the UPDATE and 1 by the INSERT.
    // The failing texts with two statements begin with a valid UPDATE to 0, so a change that was
    // not undone would show in the table.
    const Case cases[] = {
        {u"UPDATE news SET n = n + 10; INSERT INTO news(title, n) VALUES ('C', 3);", 3},
        {u"UPDATE news SET n = 0; INSERT INTO news(nosuch) VALUES (1)", -3506},
        {u"UPDATE news SET n = 0; SELECT * FROM news", -3502},
        {u"UPDATE news SET n = 0; DROP TABLE news", -3502},
        {u"UPDATE news SET n = 0; INSERT INTO quirn_users(name) VALUES ('x')", -3017},
        {u"UPDATE news SET n = 0; UPDATE news SET photo = zeroblob(1000000000)", -1108},
        {u"", -1100},
        {u";;", -1100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TOV_BulkUpdate(h, c.text.c_str()), c.code) << utf8(c.text);
    // Only the first one changed anything.
    EXPECT_EQ(query(u"SELECT title FROM news WHERE n >= 3").iRecCount, 3);
    // The first text left n at 11, 12 and 3, so the final count of zeros can only come from the
    // reader's statement.
    loginReader();
    EXPECT_EQ(TOV_BulkUpdate(reader, u"UPDATE news SET n = 0"), -3213);
    EXPECT_EQ(query(u"SELECT title FROM news WHERE n = 0").iRecCount, 0);
}

TEST_F(Output, FieldMapsAreKeptAcrossARestart) {
    std::vector<FieldMapEntry> entries(2);
    // Each entry is filled with its own byte, 0x41 and 0x42, so swapped or repeated entries would
    // be noticed.
    for (size_t i = 0; i < entries.size(); ++i)
        std::memset(entries[i].abData, static_cast<int>(0x41 + i), sizeof entries[i].abData);
    ASSERT_EQ(TOV_SetFieldMap(h, u"映射", 2, entries.data()), 0);
    ASSERT_EQ(TOV_SetFieldMap(h, u"empty", 0, entries.data()), 0);
    loginReader();
    // The refused call asks for 0 entries under the same name. Had it gone through, the map read
    // after the restart would be empty.
    EXPECT_EQ(TOV_SetFieldMap(reader, u"映射", 0, entries.data()), -3205);

    // The connection is closed before the server goes away, and zeroed so that TearDown does not
    // close it again.
    TOV_CloseConn(reader);
    reader = 0;
    ASSERT_NO_FATAL_FAILURE(restart());

    struct Case {
        std::u16string name;
        int32_t capacity;
        int32_t code, count;
        size_t filled;
    };
    // Both the code and the count tell how many entries are stored, not how many were copied. With
    // room for 1 of 2 entries they are still 2, and only one is filled. For an unknown name the
    // count becomes 0.
    const Case cases[] = {
        {u"映射", 5, 2, 2, 2},  {u"映射", 1, 2, 2, 1},       {u"映射", 0, 2, 2, 0},
        {u"empty", 3, 0, 0, 0}, {u"nosuch", 3, -1100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.name) + " " + std::to_string(c.capacity));
        // At least one element is allocated, so that a capacity of 0 still passes a usable
        // pointer.
        std::vector<FieldMapEntry> got(static_cast<size_t>(std::max(c.capacity, 1)));
        // A filler that is neither 0 nor an expected byte shows that the call clears the entries
        // it has no data for, up to the capacity, even when the name is unknown.
        std::memset(got.data(), 0x7F, got.size() * sizeof(FieldMapEntry));
        int32_t n = c.capacity;
        EXPECT_EQ(TOV_GetFieldMap(h, c.name.c_str(), &n, got.data()), c.code);
        EXPECT_EQ(n, c.count);
        for (size_t i = 0; i < static_cast<size_t>(c.capacity); ++i) {
            const uint8_t want = i < c.filled ? static_cast<uint8_t>(0x41 + i) : 0;
            EXPECT_EQ(got[i].abData[0], want) << i;
            EXPECT_EQ(got[i].abData[31], want) << i;
        }
    }
}

TEST_F(Output, HostileHandlesAndLengthsGetCodesNotCrashes) {
    ASSERT_EQ(add(u"title\tbody\nA\tmarket\n"), 1);
    RecordSetHandle rs = query(u"SELECT title, body FROM news");
    ASSERT_EQ(rs.iRecCount, 1);
    RecordSetHandle forged = rs;
    // One bit of the handle is flipped and its query number stays right, so the number alone must
    // not be enough to reach the set.
    forged.dwOpaque2 ^= 1;
    const auto handle = raw(forged);
    RecordSetHandle past = rs;
    past.iCurRec = 1;
    // The first 12 bytes of the forged handle, for the commands that take only a key.
    const auto key = raw(&forged, 12);
    // Another session's handle is no better than a forged one.
    TOV_HCONN other = 0;
    ASSERT_EQ(openConn(server->port(), other), 0);
    RecordSetHandle theirs = query(u"SELECT title FROM news", nullptr, other);
    const auto theirKey = raw(&theirs, 12);

    // Builds the body of command 106 from its fixed part and a free tail. Since tag, size and flag
    // are arguments, a case can spoil one of them and leave the others valid.
    auto multiSql = [](uint32_t tag, int32_t size, uint8_t flag, std::vector<uint8_t> tail) {
        return cat({u32le(tag), u32le(static_cast<uint32_t>(size)), u32le(20), {flag}, tail});
    };
    struct Case {
        const char* what;
        uint32_t main, sub;
        std::vector<uint8_t> body;
        int32_t code;
    };
    // Most bodies announce more than they carry, or stop too early. In "106 count lies" 5
    // statements are announced and one follows. 0xFFFFFFFF is also -1 when read as signed. "106
    // texts" and "92 text beyond" are accepted with 0, which shows that the checks do not refuse
    // everything.
    const Case cases[] = {
        {"106 bad tag", 106, 0, multiSql(1, 4096, 0, cat({u32le(1), withZero("SELECT 1"), {0}})),
         -1100},
        {"106 count lies", 106, 0,
         multiSql(0x20080512, 4096, 0, cat({u32le(5), withZero("SELECT 1"), {0}})), -1100},
        {"106 huge count", 106, 0,
         multiSql(0x20080512, 4096, 0, cat({u32le(0xFFFFFFFF), zeros(64)})), -1100},
        {"106 no end", 106, 0, multiSql(0x20080512, 4096, 0, cat({u32le(1), bytesOf("SELECT 1")})),
         -1100},
        {"106 size 0", 106, 0,
         multiSql(0x20080512, 0, 0, cat({u32le(1), withZero("SELECT 1"), {0}})), -1100},
        {"106 texts", 106, 0,
         multiSql(0x20080512, 4096, 1, cat({bytesOf("AB"), u32le(1), withZero("SELECT 1"), {0}})),
         0},
        {"106 texts, no zero", 106, 0, multiSql(0x20080512, 4096, 1, bytesOf("ABCDEFGH")), -1100},
        {"106 short", 106, 0, bytesOf("\x12\x05\x08"), -1100},
        {"103 short", 103, 0, handle, -1100},
        {"103 forged", 103, 0, cat({handle, zeros(50), bytesOf("title")}), -1104},
        {"103 no name", 103, 0, cat({raw(rs), zeros(50)}), -1100},
        {"103 past the end", 103, 0, cat({raw(past), zeros(50), bytesOf("title")}), -3024},
        {"92 words beyond", 92, 0, cat({u32le(10), zeros(36), u32le(0x7FFFFFF0), zeros(8)}), -1100},
        {"92 negative", 92, 0, cat({u32le(0xFFFFFFFF), zeros(36), u32le(4), zeros(8)}), -1100},
        {"92 text beyond", 92, 0,
         cat({u32le(1000), zeros(36), u32le(4), bytesOf("ab"), zeros(4), bytesOf("ab")}), 0},
        {"16:136 short", 16, 136, u32le(1), -1100},
        {"16:136 no table", 16, 136, cat({zeros(16), withZero("market")}), -1100},
        {"34953 short", 34953, 0, zeros(5), -1100},
        {"16386 forged", 16386, 0, handle, -1104},
        {"16387 forged", 16387, 0, handle, -1104},
        {"16387 theirs", 16387, 0, raw(theirs), -1104},
        {"96 empty", 96, 0, {}, -1100},
        {"108 empty", 108, 0, {}, -1100},
        {"96 no count", 96, 0, withZero("SELECT 1"), -1100},
        {"96 count lies", 96, 0, cat({withZero("SELECT 1"), {0}, u32le(1000)}), -1100},
        {"108 list lies", 108, 0, cat({withZero("SELECT 1"), {0}, u32le(2), zeros(8)}), -1100},
        {"108 forged", 108, 0, cat({withZero("SELECT 1"), {0}, u32le(1), zeros(8), handle}), -1104},
        {"108 text lies", 108, 0, cat({withZero("SELECT 1"), {0}, u32le(0), zeros(4), u32le(99)}),
         -1100},
        {"105 forged", 105, 0, cat({key, u32le(0)}), -1104},
        {"105 theirs", 105, 0, cat({theirKey, u32le(0)}), -1104},
        {"105 short", 105, 0, raw(&rs, 12), -1100},
        {"95 values lie", 95, 0, cat({raw(&rs, 12), u32le(100), u32le(1)}), -1100},
        {"95 negative", 95, 0, cat({raw(&rs, 12), u32le(0xFFFFFFFF)}), -1100},
        {"107 short", 107, 0, raw(&rs, 12), -1100},
        {"34955 forged", 34955, 0, cat({key, withZero("main")}), -1104},
        {"34956 forged", 34956, 0, key, -1104},
        {"16395 count lies", 16395, 0, cat({field("m", 64), u32le(3), zeros(64)}), -1100},
        {"16395 huge count", 16395, 0, cat({field("m", 64), u32le(0xFFFFFFFF), zeros(32)}), -1100},
        {"16395 no name", 16395, 0, cat({field("", 64), u32le(0)}), -1100},
        {"16396 negative", 16396, 0, cat({u32le(0xFFFFFFFF), withZero("m")}), -1100},
        {"16396 short", 16396, 0, zeros(2), -1100},
        {"91 empty", 91, 0, {}, -1100},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> reply;
        // The bodies are sent as raw bytes, because lengths that contradict the data are the point
        // of these cases.
        EXPECT_EQ(command(h, c.main, c.sub, c.body, &reply), c.code) << c.what;
    }
    // A right code for the last case alone would not show that the process is the one to go on
    // serving, so this is asked separately.
    EXPECT_TRUE(server->alive());
    // The session and the other one go on working.
    EXPECT_EQ(query(u"SELECT title FROM news").iRecCount, 1);
    // The handle this session was refused still works in the session that opened it, so the
    // attempts above did not close the set.
    EXPECT_EQ(TOV_ValidateQuery(other, reinterpret_cast<QueryKey*>(&theirs)), 0);
    TOV_CloseConn(other);
}

}  // namespace
}  // namespace quirn::test
