// The everyday queries of an application, from C, against quirnd (through libquirn) and
// against PostgreSQL (through libpq), side by side in one run on the same 20,000 articles:
// a point SELECT by id, a 10-row SELECT by a range of ids, a one-row INSERT (into a table of
// the same form, so that the articles stay the same) and a top-10 ranked full-text search, at
// 1 and 8 client threads; reading a whole table in bulk (also
// against SQLite in process); a point SELECT on the indexed id against the same by rowid; and
// searches after many single-row inserts and deletes against the same index freshly merged.
//
// Both servers run with their durable defaults: quirnd's --sync full, PostgreSQL's
// synchronous_commit=on (a commit is answered once it is on the disk). quirnd's id field asks
// for an index of its values (index type 2049), PostgreSQL has a btree on it. quirnd is driven
// two ways: the three calls of a query (TOV_ExecSql, TOV_BulkGetRecord, TOV_CloseSql) and
// TOV_ExecSql2's one request; PostgreSQL with prepared statements. The last benchmark,
// BM_EverydaySummary, prints the ratios of what ran before it.
#include <benchmark/benchmark.h>

#ifdef QUIRND_PATH
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "bench_articles.h"

namespace {

using namespace quirn::bench;

constexpr double kSeconds = 2.0;  // of each measured run
constexpr double kWarmUp = 0.3;   // run first, not counted
constexpr int kChurnStatements = 67000;

// What ran, by name, for the summary: throughput, latencies, and extra figures of a run; a
// name's runs in the order of the rounds.
struct Figures {
    RunResult run;
    std::map<std::string, double> extra;
};
std::map<std::string, std::vector<Figures>>& results() {
    static std::map<std::string, std::vector<Figures>> r;
    return r;
}

// The rounds of the whole set of queries and bulk reads (QUIRN_BENCH_ROUNDS, default 3): the
// summary gives the median of each ratio over the rounds and the lowest and highest round,
// since one round on a shared machine moves by tens of percent.
int rounds() {
    const char* r = std::getenv("QUIRN_BENCH_ROUNDS");
    const int n = r != nullptr ? std::atoi(r) : 3;
    return std::clamp(n, 1, 100);
}

void report(benchmark::State& state, const std::string& name, const Figures& f) {
    state.SetIterationTime(f.run.seconds);
    state.counters["ops_per_s"] = f.run.opsPerSec;
    state.counters["p50_ms"] = f.run.p50Ms;
    state.counters["p99_ms"] = f.run.p99Ms;
    state.counters["errors"] = static_cast<double>(f.run.errors);
    for (const auto& [k, v] : f.extra) state.counters[k] = v;
    results()[name].push_back(f);
}

std::u16string num(int64_t n) {
    return widen(std::to_string(n));
}

// quirnd (its defaults) with the articles in `articles`, its id indexed.
struct QuirndSide {
    std::unique_ptr<quirn::test::Quirnd> server;
    TOV_HCONN admin = 0;
    bool ready = false;
    std::string why = "quirnd setup failed";

    QuirndSide() {
        server = startQuirnd({});
        if (quirn::test::openConn(server->port(), admin) != 0) return;
        // The inserts go to a table of the same form of their own, so that every round reads
        // and searches the same articles in both systems.
        if (!loadArticles(admin, "articles", 2049) || !loadArticles(admin, "inserts", 2049, 0))
            return;
        // The lookups by id must read the index, or the comparison is with a table scan.
        std::vector<uint8_t> reply(1 << 16);
        int32_t len = static_cast<int32_t>(reply.size());
        if (TOV_ExecSql2(admin, u"EXPLAIN QUERY PLAN SELECT title FROM articles WHERE id = 7", 1,
                         reply.data(), &len, 30, 1) < 0)
            return;
        const std::string plan(reinterpret_cast<const char*>(reply.data()),
                               static_cast<size_t>(std::max(0, len)));
        if (plan.find("USING INDEX") == std::string::npos) {
            why = "quirnd does not read the index of the id: " + plan;
            return;
        }
        ready = true;
    }
    ~QuirndSide() {
        if (admin != 0) TOV_CloseConn(admin);
    }
};

QuirndSide& quirndSide() {
    static QuirndSide s;
    return s;
}

enum class Query { kPoint, kPointByRowid, kTen, kInsert, kSearch };
const char* queryName(Query q) {
    switch (q) {
        case Query::kPoint:
            return "point";
        case Query::kPointByRowid:
            return "point_by_rowid";
        case Query::kTen:
            return "ten_rows";
        case Query::kInsert:
            return "insert";
        case Query::kSearch:
            return "search";
    }
    return "";
}

enum class System { kThreeCalls, kOneRequest, kPostgres };
const char* systemName(System s) {
    switch (s) {
        case System::kThreeCalls:
            return "quirnd_three_calls";
        case System::kOneRequest:
            return "quirnd_one_request";
        case System::kPostgres:
            return "postgres";
    }
    return "";
}

// The ids the inserts of each run take (all different, none an article's).
std::atomic<int64_t>& nextInsertId() {
    static std::atomic<int64_t> id{1000000};
    return id;
}

// The SQL quirnd runs for a query; the values are literals, as the protocol has no parameters.
std::u16string quirndSql(Query q, std::mt19937& rng, const std::u16string& table = u"articles") {
    const Corpus& c = corpus();
    switch (q) {
        case Query::kPoint:
            return u"SELECT title, body FROM " + table + u" WHERE id = " + num(rng() % kArticles);
        case Query::kPointByRowid:
            return u"SELECT title, body FROM " + table + u" WHERE rowid = " +
                   num(1 + rng() % kArticles);
        case Query::kTen: {
            const int64_t first = rng() % (kArticles - 10);
            return u"SELECT id, title, body FROM " + table + u" WHERE id BETWEEN " + num(first) +
                   u" AND " + num(first + 9);
        }
        case Query::kInsert: {
            const size_t a = rng() % kArticles;
            return u"INSERT INTO inserts(id, title, body) VALUES(" + num(nextInsertId()++) +
                   u", '" + widen(c.titles[a]) + u"', '" + widen(c.bodies[a]) + u"')";
        }
        case Query::kSearch:
            return u"SELECT rowid, title FROM \"" + table + u"$fts\" WHERE \"" + table +
                   u"$fts\" MATCH '" + widen(c.words[rng() % c.words.size()]) +
                   u"' ORDER BY rank LIMIT 10";
    }
    return {};
}

// A client thread's connection to quirnd and the room for its replies.
struct QuirndClient {
    TOV_HCONN h = 0;
    std::vector<uint8_t> reply = std::vector<uint8_t>(1 << 20);
    explicit QuirndClient(uint16_t port) { quirn::test::openConn(port, h); }
    ~QuirndClient() {
        if (h != 0) TOV_CloseConn(h);
    }
    QuirndClient(const QuirndClient&) = delete;
    QuirndClient& operator=(const QuirndClient&) = delete;

    // One request: the statement and its records (as record text) in one reply.
    bool oneRequest(const std::u16string& sql) {
        int32_t len = static_cast<int32_t>(reply.size());
        return TOV_ExecSql2(h, sql.c_str(), 1, reply.data(), &len, 30, 1) >= 0;
    }
    // The guide's three calls: run, read the records in bulk, close the set. A statement
    // without records makes no set: that is its one call.
    bool threeCalls(const std::u16string& sql) {
        RecordSetHandle rs{};
        if (TOV_ExecSql(h, &rs, sql.c_str(), 0, 30, 1) < 0) return false;
        if (rs.iQueryNo == -1) return true;
        bool ok = true;
        if (rs.iRecCount > 0) ok = bulkRead(rs) == static_cast<uint32_t>(rs.iRecCount);
        return TOV_CloseSql(h, &rs) >= 0 && ok;
    }
    // Reads every record of the set; the number read.
    uint32_t bulkRead(const RecordSetHandle& rs) {
        uint32_t next = 0;
        while (next < static_cast<uint32_t>(rs.iRecCount)) {
            BulkReadRequest req{};
            std::memcpy(&req.Key, &rs, sizeof req.Key);
            req.dwRec = next;
            req.Params.byParam = 1;                                    // UTF-8
            req.Params.dwParam = static_cast<uint32_t>(reply.size());  // as much as fits
            const int32_t size = static_cast<int32_t>(reply.size());
            if (TOV_BulkGetRecord(h, reply.data(), &size, &req) <= 0) break;
            const uint32_t got = quirn::wire::getU32le(reply.data() + 4);
            if (got == 0) break;
            next += got;
        }
        return next;
    }
};

#ifdef QUIRN_BENCH_PG

constexpr const char* kInsertSql =
    "INSERT INTO inserts VALUES($1, $2, $3, to_tsvector('simple', $4))";

// PostgreSQL with the articles and its durable default (synchronous_commit=on), and the
// inserts' table of the same form, with the same indexes.
PostgresArticles& postgresSide() {
    static PostgresArticles s({});
    static const bool inserts = [] {
        if (!s.ready) return false;
        PGconn* c = PQconnectdb(s.conninfo.c_str());
        const bool ok =
            pgExec(c, "CREATE TABLE inserts(id bigint, title text, body text, tsv tsvector)") &&
            pgExec(c, "CREATE INDEX inserts_tsv ON inserts USING gin(tsv)") &&
            pgExec(c, "CREATE INDEX inserts_id ON inserts(id)");
        PQfinish(c);
        return ok;
    }();
    if (!inserts && s.ready) {
        s.ready = false;
        s.why = "making the inserts' table failed";
    }
    return s;
}

// A client thread's connection to PostgreSQL with the statements prepared.
struct PostgresClient {
    PGconn* c;
    explicit PostgresClient(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {
        const auto prepare = [&](const char* name, const char* sql, int n) {
            PQclear(PQprepare(c, name, sql, n, nullptr));
        };
        prepare("point", PostgresArticles::kRead, 1);
        prepare("ten", "SELECT id, title, body FROM articles WHERE id BETWEEN $1 AND $1 + 9", 1);
        prepare("insert", kInsertSql, 4);
        prepare("search", PostgresArticles::kSearch, 1);
    }
    ~PostgresClient() { PQfinish(c); }
    PostgresClient(const PostgresClient&) = delete;
    PostgresClient& operator=(const PostgresClient&) = delete;

    bool run(Query q, std::mt19937& rng) {
        const Corpus& k = corpus();
        PGresult* r = nullptr;
        switch (q) {
            case Query::kPoint:
            case Query::kPointByRowid: {
                const std::string id = std::to_string(rng() % kArticles);
                const char* v[1] = {id.c_str()};
                r = PQexecPrepared(c, "point", 1, v, nullptr, nullptr, 0);
                break;
            }
            case Query::kTen: {
                const std::string id = std::to_string(rng() % (kArticles - 10));
                const char* v[1] = {id.c_str()};
                r = PQexecPrepared(c, "ten", 1, v, nullptr, nullptr, 0);
                break;
            }
            case Query::kInsert: {
                const size_t a = rng() % kArticles;
                const std::string id = std::to_string(nextInsertId()++);
                const std::string spaced = Corpus::spaced(k.titles[a] + " " + k.bodies[a]);
                const char* v[4] = {id.c_str(), k.titles[a].c_str(), k.bodies[a].c_str(),
                                    spaced.c_str()};
                r = PQexecPrepared(c, "insert", 4, v, nullptr, nullptr, 0);
                break;
            }
            case Query::kSearch: {
                const std::string w = Corpus::spaced(k.words[rng() % k.words.size()]);
                const char* v[1] = {w.c_str()};
                r = PQexecPrepared(c, "search", 1, v, nullptr, nullptr, 0);
                break;
            }
        }
        const ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        return st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
    }

    // One number from a query of one row and column (-1 when it fails).
    int64_t number(const char* sql) {
        PGresult* r = PQexec(c, sql);
        const int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                              ? std::atoll(PQgetvalue(r, 0, 0))
                              : -1;
        PQclear(r);
        return n;
    }
};

#endif

// The counters of quirnd's commits and disk syncs.
std::pair<int64_t, int64_t> quirndSyncs() {
    const std::string s = quirndStats(quirndSide().admin);
    return {statsNumber(s, "commits"), statsNumber(s, "disk syncs")};
}

void runQuery(benchmark::State& state, Query q, System sys, int threads) {
    const std::string name =
        std::string(queryName(q)) + "/threads:" + std::to_string(threads) + "/" + systemName(sys);
    std::function<ClientOp(int)> makeOp;
    std::function<std::pair<int64_t, int64_t>()> syncs;  // commits (or -1) and syncs so far
    if (sys == System::kPostgres) {
#ifdef QUIRN_BENCH_PG
        PostgresArticles& p = postgresSide();
        if (!p.ready) {
            state.SkipWithError(p.why.c_str());
            return;
        }
        makeOp = [&p, q](int) -> ClientOp {
            auto client = std::make_shared<PostgresClient>(p.conninfo);
            return [client, q](std::mt19937& rng) { return client->run(q, rng); };
        };
        syncs = [&p]() -> std::pair<int64_t, int64_t> {
            PostgresClient c(p.conninfo);
            // The statistics reach the shared counters a moment after the transactions.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            return {c.number("SELECT xact_commit FROM pg_stat_database WHERE datname = "
                             "'postgres'"),
                    c.number("SELECT wal_sync FROM pg_stat_wal")};
        };
#else
        state.SkipWithError("built without libpq (Debian packages postgresql, libpq-dev)");
        return;
#endif
    } else {
        QuirndSide& s = quirndSide();
        if (!s.ready) {
            state.SkipWithError(s.why.c_str());
            return;
        }
        const uint16_t port = s.server->port();
        makeOp = [port, q, sys](int) -> ClientOp {
            auto client = std::make_shared<QuirndClient>(port);
            return [client, q, sys](std::mt19937& rng) {
                const std::u16string sql = quirndSql(q, rng);
                return sys == System::kOneRequest ? client->oneRequest(sql)
                                                  : client->threeCalls(sql);
            };
        };
        syncs = quirndSyncs;
    }
    for (auto _ : state) {
        drive(threads, kWarmUp, makeOp);
        const auto before = q == Query::kInsert ? syncs() : std::pair<int64_t, int64_t>{};
        Figures f;
        f.run = drive(threads, kSeconds, makeOp);
        if (q == Query::kInsert) {
            const auto after = syncs();
            const double n = static_cast<double>(f.run.ops);
            f.extra["syncs_per_insert"] = static_cast<double>(after.second - before.second) / n;
            f.extra["commits_per_insert"] = static_cast<double>(after.first - before.first) / n;
        }
        report(state, name, f);
    }
}

// Whole records per second: `SELECT id, title, body FROM articles` read to its end, again and
// again for kSeconds.
void runBulk(benchmark::State& state, const std::string& name,
             const std::function<int64_t()>& readAll) {
    for (auto _ : state) {
        readAll();  // warm
        Figures f;
        const auto begin = std::chrono::steady_clock::now();
        int64_t rows = 0, reads = 0;
        do {
            const int64_t n = readAll();
            if (n <= 0) {
                state.SkipWithError("the read failed");
                return;
            }
            rows += n;
            ++reads;
        } while (std::chrono::steady_clock::now() - begin <
                 std::chrono::duration<double>(kSeconds));
        f.run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        f.run.ops = reads;
        f.run.opsPerSec = static_cast<double>(reads) / f.run.seconds;
        f.extra["rows_per_s"] = static_cast<double>(rows) / f.run.seconds;
        f.extra["rows"] = static_cast<double>(rows / reads);
        report(state, name, f);
    }
}

void BM_EverydayBulkQuirnd(benchmark::State& state) {
    QuirndSide& s = quirndSide();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    QuirndClient client(s.server->port());
    runBulk(state, "bulk/quirnd_bulk_get_record", [&]() -> int64_t {
        RecordSetHandle rs{};
        if (TOV_ExecSql(client.h, &rs, u"SELECT id, title, body FROM articles", 0, 30, 1) < 0)
            return -1;
        const uint32_t n = client.bulkRead(rs);
        TOV_CloseSql(client.h, &rs);
        return n == static_cast<uint32_t>(rs.iRecCount) ? int64_t{n} : -1;
    });
}

void BM_EverydayBulkPostgresCopy(benchmark::State& state) {
#ifdef QUIRN_BENCH_PG
    PostgresArticles& p = postgresSide();
    if (!p.ready) {
        state.SkipWithError(p.why.c_str());
        return;
    }
    PostgresClient client(p.conninfo);
    runBulk(state, "bulk/postgres_copy", [&]() -> int64_t {
        PGresult* r = PQexec(client.c, "COPY articles(id, title, body) TO STDOUT");
        const bool started = PQresultStatus(r) == PGRES_COPY_OUT;
        PQclear(r);
        if (!started) return -1;
        int64_t rows = 0;
        char* line = nullptr;
        while (PQgetCopyData(client.c, &line, 0) > 0) {
            ++rows;
            PQfreemem(line);
        }
        r = PQgetResult(client.c);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        while ((r = PQgetResult(client.c)) != nullptr) PQclear(r);
        return ok ? rows : -1;
    });
#else
    state.SkipWithError("built without libpq (Debian packages postgresql, libpq-dev)");
#endif
}

// The same rows in an SQLite database file of the process's own (its pages in the system's
// cache after the first read, as quirnd's are).
void BM_EverydayBulkSqlite(benchmark::State& state) {
    char tmpl[] = "/tmp/quirn-bench-sqlite-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/articles.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE articles(id INTEGER, title TEXT, body TEXT); BEGIN", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO articles VALUES(?,?,?)", -1, &ins, nullptr);
    const Corpus& c = corpus();
    for (int a = 0; a < kArticles; ++a) {
        sqlite3_bind_int(ins, 1, a);
        sqlite3_bind_text(ins, 2, c.titles[static_cast<size_t>(a)].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, c.bodies[static_cast<size_t>(a)].c_str(), -1, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    size_t bytes = 0;
    runBulk(state, "bulk/sqlite_in_process", [&]() -> int64_t {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, title, body FROM articles", -1, &q, nullptr) !=
            SQLITE_OK)
            return -1;
        int64_t rows = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            for (int k = 0; k < 3; ++k)
                bytes += static_cast<size_t>(sqlite3_column_bytes(q, k)) +
                         (sqlite3_column_text(q, k) != nullptr);
            ++rows;
        }
        sqlite3_finalize(q);
        return rows;
    });
    benchmark::DoNotOptimize(bytes);
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The lines of quirnd's day logs that say a full-text index was merged in the background.
int mergeLines(const std::filesystem::path& data) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data / "logs", ec)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            n += line.find("merged the full-text index") != std::string::npos;
    }
    return n;
}

// Searches on a table of its own after kChurnStatements single-row inserts and deletes (from 8
// threads, half of each, so that it keeps its 20,000 rows), against the same index merged.
void BM_EverydayChurn(benchmark::State& state) {
    QuirndSide& s = quirndSide();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state) {
        if (!loadArticles(s.admin, "churn", 2049)) {
            state.SkipWithError("loading the table failed");
            return;
        }
        const uint16_t port = s.server->port();
        const auto search = [&](const std::string& name) {
            const auto makeOp = [port](int) -> ClientOp {
                auto client = std::make_shared<QuirndClient>(port);
                return [client](std::mt19937& rng) {
                    return client->oneRequest(quirndSql(Query::kSearch, rng, u"churn"));
                };
            };
            drive(1, kWarmUp, makeOp);
            Figures f;
            f.run = drive(1, kSeconds, makeOp);
            results()["churn/" + name].push_back(f);
            return f.run.opsPerSec;
        };
        int32_t answer = 0;
        const auto optimize = [&] { return TOV_OptimizeTable(s.admin, &answer, u"churn") >= 0; };
        if (!optimize()) {
            state.SkipWithError("TOV_OptimizeTable failed");
            return;
        }
        const double mergedBefore = search("merged_before");
        const int logBefore = mergeLines(s.server->dir());

        // Statement i inserts article kArticles + i/2 (even i) or deletes article i/2 (odd i):
        // the rows inserted first are deleted again later in the run.
        std::atomic<int64_t> next{0}, failed{0};
        const auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([&, t] {
                QuirndClient client(port);
                std::mt19937 rng(static_cast<unsigned>(t));
                const Corpus& c = corpus();
                for (int64_t i = next++; i < kChurnStatements; i = next++) {
                    const size_t a = rng() % kArticles;
                    const bool ok =
                        i % 2 == 0
                            ? client.oneRequest(u"INSERT INTO churn(id, title, body) VALUES(" +
                                                num(kArticles + i / 2) + u", '" +
                                                widen(c.titles[a]) + u"', '" + widen(c.bodies[a]) +
                                                u"')")
                            : client.oneRequest(u"DELETE FROM churn WHERE id = " + num(i / 2));
                    failed += !ok;
                }
            });
        for (auto& w : writers) w.join();
        const double churnSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double rightAfter = search("right_after");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double later = search("five_seconds_later");
        const int logAfter = mergeLines(s.server->dir());
        if (!optimize()) {
            state.SkipWithError("TOV_OptimizeTable failed");
            return;
        }
        const double merged = search("merged_after");
        state.SetIterationTime(churnSeconds);
        state.counters["churn_statements_per_s"] = kChurnStatements / churnSeconds;
        state.counters["merged_searches_per_s"] = merged;
        state.counters["right_after_over_merged"] = rightAfter / merged;
        state.counters["later_over_merged"] = later / merged;
        state.counters["merged_before_over_after"] = mergedBefore / merged;
        state.counters["background_merges_logged"] = logAfter - logBefore;
        state.counters["errors"] = static_cast<double>(failed.load());
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One figure of each round of a name's runs (empty when it did not run).
std::vector<double> each(const std::string& name, double (*pick)(const Figures&)) {
    std::vector<double> v;
    const auto it = results().find(name);
    if (it != results().end())
        for (const Figures& f : it->second) v.push_back(pick(f));
    return v;
}
double opsPerSec(const Figures& f) {
    return f.run.opsPerSec;
}
double p50(const Figures& f) {
    return f.run.p50Ms;
}
double p99(const Figures& f) {
    return f.run.p99Ms;
}
double rowsPerSec(const Figures& f) {
    const auto it = f.extra.find("rows_per_s");
    return it == f.extra.end() ? 0 : it->second;
}
double syncsPerInsert(const Figures& f) {
    const auto it = f.extra.find("syncs_per_insert");
    return it == f.extra.end() ? 0 : it->second;
}

// a / b round by round: "median (lowest-highest)", or "-".
std::string ratio(const std::string& a, const std::string& b,
                  double (*pick)(const Figures&) = opsPerSec) {
    const std::vector<double> x = each(a, pick), y = each(b, pick);
    std::vector<double> r;
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (y[i] > 0) r.push_back(x[i] / y[i]);
    if (r.empty()) return "-";
    char b2[64];
    if (r.size() == 1)
        std::snprintf(b2, sizeof b2, "%.2f", r[0]);
    else
        std::snprintf(b2, sizeof b2, "%.2f (%.2f-%.2f)", median(r),
                      *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    return b2;
}

// The medians of a name's rounds: "queries/s (p50 / p99 ms)", or "-".
std::string cell(const std::string& name) {
    if (results().count(name) == 0) return "-";
    char b[80];
    std::snprintf(b, sizeof b, "%.0f (%.2f / %.2f)", median(each(name, opsPerSec)),
                  median(each(name, p50)), median(each(name, p99)));
    return b;
}

// Prints the ratios of the runs before it.
void BM_EverydaySummary(benchmark::State& state) {
    for (auto _ : state) {
    }
    std::ostringstream out;
    char line[320];
    out << "\nEveryday queries: medians of " << rounds()
        << " round(s), queries/s (p50 / p99 ms); ratios to PostgreSQL, median (lowest-highest "
           "round)\n";
    std::snprintf(line, sizeof line, "%-15s %3s  %-24s %-24s %-24s %-17s %-17s\n", "query", "thr",
                  "quirnd three calls", "quirnd one request", "PostgreSQL", "three / PG",
                  "one / PG");
    out << line;
    for (const char* q : {"point", "point_by_rowid", "ten_rows", "insert", "search"})
        for (int t : {1, 8}) {
            const std::string base = std::string(q) + "/threads:" + std::to_string(t) + "/";
            const std::string three = base + "quirnd_three_calls",
                              one = base + "quirnd_one_request";
            std::string pg = base + "postgres";
            if (std::string(q) == "point_by_rowid")
                pg = "point/threads:" + std::to_string(t) + "/postgres";
            if (results().count(three) + results().count(one) == 0) continue;
            std::snprintf(line, sizeof line, "%-15s %3d  %-24s %-24s %-24s %-17s %-17s\n", q, t,
                          cell(three).c_str(), cell(one).c_str(), cell(pg).c_str(),
                          ratio(three, pg).c_str(), ratio(one, pg).c_str());
            out << line;
            if (std::string(q) == "insert") {
                std::snprintf(line, sizeof line,
                              "    disk syncs an insert: three calls %.2f, one request %.2f, "
                              "PostgreSQL %.2f\n",
                              median(each(three, syncsPerInsert)),
                              median(each(one, syncsPerInsert)), median(each(pg, syncsPerInsert)));
                out << line;
            }
        }
    for (int t : {1, 8})
        for (const char* sys : {"quirnd_three_calls", "quirnd_one_request"}) {
            const std::string tail = "/threads:" + std::to_string(t) + "/" + sys;
            out << "point SELECT by the indexed id / by rowid, " << t << " thread(s), " << sys
                << ": " << ratio("point" + tail, "point_by_rowid" + tail) << "\n";
        }
    if (results().count("bulk/quirnd_bulk_get_record") != 0) {
        std::snprintf(
            line, sizeof line,
            "bulk read, rows/s: quirnd %.0f, COPY TO STDOUT %.0f, SQLite in process %.0f\n",
            median(each("bulk/quirnd_bulk_get_record", rowsPerSec)),
            median(each("bulk/postgres_copy", rowsPerSec)),
            median(each("bulk/sqlite_in_process", rowsPerSec)));
        out << line << "    quirnd / COPY TO STDOUT "
            << ratio("bulk/quirnd_bulk_get_record", "bulk/postgres_copy", rowsPerSec)
            << ", quirnd / SQLite in process "
            << ratio("bulk/quirnd_bulk_get_record", "bulk/sqlite_in_process", rowsPerSec) << "\n";
    }
    if (results().count("churn/merged_after") != 0) {
        out << "search after the churn, merged index " << cell("churn/merged_after") << "\n";
        for (const char* k : {"merged_before", "right_after", "five_seconds_later"})
            out << "    " << k << ": " << cell(std::string("churn/") + k) << ", "
                << ratio(std::string("churn/") + k, "churn/merged_after") << " of merged\n";
    }
    std::cout << out.str() << std::flush;
}

// Registered in the order they run: the bulk reads before the inserts grow the table, then
// round after round each query on the three roads one after the other, the summary last.
const bool registered = [] {
    const auto add = [](const std::string& name, auto fn) {
        // The rounds are the repetitions: --benchmark_repetitions (make bench) would run each
        // query again on its own and the churn over a table that is there already.
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (int round = 1; round <= rounds(); ++round) {
        const std::string r = "/round:" + std::to_string(round);
        add("BM_EverydayBulk/quirnd_bulk_get_record" + r, BM_EverydayBulkQuirnd);
        add("BM_EverydayBulk/postgres_copy" + r, BM_EverydayBulkPostgresCopy);
        add("BM_EverydayBulk/sqlite_in_process" + r, BM_EverydayBulkSqlite);
    }
    for (int round = 1; round <= rounds(); ++round)
        for (int threads : {1, 8})
            for (Query q :
                 {Query::kPoint, Query::kPointByRowid, Query::kTen, Query::kInsert, Query::kSearch})
                for (System sys : {System::kThreeCalls, System::kOneRequest, System::kPostgres}) {
                    if (q == Query::kPointByRowid && sys == System::kPostgres) continue;
                    add(std::string("BM_Everyday/") + queryName(q) +
                            "/threads:" + std::to_string(threads) + "/" + systemName(sys) +
                            "/round:" + std::to_string(round),
                        [q, sys, threads](benchmark::State& st) { runQuery(st, q, sys, threads); });
                }
    add("BM_EverydayChurn", BM_EverydayChurn);
    benchmark::RegisterBenchmark("BM_EverydaySummary", BM_EverydaySummary)
        ->Iterations(1)
        ->Repetitions(1);
    return true;
}();

}  // namespace
#endif
