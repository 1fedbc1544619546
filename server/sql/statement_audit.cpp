/*
 * Decides whether a prepared statement may run by listing its opcodes with EXPLAIN and holding
 * what they open, read and call against the account's rights. load turns the main and temp schemas
 * into two maps, one from root page to table or index, the other from a virtual table's connection
 * object to its columns. current rebuilds those maps when either schema version has moved, and
 * check calls it before walking the listing. The walk tracks which cursor stands for which object,
 * because most opcodes name only a cursor number. An object missing from the maps causes one
 * reload and a second walk before the statement is refused.
 */
#include "sql/statement_audit.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

#include "proto/results.h"
#include "sql/db.h"

namespace quirnd {

using namespace quirn;

namespace {

// Sorted, for a binary search.
constexpr std::string_view kOfferedFunctions[] = {
    "->",
    "->>",
    "abs",
    "acos",
    "acosh",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "avg",
    "bm25",
    "ceil",
    "ceiling",
    "changes",
    "char",
    "coalesce",
    "cos",
    "cosh",
    "count",
    "cume_dist",
    "current_date",
    "current_time",
    "current_timestamp",
    "date",
    "datetime",
    "degrees",
    "dense_rank",
    "exp",
    "first_value",
    "floor",
    "format",
    "glob",
    "group_concat",
    "hex",
    "highlight",
    "ifnull",
    "iif",
    "instr",
    "json",
    "json_array",
    "json_array_length",
    "json_each",
    "json_extract",
    "json_group_array",
    "json_group_object",
    "json_insert",
    "json_object",
    "json_patch",
    "json_quote",
    "json_remove",
    "json_replace",
    "json_set",
    "json_tree",
    "json_type",
    "json_valid",
    "julianday",
    "lag",
    "last_insert_rowid",
    "last_value",
    "lead",
    "length",
    "like",
    "likelihood",
    "likely",
    "ln",
    "log",
    "log10",
    "log2",
    "lower",
    "ltrim",
    "match",  // the MATCH operator, which the full-text index takes over
    "max",
    "min",
    "mod",
    "nth_value",
    "ntile",
    "nullif",
    "percent_rank",
    "pi",
    "pow",
    "power",
    "printf",
    "quote",
    "radians",
    "random",
    "randomblob",
    "rank",
    "replace",
    "round",
    "row_number",
    "rtrim",
    "sign",
    "sin",
    "sinh",
    "snippet",
    "soundex",
    "sqlite_version",
    "sqrt",
    "strftime",
    "substr",
    "substring",
    "sum",
    "tan",
    "tanh",
    "time",
    "total",
    "total_changes",
    "trim",
    "trunc",
    "typeof",
    "unicode",
    "unixepoch",
    "unlikely",
    "upper",
    "zeroblob",
};

// std::binary_search needs a sorted range, so a new name put in the wrong place stops the build
// instead of making lookups miss. The order is by byte, which is why the two arrow operators come
// before the letters.
static_assert(std::is_sorted(std::begin(kOfferedFunctions), std::end(kOfferedFunctions)),
              "the offered functions are kept sorted");

// A statement of the audit's own, finalised when it goes.
struct Own {
    // Null when the statement did not compile; row() then reports no rows, so loops over it simply
    // do not run.
    sqlite3_stmt* s = nullptr;
    Own(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    }
    ~Own() { sqlite3_finalize(s); }
    // A copy would finalise the same statement twice.
    Own(const Own&) = delete;
    Own& operator=(const Own&) = delete;
    // False means the end of the rows, an error or a statement that never compiled. A caller that
    // must tell these apart looks at the connection's error code afterwards, as load does.
    bool row() const { return s != nullptr && sqlite3_step(s) == SQLITE_ROW; }
    // Copies the value, because SQLite's pointer lasts only until the next step or finalise. The
    // text is fetched before its byte count, so the count is that of the UTF-8 form. NULL becomes
    // an empty string.
    std::string text(int c) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, c))) : std::string();
    }
    int64_t i64(int c) const { return sqlite3_column_int64(s, c); }
};

const char* schemaName(int64_t db) {
    return db == 0 ? "main" : "temp";
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() &&
           strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

// Finds the text at any position and without regard to case, so a module is recognised however the
// CREATE statement spelled it.
bool containsWord(const std::string& sql, const char* word) {
    return strcasestr(sql.c_str(), word) != nullptr;
}

// A name of a table that clients make: not the server's own, and no part of an index.
bool clientTable(std::string_view name) {
    return !isSystemTable(name) && name.find('$') == std::string_view::npos;
}

// Opcodes that read an index cursor's keys (seek, compare, step in key order, read a column).
bool readsKeys(std::string_view op) {
    // Opening an index is not in the list, and neither is Count, so a plain count(*) answered from
    // an index does not by itself call for the right to read the index's key fields.
    static const std::set<std::string_view> kOps = {
        "Column",   "DeferredSeek", "Found",    "IdxGE",  "IdxGT",    "IdxLE",
        "IdxLT",    "IdxRowid",     "IfNoHope", "Last",   "Next",     "NoConflict",
        "NotFound", "Offset",       "Prev",     "Rewind", "RowData",  "SeekEnd",
        "SeekGE",   "SeekGT",       "SeekLE",   "SeekLT", "SeekScan", "Sort"};
    return kOps.count(op) != 0;
}

// The Agg prefix takes in the steps and the final value of aggregates and window functions, which
// carry the function's name in the same operand as a scalar call.
bool callsFunction(std::string_view op) {
    return op == "Function" || op == "PureFunc" || op.starts_with("Agg");
}

}  // namespace

size_t skipSqlTrivia(std::string_view s, size_t i, bool semicolons) {
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                                s[i] == '\f' || (semicolons && s[i] == ';')))
            ++i;
        if (s.substr(i, 2) == "--") {
            const size_t e = s.find('\n', i);
            i = e == std::string_view::npos ? s.size() : e + 1;
        } else if (s.substr(i, 2) == "/*") {
            const size_t e = s.find("*/", i + 2);
            i = e == std::string_view::npos ? s.size() : e + 2;
        } else {
            return i;
        }
    }
}

bool sqlKeywordAt(std::string_view s, size_t i, std::string_view word) {
    if (s.size() < i + word.size() || strncasecmp(s.data() + i, word.data(), word.size()) != 0)
        return false;
    if (i + word.size() == s.size()) return true;
    // The character after the word decides: "explain(" matches and "explainx" does not. Bytes from
    // 0x80 up count as part of a name, as they do in SQLite's identifiers, and the unsigned cast
    // keeps them in the range isalnum accepts.
    const unsigned char c = static_cast<unsigned char>(s[i + word.size()]);
    return !(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80);
}

bool functionOffered(std::string_view name) {
    // SQLite takes function names in any case and the table is in lower case, so "COUNT" is looked
    // up as "count".
    const std::string lower = lowerAscii(name);
    return std::binary_search(std::begin(kOfferedFunctions), std::end(kOfferedFunctions),
                              std::string_view(lower));
}

// May be called repeatedly, since finalising a null statement does nothing. The maps keep their
// contents, but with loaded_ false current rebuilds them before they are used again.
void StatementAudit::close() {
    for (sqlite3_stmt*& s : kept_) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    handle_ = nullptr;
    loaded_ = false;
}

// Prepares a statement once per connection and slot. The audit owns the result, so callers reset
// it and do not finalise it. A failed prepare leaves the slot null, and the next call tries again.
sqlite3_stmt* StatementAudit::keep(Database& db, size_t slot, const char* sql) {
    // Kept statements and the maps belong to one connection; another handle drops the statements
    // and forces a reload.
    if (handle_ != db.handle()) close();
    handle_ = db.handle();
    if (kept_[slot] == nullptr &&
        sqlite3_prepare_v2(handle_, sql, -1, &kept_[slot], nullptr) != SQLITE_OK) {
        sqlite3_finalize(kept_[slot]);
        kept_[slot] = nullptr;
    }
    return kept_[slot];
}

bool StatementAudit::current(Database& db) {
    int64_t version[2] = {-1, -1};
    const char* const pragmas[2] = {"PRAGMA main.schema_version", "PRAGMA temp.schema_version"};
    for (size_t k = 0; k < 2; ++k) {
        sqlite3_stmt* s = keep(db, k, pragmas[k]);
        if (s == nullptr) return false;
        if (sqlite3_step(s) == SQLITE_ROW) version[k] = sqlite3_column_int64(s, 0);
        sqlite3_reset(s);
    }
    if (loaded_ && version[0] == schemaMain_ && version[1] == schemaTemp_) return true;
    if (!load(db)) return false;
    // These are the versions read before load ran. If the schema changes in between, the older
    // number is stored, the next call sees a difference and the maps are read again.
    schemaMain_ = version[0];
    schemaTemp_ = version[1];
    return true;
}

bool StatementAudit::load(Database& db) {
    sqlite3* h = db.handle();
    // Set back to true only at the end, so a load that fails half way leaves maps that current
    // will not accept.
    loaded_ = false;
    trees_.clear();
    virtuals_.clear();
    // The schema tables themselves are the server's.
    for (int64_t d = 0; d < 2; ++d) {
        Tree schema;
        schema.table = "sqlite_schema";
        // Page 1 is the root of the schema table in every SQLite database. The keys are 1 for main
        // and 4294967297 for temp; client stays false, so a statement that opens either is
        // refused.
        trees_[(d << 32) | 1] = std::move(schema);
    }
    struct Object {
        int64_t db;
        std::string type, name, table, sql;
        int64_t root;
    };
    // The rows are collected first, and the schema query is finalised at the end of the inner
    // block, before the loop below runs more statements on the same connection.
    std::vector<Object> objects;
    {
        Own q(h,
              "SELECT 0, type, name, tbl_name, rootpage, sql FROM main.sqlite_schema UNION ALL "
              "SELECT 1, type, name, tbl_name, rootpage, sql FROM temp.sqlite_schema");
        if (q.s == nullptr) return false;
        // The fields are filled in the order of Object, where sql comes before root, while the
        // query returns the root page before the sql; hence column 5 ahead of column 4.
        while (q.row())
            objects.push_back({q.i64(0), q.text(1), q.text(2), q.text(3), q.text(5), q.i64(4)});
        // The loop also ends on an error, and a partial list would make known objects look
        // unknown, so the load fails instead.
        if (sqlite3_errcode(h) != SQLITE_OK && sqlite3_errcode(h) != SQLITE_DONE) return false;
    }
    for (const Object& o : objects) {
        // Views, triggers and virtual tables have no root page of their own and fall through to
        // the test below.
        if (o.root > 0 && (o.type == "table" || o.type == "index")) {
            Tree t;
            // For an index this is the table it belongs to, so rights are looked up under the
            // table's name and not the index's.
            t.table = o.table;
            t.index = o.type == "index";
            t.client = o.db == 0 && clientTable(o.table);
            if (t.client && !t.index) {
                Own c(h, "SELECT name FROM pragma_table_info(" + quoteText(o.name) + ", 'main')");
                while (c.row()) t.columns.push_back(c.text(0));
                Own wr(h, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = " +
                              quoteText(o.name));
                // wr is 1 for a WITHOUT ROWID table, whose records are stored with the primary key
                // first, so a column number in the program need not be the declared one. If the
                // query gives no row, the table is treated the same way, which asks for more
                // rights rather than fewer.
                t.allColumns = !wr.row() || wr.i64(0) != 0;
            } else if (t.client) {
                Own c(h, "SELECT cid, name FROM pragma_index_xinfo(" + quoteText(o.name) +
                             ", 'main') WHERE key = 1");
                while (c.row()) {
                    // A cid of -1 stands for the rowid, which has no field name, and adds nothing.
                    if (c.i64(0) >= 0) t.columns.push_back(c.text(1));
                    // A key made from an expression may read any field of the table.
                    else if (c.i64(0) == -2)
                        t.allColumns = true;
                }
            }
            // Root page 5 gets key 5 in main and 4294967301 in temp; check builds the same key
            // from an opcode's operands.
            trees_[(o.db << 32) | o.root] = std::move(t);
            continue;
        }
        // What passes here is a table without a root page, which is a virtual table.
        if (o.type != "table" || o.root != 0) continue;
        // A virtual table: clients may read a table's full-text index, a union table's search
        // and a remote table; the server's own (its vocabulary and marking tables) and every
        // other module are not theirs.
        Virtual v;
        v.name = o.name;
        // Name, database and module must all agree before a kind is given. Full-text and remote
        // tables count only in main, union searches only in temp; anything else stays out of the
        // map, and a statement that opens it is refused as unknown.
        const std::string base(baseTable(o.name));
        if (o.db == 0 && endsWith(o.name, kFullTextSuffix) && clientTable(base) &&
            base.size() + kFullTextSuffix.size() == o.name.size() && containsWord(o.sql, "fts5"))
            v.kind = Virtual::kFullText;
        else if (o.db == 0 && clientTable(o.name) && containsWord(o.sql, kRemoteModule))
            v.kind = Virtual::kRemote;
        else if (o.db == 1 && endsWith(o.name, kFullTextSuffix) && clientTable(base) &&
                 containsWord(o.sql, kUnionSearchModule))
            v.kind = Virtual::kUnionSearch;
        else
            continue;
        const std::string from = std::string(schemaName(o.db)) + "." + quoteIdent(o.name);
        Own c(h, "SELECT name, hidden FROM pragma_table_xinfo(" + quoteText(o.name) + ", " +
                     quoteText(schemaName(o.db)) + ")");
        while (c.row()) {
            v.columns.push_back(c.text(0));
            // The hidden columns stand last, so this count is also the number of the first hidden
            // one.
            if (c.i64(1) == 0) ++v.fields;
        }
        // The program names a virtual table by the connection's object for it: learn which.
        Own e(h, "EXPLAIN SELECT 1 FROM " + from);
        while (e.row())
            if (e.text(1) == "VOpen") virtuals_[e.text(5)] = v;
    }
    for (const char* f : {"json_each", "json_tree"}) {
        Own e(h, std::string("EXPLAIN SELECT 1 FROM ") + f + "('[]')");
        // The kind keeps its default, kFunction: these two work on their argument, so check lets
        // their columns through without a right.
        Virtual v;
        v.name = f;
        while (e.row())
            if (e.text(1) == "VOpen") virtuals_[e.text(5)] = v;
    }
    loaded_ = true;
    return true;
}

int32_t StatementAudit::check(Database& db, sqlite3_stmt* st, const Principal& p,
                              std::string& why) {
    auto refuse = [&](int32_t code, std::string text) {
        why = std::move(text);
        return code;
    };
    const char* text = sqlite3_sql(st);
    if (text == nullptr) return refuse(kSqlUnsupported, "the statement could not be checked");
    std::string_view sql(text);
    size_t at = skipSqlTrivia(sql, 0, true);
    // An EXPLAIN shows the program of the statement it names: the statement is checked as if
    // it ran, so that an account learns the plan only of what it may run.
    if (sqlite3_stmt_isexplain(st) != 0 && sqlKeywordAt(sql, at, "explain")) {
        // Skips the leading keywords so that one EXPLAIN can be put in front: in "EXPLAIN QUERY
        // PLAN SELECT 1" at goes from 0 to 8, 14 and 19, and the listing is made of "EXPLAIN
        // SELECT 1".
        at = skipSqlTrivia(sql, at + 7, false);
        if (sqlKeywordAt(sql, at, "query")) {
            at = skipSqlTrivia(sql, at + 5, false);
            if (sqlKeywordAt(sql, at, "plan")) at = skipSqlTrivia(sql, at + 4, false);
        }
    }
    if (!current(db)) return refuse(kSqlUnsupported, "the statement could not be checked");

    // Null rights mean that reading is not restricted. Writing still is: the table must stand in
    // the principal's list, which is compared in lower case.
    const Rights* rights = p.rights.get();
    auto writable = [&](const std::string& table) {
        const std::string name = lowerAscii(table);
        return std::find(p.writes.begin(), p.writes.end(), name) != p.writes.end();
    };
    // An empty column asks about the table as a whole, and readRefused words its message to match.
    auto mayRead = [&](const std::string& table, const std::string& column) {
        return rights == nullptr || rights->mayRead(table, column.c_str());
    };
    auto readRefused = [&](const std::string& table, const std::string& column) {
        return refuse(kNoReadRight, column.empty()
                                        ? "the statement reads table " + table
                                        : "the statement reads field " + column + " of " + table);
    };

    // Limits a check to one reload, so an object that stays unknown ends in a refusal and not in
    // an endless loop.
    bool reloaded = false;
    for (;;) {
        // Compiles the text again on the same connection. Stepping an EXPLAIN returns one row per
        // opcode without running any of them.
        Own listing(db.handle(), "EXPLAIN " + std::string(sql.substr(at)));
        if (listing.s == nullptr)
            return refuse(kSqlUnsupported, "the statement could not be checked");
        // Points into trees_ and virtuals_, which load empties. The cursor map is therefore made
        // anew on each pass, and no pointer outlives a reload.
        struct Cursor {
            const Tree* tree = nullptr;
            const Virtual* virt = nullptr;
            bool write = false;
            bool keysRead = false;
        };
        std::unordered_map<int64_t, Cursor> cursors;
        bool unknown = false;
        int32_t code = kOk;
        // Index cursors whose keys the program reads: checked when their program ends.
        auto finishProgram = [&]() -> int32_t {
            for (auto& [n, c] : cursors) {
                if (c.tree == nullptr || !c.tree->index || c.write || !c.keysRead) continue;
                const Tree& t = *c.tree;
                // An index on an expression does not tell which fields it uses, so all of the
                // table's are required: with lower(name) indexed on a table of name and salary,
                // reading the keys takes the right to both.
                if (t.allColumns) {
                    const auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& e) {
                        return !e.second.index && e.second.table == t.table;
                    });
                    if (it != trees_.end())
                        for (const std::string& col : it->second.columns)
                            if (!mayRead(t.table, col)) return readRefused(t.table, col);
                }
                // Every key field counts, even if the program seeks on the first alone: an index
                // on (a, b) needs both.
                for (const std::string& col : t.columns)
                    if (!mayRead(t.table, col)) return readRefused(t.table, col);
            }
            cursors.clear();
            return kOk;
        };
        // The last constant each register was given (a virtual table's filter reads its plan
        // number and argument count from two).
        std::unordered_map<int64_t, int64_t> integers;
        bool first = true;
        while (code == kOk && !unknown && listing.row()) {
            // The listing's columns are the address, the opcode, p1 to p3, the fourth operand as
            // text, and p5.
            const int64_t addr = listing.i64(0);
            const std::string op = listing.text(1);
            const int64_t p1 = listing.i64(2), p2 = listing.i64(3), p3 = listing.i64(4);
            const int64_t p5 = listing.i64(6);
            // Each trigger's program follows the statement's own, numbered from 0 again, with
            // cursors of its own.
            if (addr == 0 && !first) {
                code = finishProgram();
                // Registers are numbered afresh too, so an old constant must not be taken for an
                // argument count of the next program.
                integers.clear();
            }
            first = false;
            if (code != kOk) break;
            if (op == "Integer") {
                integers[p2] = p1;
            } else if (op == "OpenRead" || op == "OpenWrite" || op == "ReopenIdx") {
                // A root page taken from a register is how the server's own maintenance opens
                // b-trees; the database number of an attached file is no client's either.
                if ((p5 & 0x10) != 0 || p3 < 0 || p3 > 1) {
                    code = refuse(kSystemTable, "the statement opens a b-tree of the server");
                    break;
                }
                const auto it = trees_.find((p3 << 32) | p2);
                if (it == trees_.end()) {
                    // Not refused yet: the maps may be older than the schema the statement was
                    // compiled against, so the walk stops and a reload follows.
                    unknown = true;
                    break;
                }
                const Tree& t = it->second;
                if (!t.client) {
                    code = refuse(kSystemTable, "the statement reads the server's own table " +
                                                    std::string(baseTable(t.table)));
                    break;
                }
                Cursor c;
                c.tree = &t;
                c.write = op == "OpenWrite";
                if (c.write && !writable(t.table)) {
                    code = refuse(kNoUpdateRight, "the statement writes table " + t.table);
                    break;
                }
                // The right to write a table is enough to open it for reading, but fields read
                // through that cursor are still checked one by one below.
                if (!c.write && !writable(t.table) && !mayRead(t.table, ""))
                    code = readRefused(t.table, "");
                cursors[p1] = c;
            } else if (op == "OpenEphemeral" || op == "OpenAutoindex" || op == "SorterOpen" ||
                       op == "OpenPseudo") {
                // The server's own scratch b-trees hold only what the program read before.
                cursors.erase(p1);
            } else if (op == "OpenDup") {
                const auto it = cursors.find(p2);
                if (it != cursors.end()) cursors[p1] = it->second;
            } else if (op == "Clear") {
                // Clear has the root page in p1 and the database in p2, unlike the open opcodes,
                // which have them in p2 and p3. An index is judged by its table.
                const auto it = trees_.find((p2 << 32) | p1);
                if (it == trees_.end()) {
                    unknown = true;
                    break;
                }
                if (!it->second.client || !writable(it->second.table))
                    code = refuse(kNoDeleteRight, "the statement clears table " +
                                                      std::string(baseTable(it->second.table)));
            } else if (op == "VOpen") {
                const auto it = virtuals_.find(listing.text(5));
                if (it == virtuals_.end()) {
                    unknown = true;
                    break;
                }
                const Virtual& v = it->second;
                Cursor c;
                c.virt = &v;
                cursors[p1] = c;
                // A union search has no entry of its own among the rights tested by mayRead; the
                // database object is asked instead, here for the whole and later for each column.
                if (v.kind == Virtual::kUnionSearch) {
                    if (!db.unionSearchAllowed(p, v.name.c_str(), ""))
                        code = readRefused(v.name, "");
                } else if (v.kind != Virtual::kFunction && !mayRead(v.name, "")) {
                    code = readRefused(v.name, "");
                }
            } else if (op == "VColumn" || op == "VFilter") {
                const auto it = cursors.find(p1);
                if (it == cursors.end() || it->second.virt == nullptr) continue;
                const Virtual& v = *it->second.virt;
                if (v.kind == Virtual::kFunction) continue;
                std::vector<size_t> read;
                if (op == "VColumn") {
                    read.push_back(static_cast<size_t>(std::max<int64_t>(p2, 0)));
                } else if (v.kind == Virtual::kUnionSearch) {
                    // The search takes one argument, the query MATCH gives it, which it runs on
                    // its members' indexes: the filter's argument count stands in the register
                    // after its plan number.
                    const auto argc = integers.find(p3 + 1);
                    // With p3 at 4 the plan number is in register 4 and the count in 5. A count of
                    // 0 means there is no query; a count not seen as a constant is treated as if
                    // there were one, and column 0 is then checked.
                    if (argc == integers.end() || argc->second != 0) read.push_back(0);
                } else if (v.kind == Virtual::kFullText) {
                    // The index's plan: "M" and a column number for a MATCH of that column (the
                    // first hidden one is the whole record), "r" for a rank given in the query.
                    const std::string plan = listing.text(5);
                    // With two ordinary fields, "M1" reads column 1, an "M" without digits reads
                    // column 2, the whole record, and "r" reads column 3, the rank. Digits already
                    // parsed are passed over, being neither letter.
                    for (size_t k = 0; k < plan.size(); ++k) {
                        if (plan[k] == 'r') read.push_back(v.fields + 1);
                        if (plan[k] != 'M') continue;
                        size_t n = 0, j = k + 1;
                        while (j < plan.size() && plan[j] >= '0' && plan[j] <= '9')
                            n = n * 10 + static_cast<size_t>(plan[j++] - '0');
                        read.push_back(j == k + 1 ? v.fields : n);
                    }
                }
                for (size_t col : read) {
                    const std::string name =
                        col < v.columns.size() ? v.columns[col] : std::string("?");
                    // A number beyond the known columns cannot be tied to a right, so it is
                    // refused for full-text and remote tables, with "?" as the field's name.
                    const bool ok = v.kind == Virtual::kUnionSearch
                                        ? db.unionSearchAllowed(p, v.name.c_str(), name.c_str())
                                        : col < v.columns.size() && mayRead(v.name, name);
                    if (!ok) {
                        code = readRefused(v.name, name);
                        break;
                    }
                }
            } else if (op == "VUpdate") {
                code = refuse(kNoUpdateRight, "the statement writes a virtual table");
            } else if (callsFunction(op)) {
                const std::string f = listing.text(5);
                // The operand is the name with its argument count: "count(1)" is cut at 5 to
                // "count". Without a parenthesis the whole text is the name.
                const size_t paren = f.find('(');
                if (!f.empty() && !functionOffered(f.substr(0, paren)))
                    code = refuse(kSqlUnsupported,
                                  "function " + f.substr(0, paren) + " is not offered to clients");
            } else {
                // p1 is looked up as a cursor for every remaining opcode, though in some it is a
                // different number; a chance match has an effect only for the opcodes tested
                // below.
                const auto it = cursors.find(p1);
                if (it == cursors.end() || it->second.tree == nullptr || it->second.write) continue;
                Cursor& c = it->second;
                const Tree& t = *c.tree;
                if (t.index) {
                    // Only noted here and judged by finishProgram, so an index that is opened but
                    // whose keys are not read needs no right to its fields.
                    if (readsKeys(op)) c.keysRead = true;
                } else if (op == "Column") {
                    // In a table of a, b and c, number 1 is b and only b is checked. Number 7, or
                    // any number in a WITHOUT ROWID table, cannot be matched to a field, so all
                    // three are required.
                    if (t.allColumns || p2 < 0 || static_cast<size_t>(p2) >= t.columns.size()) {
                        for (const std::string& col : t.columns)
                            if (!mayRead(t.table, col)) {
                                code = readRefused(t.table, col);
                                break;
                            }
                    } else if (!mayRead(t.table, t.columns[static_cast<size_t>(p2)])) {
                        code = readRefused(t.table, t.columns[static_cast<size_t>(p2)]);
                    }
                } else if (op == "RowData") {
                    // RowData takes the whole record at once, so every field must be readable.
                    for (const std::string& col : t.columns)
                        if (!mayRead(t.table, col)) {
                            code = readRefused(t.table, col);
                            break;
                        }
                }
            }
        }
        // The last program has no address 0 after it to trigger this, so its index cursors are
        // judged here.
        if (code == kOk && !unknown) code = finishProgram();
        if (!unknown) return code;
        // An object the maps have not seen: the schema changed since they were read.
        if (reloaded || !load(db))
            return refuse(kSystemTable, "the statement uses an object the server does not offer");
        reloaded = true;
    }
}

}  // namespace quirnd
