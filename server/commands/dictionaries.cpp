// Keyword dictionaries and keyword extraction, the text-mining engine's dictionaries, and sort
// dictionaries (see dictionaries.h for what each is).
#include "commands/dictionaries.h"
#include "commands/handlers.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <unordered_map>

#include "commands/command_checks.h"
#include "proto/commands.h"
#include "proto/results.h"
#include "sql/fts_tokenizer.h"

namespace quirnd {

using namespace quirn;

namespace {

namespace cmd = quirn::proto::cmd;

constexpr size_t kMaxNameBytes = 255;   // of a dictionary name, in UTF-8
constexpr size_t kMaxItemBytes = 4096;  // of an item's text or a sorted value, in UTF-8
constexpr size_t kHeadBytes = 1460;     // a sort dictionary's head record
constexpr size_t kNameArea = 512;       // the area of a keyword request's dictionary name
constexpr int32_t kNewItem = -1;
constexpr size_t kMaxKeywordTextBytes = 1u << 20;
// What a term's byte costs in the trie segmentation keeps at most (a node and its label).
constexpr size_t kTrieBytesPerByte = 16;

const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS quirn_ke_dicts(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  loaded INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS quirn_ke_items(
  dict INTEGER NOT NULL REFERENCES quirn_ke_dicts(id) ON DELETE CASCADE,
  item INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY(dict, item));
CREATE TABLE IF NOT EXISTS quirn_sort_dicts(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, head BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS quirn_sort_items(
  dict INTEGER NOT NULL REFERENCES quirn_sort_dicts(id) ON DELETE CASCADE,
  rank INTEGER NOT NULL, value TEXT NOT NULL, PRIMARY KEY(dict, value), UNIQUE(dict, rank));
)";

std::string_view bytesFrom(const Reader& b, size_t at) {
    if (at >= b.size()) return {};
    return {reinterpret_cast<const char*>(b.data()) + at, b.size() - at};
}

// A text sent with its block flag set: its bytes up to the first zero, then the flag's two zero
// bytes. Moves at past them; false when they are not there.
bool flaggedText(const Reader& b, size_t& at, std::string& out) {
    const std::string_view rest = bytesFrom(b, at);
    const size_t n = rest.find('\0');
    if (n == std::string_view::npos || n + 1 >= rest.size() || rest[n + 1] != '\0') return false;
    out.assign(rest.substr(0, n));
    at += n + 2;
    return true;
}

// The values of an item text: one a line (a CR before the LF dropped), empty lines skipped.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t n = text.find('\n');
        std::string_view line = text.substr(0, n);
        text = n == std::string_view::npos ? std::string_view() : text.substr(n + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

bool validItem(std::string_view text) {
    return !text.empty() && text.size() <= kMaxItemBytes && text.find('\0') == text.npos;
}

int64_t dictId(Database& db, const char* table, const std::string& name) {
    Stmt q = db.cached(std::string("SELECT id FROM ") + table + " WHERE name = ?");
    q.bind(1, name);
    return q.row() ? q.i64(0) : 0;
}

int64_t keDict(Database& db, const std::string& name) {
    return dictId(db, "quirn_ke_dicts", name);
}

int64_t sortDict(Database& db, const std::string& name) {
    return dictId(db, "quirn_sort_dicts", name);
}

std::string dictNames(Database& db, const char* table) {
    std::string list;
    Stmt q = db.cached(std::string("SELECT name FROM ") + table + " ORDER BY name");
    while (q.row()) {
        if (!list.empty()) list += ';';
        list += q.text(0);
    }
    return list;
}

Reply failed(Session& s, int32_t code, std::string why) {
    s.lastError = std::move(why);
    return result(code);
}

}  // namespace

std::shared_ptr<const Terms> Service::TermCache::find(int64_t dict, const Generation& g) {
    std::lock_guard lock(mu_);
    const auto it = kept_.find(dict);
    return it != kept_.end() && it->second.generation == g ? it->second.terms : nullptr;
}

std::shared_ptr<const Terms> Service::TermCache::build(Database& db, int64_t dict,
                                                       const Generation& g, int32_t& code) {
    // The terms and the bytes counted for them go together: the count ends with the last
    // request that still uses them.
    struct Counted {
        Terms terms;
        HeldBytes held;
    };
    HeldBytes held(&budget_);
    std::vector<std::string> texts;
    {
        Stmt q = dict == 0 ? db.cached("SELECT text FROM quirn_ke_items")
                           : db.cached("SELECT text FROM quirn_ke_items WHERE dict = ?");
        if (dict != 0) q.bind(1, dict);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            texts.push_back(q.text(0));
            // The text, and its folded copy while the trie is made.
            if (!held.grow(2 * (texts.back().size() + sizeof(std::string)))) {
                code = kServerBusy;
                return nullptr;
            }
        }
        if (rc != SQLITE_DONE) {
            code = kSqlError;
            return nullptr;
        }
    }
    auto counted = std::make_shared<Counted>(Counted{Terms(texts), HeldBytes()});
    texts = {};
    // From now on what the trie holds is what is counted.
    held.set(counted->terms.bytes());
    counted->held = std::move(held);
    std::shared_ptr<const Terms> terms(counted, &counted->terms);
    std::lock_guard lock(mu_);
    // Terms of an older generation are of no more use; they go now rather than at their next
    // request.
    std::erase_if(kept_, [&](const auto& k) { return !(k.second.generation == g); });
    kept_[dict] = Kept{g, terms};
    return terms;
}

std::shared_ptr<const Terms> Service::keywordTerms(Session& s, int64_t dict, int32_t& code) {
    const TermCache::Generation g{ftsGeneration_.load(), itemsGeneration_.load()};
    if (auto kept = termCache_->find(dict, g)) return kept;
    auto built = termCache_->build(db(), dict, g, code);
    if (built != nullptr) return built;
    if (code == kServerBusy) {
        s.lastError =
            "the server holds as much as it may for its clients (--max-memory): the keyword "
            "dictionaries' terms do not fit; try again later";
    } else {
        code = stopped(s, kSqlError);
        const RunControl* run = runControl();
        if (run == nullptr || run->reason == RunControl::kNone)
            s.lastError = "the keyword items cannot be read: " + db().lastError();
    }
    return nullptr;
}

bool Service::openDictionaries(std::string& error) {
    // Other writers may be at work already (the event scheduler), so the tables are made on a
    // connection of the pool, which takes the writers' turn with them, in a transaction that
    // writes from its start.
    Database& d = *pool_.front();
    {
        Database::Transaction tx(d);
        if (!tx.ok() || !d.exec(kSchema) || !tx.commit()) {
            error = "cannot create the dictionaries' tables: " + d.lastError();
            return false;
        }
    }
    termCache_ = std::make_shared<TermCache>(budget_);
    sortOrders_ = std::make_shared<SortOrders>(budget_);
    for (auto& c : pool_) sortOrders_->attach(c->handle());
    std::vector<std::string> names;
    {
        Stmt q = d.prepare("SELECT name FROM quirn_sort_dicts");
        while (q && q.row()) names.push_back(q.text(0));
    }
    for (const auto& n : names) {
        // What the dictionaries held when the server stopped is held again, whatever the
        // budget says: the requests that would add to it find no room instead.
        SortOrders::Order order;
        if (sortOrders_->read(d, n, order, true) != kOk) {
            error = "cannot read the sort dictionary " + n + ": " + d.lastError();
            return false;
        }
        sortOrders_->install(std::move(order));
    }
    return true;
}

// Keyword dictionaries.

namespace words {
Reply keCreateDict(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string name = ansiToUtf8(bytesFrom(Reader(req.body), 0));
    if (!isValidName(name, kMaxNameBytes))
        return failed(s, kDictCreateFailed,
                      "a dictionary name is 1 to 255 bytes of letters, digits and _");
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kDictCreateFailed));
    if (keDict(service.db(), name) != 0) return result(kDictExists);
    Stmt ins = service.db().cached("INSERT INTO quirn_ke_dicts(name) VALUES(?)");
    ins.bind(1, name);
    if (!ins.run()) return result(kDictCreateFailed);
    ins = Stmt();
    return result(tx.commit() ? kOk : kDictCreateFailed);
}

Reply keGetDicts(Request& rq) {
    Service& service = rq.service;
    return textReply(dictNames(service.db(), "quirn_ke_dicts"));
}

Reply keGetRids(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    uint32_t n = 0;
    if (!b.u32(0, n) || n > kNameArea - 4 || !b.has(4, n))
        return failed(s, kBadArgument, "the dictionary name's length is not what was sent");
    const std::string name = ansiToUtf8(std::string_view(bytesFrom(b, 4).data(), n));
    if (b.size() - 4 - n > kMaxSegmentBytes)
        return failed(s, kTooMuchData, "a text to look items up in is at most 16 MiB");
    const int64_t dict = keDict(service.db(), name);
    if (dict == 0) return result(kNoSuchDict);
    // Items are found wherever their text stands in the text, letters compared without case.
    const std::string text = foldWord(ansiToUtf8(bytesFrom(b, 4 + n)));
    std::vector<int32_t> ids;
    Stmt q =
        service.db().cached("SELECT item, text FROM quirn_ke_items WHERE dict = ? ORDER BY item");
    q.bind(1, dict);
    RunControl* const run = service.runControl();
    for (size_t i = 0; q.row(); ++i) {
        // Each look through the text can take a while: the bounds are looked at before each.
        if (run != nullptr && run->expired()) return result(service.stopped(s, kSqlError));
        if (text.find(foldWord(q.text(1))) != std::string::npos)
            ids.push_back(static_cast<int32_t>(q.i64(0)));
    }
    Writer w;
    w.i32(static_cast<int32_t>(ids.size()));
    for (const int32_t id : ids) w.i32(id);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}
}  // namespace words

namespace {

// What keyword extraction knows of one word of the text.
struct Candidate {
    std::string shown;  // the word as it first stands in the text
    size_t first = 0;   // its place among the words
    int64_t count = 0;  // how often it stands there
    bool term = false;  // a dictionary's term
    double weight = 0;
};

// The documents of a table's index that hold each word: the index's own vocabulary where a
// word is one of its tokens (an index of words), a phrase query otherwise (an index of
// characters holds a Chinese word as the phrase of its characters). The record count and the
// phrase query are the account's own statements, prepared under its grants by the caller
// (after the vocabulary table is made, whose schema change would have them prepared again);
// the vocabulary is read only when they were allowed (see keGetKeyWords).
class DocumentFrequencies {
  public:
    DocumentFrequencies(Database& db, const std::string& table, bool words)
        : db_(db), fts_(ftsName(table)), words_(words) {
        if (words_) {
            db_.exec("DROP TABLE IF EXISTS temp.quirn_vocab");
            std::string create = "CREATE VIRTUAL TABLE temp.quirn_vocab USING fts5vocab(main, ";
            create += quoteIdent(fts_);
            create += ", row)";
            vocab_ = db_.exec(create.c_str());
        }
    }
    ~DocumentFrequencies() {
        if (vocab_) db_.exec("DROP TABLE IF EXISTS temp.quirn_vocab");
    }
    DocumentFrequencies(const DocumentFrequencies&) = delete;
    DocumentFrequencies& operator=(const DocumentFrequencies&) = delete;

    // The account's own statements: its count of the table's records, and its search of the
    // index for one phrase (?1).
    void use(Stmt count, Stmt phrase) {
        documents_ = count && count.row() ? count.i64(0) : 0;
        byPhrase_ = std::move(phrase);
    }
    int64_t documents() const { return documents_; }

    // -1 when the index cannot be read.
    int64_t of(const std::string& folded, bool oneToken) {
        if (words_ && oneToken) {
            if (!vocab_) return -1;
            if (!byTerm_) byTerm_ = db_.prepare("SELECT doc FROM temp.quirn_vocab WHERE term = ?");
            if (!byTerm_) return -1;
            byTerm_.reset();
            byTerm_.bind(1, folded);
            const int rc = byTerm_.step();
            return rc == SQLITE_ROW ? byTerm_.i64(0) : rc == SQLITE_DONE ? 0 : -1;
        }
        if (!byPhrase_) return -1;
        byPhrase_.reset();
        std::string phrase = "\"";
        for (const char c : folded) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
        phrase += '"';
        byPhrase_.bind(1, phrase);
        return byPhrase_.row() ? byPhrase_.i64(0) : -1;
    }

  private:
    Database& db_;
    std::string fts_;
    bool words_;
    Stmt byPhrase_;
    bool vocab_ = false;
    int64_t documents_ = 0;
    Stmt byTerm_;
};

}  // namespace

namespace words {
Reply keGetKeyWords(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t table = 0, wanted = 0;
    if (!b.i32(0, table) || !b.i32(4, wanted))
        return failed(s, kBadArgument, "a keyword request begins with two 32-bit numbers");
    // The count's sign says whether the weights are wanted.
    const bool weights = wanted > 0;
    const int64_t most = std::abs(static_cast<int64_t>(wanted));
    const std::string text = ansiToUtf8(bytesFrom(b, 8));

    if (text.size() > kMaxKeywordTextBytes)
        return failed(s, kTooMuchData, "a text to take keywords from is at most 1 MiB");
    if (!threadBreaker().ready())
        return failed(s, kKeywordSetupFailed, "the word segmenter (ICU) could not be set up");

    std::vector<Candidate> found;
    std::unordered_map<std::string, size_t> byWord;
    int32_t code = kOk;
    const std::shared_ptr<const Terms> terms = service.keywordTerms(s, 0, code);
    if (terms == nullptr) return result(code);
    size_t place = 0;
    RunControl* const run = service.runControl();
    const auto goOn = [run] { return run == nullptr || !run->expired(); };
    const bool whole = threadBreaker().each(
        text, terms.get(),
        [&](const Word& w) {
            const std::string_view shown(text.data() + w.begin, w.end - w.begin);
            std::string folded = foldWord(shown);
            if (isNumber(folded)) return true;
            auto [it, fresh] = byWord.emplace(std::move(folded), found.size());
            if (fresh) found.push_back(Candidate{std::string(shown), place++, 0, w.term, 0});
            ++found[it->second].count;
            return true;
        },
        goOn);
    if (!whole) return result(service.stopped(s, kSqlError));

    // Without a table every word counts as rare; with one, by the documents that hold it.
    std::unique_ptr<DocumentFrequencies> df;
    if (table != 0) {
        TableDef def;
        Stmt q = service.db().cached("SELECT name FROM quirn_tables WHERE id = ?");
        q.bind(1, table);
        const std::string name = q.row() ? q.text(0) : std::string();
        q = Stmt();
        if (name.empty() || !service.loadTable(name, def))
            return failed(s, kKeywordsFailed, "no table has the handle " + std::to_string(table));
        Stmt fts = service.db().cached("SELECT 1 FROM sqlite_schema WHERE name = ?");
        fts.bind(1, ftsName(def.name));
        if (!fts.row())
            return failed(s, kKeywordsFailed, "the table " + def.name + " has no index");
        fts = Stmt();
        bool wordIndex = false;
        Service::indexForm(def.fields, wordIndex);
        // The weights tell how many records hold a word, so they are read as the account's
        // own queries: the read right on the table for its record count, and a search of the
        // index's match column, which the grants give only where every field may be read (a
        // field grant that leaves an indexed field out refuses it). The index's vocabulary,
        // which no grant names, is read only after both were allowed.
        df = std::make_unique<DocumentFrequencies>(service.db(), def.name, wordIndex);
        const std::string f = quoteIdent(ftsName(def.name));
        Stmt count, phrase;
        if (const int32_t e =
                service.prepareAsAccount(s, "SELECT count(*) FROM " + quoteIdent(def.name), count);
            e != kOk)
            return result(e);
        if (const int32_t e = service.prepareAsAccount(
                s, "SELECT count(*) FROM " + f + " WHERE " + f + " MATCH ?", phrase);
            e != kOk)
            return result(e);
        df->use(std::move(count), std::move(phrase));
    }
    const double documents = df ? static_cast<double>(df->documents()) : 0.0;
    for (auto& [folded, at] : byWord) {
        Candidate& c = found[at];
        int64_t docs = 0;
        if (!goOn()) return result(service.stopped(s, kSqlError));
        if (df) {
            // A word the dictionaries joined is several tokens of an index of words.
            docs = df->of(folded, !c.term);
            if (docs < 0) {
                if (service.db().run() != nullptr && service.db().run()->expired())
                    return result(service.stopped(s, kSqlError));
                return failed(s, kKeywordsFailed,
                              "the index cannot be read: " + service.db().lastError());
            }
        }
        const double idf = std::log((1.0 + documents) / (1.0 + static_cast<double>(docs))) + 1.0;
        c.weight = static_cast<double>(c.count) * idf * (c.term ? 2.0 : 1.0);
    }
    std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
        return x.weight != y.weight ? x.weight > y.weight : x.first < y.first;
    });
    if (most > 0 && static_cast<size_t>(most) < found.size())
        found.resize(static_cast<size_t>(most));
    std::string out;
    for (const Candidate& c : found) {
        if (!out.empty()) out += ';';
        out += c.shown;
        if (weights) {
            char w[32];
            std::snprintf(w, sizeof w, ":%.4f", c.weight);
            out += w;
        }
    }
    return textReply(out);
}

Reply keLoadItem(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t item = 0;
    if (!b.i32(0, item)) return result(kBadArgument);
    const int64_t dict = keDict(service.db(), ansiToUtf8(bytesFrom(b, 4)));
    if (dict == 0) return result(kNoSuchDict);
    Stmt q = service.db().cached("SELECT text FROM quirn_ke_items WHERE dict = ? AND item = ?");
    q.bind(1, dict).bind(2, item);
    if (!q.row()) return result(kNoSuchDictItem);
    return textReply(q.text(0));
}

Reply keSaveItem(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t item = 0;
    uint32_t n = 0;
    if (!b.i32(0, item) || !b.u32(4, n) || n > kNameArea - 8 || !b.has(8, n))
        return failed(s, kBadArgument, "the dictionary name's length is not what was sent");
    const bool fresh = item == kNewItem;
    if (!mayWrite(s.role)) return result(fresh ? kNoAddRight : kNoUpdateRight);
    const int32_t refused = fresh ? kDictItemCreateFailed : kDictItemSaveFailed;
    const std::string name = ansiToUtf8(std::string_view(bytesFrom(b, 8).data(), n));
    const std::string text = ansiToUtf8(bytesFrom(b, 8 + n));
    if (!validItem(text)) return failed(s, refused, "an item is 1 to 4096 bytes of text");
    // Segmentation holds every item in memory (a trie of its bytes): an item the budget has no
    // room for is refused here, rather than later every segmentation of every account.
    if (!Reservation(service.budget_, kTrieBytesPerByte * text.size()).ok())
        return failed(s, kServerBusy,
                      "the server holds as much as it may for its clients (--max-memory): no room "
                      "for more keyword items; nothing was changed");
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, refused));
    const int64_t dict = keDict(service.db(), name);
    if (dict == 0) return result(kNoSuchDict);
    int64_t number = item;
    if (fresh) {
        Stmt next = service.db().cached(
            "SELECT coalesce(max(item), 0) + 1 FROM quirn_ke_items WHERE dict = ?");
        next.bind(1, dict);
        if (!next.row() || next.i64(0) > INT32_MAX)
            return failed(s, refused, "the dictionary has no item numbers left");
        number = next.i64(0);
        next = Stmt();
        Stmt ins =
            service.db().cached("INSERT INTO quirn_ke_items(dict, item, text) VALUES(?, ?, ?)");
        ins.bind(1, dict).bind(2, number).bind(3, text);
        if (!ins.run()) return result(refused);
    } else {
        Stmt up =
            service.db().cached("UPDATE quirn_ke_items SET text = ? WHERE dict = ? AND item = ?");
        up.bind(1, text).bind(2, dict).bind(3, number);
        if (!up.run()) return result(refused);
        if (sqlite3_changes(service.db().handle()) == 0) return result(kNoSuchDictItem);
    }
    if (!tx.commit()) return result(refused);
    ++service.itemsGeneration_;  // segmentation builds its terms anew
    // A new item's number is the result.
    return result(fresh ? static_cast<int32_t>(number) : kOk);
}

Reply keDeleteItem(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t item = 0;
    if (!b.i32(0, item)) return result(kBadArgument);
    const std::string name = ansiToUtf8(bytesFrom(b, 4));
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kNoSuchDictItem));
    const int64_t dict = keDict(service.db(), name);
    if (dict == 0) return result(kNoSuchDict);
    Stmt del = service.db().cached("DELETE FROM quirn_ke_items WHERE dict = ? AND item = ?");
    del.bind(1, dict).bind(2, item);
    if (!del.run() || sqlite3_changes(service.db().handle()) == 0) return result(kNoSuchDictItem);
    del = Stmt();
    if (!tx.commit()) return result(kNoSuchDictItem);
    ++service.itemsGeneration_;
    return result(kOk);
}
}  // namespace words

// The text-mining engine: it segments with a loaded keyword dictionary (handle = its number).

namespace words {
Reply tmSegment(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    int32_t handle = 0, form = 0;
    if (!b.i32(0, handle) || !b.i32(4, form))
        return failed(s, kBadArgument, "a segmentation request begins with two 32-bit numbers");
    if (form != 0 && form != 1)
        return failed(s, kBadArgument, "the form of the result is 0 (the words) or 1 (the terms)");
    if (!threadBreaker().ready())
        return failed(s, kSegmentFailed, "the word segmenter (ICU) could not be set up");
    if (handle != 0) {
        Stmt q = service.db().cached("SELECT 1 FROM quirn_ke_dicts WHERE id = ? AND loaded = 1");
        q.bind(1, handle);
        if (!q.row())
            return failed(s, kSegmentFailed,
                          "no dictionary is loaded with the handle " + std::to_string(handle));
    }
    if (b.size() - 8 > kMaxSegmentBytes)
        return failed(s, kTooMuchData, "a text to segment is at most 16 MiB");
    const std::string text = ansiToUtf8(bytesFrom(b, 8));
    int32_t code = kOk;
    const std::shared_ptr<const Terms> terms = service.keywordTerms(s, handle, code);
    if (terms == nullptr) return result(code);
    RunControl* const run = service.runControl();
    std::string out;
    if (!segmentText(text, *terms, out, form == 1,
                     [run] { return run == nullptr || !run->expired(); }))
        return result(service.stopped(s, kSqlError));
    return textReply(out);
}

Reply tmLoadDict(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string name = ansiToUtf8(bytesFrom(Reader(req.body), 0));
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kDictLoadFailed));
    const int64_t dict = keDict(service.db(), name);
    if (dict == 0) return failed(s, kDictLoadFailed, "no keyword dictionary is named " + name);
    Stmt up = service.db().cached("UPDATE quirn_ke_dicts SET loaded = 1 WHERE id = ?");
    up.bind(1, dict);
    if (!up.run()) return result(kDictLoadFailed);
    up = Stmt();
    if (!tx.commit()) return result(kDictLoadFailed);
    return wordReply(static_cast<int32_t>(dict));
}
}  // namespace words

// 24591:0 unloads and answers the handle; 24596:0 does the same without an answer.
namespace words {
Reply tmUnloadDict(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const bool unload = req.main() == cmd::kTMUnLoadDict.main;
    const int32_t refused = unload ? kDictUnloadFailed : kDictHandleDropFailed;
    int32_t handle = 0;
    if (!Reader(req.body).i32(0, handle)) return result(kBadArgument);
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, refused));
    Stmt up =
        service.db().cached("UPDATE quirn_ke_dicts SET loaded = 0 WHERE id = ? AND loaded = 1");
    up.bind(1, handle);
    if (!up.run() || sqlite3_changes(service.db().handle()) == 0) return result(refused);
    up = Stmt();
    if (!tx.commit()) return result(refused);
    return unload ? wordReply(handle) : result(kOk);
}

Reply tmGetDictHandle(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Stmt q = service.db().cached("SELECT id FROM quirn_ke_dicts WHERE name = ? AND loaded = 1");
    q.bind(1, ansiToUtf8(bytesFrom(Reader(req.body), 0)));
    return result(q.row() ? static_cast<int32_t>(q.i64(0)) : kDictHandleFailed);
}
}  // namespace words

// Sort dictionaries.

void Service::SortOrders::attach(sqlite3* db) {
    sqlite3_collation_needed(db, this, &SortOrders::needed);
}

std::shared_ptr<const Service::SortOrders::Ranks> Service::SortOrders::find(
    std::string_view lowerName) {
    std::lock_guard g(mu_);
    const auto it = orders_.find(lowerName);
    return it == orders_.end() ? nullptr : it->second;
}

int32_t Service::SortOrders::read(Database& db, std::string_view name, Order& out, bool force) {
    // An order and the bytes counted for it go together: the count ends when the last
    // statement sorting by it lets go.
    struct Counted {
        Ranks ranks;
        HeldBytes held;
    };
    out.key = lowerAscii(name);
    out.ranks.reset();
    Stmt q = db.cached(
        "SELECT i.value, i.rank FROM quirn_sort_items i JOIN quirn_sort_dicts d ON d.id = i.dict "
        "WHERE d.name = ?");
    if (!q) return kSqlError;
    q.bind(1, std::string(name));
    auto counted = std::make_shared<Counted>(Counted{Ranks(), HeldBytes(&budget_)});
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        const size_t n = static_cast<size_t>(sqlite3_column_bytes(q.get(), 0));
        // A node of the map (its link, the value's text and rank, the hash kept beside them), its
        // bucket, and the text's own bytes when they do not fit in the string itself.
        const uint64_t cost = 72 + (n > 15 ? (n + 24) / 16 * 16 : 0);
        if (force)
            counted->held.force(cost);
        else if (!counted->held.grow(cost))
            return kServerBusy;
        counted->ranks.emplace(q.text(0), q.i64(1));
    }
    if (rc != SQLITE_DONE) return kSqlError;
    q = Stmt();
    if (sortDict(db, std::string(name)) != 0)
        out.ranks = std::shared_ptr<const Ranks>(counted, &counted->ranks);
    return kOk;
}

void Service::SortOrders::install(Order order) {
    std::shared_ptr<const Ranks> old;  // let go of outside the lock
    std::lock_guard g(mu_);
    const auto it = orders_.find(order.key);
    if (it != orders_.end()) old = std::move(it->second);
    if (order.ranks != nullptr)
        orders_[order.key] = std::move(order.ranks);
    else if (it != orders_.end())
        orders_.erase(it);
}

namespace {

// Ends a change of a sort dictionary: reads its new order before the transaction commits (an
// order the server has no room for refuses the change, which then rolls back), commits, and
// puts the order in force. kOk, or the code to answer.
int32_t commitOrder(Session& s, Service::SortOrders& orders, Database& db,
                    Database::Transaction& tx, const std::string& name, int32_t refused) {
    Service::SortOrders::Order order;
    const int32_t rc = orders.read(db, name, order);
    if (rc == kServerBusy) {
        s.lastError =
            "the server holds as much as it may for its clients (--max-memory): the sort "
            "dictionary's order would not fit; nothing was changed";
        return kServerBusy;
    }
    if (rc != kOk || !tx.commit()) return refused;
    orders.install(std::move(order));
    return kOk;
}

}  // namespace

namespace {

struct Collation {
    Service::SortOrders* orders;
    std::string name;  // the dictionary's, in lower case
};

int compareBinary(int n1, const void* p1, int n2, const void* p2) {
    const int c = std::memcmp(p1, p2, static_cast<size_t>(std::min(n1, n2)));
    return c != 0 ? c : n1 - n2;
}

int compareByRank(void* ctx, int n1, const void* p1, int n2, const void* p2) {
    auto* c = static_cast<Collation*>(ctx);
    const auto ranks = c->orders->find(c->name);
    if (ranks == nullptr) return compareBinary(n1, p1, n2, p2);
    const auto a =
        ranks->find(std::string_view(static_cast<const char*>(p1), static_cast<size_t>(n1)));
    const auto b =
        ranks->find(std::string_view(static_cast<const char*>(p2), static_cast<size_t>(n2)));
    const bool hasA = a != ranks->end(), hasB = b != ranks->end();
    if (hasA && hasB) return a->second < b->second ? -1 : a->second > b->second ? 1 : 0;
    if (hasA != hasB) return hasA ? -1 : 1;
    return compareBinary(n1, p1, n2, p2);
}

}  // namespace

void Service::SortOrders::needed(void* self, sqlite3* db, int, const char* name) {
    const std::string_view n(name);
    const size_t p = kSortCollationPrefix.size();
    if (n.size() <= p || strncasecmp(name, kSortCollationPrefix.data(), p) != 0) return;
    auto* orders = static_cast<SortOrders*>(self);
    // Only a dictionary that exists is a collation: a misspelt name fails the statement. One
    // dropped later sorts as BINARY on the connections that know it.
    const std::string key = lowerAscii(n.substr(p));
    if (orders->find(key) == nullptr) return;
    auto* c = new Collation{orders, key};
    if (sqlite3_create_collation_v2(db, name, SQLITE_UTF8, c, &compareByRank, [](void* x) {
            delete static_cast<Collation*>(x);
        }) != SQLITE_OK)
        delete c;
}

namespace {

// The name and head of 200:0 and 200:8: the name, its flag's two zero bytes, the head.
bool nameAndHead(const Reader& b, std::string& name, Reader& head) {
    if (b.size() < kHeadBytes + 2) return false;
    const size_t n = b.size() - kHeadBytes - 2;
    const std::string_view all = bytesFrom(b, 0);
    if (all.substr(0, n).find('\0') != std::string_view::npos || all[n] != '\0' ||
        all[n + 1] != '\0')
        return false;
    name = ansiToUtf8(all.substr(0, n));
    head = b.sub(n + 2, kHeadBytes);
    return true;
}

}  // namespace

// 200:0 creates a dictionary with its head; 200:8 replaces the head of one.
namespace words {
Reply sortHead(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const bool create = req.sub() == cmd::kCreateSortSysDict.sub;
    const int32_t refused = create ? kSortDictCreateFailed : kSortDictSetFailed;
    std::string name;
    Reader head;
    if (!nameAndHead(Reader(req.body), name, head))
        return failed(s, kBadArgument, "the request is not a name and a 1460-byte head");
    if (create && !isValidName(name, kMaxNameBytes))
        return failed(s, refused, "a dictionary name is 1 to 255 bytes of letters, digits and _");
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, refused));
    const bool exists = sortDict(service.db(), name) != 0;
    if (create == exists)
        return failed(s, refused,
                      exists ? "a sort dictionary named " + name + " exists"
                             : "no sort dictionary is named " + name);
    Stmt w = service.db().cached(create ? "INSERT INTO quirn_sort_dicts(head, name) VALUES(?, ?)"
                                        : "UPDATE quirn_sort_dicts SET head = ? WHERE name = ?");
    w.bindBlob(1, head.data(), head.size()).bind(2, name);
    if (!w.run()) return result(refused);
    w = Stmt();
    if (const int32_t rc = commitOrder(s, *service.sortOrders_, service.db(), tx, name, refused);
        rc != kOk)
        return result(rc);
    return result(kOk);
}

Reply sortNames(Request& rq) {
    Service& service = rq.service;
    return textReply(dictNames(service.db(), "quirn_sort_dicts"));
}
}  // namespace words

namespace {

// Puts values at the end of a dictionary's order, each value once; returns how many were new,
// or -1 when a write failed.
int64_t appendValues(Database& db, int64_t dict, const std::vector<std::string>& values) {
    Stmt last = db.cached("SELECT coalesce(max(rank), 0) FROM quirn_sort_items WHERE dict = ?");
    last.bind(1, dict);
    if (!last.row()) return -1;
    int64_t rank = last.i64(0), added = 0;
    last = Stmt();
    Stmt ins = db.cached(
        "INSERT INTO quirn_sort_items(dict, rank, value) VALUES(?, ?, ?) ON CONFLICT DO NOTHING");
    for (const auto& v : values) {
        ins.reset();
        ins.bind(1, dict).bind(2, rank + 1).bind(3, v);
        if (!ins.run()) return -1;
        if (sqlite3_changes(db.handle()) > 0) ++rank, ++added;
    }
    return added;
}

}  // namespace

// 200:2 adds the values of the second text (one a line) to the dictionary the first names;
// 200:4 takes them out.
namespace words {
Reply sortItems(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const bool add = req.sub() == cmd::kAddSortSysDictItem.sub;
    const int32_t refused = add ? kSortDictInsertFailed : kSortDictRemoveFailed;
    Reader b(req.body);
    std::string name;
    size_t at = 0;
    if (!flaggedText(b, at, name))
        return failed(s, kBadArgument, "the dictionary name is not followed by its two zero bytes");
    const std::vector<std::string> values = lines(ansiToUtf8(b.textFrom(at)));
    for (const auto& v : values)
        if (!validItem(v)) return failed(s, refused, "a value is at most 4096 bytes");
    if (values.empty()) return failed(s, refused, "no value was given");
    name = ansiToUtf8(name);
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, refused));
    const int64_t dict = sortDict(service.db(), name);
    if (dict == 0) return failed(s, refused, "no sort dictionary is named " + name);
    int64_t changed = 0;
    if (add) {
        changed = appendValues(service.db(), dict, values);
        if (changed < 0) return result(refused);
    } else {
        Stmt del = service.db().cached("DELETE FROM quirn_sort_items WHERE dict = ? AND value = ?");
        for (const auto& v : values) {
            del.reset();
            del.bind(1, dict).bind(2, v);
            if (!del.run()) return result(refused);
            changed += sqlite3_changes(service.db().handle());
        }
        if (changed == 0) return failed(s, refused, "the dictionary holds none of the values");
    }
    if (const int32_t rc = commitOrder(s, *service.sortOrders_, service.db(), tx, name, refused);
        rc != kOk)
        return result(rc);
    return result(static_cast<int32_t>(changed));
}
}  // namespace words

// 200:3: the values of a table's field (the second text, table.field) in the order of their
// first records, at most V of them (V below 1: all); the result and the answer are how many were
// new.
namespace words {
Reply sortItemsFromTable(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    Reader b(req.body);
    std::string name, source;
    size_t at = 0;
    int32_t most = 0;
    const Reader texts = b.sub(0, b.size() < 4 ? 0 : b.size() - 4);
    if (b.size() < 8 || !b.i32(b.size() - 4, most) || !flaggedText(texts, at, name) ||
        !flaggedText(texts, at, source) || at != texts.size())
        return failed(s, kBadArgument, "the request is not two flagged texts and a number");
    name = ansiToUtf8(name);
    source = ansiToUtf8(source);
    const size_t dot = source.find('.');
    TableDef def;
    if (dot == std::string::npos || !service.loadTable(source.substr(0, dot), def))
        return failed(s, kSortDictInsertFailed, "the second text names no table.field: " + source);
    const std::string field = source.substr(dot + 1);
    const auto f = std::find_if(def.fields.begin(), def.fields.end(), [&](const auto& x) {
        return strcasecmp(x.name.c_str(), field.c_str()) == 0;
    });
    if (f == def.fields.end())
        return failed(s, kSortDictInsertFailed, "the table " + def.name + " has no field " + field);
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kSortDictInsertFailed));
    const int64_t dict = sortDict(service.db(), name);
    if (dict == 0) return failed(s, kSortDictInsertFailed, "no sort dictionary is named " + name);
    // The values are read by a query of the account's own, under its grants (a field or table
    // it may not read is refused), and go into the dictionary as they come, so that a large
    // table's values never stand in the server's memory: the first values in the order of their
    // records, those the dictionary lacks put at its end.
    const std::string col = quoteIdent(f->name);
    Stmt values;
    if (const int32_t e = service.prepareAsAccount(
            s,
            "SELECT v FROM (SELECT CAST(" + col + " AS TEXT) AS v, min(rowid) AS first FROM " +
                quoteIdent(def.name) + " WHERE " + col +
                " IS NOT NULL GROUP BY v ORDER BY first LIMIT ?1) WHERE length(CAST(v AS BLOB)) "
                "BETWEEN 1 AND ?2 ORDER BY first",
            values);
        e != kOk)
        return result(isRefusal(e) ? e : service.stopped(s, kSortDictInsertFailed));
    values.bind(1, most > 0 ? most : -1).bind(2, static_cast<int64_t>(kMaxItemBytes));
    Stmt last =
        service.db().cached("SELECT coalesce(max(rank), 0) FROM quirn_sort_items WHERE dict = ?");
    last.bind(1, dict);
    if (!last.row()) return result(kSortDictInsertFailed);
    int64_t rank = last.i64(0), added = 0;
    last = Stmt();
    Stmt ins = service.db().cached(
        "INSERT INTO quirn_sort_items(dict, rank, value) VALUES(?, ?, ?) ON CONFLICT DO NOTHING");
    if (!ins) return result(kSortDictInsertFailed);
    int rc;
    while ((rc = values.step()) == SQLITE_ROW) {
        ins.reset();
        ins.bind(1, dict).bind(2, rank + 1);
        sqlite3_bind_value(ins.get(), 3, sqlite3_column_value(values.get(), 0));
        if (!ins.run()) return result(service.stopped(s, kSortDictInsertFailed));
        if (sqlite3_changes(service.db().handle()) > 0) ++rank, ++added;
    }
    if (rc != SQLITE_DONE) return result(service.stopped(s, kSortDictInsertFailed));
    values = Stmt();
    ins = Stmt();
    if (const int32_t kept =
            commitOrder(s, *service.sortOrders_, service.db(), tx, name, kSortDictInsertFailed);
        kept != kOk)
        return result(kept);
    return wordReply(static_cast<int32_t>(added), static_cast<int32_t>(added));
}
}  // namespace words

// 200:5 numbers the order of a dictionary anew (1, 2, ...) and reads it again; the result is
// its number of values.
namespace words {
Reply sortUpdate(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string name = ansiToUtf8(bytesFrom(Reader(req.body), 0));
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kSortDictUpdateFailed));
    const int64_t dict = sortDict(service.db(), name);
    if (dict == 0) return failed(s, kSortDictUpdateFailed, "no sort dictionary is named " + name);
    // Negative places first, so that no two values share a place while they are renumbered.
    Stmt flip = service.db().cached("UPDATE quirn_sort_items SET rank = -rank WHERE dict = ?");
    flip.bind(1, dict);
    if (!flip.run()) return result(kSortDictUpdateFailed);
    flip = Stmt();
    Stmt renumber = service.db().cached(
        "UPDATE quirn_sort_items AS i SET rank = n.r FROM (SELECT value, row_number() OVER "
        "(ORDER BY rank DESC) AS r FROM quirn_sort_items WHERE dict = ?1) AS n WHERE i.dict = ?1 "
        "AND i.value = n.value");
    renumber.bind(1, dict);
    if (!renumber.run()) return result(kSortDictUpdateFailed);
    const int64_t count = sqlite3_changes(service.db().handle());
    renumber = Stmt();
    if (const int32_t rc =
            commitOrder(s, *service.sortOrders_, service.db(), tx, name, kSortDictUpdateFailed);
        rc != kOk)
        return result(rc);
    return result(static_cast<int32_t>(count));
}
}  // namespace words

// 200:6: a dictionary as text, its name on the first line and its values in order on the
// others; it is made (with an empty head) or its values are replaced. The result is how many.
namespace words {
Reply sortImport(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    std::vector<std::string> all = lines(ansiToUtf8(Reader(req.body).textFrom(0)));
    if (all.empty() || !isValidName(all.front(), kMaxNameBytes))
        return failed(s, kSortDictImportFailed, "the first line names the dictionary");
    const std::string name = all.front();
    all.erase(all.begin());
    for (const auto& v : all)
        if (!validItem(v)) return failed(s, kSortDictImportFailed, "a value is at most 4096 bytes");
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kSortDictImportFailed));
    int64_t dict = sortDict(service.db(), name);
    if (dict == 0) {
        const std::vector<uint8_t> head(kHeadBytes, 0);
        Stmt ins = service.db().cached("INSERT INTO quirn_sort_dicts(name, head) VALUES(?, ?)");
        ins.bind(1, name).bindBlob(2, head.data(), head.size());
        if (!ins.run()) return result(kSortDictImportFailed);
        dict = sqlite3_last_insert_rowid(service.db().handle());
    } else {
        Stmt del = service.db().cached("DELETE FROM quirn_sort_items WHERE dict = ?");
        del.bind(1, dict);
        if (!del.run()) return result(kSortDictImportFailed);
    }
    const int64_t added = appendValues(service.db(), dict, all);
    if (added < 0) return result(kSortDictImportFailed);
    if (const int32_t rc =
            commitOrder(s, *service.sortOrders_, service.db(), tx, name, kSortDictImportFailed);
        rc != kOk)
        return result(rc);
    return result(static_cast<int32_t>(added));
}

Reply sortGetHead(Request& rq) {
    Service& service = rq.service;
    const RequestMessage& req = rq.msg;
    Stmt q = service.db().cached("SELECT head FROM quirn_sort_dicts WHERE name = ?");
    q.bind(1, ansiToUtf8(bytesFrom(Reader(req.body), 0)));
    if (!q.row()) return result(kSortDictGetFailed);
    Reply r;
    r.data = q.blob(0);
    r.data.resize(kHeadBytes, 0);
    return r;
}

Reply sortDrop(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const std::string name = ansiToUtf8(bytesFrom(Reader(req.body), 0));
    Database::Transaction tx(service.db());
    if (!tx.ok()) return result(service.stopped(s, kSortDictDropFailed));
    Stmt del = service.db().cached("DELETE FROM quirn_sort_dicts WHERE name = ?");
    del.bind(1, name);
    if (!del.run() || sqlite3_changes(service.db().handle()) == 0)
        return failed(s, kSortDictDropFailed, "no sort dictionary is named " + name);
    del = Stmt();
    if (const int32_t rc =
            commitOrder(s, *service.sortOrders_, service.db(), tx, name, kSortDictDropFailed);
        rc != kOk)
        return result(rc);
    return result(kOk);
}
}  // namespace words

// ---- word segmentation (16384:0, 16385:0) and the form of a table's index ----

namespace {

// Index types (value1 of a field) that ask for an index of words, and those that ask for one of
// characters.
constexpr uint32_t kWordIndexTypes[] = {2060 /* WORD */, 2064 /* TEXT */, 2066 /* LTEXT */};
constexpr uint32_t kCharIndexTypes[] = {2056 /* CHAR */, 2065 /* TEXTCHAR */, 2067 /* LTEXTCHAR */};

bool oneOf(uint32_t v, std::span<const uint32_t> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

int32_t Service::indexForm(const std::vector<TableDef::Field>& fields, bool& words) {
    bool chars = false;
    words = false;
    for (const auto& f : fields) {
        words = words || oneOf(f.indexType, kWordIndexTypes);
        chars = chars || oneOf(f.indexType, kCharIndexTypes);
    }
    // A table has one index: its fields cannot ask for both forms.
    return words && chars ? quirn::kCreateFailed : quirn::kOk;
}

namespace words {
Reply wordSegment(Request& rq) {
    Service& service = rq.service;
    Session& s = rq.session;
    const RequestMessage& req = rq.msg;
    const bool utf8 = req.main() == quirn::proto::cmd::kNWordSegment.main;
    Reader b(req.body);
    uint32_t length = 0;
    if (!b.u32(0, length) || length != b.size() - 4) {
        s.lastError = "the length of the text to segment is not the length that was sent";
        return result(quirn::kBadArgument);
    }
    if (length > kMaxSegmentBytes) {
        s.lastError = "a text to segment is at most 16 MiB";
        return result(quirn::kTooMuchData);
    }
    WordBreaker& breaker = threadBreaker();
    if (!breaker.ready()) {
        s.lastError = "the word segmenter (ICU) could not be set up";
        return result(quirn::kSegmentFailed);
    }
    const std::string_view raw(reinterpret_cast<const char*>(b.data()) + 4, length);
    const std::string text = utf8 ? validUtf8(raw) : ansiToUtf8(raw);
    int32_t code = quirn::kOk;
    const std::shared_ptr<const Terms> terms = service.keywordTerms(s, 0, code);
    if (terms == nullptr) return result(code);
    RunControl* const run = service.runControl();
    std::string out;
    if (!segmentText(text, *terms, out, false, [run] { return run == nullptr || !run->expired(); }))
        return result(service.stopped(s, quirn::kSqlError));
    const size_t units = utf16Units(out);
    if (units > static_cast<size_t>(INT32_MAX / 2)) return result(quirn::kTooMuchData);
    Writer w;
    // The size the text takes in the caller's wide buffer, then the text and its terminator.
    w.i32(static_cast<int32_t>(units * 2));
    w.raw(utf8 ? out : utf8ToAnsi(out));
    w.raw("", 1);
    Reply r;
    r.data = std::move(w.bytes());
    return r;
}
}  // namespace words

}  // namespace quirnd
