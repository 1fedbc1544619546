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
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/quirnd_fixture.h"
#include "quirn/tov.h"

#ifdef QUIRN_BENCH_PG
#include <libpq-fe.h>
#endif

namespace {

// Two side objects, built on first use, each start a server, load the shared corpus into it and
// set ready at the end of a successful load; the benchmark functions check that flag before they
// measure. drive() then starts the client threads, gets from a factory one closure per thread that
// holds that thread's connection, and calls it until time is up. Both closures draw equally often
// per operation from the generator drive() passes in, so a given thread meets the same sequence of
// operations on either server. The corpus is read-only once built, so threads share it without a
// lock.
constexpr int kArticles = 20000;
constexpr double kSeconds = 3.0;  // of each measured run

// Deterministic articles: words of an English-like vocabulary and CJK characters.
struct Corpus {
    // The first 3,000 entries are syllable words and the last 1,000 are CJK pairs, so a uniform
    // pick is CJK one time in four. None holds a space, tab, line feed or quote, which lets
    // callers paste them into record text and SQL without escaping.
    std::vector<std::string> words;  // English words and two-character CJK words
    std::vector<std::string> titles, bodies;

    // Encodes one code point as three UTF-8 bytes, which is right only from U+0800 to U+FFFF. For
    // 0x4E00, 0xE0 | 4 gives E4, 0x80 | 0x38 gives B8, and the low six bits give 80.
    static std::string cjk(uint32_t c) {
        std::string s;
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
        return s;
    }
    Corpus() {
        std::mt19937 rng(21);
        const char* syllables[] = {"ka",  "to",  "ri", "men", "sol", "da", "ve", "lin",
                                   "qua", "ber", "no", "tis", "pra", "gu", "el", "mor"};
        for (int i = 0; i < 3000; ++i) {
            std::string w;
            const int n = 2 + static_cast<int>(rng() % 3);
            for (int k = 0; k < n; ++k) w += syllables[rng() % 16];
            words.push_back(w);
        }
        for (int i = 0; i < 1000; ++i)
            words.push_back(cjk(0x4E00 + rng() % 600) + cjk(0x4E00 + rng() % 600));
        // Made after both loops, since its upper bound comes from the finished list: 4,000 words,
        // last index 3,999.
        std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
        for (int a = 0; a < kArticles; ++a) {
            std::string t, b;
            for (int k = 0; k < 6; ++k) t += (k ? " " : "") + words[pick(rng)];
            for (int k = 0; k < 60; ++k) b += (k ? " " : "") + words[pick(rng)];
            titles.push_back(t);
            bodies.push_back(b);
        }
    }
    // The text as PostgreSQL's 'simple' parser should see it: every CJK character a word.
    static std::string spaced(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            // A lead byte of E0 to EF starts a three-byte sequence, taken whole when its two
            // followers are there; other bytes are copied one by one. Two CJK characters in a row
            // come out with two spaces between them, which a word parser treats like one.
            if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
                out += ' ';
                out.append(s, i, 3);
                out += ' ';
                i += 3;
            } else {
                out += s[i++];
            }
        }
        return out;
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

// Converts UTF-8 to UTF-16 for one-byte and three-byte sequences only, which is all the corpus
// contains. Extend it before adding characters of two or four bytes to the vocabulary.
std::u16string widen(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++i;
        } else {
            // E4 B8 80 gives 0x4000 | 0x0E00 | 0, which is U+4E00, the reverse of Corpus::cjk.
            out += static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) |
                                         (utf8[i + 2] & 0x3F));
            i += 3;
        }
    }
    return out;
}

// What one client thread does next: 60 % searches, 30 % point reads, 10 % inserts.
enum class Op { kSearch, kRead, kInsert };
// Of the draws 0 to 9, 0 to 5 search, 6 to 8 read and 9 inserts.
Op nextOp(std::mt19937& rng) {
    const unsigned r = rng() % 10;
    return r < 6 ? Op::kSearch : r < 9 ? Op::kRead : Op::kInsert;
}

// Runs body(thread, rng) on each thread for kSeconds; operations per second and the 99th
// percentile of their latencies.
template <class Body>
void drive(benchmark::State& state, int threads, Body body) {
    // body(t) is called once in each worker and returns the operation that the worker then repeats
    // as ops(rng), so connecting happens on the worker's own thread and before its first timed
    // call. An operation returns false on failure.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> errors{0};
    // One list per thread, sized before any thread starts, so the references the workers hold stay
    // valid and they can append without a lock.
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    // The clock starts before the threads do and stops after the joins, so connecting and the
    // operations still in flight at the end count in the elapsed time, which is therefore a little
    // over kSeconds.
    const auto begin = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(1000 + t));
            auto& mine = lat[static_cast<size_t>(t)];
            auto ops = body(t);
            while (!stop.load()) {
                const auto a = std::chrono::steady_clock::now();
                // A failed operation adds to errors and its latency is recorded as well, so
                // ops_per_s counts attempts and has to be read together with errors.
                if (!ops(rng)) ++errors;
                mine.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                        .count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    // The joins must come before the merge below: only then has each worker stopped writing to its
    // list.
    for (auto& th : pool) th.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    state.SetIterationTime(secs);
    state.counters["ops_per_s"] = static_cast<double>(all.size()) / secs;
    // With 1,000 samples this takes index 990, with a single one index 0. The division rounds
    // down, so the index stays below the size; an empty list is handled apart.
    state.counters["p99_ms"] = all.empty() ? 0 : all[all.size() * 99 / 100];
    state.counters["errors"] = static_cast<double>(errors.load());
}

// quirnd with the articles.
struct QuirndSide {
    std::unique_ptr<quirn::test::Quirnd> server;
    bool ready = false;
    // The first id after the loaded ones, which run from 0 to 19,999.
    int64_t nextId = kArticles;

    QuirndSide() {
        signal(SIGPIPE, SIG_IGN);  // a server that went away is an error, not the end
        const char* other = std::getenv("QUIRN_BENCH_QUIRND");
        server = std::make_unique<quirn::test::Quirnd>(
            std::vector<std::string>{"--sync", "normal"}, std::filesystem::path{},
            std::filesystem::path{},
            other != nullptr ? std::string(other) : std::string(QUIRND_PATH));
        TOV_HCONN h = 0;
        if (quirn::test::openConn(server->port(), h) != 0) return;
        if (quirn::test::command(
                h, 44, 137,
                quirn::test::tableDefinition(
                    "articles", {{"id", 1024}, {"title", 1031}, {"body", 1035}}, 200)) != 0)
            return;
        const Corpus& c = corpus();
        // Loads 20 record texts of 1,000 articles, each opening with its own line of column names.
        // The inner loop moves a along, so the outer loop has no step of its own.
        for (int a = 0; a < kArticles;) {
            std::string text = "id\ttitle\tbody\n";
            for (int k = 0; k < 1000 && a < kArticles; ++k, ++a)
                text += std::to_string(a) + "\t" + c.titles[static_cast<size_t>(a)] + "\t" +
                        c.bodies[static_cast<size_t>(a)] + "\n";
            quirn::test::RecordTextBuf rec(u"articles", widen(text));
            if (TOV_AddRecord(h, rec.get()) <= 0) return;
        }
        TOV_CloseConn(h);
        ready = true;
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
    // All runs insert into the same table, so each thread count gets its own range of ids: 1
    // thread starts at 1,020,000, 4 threads at 4,020,000. The counter is atomic because the
    // clients of one run share it.
    std::atomic<int64_t> ids{q.nextId + state.range(0) * 1000000};
    for (auto _ : state) {
        drive(state, static_cast<int>(state.range(0)), [&](int) {
            // The connection sits in a shared_ptr because the returned closure can be copied; the
            // deleter closes it when the last copy goes, as the worker ends. A handle still 0 was
            // never opened and is only freed.
            std::shared_ptr<TOV_HCONN> h(new TOV_HCONN(0), [](TOV_HCONN* p) {
                if (*p != 0) TOV_CloseConn(*p);
                delete p;
            });
            // The result is not looked at: a handle left at 0 makes each operation return false
            // and so shows up in errors.
            quirn::test::openConn(q.server->port(), *h);
            auto reply = std::make_shared<std::vector<uint8_t>>(1 << 20);
            return [&, h, reply](std::mt19937& rng) mutable {
                if (*h == 0) return false;
                int32_t len = static_cast<int32_t>(reply->size());
                switch (nextOp(rng)) {
                    case Op::kSearch: {
                        const std::string& w = c.words[rng() % c.words.size()];
                        // The word goes straight between single quotes, which works because the
                        // vocabulary contains no quote.
                        const std::u16string sql =
                            u"SELECT rowid, title FROM \"articles$fts\" WHERE \"articles$fts\" "
                            u"MATCH "
                            u"'" +
                            widen(w) + u"' ORDER BY rank LIMIT 10";
                        return TOV_ExecSql2(*h, sql.c_str(), 1, reply->data(), &len, 30, 1) >= 0;
                    }
                    case Op::kRead: {
                        // The draw is shifted by one to ask for rowid 1 to 20,000, while the id
                        // column starts at 0.
                        const std::u16string sql =
                            u"SELECT title, body FROM articles WHERE rowid = " +
                            widen(std::to_string(1 + rng() % kArticles));
                        return TOV_ExecSql2(*h, sql.c_str(), 1, reply->data(), &len, 30, 1) >= 0;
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
        });
    }
}
// The argument is the number of client threads, which drive() starts itself. One iteration is one
// timed run, and manual time takes its duration from SetIterationTime in drive().
BENCHMARK(BM_MixedQuirnd)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#ifdef QUIRN_BENCH_PG

// Runs a PostgreSQL program, as the postgres account when the benchmark runs as root (the
// server refuses root); returns its pid (wait = false) or its exit status.
int runAs(const std::vector<std::string>& args, bool wait, const std::string& log) {
    // When the child cannot go on it leaves by _exit, so that it never runs the parent's static
    // destructors, which would delete the benchmark's folder.
    const pid_t pid = fork();
    if (pid == 0) {
        const pid_t parent = getppid();
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            // The group is changed first: once the user is no longer root, setgid would be
            // refused.
            if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(127);
        }
        // The server stops (fast shutdown) when the benchmark ends, however it ends (set after
        // the change of account, which clears it).
        prctl(PR_SET_PDEATHSIG, SIGINT);
        // If the parent died before prctl took effect, the signal would never come; the changed
        // parent id reveals that.
        if (getppid() != parent) _exit(127);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // execv wants an array ended by a null pointer, and the strings stay owned by args. It
        // does no PATH search, so the first argument has to be a full path.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With wait false the caller has to reap the child, as ~PostgresSide does.
    if (!wait) return pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folder of the PostgreSQL programs, or empty when it is not installed.
std::string postgresBin() {
    // Newest first, so with several of these installed the highest version is measured.
    for (const char* v : {"17", "16", "15", "14", "13"}) {
        const std::string d = std::string("/usr/lib/postgresql/") + v + "/bin";
        if (::access((d + "/postgres").c_str(), X_OK) == 0) return d;
    }
    return {};
}

uint16_t freePort() {
    // Binding to port 0 (sa is zeroed) makes the kernel choose a free port, and getsockname reads
    // it back. The socket is closed again so that the server can bind that port.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    return ntohs(sa.sin_port);
}

struct PostgresSide {
    std::string dir, conninfo, why;
    // Stays -1 until the server is forked, which tells the destructor whether there is a process
    // to stop.
    pid_t pid = -1;
    bool ready = false;

    PostgresSide() {
        signal(SIGPIPE, SIG_IGN);  // a server that went away is an error, not the end
        const std::string bin = postgresBin();
        if (bin.empty()) {
            why = "PostgreSQL is not installed (Debian package postgresql); quirnd runs alone";
            return;
        }
        char tmpl[] = "/tmp/quirn-bench-pg-XXXXXX";
        dir = mkdtemp(tmpl);
        ::chmod(dir.c_str(), 0777);
        if (geteuid() == 0)
            if (const passwd* pw = getpwnam("postgres"))
                if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        const std::string data = dir + "/data", log = dir + "/log";
        if (runAs({bin + "/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                   "--locale=C"},
                  true, log) != 0) {
            why = "initdb failed; see " + log;
            return;
        }
        const uint16_t port = freePort();
        // The socket folder given by -k is the temporary one, and 150 connections leave room for
        // the 64 clients of the largest run. With synchronous_commit off, a commit does not wait
        // for its log to reach the disk.
        pid = runAs({bin + "/postgres", "-D", data, "-k", dir, "-p", std::to_string(port), "-c",
                     "listen_addresses=127.0.0.1", "-c", "max_connections=150", "-c",
                     "synchronous_commit=off", "-c", "shared_buffers=256MB"},
                    false, log);
        conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres user=postgres";
        PGconn* c = nullptr;
        // The server needs a while before it accepts connections, so this tries up to 100 times,
        // 100 ms apart, for about ten seconds. A failed PGconn must be freed too, and c is null
        // afterwards only if no try worked.
        for (int i = 0; i < 100; ++i) {
            c = PQconnectdb(conninfo.c_str());
            if (PQstatus(c) == CONNECTION_OK) break;
            PQfinish(c);
            c = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (c == nullptr) {
            why = "PostgreSQL did not start; see " + log;
            return;
        }
        // Fits only statements that return no rows: a SELECT would end in PGRES_TUPLES_OK and
        // count as a failure.
        auto exec = [&](const char* sql) {
            PGresult* r = PQexec(c, sql);
            const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            return ok;
        };
        // One transaction around the inserts spares a commit per article.
        ready = exec("CREATE TABLE articles(id bigint, title text, body text, tsv tsvector)") &&
                exec("BEGIN");
        const Corpus& k = corpus();
        for (int a = 0; ready && a < kArticles; ++a) {
            const std::string id = std::to_string(a),
                              spaced = Corpus::spaced(k.titles[static_cast<size_t>(a)] + " " +
                                                      k.bodies[static_cast<size_t>(a)]);
            const char* v[4] = {id.c_str(), k.titles[static_cast<size_t>(a)].c_str(),
                                k.bodies[static_cast<size_t>(a)].c_str(), spaced.c_str()};
            PGresult* r = PQexecParams(
                c, "INSERT INTO articles VALUES($1, $2, $3, to_tsvector('simple', $4))", 4, nullptr,
                v, nullptr, nullptr, 0);
            ready = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        // Building the indexes after the load is cheaper than updating them for each row, and
        // ANALYZE gives the planner statistics of the full table. If an insert failed, COMMIT is
        // skipped and closing the connection rolls the load back.
        ready = ready && exec("COMMIT") &&
                exec("CREATE INDEX articles_tsv ON articles USING gin(tsv)") &&
                exec("CREATE INDEX articles_id ON articles(id)") && exec("ANALYZE articles");
        PQfinish(c);
        if (!ready) why = "loading PostgreSQL failed";
    }
    ~PostgresSide() {
        // SIGINT asks for a fast shutdown, and waitpid holds the removal of the data folder back
        // until the server has gone.
        if (pid > 0) {
            ::kill(pid, SIGINT);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            // With an error_code a failed removal is ignored instead of throwing out of the
            // destructor.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

PostgresSide& postgresSide() {
    static PostgresSide s;
    return s;
}

void BM_MixedPostgres(benchmark::State& state) {
    PostgresSide& p = postgresSide();
    if (!p.ready) {
        std::fprintf(stderr, "%s\n", p.why.c_str());
        state.SkipWithError(p.why.c_str());
        return;
    }
    const Corpus& c = corpus();
    std::atomic<int64_t> ids{kArticles + state.range(0) * 1000000};
    for (auto _ : state) {
        drive(state, static_cast<int>(state.range(0)), [&](int) {
            std::shared_ptr<PGconn> conn(PQconnectdb(p.conninfo.c_str()), &PQfinish);
            auto prepare = [&](const char* name, const char* sql, int n) {
                // The result is freed unread: if a statement could not be prepared, its later
                // executions fail and are counted as errors.
                PQclear(PQprepare(conn.get(), name, sql, n, nullptr));
            };
            // A two-character CJK word, split by spaced(), becomes a phrase query for the two
            // characters side by side.
            prepare(
                "search",
                "SELECT id, title FROM articles, phraseto_tsquery('simple', $1) q WHERE tsv @@ q "
                "ORDER BY ts_rank(tsv, q) DESC LIMIT 10",
                1);
            prepare("read", "SELECT title, body FROM articles WHERE id = $1", 1);
            prepare("insert", "INSERT INTO articles VALUES($1, $2, $3, to_tsvector('simple', $4))",
                    4);
            return [&, conn](std::mt19937& rng) {
                PGresult* r = nullptr;
                switch (nextOp(rng)) {
                    case Op::kSearch: {
                        const std::string w = Corpus::spaced(c.words[rng() % c.words.size()]);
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
                        // Title and body are stored unchanged; only the copy given to to_tsvector
                        // has its CJK characters set apart.
                        const std::string spaced = Corpus::spaced(c.titles[a] + " " + c.bodies[a]);
                        const char* v[4] = {id.c_str(), c.titles[a].c_str(), c.bodies[a].c_str(),
                                            spaced.c_str()};
                        r = PQexecPrepared(conn.get(), "insert", 4, v, nullptr, nullptr, 0);
                        break;
                    }
                }
                // Searches and reads end in PGRES_TUPLES_OK, even when no row is found, and
                // inserts in PGRES_COMMAND_OK. The status has to be read before PQclear frees the
                // result.
                const ExecStatusType st = PQresultStatus(r);
                PQclear(r);
                return st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
            };
        });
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
