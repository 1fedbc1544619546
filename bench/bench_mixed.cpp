// The same mixed workload against quirnd (through libquirn) and against PostgreSQL (through
// libpq), both started by the benchmark on loopback ports, with the same 20,000 articles:
// 60 % ranked full-text searches, 30 % point reads, 10 % inserts, from 1, 4, 16 and 64 client
// threads, each with its own connection. PostgreSQL indexes the text with a GIN index in the
// 'simple' configuration, with every CJK character made a word of its own as quirnd's index
// makes it. Without PostgreSQL (Debian package postgresql) the benchmark says so and runs
// quirnd alone.
//
//   QUIRN_BENCH_QUIRND=/path/to/other/quirnd   runs another build of quirnd (a before/after)
#include <benchmark/benchmark.h>

#ifdef QUIRND_PATH
#include "bench_articles.h"

namespace {

using namespace quirn::bench;

constexpr double kSeconds = 3.0;  // of each measured run

// What one client thread does next: 60 % searches, 30 % point reads, 10 % inserts.
enum class Op { kSearch, kRead, kInsert };
// Of the draws 0 to 9, 0 to 5 search, 6 to 8 read and 9 inserts.
Op nextOp(std::mt19937& rng) {
    const unsigned r = rng() % 10;
    return r < 6 ? Op::kSearch : r < 9 ? Op::kRead : Op::kInsert;
}

// The run's operations per second, the 99th percentile of their latencies and its errors.
void report(benchmark::State& state, const RunResult& r) {
    state.SetIterationTime(r.seconds);
    state.counters["ops_per_s"] = r.opsPerSec;
    state.counters["p99_ms"] = r.p99Ms;
    state.counters["errors"] = static_cast<double>(r.errors);
}

// quirnd with the articles.
struct QuirndSide {
    std::unique_ptr<quirn::test::Quirnd> server;
    bool ready = false;
    // The first id after the loaded ones, which run from 0 to 19,999.
    int64_t nextId = kArticles;

    QuirndSide() {
        server = startQuirnd({"--sync", "normal"});
        TOV_HCONN h = 0;
        if (quirn::test::openConn(server->port(), h) != 0) return;
        ready = loadArticles(h, "articles");
        TOV_CloseConn(h);
    }
};

// The server starts at the first call, so a run filtered to other benchmarks does not pay for it.
QuirndSide& quirndSide() {
    static QuirndSide s;
    return s;
}

void BM_MixedQuirnd(benchmark::State& state) {
    QuirndSide& q = quirndSide();
    if (!q.ready) {
        state.SkipWithError("quirnd setup failed");
        return;
    }
    const Corpus& c = corpus();
    std::atomic<int64_t> ids{q.nextId + state.range(0) * 1000000};
    for (auto _ : state) {
        report(
            state, drive(static_cast<int>(state.range(0)), kSeconds, [&](int) -> ClientOp {
                std::shared_ptr<TOV_HCONN> h(new TOV_HCONN(0), [](TOV_HCONN* p) {
                    if (*p != 0) TOV_CloseConn(*p);
                    delete p;
                });
                quirn::test::openConn(q.server->port(), *h);
                auto reply = std::make_shared<std::vector<uint8_t>>(1 << 20);
                return [&, h, reply](std::mt19937& rng) mutable {
                    if (*h == 0) return false;
                    int32_t len = static_cast<int32_t>(reply->size());
                    switch (nextOp(rng)) {
                        case Op::kSearch: {
                            const std::string& w = c.words[rng() % c.words.size()];
                            const std::u16string sql =
                                u"SELECT rowid, title FROM \"articles$fts\" WHERE \"articles$fts\" "
                                u"MATCH "
                                u"'" +
                                widen(w) + u"' ORDER BY rank LIMIT 10";
                            return TOV_ExecSql2(*h, sql.c_str(), 1, reply->data(), &len, 30, 1) >=
                                   0;
                        }
                        case Op::kRead: {
                            const std::u16string sql =
                                u"SELECT title, body FROM articles WHERE rowid = " +
                                widen(std::to_string(1 + rng() % kArticles));
                            return TOV_ExecSql2(*h, sql.c_str(), 1, reply->data(), &len, 30, 1) >=
                                   0;
                        }
                        case Op::kInsert: {
                            const size_t a = rng() % kArticles;
                            const std::string text = "id\ttitle\tbody\n" + std::to_string(ids++) +
                                                     "\t" + c.titles[a] + "\t" + c.bodies[a] + "\n";
                            quirn::test::RecordTextBuf rec(u"articles", widen(text));
                            return TOV_AddRecord(*h, rec.get()) == 1;
                        }
                    }
                    return false;
                };
            }));
    }
}
BENCHMARK(BM_MixedQuirnd)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#ifdef QUIRN_BENCH_PG

// PostgreSQL with the articles, its commits not waiting for the disk (as quirnd's
// --sync normal).
PostgresArticles& postgresSide() {
    static PostgresArticles s({"synchronous_commit=off"});
    return s;
}

void BM_MixedPostgres(benchmark::State& state) {
    PostgresArticles& p = postgresSide();
    if (!p.ready) {
        std::fprintf(stderr, "%s\n", p.why.c_str());
        state.SkipWithError(p.why.c_str());
        return;
    }
    const Corpus& c = corpus();
    std::atomic<int64_t> ids{kArticles + state.range(0) * 1000000};
    for (auto _ : state) {
        report(state, drive(static_cast<int>(state.range(0)), kSeconds, [&](int) -> ClientOp {
                   std::shared_ptr<PGconn> conn(PQconnectdb(p.conninfo.c_str()), &PQfinish);
                   auto prepare = [&](const char* name, const char* sql, int n) {
                       PQclear(PQprepare(conn.get(), name, sql, n, nullptr));
                   };
                   prepare("search", PostgresArticles::kSearch, 1);
                   prepare("read", PostgresArticles::kRead, 1);
                   prepare("insert", PostgresArticles::kInsert, 4);
                   return [&, conn](std::mt19937& rng) {
                       PGresult* r = nullptr;
                       switch (nextOp(rng)) {
                           case Op::kSearch: {
                               const std::string w =
                                   Corpus::spaced(c.words[rng() % c.words.size()]);
                               const char* v[1] = {w.c_str()};
                               r = PQexecPrepared(conn.get(), "search", 1, v, nullptr, nullptr, 0);
                               break;
                           }
                           case Op::kRead: {
                               const std::string id = std::to_string(rng() % kArticles);
                               const char* v[1] = {id.c_str()};
                               r = PQexecPrepared(conn.get(), "read", 1, v, nullptr, nullptr, 0);
                               break;
                           }
                           case Op::kInsert: {
                               const size_t a = rng() % kArticles;
                               const std::string id = std::to_string(ids++);
                               const std::string spaced =
                                   Corpus::spaced(c.titles[a] + " " + c.bodies[a]);
                               const char* v[4] = {id.c_str(), c.titles[a].c_str(),
                                                   c.bodies[a].c_str(), spaced.c_str()};
                               r = PQexecPrepared(conn.get(), "insert", 4, v, nullptr, nullptr, 0);
                               break;
                           }
                       }
                       const ExecStatusType st = PQresultStatus(r);
                       PQclear(r);
                       return st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
                   };
               }));
    }
}
BENCHMARK(BM_MixedPostgres)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#else

void BM_MixedPostgres(benchmark::State& state) {
    state.SkipWithError(
        "built without libpq (Debian packages postgresql, libpq-dev); quirnd "
        "runs alone");
}
BENCHMARK(BM_MixedPostgres)->Arg(1)->Iterations(1);

#endif

}  // namespace
#endif
