// Relevance and marking: related words from a full-text index's vocabulary (16:136, 34953:0),
// the relevance of a ranked record (16386:0), the SQL of a record set (16387:0), keywords
// marked in a text (92:0) and a test search (87:0).
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/ansi_text.h"
#include "commands/handlers.h"
#include "core/service.h"
#include "proto/layouts.h"
#include "proto/results.h"
#include "sql/fts_tokenizer.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

namespace {

using Mark = proto::MarkHeadWire;

// Relevance as a whole number: bm25 (negative, the more so the better a record matches)
// times minus a million.
constexpr double kRelevanceScale = -1e6;

// A text as one FTS5 phrase: in double quotes, a quote inside doubled. Whatever the client
// wrote is then words to find, never query syntax.
std::string phrase(std::string_view words) {
    std::string out = "\"";
    for (char c : words) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// SQL text for a string literal.
std::string literal(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Splits a list of keywords at blanks and at the ASCII and full-width commas, semicolons and
// ideographic comma and space.
std::vector<std::string> keywords(std::string_view text) {
    static const char* const wide[] = {"\xE3\x80\x80", "\xEF\xBC\x8C", "\xEF\xBC\x9B",
                                       "\xE3\x80\x81"};
    std::vector<std::string> out;
    std::string word;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        size_t sep = 0;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';') sep = 1;
        for (const char* w : wide)
            if (text.compare(i, 3, w) == 0) sep = 3;
        if (sep == 0) {
            word += c;
            ++i;
            continue;
        }
        if (!word.empty()) out.push_back(std::move(word));
        word.clear();
        i += sep;
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// The UTF-16 units of a UTF-8 text (what the client's wide buffer must hold).
size_t utf16Units(std::string_view utf8) {
    size_t n = 0;
    for (char b : utf8) {
        const auto c = static_cast<unsigned char>(b);
        if ((c & 0xC0) != 0x80) ++n;  // a character starts
        if (c >= 0xF0) ++n;           // beyond the BMP: a surrogate pair
    }
    return n;
}

// Splits "table\words" (the path of 16:136 and 34953:0) at its first backslash.
bool tableAndWords(const std::string& path, std::string& table, std::string& words) {
    const size_t bs = path.find('\\');
    if (bs == std::string::npos || bs == 0 || bs + 1 >= path.size()) return false;
    table = path.substr(0, bs);
    words = path.substr(bs + 1);
    return true;
}

// The code and last error of a full-text query SQLite refused.
int32_t ftsFailure(Session& s, Database& d, const Principal& p) {
    s.lastError = d.lastError();
    const int32_t code = sqlFailure(d, p, false);
    return code == kSqlError || code == kSqlSyntax ? kBadArgument : code;
}

}  // namespace

int32_t Service::relatedTo(Session& s, const std::string& table, const std::string& query,
                           size_t limit, std::vector<std::string>& words) {
    words.clear();
    TableDef def;
    if (!loadTable(table, def)) return kNoTable;
    const std::string fts = ftsName(def.name);
    Database& d = db();
    {
        Stmt has = d.cached("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
        has.bind(1, fts);
        if (!has.row()) {
            s.lastError = "the table " + def.name + " has no full-text index";
            return kBadArgument;
        }
    }
    std::string match;
    for (const auto& w : keywords(query)) match += (match.empty() ? "" : " ") + phrase(w);
    if (match.empty()) return kBadArgument;
    // The records the words find, best first: a query of the account's own, under its grants.
    // It searches the index's match column, which the grants give only to an account that may
    // read the table and every field of it (a field grant leaves the match column out).
    std::string hits = "[";
    {
        Stmt q;
        if (const int32_t e =
                prepareAsAccount(s,
                                 "SELECT rowid FROM " + quoteIdent(fts) + " WHERE " +
                                     quoteIdent(fts) + " MATCH ?1 ORDER BY rank LIMIT 200",
                                 q);
            e != kOk)
            return e == kSqlSyntax ? kBadArgument : e;
        q.bind(1, match);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            hits += (hits.size() > 1 ? "," : "") + std::to_string(q.i64(0));
        Principal none;
        if (rc != SQLITE_DONE) return stopped(s, ftsFailure(s, d, none));
    }
    hits += "]";
    if (hits == "[]") return 0;
    // The index's vocabulary, one row per word in a record (a table of the connection's own,
    // made again each time: the table it reads may have been renamed or dropped since). No
    // grant names it, so it is read as the server's; it only counts the words of the records
    // the account's own query found above, in the fields that query showed it may search.
    const std::string create = "CREATE VIRTUAL TABLE temp.quirn_vocab USING fts5vocab(main, " +
                               literal(fts) + ", 'instance')";
    if (!d.exec("DROP TABLE IF EXISTS temp.quirn_vocab") || !d.exec(create.c_str())) {
        s.lastError = "cannot read the index's vocabulary: " + d.lastError();
        return kSqlError;
    }
    Stmt q = d.prepare(
        "SELECT term, count(DISTINCT doc) AS n FROM temp.quirn_vocab WHERE doc IN (SELECT value "
        "FROM json_each(?1)) GROUP BY term ORDER BY n DESC, term");
    if (!q) return kSqlError;
    q.bind(1, hits);
    // The words asked about are not related to themselves: neither a word of the query nor a
    // CJK character in it (each such character is a word of the index).
    const std::string asked = lowerAscii(query);
    std::vector<std::string> own = keywords(asked);
    auto isOwn = [&](const std::string& term) {
        if (std::find(own.begin(), own.end(), term) != own.end()) return true;
        return !isAscii(term) && asked.find(term) != std::string::npos;
    };
    int rc = SQLITE_DONE;
    while (words.size() < limit && (rc = q.step()) == SQLITE_ROW) {
        const std::string term = q.text(0);
        if (!term.empty() && !isOwn(term)) words.push_back(term);
    }
    if (words.size() < limit && rc != SQLITE_DONE) {
        s.lastError = d.lastError();
        return stopped(s, kSqlError);
    }
    return static_cast<int32_t>(words.size());
}

namespace output {
Reply relatedWords(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    const bool oneWord = req.main() != 16;
    // 16:136: three words and the client's room, then the path; 34953:0: two words and a flag.
    const size_t pathAt = oneWord ? 9 : 16;
    int32_t room = 0;
    uint32_t most = 0;
    if (!b.has(0, pathAt) || (!oneWord && (!b.u32(0, most) || !b.i32(12, room))))
        return result(kBadArgument);
    std::string table, words;
    if (!tableAndWords(ansiToUtf8(b.textFrom(pathAt)), table, words)) {
        s.lastError = "the path is not a table name, a backslash and words";
        return result(kBadArgument);
    }
    const size_t limit = oneWord ? 1 : most == 0 ? 20 : std::min<uint32_t>(most, 1000);
    std::vector<std::string> found;
    const int32_t n = service.relatedTo(s, table, words, limit, found);
    if (n < 0) return result(n);
    // The words joined by ';', as many as fit the client's wide buffer with its terminator.
    std::string text;
    size_t units = 0;  // of the text in UTF-16
    for (const auto& w : found) {
        const size_t more = units + (text.empty() ? 0 : 1) + utf16Units(w);
        if (!oneWord && (more + 1) * 2 > static_cast<size_t>(std::max(room, 0))) break;
        if (!text.empty()) text += ';';
        text += w;
        units = more;
    }
    // With its terminator: a reply of the terminator alone says that no word was found.
    Reply r = textReply(text);
    r.data.push_back(0);
    r.result = static_cast<int32_t>(std::count(text.begin(), text.end(), ';') + !text.empty());
    return r;
}

Reply recordRelevance(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    RecordSet* set = service.findSet(s, b);
    uint32_t rec = 0;
    if (set == nullptr) return result(kBadQueryId);
    if (!b.u32(proto::QueryKeyWire::layout.size, rec) || rec >= set->count())
        return result(kBadArgument);
    // The set's rank: FTS5's rank column, or a field made by bm25().
    size_t field = set->fields();
    for (size_t c = 0; c < set->fields() && field == set->fields(); ++c)
        if (strcasecmp(set->names[c].c_str(), "rank") == 0 ||
            strncasecmp(set->names[c].c_str(), "bm25(", 5) == 0)
            field = c;
    if (field == set->fields()) {
        s.lastError = "the record set has no field rank or bm25(...)";
        return result(kSetFieldInfoFailed);
    }
    std::vector<Value> values;
    if (!service.readRecord(*set, rec, values)) return result(kFieldValueFailed);
    const Value& v = values[field];
    const double score = v.kind == Value::kReal      ? v.d
                         : v.kind == Value::kInteger ? static_cast<double>(v.i)
                                                     : 0.0;
    const double relevance =
        std::clamp(score * kRelevanceScale, 0.0, static_cast<double>(INT32_MAX));
    return result(static_cast<int32_t>(std::llround(relevance)));
}

Reply querySql(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    RecordSet* set = service.findSet(s, Reader(req.body));
    if (set == nullptr) return result(kBadQueryId);
    // In the code page the statement came in: the client converts it back from that one.
    Reply r;
    const std::string text = set->sqlUtf8 ? set->sql : utf8ToAnsi(set->sql);
    r.data.assign(text.begin(), text.end());
    return r;
}
}  // namespace output

bool Service::markingTable() {
    return db().exec(
        (std::string("CREATE VIRTUAL TABLE IF NOT EXISTS temp.quirn_mark USING fts5(body, "
                     "tokenize='") +
         kTokenizerName + "')")
            .c_str());
}

namespace output {
Reply markKeywords(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t textLen = 0, wordsLen = 0;
    std::string mark1, mark2;
    if (!proto::readI32(b, 0, Mark::textLen, textLen) ||
        !proto::readText(b, 0, Mark::mark1, mark1) || !proto::readText(b, 0, Mark::mark2, mark2) ||
        !proto::readI32(b, 0, Mark::wordsLen, wordsLen) || textLen < 0 || wordsLen < 0 ||
        !b.has(Mark::layout.size, static_cast<size_t>(wordsLen)))
        return result(kBadArgument);
    // Block 1 ends with the keywords' field, then two zero bytes and the text's field.
    const size_t textAt = Mark::layout.size + static_cast<size_t>(wordsLen) + 2;
    const size_t textRoom = textAt <= b.size() ? std::min(b.size() - textAt, size_t(textLen)) : 0;
    const std::string text = ansiToUtf8(b.sub(textAt, textRoom).textFrom(0));
    const std::string words =
        ansiToUtf8(b.sub(Mark::layout.size, static_cast<size_t>(wordsLen)).textFrom(0));
    std::string match;
    for (const auto& w : keywords(words)) match += (match.empty() ? "" : " OR ") + phrase(w);
    if (match.empty() || text.empty()) return textReply(text);
    if (!service.markingTable()) {
        s.lastError = "cannot make the marking table: " + service.db().lastError();
        return result(kMarkKeywordsFailed);
    }
    Database& d = service.db();
    // The text is in the table only for this request: the connection serves other sessions.
    struct Clear {
        Database& d;
        ~Clear() { d.exec("DELETE FROM temp.quirn_mark"); }
    } clear{d};
    Stmt put = d.cached("INSERT INTO temp.quirn_mark(rowid, body) VALUES (1, ?1)");
    if (!put) return result(kMarkKeywordsFailed);
    put.bind(1, text);
    if (!put.run()) return result(kMarkKeywordsFailed);
    put = Stmt();
    // The marks are the client's text: bound, never part of the statement.
    Stmt q = d.cached(
        "SELECT highlight(quirn_mark, 0, ?1, ?2) FROM temp.quirn_mark WHERE quirn_mark MATCH ?3");
    if (!q) return result(kMarkKeywordsFailed);
    q.bind(1, ansiToUtf8(mark1)).bind(2, ansiToUtf8(mark2)).bind(3, match);
    const int rc = q.step();
    if (rc == SQLITE_DONE) return textReply(text);  // none of the keywords is in the text
    if (rc != SQLITE_ROW) {
        s.lastError = d.lastError();
        return result(service.stopped(s, kMarkKeywordsFailed));
    }
    return textReply(q.text(0));
}

Reply searchTest(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string text = ansiToUtf8(std::string(req.body.begin(), req.body.end()));
    const size_t cut = text.find_first_of(" \t");
    const size_t from = cut == std::string::npos ? cut : text.find_first_not_of(" \t", cut);
    if (cut == 0 || from == std::string::npos) {
        s.lastError = "the text is not a table name and a full-text query";
        return result(kBadArgument);
    }
    TableDef def;
    if (!service.loadTable(text.substr(0, cut), def)) return result(kNoTable);
    const std::string fts = quoteIdent(ftsName(def.name));
    Database& d = service.db();
    // A query of the account's own: the snippets show no field its grants leave out.
    Stmt q;
    if (const int32_t e = service.prepareAsAccount(
            s,
            "SELECT rowid, bm25(" + fts + "), snippet(" + fts + ", -1, '[', ']', '...', 12) FROM " +
                fts + " WHERE " + fts + " MATCH ?1 ORDER BY rank LIMIT 10",
            q);
        e != kOk)
        return result(e == kSqlSyntax ? kBadArgument : e);
    Principal none;
    q.bind(1, text.substr(from));
    // One line per record found, best first: row id, relevance, the words in their context.
    std::string out;
    int32_t hits = 0;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        const double score = sqlite3_column_double(q.get(), 1);
        out += std::to_string(q.i64(0)) + "\t" +
               std::to_string(std::llround(std::max(0.0, score * kRelevanceScale))) + "\t";
        appendEscaped(out, q.text(2));
        out += "\n";
        ++hits;
    }
    if (rc != SQLITE_DONE) return result(service.stopped(s, ftsFailure(s, d, none)));
    Reply r = textReply(out);
    r.result = hits;
    return r;
}
}  // namespace output

}  // namespace quirnd
