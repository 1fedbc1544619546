// The client's text handling and output formats, without a server: display widths, aligned
// tables, CSV, the record text the server sends, and how input is cut into statements.
#include <gtest/gtest.h>

#include <sstream>

#include "client/args.h"
#include "client/format.h"
#include "client/recordtext.h"
#include "client/script.h"
#include "client/shell.h"
#include "client/text.h"

namespace qcli {
namespace {

// The unit is terminal columns, neither bytes nor code points. "北京 Beijing" is 2 × 2 for the
// ideographs, 1 for the space and 7 for the Latin letters, 12 in all, while a combining mark or a
// zero-width space adds nothing.
TEST(ClientText, DisplayWidthCountsWideCharactersTwice) {
    struct Case {
        const char* text;
        size_t width;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"新闻", 4},       // CJK ideographs
        {"ｱｲ", 2},         // half-width katakana stay narrow
        {"ＡＢ", 4},       // full-width Latin
        {"한국", 4},       // Hangul syllables
        {"e\xCC\x81", 1},  // e + combining acute
        {"a\xE2\x80\x8B"
         "b",
         2},                      // zero-width space
        {"\xF0\x9F\x98\x80", 2},  // an emoji
        {"\xF0\xA0\x80\x80", 2},  // an ideograph outside the BMP (U+20000)
        {"北京 Beijing", 12},
        {"\xFF", 1},  // a broken byte shows as one replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(ClientText, Utf16RoundTripAndBrokenInput) {
    const std::string text = "Quirn 新闻 \xF0\x9F\x98\x80";
    const std::u16string w = toUtf16(text);
    // Five letters, a space, two ideographs and another space make 9 units, and the pair brings
    // them to 11.
    EXPECT_EQ(w.size(), 11u);  // the emoji is a surrogate pair
    EXPECT_EQ(toUtf8(w), text);
    // Overlong, surrogate and cut sequences become U+FFFD, one per bad byte.
    EXPECT_EQ(toUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
    // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow, so each of
    // them is replaced on its own.
    EXPECT_EQ(toUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
    // The last character has only two of its three bytes. The good text before it is kept and both
    // leftover bytes are replaced.
    EXPECT_EQ(toUtf16("ab\xE6\x96"), u"ab\uFFFD\uFFFD");
    // A lone high surrogate has no UTF-8 form either, so the way back also yields U+FFFD, here as
    // its three bytes.
    EXPECT_EQ(toUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
    // A fixed field is read up to its terminator or its end.
    const char16_t field[3] = {u'a', u'b', u'c'};
    // The array has no terminator, so only the length argument stops the read.
    EXPECT_EQ(toUtf8(field, 3), "abc");
}

TEST(ClientText, FitWidthNeverSplitsACharacter) {
    // Two ideographs take 4 columns and a third would need 6, so the fifth column stays unused.
    EXPECT_EQ(fitWidth("新闻报道", 5), "新闻");
    EXPECT_EQ(fitWidth("ab新", 3), "ab");
    EXPECT_EQ(fitWidth("ab新", 4), "ab新");
    // The accent takes no column of its own, so it stays with its base letter even when the width
    // is already used up.
    EXPECT_EQ(fitWidth("e\xCC\x81x", 1), "e\xCC\x81");
}

// Runs the real printer into a string, so the tests below compare whole outputs, including spaces
// and line ends.
std::string render(const ResultTable& t, FormatOptions o = {}) {
    std::ostringstream out;
    printTable(out, t, o);
    return out.str();
}

TEST(ClientFormat, AlignedTableMeasuresChineseInColumns) {
    ResultTable t;
    t.columns = {"id", "title", "date"};
    t.rows = {{"1", "北京新闻", "2024-01-05"}, {"12", "Weather", std::nullopt}};
    // The title column is 8 wide because four ideographs take 8 columns, although they are 12
    // bytes. Headers are centred, the id column is right-aligned since it holds only numbers, and
    // a null in the last column leaves no trailing space after the bar.
    EXPECT_EQ(render(t),
              " id |  title   |    date\n"
              "----+----------+------------\n"
              "  1 | 北京新闻 | 2024-01-05\n"
              " 12 | Weather  |\n"
              "(2 rows)\n");
}

TEST(ClientFormat, AlignedCellsEscapeControlsAndCutLongValues) {
    ResultTable t;
    t.columns = {"body"};
    t.rows = {{"line one\nline\ttwo\x01"}, {"新闻新闻新闻"}};
    FormatOptions o;
    // The limit includes the ellipsis: "line one" takes 8 columns and the mark the ninth, and four
    // ideographs plus the mark also make 9. The rule is 11 dashes because the cell has a space on
    // each side.
    o.maxColumnWidth = 9;
    o.footer = false;
    EXPECT_EQ(render(t, o),
              "   body\n"
              "-----------\n"
              " line one…\n"
              " 新闻新闻…\n");
    // A width of 0 means no limit, so this checks the escaping alone. Controls without a short
    // escape are written as hex.
    EXPECT_EQ(alignedCell("a\nb\tc\r\x7f", 0), "a\\nb\\tc\\r\\x7f");
    EXPECT_EQ(alignedCell("\xC2\x85", 0), "\\u0085");  // a C1 control
    // The cut end stays within the width even when a wide character does not fit.
    EXPECT_EQ(displayWidth(alignedCell("新闻新闻", 4)), 3u);
}

TEST(ClientFormat, NumericColumnsAlignRightTextColumnsLeft) {
    ResultTable t;
    t.columns = {"n", "mixed"};
    // A single value that is no number turns a whole column to the left, as "x" does for the
    // second one. Nulls have no say in this, so the first column stays numeric and its null text
    // is right-aligned with the numbers.
    t.rows = {{"-1.5e3", "7"}, {"42", "x"}, {std::nullopt, "100"}};
    FormatOptions o;
    o.nullText = "∅";
    o.footer = false;
    EXPECT_EQ(render(t, o),
              "   n    | mixed\n"
              "--------+-------\n"
              " -1.5e3 | 7\n"
              "     42 | x\n"
              "      ∅ | 100\n");
}

TEST(ClientFormat, TitleFooterShortRowsAndNoHeader) {
    ResultTable t;
    t.title = "Table news";
    t.footer = "(1 field)";
    t.columns = {"a", "b"};
    // The row has one cell for two columns. The missing cell prints as an empty one.
    t.rows = {{"only"}};
    // A footer set in the table takes the place of the row count.
    EXPECT_EQ(render(t),
              "Table news\n"
              "  a   | b\n"
              "------+---\n"
              " only |\n"
              "(1 field)\n");
    FormatOptions o;
    // Switching the header off also drops the rule beneath it.
    o.header = false;
    o.footer = false;
    ResultTable one;
    one.columns = {"a"};
    one.rows = {{"x"}};
    EXPECT_EQ(render(one, o), " x\n");
    ResultTable none;
    none.columns = {"a"};
    EXPECT_EQ(render(none), " a\n---\n(0 rows)\n");
    ResultTable fieldless;
    // Rows without any columns print neither header, rule nor blank lines, just their count.
    fieldless.rows = {{}, {}};
    EXPECT_EQ(render(fieldless), "(2 rows)\n");
}

TEST(ClientFormat, CsvQuotesOnlyWhatNeedsIt) {
    struct Case {
        const char* value;
        const char* field;
    } cases[] = {
        {"plain", "plain"},
        {"新闻", "新闻"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" padded", "\" padded\""},
        {"", "\"\""},  // an empty text is not a null
    };
    for (const auto& c : cases) EXPECT_EQ(csvField(c.value, ','), c.field) << c.value;
    EXPECT_EQ(csvField("a;b", ';'), "\"a;b\"");
    EXPECT_EQ(csvField("a,b", ';'), "a,b");
    EXPECT_EQ(csvField("NULL", ',', "NULL"), "\"NULL\"");  // the --null text as a value

    ResultTable t;
    t.columns = {"id", "title"};
    t.rows = {{"1", "北京, 上海"}, {"2", std::nullopt}, {"3", ""}};
    FormatOptions o;
    o.mode = OutputMode::kCsv;
    EXPECT_EQ(render(t, o), "id,title\r\n1,\"北京, 上海\"\r\n2,\r\n3,\"\"\r\n");
    o.nullText = "NULL";
    EXPECT_EQ(render(t, o), "id,title\r\n1,\"北京, 上海\"\r\n2,NULL\r\n3,\"\"\r\n");
    o.nullText.clear();
    t.rows.pop_back();
    o.header = false;
    o.csvSeparator = '\t';
    EXPECT_EQ(render(t, o), "1\t北京, 上海\r\n2\t\r\n");
}

TEST(ClientRecordText, FieldsEscapesNullsAndBlobs) {
    std::vector<std::vector<Cell>> recs;
    size_t bad = 0;
    // Tabs part the fields and a line feed ends a record. \N as a whole field is null, and a field
    // starting with \x is hex for raw bytes, so \x00ff41 becomes the bytes 00, FF and "A".
    ASSERT_TRUE(parseRecordText("1\t北京\\t新闻\t\\N\n2\ta\\\\b\\nc\t\\x00ff41\n", recs, bad));
    ASSERT_EQ(recs.size(), 2u);
    ASSERT_EQ(recs[0].size(), 3u);
    EXPECT_EQ(*recs[0][1], "北京\t新闻");
    EXPECT_FALSE(recs[0][2].has_value());
    EXPECT_EQ(*recs[1][1], "a\\b\nc");
    // The length is given because the value starts with a NUL. The literal is split because "A" is
    // a hex digit and would otherwise be read as part of the \xff escape.
    EXPECT_EQ(*recs[1][2], std::string("\x00\xff"
                                       "A",
                                       3));
    // A final line without its line feed is a record too; an empty field is an empty text.
    ASSERT_TRUE(parseRecordText("x\t", recs, bad));
    // One record, not three: each call replaces what the vector held before.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].size(), 2u);
    EXPECT_EQ(*recs[0][1], "");
    // The first line is good in each text, so the reported number 2 shows that bad records are
    // counted from 1. The faults are an unknown escape, half a hex pair, characters that are not
    // hex, and a backslash with nothing after it.
    for (const char* broken : {"ok\nbad\\q", "ok\n\\x0", "ok\n\\xzz", "ok\nend\\"}) {
        EXPECT_FALSE(parseRecordText(broken, recs, bad)) << broken;
        EXPECT_EQ(bad, 2u) << broken;
    }
    // What the client writes reads back as the same values.
    const std::string value = "tab\there\\ and\r\nbreak";
    // The tab inside the value is escaped, so the bare tab added here is the only one that parts
    // fields.
    ASSERT_TRUE(parseRecordText(recordField(value) + "\t" + recordField("新闻"), recs, bad));
    EXPECT_EQ(*recs[0][0], value);
    EXPECT_EQ(*recs[0][1], "新闻");
}

TEST(ClientScript, StatementsEndAtSemicolonsOutsideQuotesAndComments) {
    const auto items = splitScript(
        "SELECT 'a;b' FROM t; SELECT \"x;y\"\n"
        "  FROM u -- a comment; not the end\n"
        ";\n"
        "\\dt\n"
        "/* block; comment */ SELECT 1;\n"
        "SELECT 'it''s;' ;;\n"
        "  \\d news  \n"
        "SELECT 'unfinished'");
    // The second semicolon in ";;" ends an empty statement, which yields no item.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0].text, "SELECT 'a;b' FROM t");
    // The line comment after the statement is dropped with the space before it, while the leading
    // block comment of item 3 is kept as part of its text.
    EXPECT_EQ(items[1].text, "SELECT \"x;y\"\n  FROM u");
    // The line is the one where the item starts, counted from 1, not the one where its semicolon
    // stands.
    EXPECT_EQ(items[1].line, 1);
    EXPECT_EQ(items[2].kind, ScriptItem::kMeta);
    // The backslash is removed, and so are the blanks around a meta-command, as item 5 shows.
    EXPECT_EQ(items[2].text, "dt");
    EXPECT_EQ(items[2].line, 4);
    EXPECT_EQ(items[3].text, "/* block; comment */ SELECT 1");
    EXPECT_EQ(items[4].text, "SELECT 'it''s;'");
    EXPECT_EQ(items[5].text, "d news");
    // Text left at the end without a semicolon still comes out as a statement.
    EXPECT_EQ(items[6].text, "SELECT 'unfinished'");
    EXPECT_EQ(items[6].line, 8);

    // A backslash inside a literal that spans lines is text, not a meta-command.
    const auto quoted = splitScript("SELECT 'one\n\\two';");
    ASSERT_EQ(quoted.size(), 1u);
    EXPECT_EQ(quoted[0].text, "SELECT 'one\n\\two'");

    // Fed piece by piece, the splitter keeps unfinished text between calls and returns only what a
    // call completes. pending() tells whether such text is waiting.
    ScriptSplitter s;
    EXPECT_TRUE(s.feed("SELECT 1").empty());
    EXPECT_TRUE(s.pending());
    EXPECT_EQ(s.feed(";").size(), 1u);
    EXPECT_FALSE(s.pending());
}

TEST(ClientArguments, MetaCommandWordsAndFieldLists) {
    std::vector<std::string> words;
    std::string error;
    // Inside double quotes, backslash escapes are resolved. A doubled single quote means a quote
    // only within a quoted word ('x''y' gives x'y). In the bare word it''s, the pair is an empty
    // quoted part and vanishes.
    ASSERT_TRUE(splitArguments(R"(news  '北京 新闻' "a\tb\"c" it''s 'x''y')", words, error));
    EXPECT_EQ(words, (std::vector<std::string>{"news", "北京 新闻", "a\tb\"c", "its", "x'y"}));
    EXPECT_FALSE(splitArguments("'open", words, error));
    EXPECT_FALSE(splitArguments("\"open", words, error));

    std::vector<FieldDef> fields;
    ASSERT_TRUE(parseFieldList("title vchar(200), pubdate DATE, body DOCUMENT", fields, error));
    ASSERT_EQ(fields.size(), 3u);
    // The type name is folded to upper case, and a type without a length reports 0.
    EXPECT_EQ(fields[0].type, "VCHAR");
    EXPECT_EQ(fields[0].length, 200u);
    EXPECT_EQ(fields[1].name, "pubdate");
    EXPECT_EQ(fields[2].length, 0u);
    // In order: an empty list, a missing type, an empty entry, a length that is no number, an
    // unclosed parenthesis and a surplus word.
    for (const char* bad : {"", "title", "a INT,,b INT", "a CHAR(x)", "a CHAR(5", "a b c"})
        EXPECT_FALSE(parseFieldList(bad, fields, error)) << bad;
}

TEST(ClientArguments, CommandLine) {
    Options o;
    std::string error;
    // Values come in each accepted form: as the next argument, attached to a short option, and
    // after "=" on a long one.
    const char* argv[] = {"quirn", "-h",          "10.0.0.1", "-p5000",          "-U",
                          "张三",  "-c",          "SELECT 1", "--file=news.sql", "--csv",
                          "-t",    "--max-width", "20",       "--keep-going"};
    ASSERT_TRUE(parseArgs(14, argv, o, error)) << error;
    EXPECT_EQ(o.host, "10.0.0.1");
    EXPECT_EQ(o.port, 5000);
    EXPECT_EQ(o.user, "张三");
    // Commands and files share one list that keeps the order of the command line, so they can be
    // run in that order.
    ASSERT_EQ(o.scripts.size(), 2u);
    EXPECT_FALSE(o.scripts[0].isFile);
    EXPECT_TRUE(o.scripts[1].isFile);
    EXPECT_EQ(o.scripts[1].text, "news.sql");
    EXPECT_EQ(o.format.mode, OutputMode::kCsv);
    EXPECT_FALSE(o.format.header);
    EXPECT_EQ(o.format.maxColumnWidth, 20u);
    EXPECT_FALSE(o.stopOnError);
    const char* traced[] = {"quirn", "--trace", "t.txt", "--trace-level=pages"};
    ASSERT_TRUE(parseArgs(4, traced, o, error)) << error;
    EXPECT_EQ(o.trace, "t.txt");
    EXPECT_EQ(o.traceLevel, "pages");

    // Ports must lie in 1 to 65535, a flag such as --csv takes no value, and the separator may not
    // be the quote character, since fields could then not be told apart.
    const std::vector<std::vector<const char*>> bad = {
        {"quirn", "-p", "0"},           {"quirn", "-p", "65536"},
        {"quirn", "-p", "x"},           {"quirn", "-U"},
        {"quirn", "--bogus"},           {"quirn", "--csv=1"},
        {"quirn", "--separator", "\""}, {"quirn", "--timeout", "0"},
        {"quirn", "--trace", ""},       {"quirn", "--trace-level", "bytes"}};
    for (const auto& args : bad) {
        Options d;
        EXPECT_FALSE(parseArgs(static_cast<int>(args.size()), args.data(), d, error)) << args[1];
    }
}

}  // namespace
}  // namespace qcli
