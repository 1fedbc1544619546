// Word segmentation and the dictionaries of quirnd through the library: Chinese and mixed text
// cut into words in both code pages, tables indexed by words beside the default index of
// characters, keyword dictionaries and keyword extraction against a table's index, the
// text-mining engine's dictionaries, sort dictionaries as collations, rights, restarts and
// requests that lie about their lengths.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "common/quirnd_calls.h"
#include "common/quirnd_fixture.h"
#include "proto/bytes.h"
#include "quirn/tov_dict.h"

namespace quirn::test {
namespace {

struct Text {
    int32_t rc = 0;
    std::u16string text;
    int32_t bytes = 0;
};

// Calls a text-reply export with a buffer of room bytes.
template <typename F>
Text textCall(int32_t room, F&& call) {
    std::vector<char16_t> buf(static_cast<size_t>(room) / 2 + 1, u'\0');
    Text t;
    t.bytes = room;
    t.rc = call(buf.data(), &t.bytes);
    t.text = buf.data();
    return t;
}

class Words : public QuirndTest {
  protected:
    // An account of a role (1 reader, 0 user) and its connection.
    TOV_HCONN account(const std::string& name, uint32_t role) {
        EXPECT_EQ(command(h, 17, 4, userRecord(name, "pw", role)), 0);
        return login(std::u16string(name.begin(), name.end()));
    }

    Text segment(bool utf8, const std::u16string& text, int32_t room = 1 << 16) {
        return textCall(room, [&](char16_t* out, int32_t* n) {
            return utf8 ? TOV_NWordSegment(h, out, n, text.c_str())
                        : TOV_WordSegment(h, out, n, text.c_str());
        });
    }
    Text keywords(const std::u16string& text, int32_t most, int32_t table, int32_t flag) {
        return textCall(1 << 16, [&](char16_t* out, int32_t* n) {
            return TOV_KEGetKeyWords(h, out, n, text.c_str(), most, table, flag);
        });
    }
    Text list(int32_t (*call)(TOV_HCONN, TOV_WCHAR*, int32_t*)) {
        return textCall(4096, [&](char16_t* out, int32_t* n) { return call(h, out, n); });
    }
    Text item(const std::u16string& dict, int32_t number) {
        return textCall(4096, [&](char16_t* out, int32_t* n) {
            return TOV_KELoadItem(h, out, n, dict.c_str(), number);
        });
    }

    // A table of text fields; a field's index type (value1) when given.
    int32_t createTable(const std::string& name,
                        const std::vector<std::tuple<std::string, int, uint32_t>>& fields) {
        std::vector<std::pair<std::string, int>> plain;
        for (const auto& [n, type, index] : fields) plain.emplace_back(n, type);
        std::vector<uint8_t> def = tableDefinition(name, plain);
        for (size_t i = 0; i < fields.size(); ++i)
            wire::putU32le(def.data() + 696 + 216 * i + 180, std::get<2>(fields[i]));
        return command(h, 44, 137, def);
    }
    int32_t add(const std::u16string& table, const std::u16string& text) {
        RecordTextBuf rec(table, text);
        return TOV_AddRecord(h, rec.get());
    }
    // The records of a statement as UTF-8 record text (without the line of names); the result
    // in *rc.
    std::string rows(const std::u16string& sql, int32_t* rc = nullptr) {
        const std::optional<std::string> all = queryText(h, sql, rc);
        return all ? all->substr(all->find('\n') + 1) : "";
    }
    std::string matches(const std::string& table, const std::u16string& query) {
        const std::u16string t(table.begin(), table.end());
        return rows(u"SELECT title FROM " + t + u" WHERE rowid IN (SELECT rowid FROM \"" + t +
                    u"$fts\" WHERE \"" + t + u"$fts\" MATCH '" + query + u"') ORDER BY rowid");
    }
};

TEST_F(Words, TextIsCutIntoWordsInBothCodePages) {
    struct Case {
        std::u16string text, words;
    };
    const Case cases[] = {
        {u"我爱北京天安门", u"我 爱 北京 天安门"},
        {u"今天下午四川发生了强烈地震。", u"今天 下午 四川 发生 了 强烈 地震"},
        {u"iPhone15价格3.14元, Hello World!", u"iPhone15 价格 3.14 元 Hello World"},
        {u"  ，。！  ", u""},
        {u"", u""},
    };
    for (const bool utf8 : {false, true}) {
        for (const auto& c : cases) {
            const Text t = segment(utf8, c.text);
            EXPECT_EQ(t.rc, 0) << utf8;
            EXPECT_EQ(t.text, c.words) << utf8;
            // The length is the size of the words in the wide buffer.
            EXPECT_EQ(t.bytes, static_cast<int32_t>(c.words.size() * 2)) << utf8;
        }
    }

    // A long text: all of it, or the size it needs when the buffer is too small.
    std::u16string longText, longWords;
    for (int i = 0; i < 20000; ++i) {
        longText += u"我爱北京天安门。";
        longWords += i ? u" 我 爱 北京 天安门" : u"我 爱 北京 天安门";
    }
    for (const bool utf8 : {false, true}) {
        const Text t = segment(utf8, longText, 1 << 20);
        EXPECT_EQ(t.rc, 0);
        EXPECT_EQ(t.text, longWords);
        EXPECT_EQ(t.bytes, static_cast<int32_t>(longWords.size() * 2));
    }
    const Text small = segment(true, u"hello world again", 16);
    EXPECT_EQ(small.rc, 0);
    EXPECT_EQ(small.bytes, 34);  // "hello world again" takes 34 bytes: ask again with more
    EXPECT_EQ(small.text, u"");
    EXPECT_EQ(segment(false, longText, 64).rc, -1107);
}

TEST_F(Words, BytesOutsideTheCodePageAreNoWords) {
    struct Case {
        uint16_t main;
        std::string bytes;
        std::string words;
    };
    const Case cases[] = {
        // GBK: a byte no character starts with, 中国 (D6D0 B9FA), a lead byte cut off.
        {16384, "\xFF\xD6\xD0\xB9\xFA\x81", ansi(u"中国")},
        // UTF-8: a cut sequence, 中国, a stray continuation byte, an overlong form.
        {16385, "\xE4\xB8\xE4\xB8\xAD\xE5\x9B\xBD\x80\xC0\xAF ok", "中国 ok"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> reply;
        const auto block = cat({u32le(static_cast<uint32_t>(c.bytes.size())), bytesOf(c.bytes)});
        ASSERT_EQ(command(h, c.main, 0, block, &reply), 0) << c.main;
        ASSERT_GE(reply.size(), 5u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()) + 4), c.words) << c.main;
    }
}

TEST_F(Words, AWordIndexFindsWordsAndTheDefaultFindsAnySubstring) {
    ASSERT_EQ(createTable("wnews", {{"title", 1030, 2064}, {"body", 1036, 0}}), 0);
    ASSERT_EQ(createTable("cnews", {{"title", 1030, 0}, {"body", 1036, 0}}), 0);
    // A table has one index: fields asking for words and for characters at once are refused.
    EXPECT_EQ(createTable("mixed", {{"title", 1030, 2060}, {"body", 1036, 2065}}), -3003);
    for (const auto* t : {u"wnews", u"cnews"})
        ASSERT_EQ(add(t, u"title\n我爱北京天安门\n人工智能改变世界\nHELLO Ｗｏｒｌｄ\n"), 3);

    struct Case {
        std::u16string query;
        std::string words, chars;  // the titles each table finds
    };
    const std::string beijing = "我爱北京天安门\n", ai = "人工智能改变世界\n";
    const Case cases[] = {
        {u"北京", beijing, beijing},
        {u"天安门", beijing, beijing},
        {u"京天", "", beijing},  // across two words: only characters find it
        {u"智能", ai, ai},       // a word of its own to the segmenter
        {u"改变世界", ai, ai},   // a phrase of two words
        {u"hello world", "HELLO Ｗｏｒｌｄ\n", "HELLO Ｗｏｒｌｄ\n"},
        {u"地震", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches("wnews", c.query), c.words) << utf8(c.query);
        EXPECT_EQ(matches("cnews", c.query), c.chars) << utf8(c.query);
    }

    // A renamed table keeps its index of words.
    std::vector<uint8_t> ren = cat({u32le(5), u32le(6), zeros(4), bytesOf("wnewsw2news"), {0}});
    ASSERT_EQ(command(h, 53, 0, ren), 0);
    EXPECT_EQ(matches("w2news", u"北京"), beijing);
    EXPECT_EQ(matches("w2news", u"京天"), "");
}

TEST_F(Words, KeywordDictionariesAreMadeEditedAndUsed) {
    ASSERT_EQ(TOV_KECreateDict(h, u"科技"), 0);
    ASSERT_EQ(TOV_KECreateDict(h, u"news"), 0);
    struct Call {
        int32_t rc, expected;
    };
    const Call calls[] = {
        {TOV_KECreateDict(h, u"科技"), -3300},
        {TOV_KECreateDict(h, u"NEWS"), -3300},  // names are the same without regard to case
        {TOV_KECreateDict(h, u"bad name"), -3302},
        {TOV_KECreateDict(h, u""), -3302},
        {TOV_KENewItem(h, u"科技", u"人工智能"), 1},  // a new item's number is the result
        {TOV_KENewItem(h, u"科技", u"计算机"), 2},
        {TOV_KENewItem(h, u"科技", u"临时"), 3},
        {TOV_KENewItem(h, u"news", u"地震"), 1},
        {TOV_KENewItem(h, u"nosuch", u"x"), -3301},
        {TOV_KENewItem(h, u"科技", u""), -3306},
        {TOV_KESaveItem(h, u"科技", 3, u"区块链"), 0},
        {TOV_KESaveItem(h, u"科技", 9, u"x"), -3303},
        {TOV_KESaveItem(h, u"科技", 3, u""), -3305},
        {TOV_KEDeleteItem(h, u"news", 1), 0},
        {TOV_KEDeleteItem(h, u"news", 1), -3303},
        {TOV_KEDeleteItem(h, u"nosuch", 1), -3301},
    };
    for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i].rc, calls[i].expected) << i;

    EXPECT_EQ(list(TOV_KEGetDicts).text, u"news;科技");
    EXPECT_EQ(item(u"科技", 3).text, u"区块链");
    EXPECT_EQ(item(u"科技", 1).text, u"人工智能");
    EXPECT_EQ(item(u"科技", 7).rc, -3303);
    EXPECT_EQ(item(u"nosuch", 1).rc, -3301);

    // The items that stand in a text.
    uint32_t ids[8] = {};
    int32_t count = 8;
    ASSERT_EQ(TOV_KEGetRids(h, ids, &count, u"科技", u"人工智能与区块链"), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 3u);
    count = 8;
    ASSERT_EQ(TOV_KEGetRids(h, ids, &count, u"科技", u"无关的文字"), 0);
    EXPECT_EQ(count, 0);
    count = 8;
    EXPECT_EQ(TOV_KEGetRids(h, ids, &count, u"nosuch", u"x"), -3301);

    // Segmentation takes the dictionaries' terms whole.
    EXPECT_EQ(segment(true, u"人工智能和计算机科学").text, u"人工智能 和 计算机 科学");
    EXPECT_EQ(segment(false, u"人工智能和计算机科学").text, u"人工智能 和 计算机 科学");

    // The dictionaries outlive the server.
    restart();
    EXPECT_EQ(list(TOV_KEGetDicts).text, u"news;科技");
    EXPECT_EQ(item(u"科技", 2).text, u"计算机");
    EXPECT_EQ(TOV_KENewItem(h, u"科技", u"量子"), 4);
    EXPECT_EQ(segment(true, u"人工智能").text, u"人工智能");
}

TEST_F(Words, KeywordsAreRankedByTheirFrequencyAgainstTheIndex) {
    // 地震 stands in every document, 救援 in one: in the text 地震 is more frequent, 救援 rarer.
    const std::u16string corpus = u"title\n地震 救援\n地震 新闻\n地震 天气\n地震 经济\n";
    ASSERT_EQ(createTable("chars", {{"title", 1031, 0}}), 0);
    ASSERT_EQ(createTable("words", {{"title", 1031, 2064}}), 0);
    ASSERT_EQ(createTable("plain", {{"n", 1024, 0}}), 0);
    ASSERT_EQ(add(u"chars", corpus), 4);
    ASSERT_EQ(add(u"words", corpus), 4);
    const int32_t chars = TOV_GetTableHandle(h, u"chars");
    const int32_t words = TOV_GetTableHandle(h, u"words");
    ASSERT_GT(chars, 0);
    ASSERT_GT(words, 0);
    const std::u16string text = u"地震，地震，地震。救援、救援 2024";
    // tf x (ln((1 + N) / (1 + df)) + 1): 地震 3 x 1, 救援 2 x (ln(5/2) + 1).
    const double rescue = 2 * (std::log(5.0 / 2.0) + 1);
    char weight[32];
    std::snprintf(weight, sizeof weight, "救援:%.4f", rescue);
    const std::string expected = std::string(weight) + ";地震:3.0000";

    struct Case {
        int32_t most, table, flag;
        std::string out;
    };
    const Case cases[] = {
        {10, 0, 0, "地震;救援"},  // no table: by frequency alone, numbers left out
        {10, 0, 1, "地震:3.0000;救援:2.0000"},
        {10, chars, 0, "救援;地震"},
        {10, words, 0, "救援;地震"},
        {10, chars, 1, expected},
        {10, words, 1, expected},
        {1, words, 0, "救援"},
        {0, words, 0, "救援;地震"},  // 0: every word
    };
    for (const auto& c : cases) {
        const Text t = keywords(text, c.most, c.table, c.flag);
        EXPECT_EQ(t.rc, 0);
        EXPECT_EQ(utf8(t.text), c.out) << c.table << " " << c.flag;
    }
    EXPECT_EQ(keywords(text, 10, 99999, 0).rc, -4442);
    EXPECT_EQ(keywords(text, 10, TOV_GetTableHandle(h, u"plain"), 0).rc, -4442);  // no index
    EXPECT_EQ(keywords(u"", 10, words, 1).text, u"");

    // A dictionary's term counts twice.
    ASSERT_EQ(TOV_KECreateDict(h, u"disaster"), 0);
    ASSERT_EQ(TOV_KENewItem(h, u"disaster", u"地震"), 1);
    for (const int32_t table : {chars, words})
        EXPECT_EQ(utf8(keywords(text, 10, table, 1).text), std::string("地震:6.0000;") + weight)
            << table;
}

TEST_F(Words, TheTextMiningEngineLoadsDictionariesByName) {
    ASSERT_EQ(TOV_KECreateDict(h, u"tech"), 0);
    ASSERT_EQ(TOV_KECreateDict(h, u"other"), 0);
    ASSERT_EQ(TOV_KENewItem(h, u"tech", u"人工智能"), 1);
    ASSERT_EQ(TOV_KENewItem(h, u"other", u"计算机"), 1);
    uint32_t handle = 0, again = 0, answer = 0;
    EXPECT_EQ(TOV_TM_LoadDict(h, u"nosuch", &handle), -3603);
    ASSERT_EQ(TOV_TM_LoadDict(h, u"tech", &handle), 0);
    ASSERT_EQ(TOV_TM_LoadDict(h, u"tech", &again), 0);
    EXPECT_GT(handle, 0u);
    EXPECT_EQ(again, handle);  // loading twice gives the same handle
    EXPECT_EQ(TOV_TM_GetDictHandle(h, u"tech"), static_cast<int32_t>(handle));
    EXPECT_EQ(TOV_TM_GetDictHandle(h, u"other"), -3614);  // not loaded

    auto mine = [&](const std::u16string& text, int32_t dict, int32_t form) {
        return textCall(4096, [&](char16_t* out, int32_t* n) {
            return TOV_TM_DataSegment(h, text.c_str(), dict, form, out, n);
        });
    };
    const std::u16string text = u"人工智能和计算机改变人工智能";
    const int32_t d = static_cast<int32_t>(handle);
    EXPECT_EQ(mine(text, d, 0).text, u"人工智能 和 计算 机 改变 人工智能");
    EXPECT_EQ(mine(text, d, 1).text, u"人工智能 人工智能");  // only the dictionary's terms
    EXPECT_EQ(mine(text, 0, 0).text, u"人工智能 和 计算机 改变 人工智能");  // every dictionary
    EXPECT_EQ(mine(text, 999, 0).rc, -3602);
    EXPECT_EQ(mine(text, d, 2).rc, -1100);

    restart();  // what is loaded stays loaded
    EXPECT_EQ(TOV_TM_GetDictHandle(h, u"tech"), d);
    ASSERT_EQ(TOV_TM_UnLoadDict(h, handle, &answer), 0);
    EXPECT_EQ(answer, handle);
    EXPECT_EQ(TOV_TM_UnLoadDict(h, handle, &answer), -3606);
    EXPECT_EQ(TOV_TM_GetDictHandle(h, u"tech"), -3614);
    EXPECT_EQ(mine(text, d, 0).rc, -3602);
    ASSERT_EQ(TOV_TM_LoadDict(h, u"tech", &handle), 0);
    EXPECT_EQ(TOV_TM_DeleteDictHandle(h, handle), 0);
    EXPECT_EQ(TOV_TM_DeleteDictHandle(h, handle), -3615);
}

TEST_F(Words, SortDictionariesOrderValuesAsTheySay) {
    SortDictHead head{};
    head.dwValue1 = 0x01020304;
    head.byValue2 = 7;
    head.wValue = 0xBEEF;
    head.dwValue12 = 0xCAFEF00D;
    std::u16string t1(63, u'x');  // the widest text that fits
    std::memcpy(head.szText1, t1.data(), t1.size() * 2);
    std::memcpy(head.szText4, u"城市的顺序", 10);
    ASSERT_EQ(TOV_CreateSortSysDict(h, u"cities", &head), 0);
    EXPECT_EQ(TOV_CreateSortSysDict(h, u"Cities", &head), -3700);
    EXPECT_EQ(TOV_CreateSortSysDict(h, u"no good", &head), -3700);
    ASSERT_EQ(TOV_CreateSortSysDict(h, u"empty", &head), 0);
    EXPECT_EQ(list(TOV_GetAllSortSysDictName).text, u"cities;empty");

    SortDictHead back{};
    ASSERT_EQ(TOV_GetSortSysDictHead(h, u"cities", &back), 0);
    EXPECT_EQ(std::memcmp(&back, &head, sizeof head), 0);
    head.dwValue2 = 42;
    ASSERT_EQ(TOV_SetSortSysDictHead(h, u"cities", &head), 0);
    ASSERT_EQ(TOV_GetSortSysDictHead(h, u"cities", &back), 0);
    EXPECT_EQ(back.dwValue2, 42u);
    std::memset(&back, 0x5A, sizeof back);
    EXPECT_EQ(TOV_GetSortSysDictHead(h, u"nosuch", &back), -3709);
    EXPECT_EQ(back.dwValue1, 0x5A5A5A5Au);  // untouched
    EXPECT_EQ(TOV_SetSortSysDictHead(h, u"nosuch", &head), -3710);

    // Values one a line, in the order to sort in; a value already there keeps its place.
    EXPECT_EQ(TOV_AddSortSysDictItem(h, u"cities", u"北京\n上海\r\n广州\n\n北京"), 3);
    EXPECT_EQ(TOV_AddSortSysDictItem(h, u"cities", u"深圳"), 1);
    EXPECT_EQ(TOV_AddSortSysDictItem(h, u"nosuch", u"x"), -3704);
    EXPECT_EQ(TOV_AddSortSysDictItem(h, u"cities", u""), -3704);

    ASSERT_EQ(createTable("places", {{"title", 1031, 0}}), 0);
    ASSERT_EQ(add(u"places", u"title\n广州\n成都\n北京\n深圳\n上海\nAnhui\n"), 6);
    const std::u16string sorted =
        u"SELECT title FROM places ORDER BY title COLLATE sortdict_cities";
    // Values the dictionary holds by its order, then the others as BINARY sorts them.
    EXPECT_EQ(rows(sorted), "北京\n上海\n广州\n深圳\nAnhui\n成都\n");
    EXPECT_EQ(rows(sorted + u" DESC"), "成都\nAnhui\n深圳\n广州\n上海\n北京\n");

    EXPECT_EQ(TOV_DeleteSortSysDictItem(h, u"cities", u"上海"), 1);
    EXPECT_EQ(rows(sorted), "北京\n广州\n深圳\nAnhui\n上海\n成都\n");
    EXPECT_EQ(TOV_DeleteSortSysDictItem(h, u"cities", u"上海"), -3705);
    EXPECT_EQ(TOV_UpdateSortSysDict(h, u"cities"), 3);  // numbered anew: three values
    EXPECT_EQ(TOV_UpdateSortSysDict(h, u"nosuch"), -3702);

    // Values taken from a table's field, in the order of their records.
    ASSERT_EQ(createTable("ranking", {{"city", 1031, 0}, {"note", 1031, 0}}), 0);
    ASSERT_EQ(add(u"ranking", u"city\tnote\n成都\ta\n北京\tb\n成都\tc\n上海\td\n杭州\te\n"), 5);
    EXPECT_EQ(TOV_AddSortSysDictItemByTables(h, u"empty", u"ranking.city", 3), 3);
    EXPECT_EQ(TOV_AddSortSysDictItemByTables(h, u"empty", u"ranking.city", 0), 1);  // 杭州
    EXPECT_EQ(TOV_AddSortSysDictItemByTables(h, u"empty", u"ranking.nosuch", 0), -3704);
    EXPECT_EQ(TOV_AddSortSysDictItemByTables(h, u"empty", u"quirn_users.name", 0), -3704);
    EXPECT_EQ(rows(u"SELECT title FROM places ORDER BY title COLLATE SORTDICT_EMPTY"),
              "成都\n北京\n上海\nAnhui\n广州\n深圳\n");

    // A dictionary as text: created, or its values replaced.
    EXPECT_EQ(TOV_ImportSortSysDict(h, u"letters\nc\nb\na"), 3);
    EXPECT_EQ(TOV_ImportSortSysDict(h, u"cities\n深圳\n成都"), 2);
    EXPECT_EQ(TOV_ImportSortSysDict(h, u"bad name\nx"), -3708);
    EXPECT_EQ(rows(sorted), "深圳\n成都\nAnhui\n上海\n北京\n广州\n");
    int32_t rc = 0;
    rows(u"SELECT title FROM places ORDER BY title COLLATE sortdict_nosuch", &rc);
    EXPECT_EQ(rc, -3506);

    restart();  // the orders are read again at the start
    EXPECT_EQ(rows(sorted), "深圳\n成都\nAnhui\n上海\n北京\n广州\n");
    EXPECT_EQ(list(TOV_GetAllSortSysDictName).text, u"cities;empty;letters");
    ASSERT_EQ(TOV_GetSortSysDictHead(h, u"cities", &back), 0);
    EXPECT_EQ(back.dwValue2, 42u);
    EXPECT_EQ(std::u16string(back.szText1), t1);
    EXPECT_EQ(TOV_DropSortSysDict(h, u"letters"), 0);
    EXPECT_EQ(TOV_DropSortSysDict(h, u"letters"), -3703);
    EXPECT_EQ(list(TOV_GetAllSortSysDictName).text, u"cities;empty");
}

TEST_F(Words, TwoSessionsEditAndUseDictionariesAtOnce) {
    SortDictHead head{};
    ASSERT_EQ(TOV_CreateSortSysDict(h, u"order", &head), 0);
    ASSERT_EQ(createTable("vals", {{"title", 1031, 0}}), 0);
    std::u16string records = u"title\n";
    for (int i = 0; i < 50; ++i)
        records += u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"\n";
    ASSERT_EQ(add(u"vals", records), 50);
    TOV_HCONN other = 0;
    ASSERT_EQ(openConn(server->port(), other), 0);
    // One session puts values in while the other sorts by the dictionary and segments text.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (!done) {
            std::vector<uint8_t> reply(1 << 16);
            int32_t len = static_cast<int32_t>(reply.size());
            if (TOV_ExecSql2(other, u"SELECT title FROM vals ORDER BY title COLLATE sortdict_order",
                             1, reply.data(), &len, 30, 1) != 50)
                ++failures;
            char16_t out[256];
            int32_t n = sizeof out;
            if (TOV_NWordSegment(other, out, &n, u"人工智能改变世界") != 0) ++failures;
        }
    });
    for (int i = 25; i >= 0; --i) {
        const std::u16string v = u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i));
        EXPECT_EQ(TOV_AddSortSysDictItem(h, u"order", v.c_str()), 1);
        EXPECT_EQ(TOV_KENewItem(h, u"order", v.c_str()), -3301);
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(
        rows(u"SELECT DISTINCT title FROM vals ORDER BY title COLLATE sortdict_order LIMIT 3"),
        "vZ\nvY\nvX\n");
    // Two sessions make the same dictionary: one of them does.
    std::atomic<int> made{0}, refused{0};
    std::thread second([&] { (TOV_KECreateDict(other, u"same") == 0 ? made : refused)++; });
    (TOV_KECreateDict(h, u"same") == 0 ? made : refused)++;
    second.join();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(refused, 1);
    TOV_CloseConn(other);
}

TEST_F(Words, TheWeakestAccountsChangeNoDictionary) {
    ASSERT_EQ(TOV_KECreateDict(h, u"kd"), 0);
    ASSERT_EQ(TOV_KENewItem(h, u"kd", u"地震"), 1);
    SortDictHead head{};
    ASSERT_EQ(TOV_CreateSortSysDict(h, u"sd", &head), 0);
    const TOV_HCONN reader = account("reader", 1), user = account("user", 0);
    struct Call {
        const char* what;
        std::function<int32_t(TOV_HCONN)> call;
        int32_t reader, user;
    };
    uint32_t answer = 0;
    const Call calls[] = {
        {"KECreateDict", [](TOV_HCONN c) { return TOV_KECreateDict(c, u"x"); }, -3215, -3215},
        {"KENewItem", [](TOV_HCONN c) { return TOV_KENewItem(c, u"kd", u"x"); }, -3211, 2},
        {"KESaveItem", [](TOV_HCONN c) { return TOV_KESaveItem(c, u"kd", 2, u"y"); }, -3213, 0},
        {"KEDeleteItem", [](TOV_HCONN c) { return TOV_KEDeleteItem(c, u"kd", 2); }, -3212, 0},
        {"TM_LoadDict", [&](TOV_HCONN c) { return TOV_TM_LoadDict(c, u"kd", &answer); }, -3205, 0},
        {"TM_UnLoadDict", [&](TOV_HCONN c) { return TOV_TM_UnLoadDict(c, 1, &answer); }, -3205, 0},
        {"TM_DeleteDictHandle", [](TOV_HCONN c) { return TOV_TM_DeleteDictHandle(c, 1); }, -3205,
         -3615},
        {"CreateSortSysDict", [&](TOV_HCONN c) { return TOV_CreateSortSysDict(c, u"y", &head); },
         -3215, -3215},
        {"SetSortSysDictHead", [&](TOV_HCONN c) { return TOV_SetSortSysDictHead(c, u"sd", &head); },
         -3214, -3214},
        {"ImportSortSysDict", [](TOV_HCONN c) { return TOV_ImportSortSysDict(c, u"sd\na"); }, -3215,
         -3215},
        {"UpdateSortSysDict", [](TOV_HCONN c) { return TOV_UpdateSortSysDict(c, u"sd"); }, -3214,
         -3214},
        {"DropSortSysDict", [](TOV_HCONN c) { return TOV_DropSortSysDict(c, u"sd"); }, -3214,
         -3214},
        {"AddSortSysDictItem", [](TOV_HCONN c) { return TOV_AddSortSysDictItem(c, u"sd", u"a"); },
         -3211, 1},
        {"AddSortSysDictItemByTables",
         [](TOV_HCONN c) { return TOV_AddSortSysDictItemByTables(c, u"sd", u"t.f", 0); }, -3211,
         -3704},
        {"DeleteSortSysDictItem",
         [](TOV_HCONN c) { return TOV_DeleteSortSysDictItem(c, u"sd", u"a"); }, -3212, 1},
        // Reading and using the dictionaries is for everyone.
        {"TM_GetDictHandle", [](TOV_HCONN c) { return TOV_TM_GetDictHandle(c, u"kd"); }, -3614,
         -3614},
        {"GetSortSysDictHead",
         [&](TOV_HCONN c) {
             SortDictHead out{};
             return TOV_GetSortSysDictHead(c, u"sd", &out);
         },
         0, 0},
        {"KEGetKeyWords",
         [](TOV_HCONN c) {
             char16_t out[64];
             int32_t n = sizeof out;
             return TOV_KEGetKeyWords(c, out, &n, u"地震", 5, 0, 0);
         },
         0, 0},
        {"WordSegment",
         [](TOV_HCONN c) {
             char16_t out[64];
             int32_t n = sizeof out;
             return TOV_WordSegment(c, out, &n, u"地震");
         },
         0, 0},
    };
    for (const auto& c : calls) {
        EXPECT_EQ(c.call(reader), c.reader) << c.what;
        EXPECT_EQ(c.call(user), c.user) << c.what;
    }
    EXPECT_EQ(item(u"kd", 1).text, u"地震");
    EXPECT_EQ(list(TOV_KEGetDicts).text, u"kd");
    TOV_CloseConn(reader);
    TOV_CloseConn(user);
}

TEST_F(Words, RequestsThatLieAboutTheirLengthsAreRefused) {
    const auto head = zeros(1460);
    struct Case {
        uint16_t main, sub;
        std::vector<uint8_t> body;
    };
    const Case cases[] = {
        {16384, 0, {}},
        {16384, 0, cat({u32le(100), bytesOf("short")})},
        {16385, 0, cat({u32le(0xFFFFFFFFu), bytesOf("x")})},
        {16385, 0, cat({u32le(1), bytesOf("two")})},
        {16, 109, cat({u32le(0x7FFFFFFF), bytesOf("abc")})},
        {16, 109, cat({u32le(600), zeros(700)})},  // beyond the 512-byte name area
        {16, 109, {1, 2}},
        {16, 110, u32le(3)},
        {16, 111, {9}},
        {16, 112, cat({u32le(0xFFFFFFFFu), u32le(1000), bytesOf("kd")})},
        {16, 112, cat({u32le(0xFFFFFFFFu), u32le(0x80000000u)})},
        {16, 113, {1, 2, 3}},
        {24589, 0, cat({u32le(0), {1, 2}})},
        {24591, 0, {7, 0, 0}},
        {24596, 0, {}},
        {200, 0, bytesOf("sd")},
        {200, 0, cat({bytesOf("sd"), {0, 0}, zeros(1459)})},
        {200, 8, cat({bytesOf("sd"), {0, 1}, head})},
        {200, 2, bytesOf("sd")},
        {200, 2, cat({bytesOf("sd"), {0}})},
        {200, 4, cat({bytesOf("sd"), {0, 7}, bytesOf("a")})},
        {200, 3, {1, 2, 3}},
        {200, 3, cat({bytesOf("sd"), {0, 0}, bytesOf("t.f"), u32le(5)})},  // no second flag
    };
    SortDictHead sd{};
    ASSERT_EQ(TOV_CreateSortSysDict(h, u"sd", &sd), 0);
    ASSERT_EQ(TOV_KECreateDict(h, u"kd"), 0);
    for (const auto& c : cases)
        EXPECT_EQ(command(h, c.main, c.sub, c.body), -1100) << c.main << ":" << c.sub;
    EXPECT_TRUE(server->alive());
    // Nothing was changed by them, and the server goes on serving.
    EXPECT_EQ(list(TOV_GetAllSortSysDictName).text, u"sd");
    EXPECT_EQ(item(u"kd", 1).rc, -3303);
    EXPECT_EQ(segment(true, u"北京").text, u"北京");
    // Texts beyond what the server segments, and values beyond what it keeps.
    const uint32_t most = 16u << 20;
    EXPECT_EQ(command(h, 16385, 0, cat({u32le(most + 1), std::vector<uint8_t>(most + 1, 'a')})),
              -1108);
    EXPECT_EQ(keywords(std::u16string((1 << 20) + 1, u'a'), 5, 0, 0).rc, -1108);
    EXPECT_EQ(TOV_KENewItem(h, u"kd", std::u16string(5000, u'a').c_str()), -3306);
    EXPECT_EQ(TOV_AddSortSysDictItem(h, u"sd", std::u16string(5000, u'a').c_str()), -3704);
}

}  // namespace
}  // namespace quirn::test
