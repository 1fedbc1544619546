// What the benchmarks that compare quirnd with PostgreSQL share: the same 20,000 articles for
// both, client threads timed over a fixed run (throughput and latency percentiles), quirnd
// started on a free loopback port with the articles loaded, and a PostgreSQL that the
// benchmark initialises, starts on loopback and loads the same way.
//
//   QUIRN_BENCH_QUIRND=/path/to/other/quirnd   runs another build of quirnd (a before/after)
#ifndef QUIRN_BENCH_ARTICLES_H
#define QUIRN_BENCH_ARTICLES_H

#ifdef QUIRND_PATH
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/quirnd_fixture.h"
#include "quirn/tov.h"

#ifdef QUIRN_BENCH_PG
#include <libpq-fe.h>
#endif

namespace quirn::bench {

inline constexpr int kArticles = 20000;

// Deterministic articles: words of an English-like vocabulary and CJK characters.
struct Corpus {
    std::vector<std::string> words;  // English words and two-character CJK words
    std::vector<std::string> titles, bodies;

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

inline const Corpus& corpus() {
    static const Corpus c;
    return c;
}

// UTF-8 of the corpus (at most three bytes a character) as UTF-16.
inline std::u16string widen(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++i;
        } else {
            out += static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) |
                                         (utf8[i + 2] & 0x3F));
            i += 3;
        }
    }
    return out;
}

// What a timed run of client threads did.
struct RunResult {
    double seconds = 0, opsPerSec = 0, p50Ms = 0, p99Ms = 0;
    int64_t ops = 0, errors = 0;
};

// Runs each thread's operation for `seconds`: makeOp(thread) is called once on each thread (to
// connect) and returns the operation, op(rng) -> success. The latencies of all threads go into
// one distribution.
using ClientOp = std::function<bool(std::mt19937&)>;
inline RunResult drive(int threads, double seconds, const std::function<ClientOp(int)>& makeOp) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> errors{0};
    std::atomic<int> ready{0};
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(1000 + t));
            auto& mine = lat[static_cast<size_t>(t)];
            mine.reserve(1 << 16);
            ClientOp op = makeOp(t);
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const auto a = std::chrono::steady_clock::now();
                if (!op(rng)) ++errors;
                mine.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                        .count());
            }
        });
    }
    // The clock starts once every thread has connected.
    while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    RunResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    r.ops = static_cast<int64_t>(all.size());
    r.opsPerSec = static_cast<double>(all.size()) / r.seconds;
    r.p50Ms = all.empty() ? 0 : all[all.size() / 2];
    r.p99Ms = all.empty() ? 0 : all[all.size() * 99 / 100];
    r.errors = errors.load();
    return r;
}

// A quirnd of this build (or QUIRN_BENCH_QUIRND's) with the given options, on a fresh data
// directory and a free loopback port.
inline std::unique_ptr<quirn::test::Quirnd> startQuirnd(const std::vector<std::string>& options) {
    signal(SIGPIPE, SIG_IGN);  // a server that went away is an error, not the end
    const char* other = std::getenv("QUIRN_BENCH_QUIRND");
    return std::make_unique<quirn::test::Quirnd>(
        options, std::filesystem::path{}, std::filesystem::path{},
        other != nullptr ? std::string(other) : std::string(QUIRND_PATH));
}

// One article as a line of record text (id, title, body).
inline std::string articleLine(int64_t id, size_t article) {
    const Corpus& c = corpus();
    return std::to_string(id) + "\t" + c.titles[article] + "\t" + c.bodies[article] + "\n";
}

// Makes the table (id INTEGER, title VCHAR, body MTEXT, with its full-text index) and loads
// the articles with ids 0 to count - 1, a thousand to a request. idIndexType, when not 0, is
// the index type of the id field (value1 of its field record; 2049 asks for an index of its
// values).
inline bool loadArticles(TOV_HCONN h, const std::string& table, uint32_t idIndexType = 0,
                         int count = kArticles) {
    std::vector<uint8_t> def =
        quirn::test::tableDefinition(table, {{"id", 1024}, {"title", 1031}, {"body", 1035}}, 200);
    // value1 of the first field record (its ANSI form: three names, the type word, a short).
    wire::putU32le(def.data() + 696 + 180, idIndexType);
    if (quirn::test::command(h, 44, 137, def) != 0) return false;
    const std::u16string name = widen(table);
    for (int a = 0; a < count;) {
        std::string text = "id\ttitle\tbody\n";
        for (int k = 0; k < 1000 && a < count; ++k, ++a)
            text += articleLine(a, static_cast<size_t>(a));
        quirn::test::RecordTextBuf rec(name, widen(text));
        if (TOV_AddRecord(h, rec.get()) <= 0) return false;
    }
    return true;
}

// The server's statistics text (34959:0 `stats`), empty when it could not be read.
inline std::string quirndStats(TOV_HCONN h) {
    std::vector<TOV_WCHAR> out(1 << 16);
    int32_t bytes = static_cast<int32_t>(out.size() * sizeof(TOV_WCHAR));
    if (TOV_Command(h, u"stats", nullptr, 0, out.data(), &bytes) < 0) return {};
    std::string s;
    for (size_t i = 0; i < out.size() && out[i] != 0; ++i)
        s += out[i] < 0x80 ? static_cast<char>(out[i]) : '?';
    return s;
}

// The number after `word` in a statistics text (-1 when it is not there).
inline int64_t statsNumber(const std::string& stats, const std::string& word) {
    const size_t at = stats.find(word + " ");
    return at == std::string::npos ? -1 : std::atoll(stats.c_str() + at + word.size() + 1);
}

#ifdef QUIRN_BENCH_PG

// Runs a PostgreSQL program, as the postgres account when the benchmark runs as root (the
// server refuses root); returns its pid (wait = false) or its exit status.
inline int runAs(const std::vector<std::string>& args, bool wait, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const pid_t parent = getppid();
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(127);
        }
        // The server stops (fast shutdown) when the benchmark ends, however it ends (set after
        // the change of account, which clears it).
        prctl(PR_SET_PDEATHSIG, SIGINT);
        if (getppid() != parent) _exit(127);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (!wait) return pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folder of the PostgreSQL programs, or empty when it is not installed.
inline std::string postgresBin() {
    for (const char* v : {"17", "16", "15", "14", "13"}) {
        const std::string d = std::string("/usr/lib/postgresql/") + v + "/bin";
        if (::access((d + "/postgres").c_str(), X_OK) == 0) return d;
    }
    return {};
}

inline uint16_t freePort() {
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

// Runs a statement that returns no rows; whether it succeeded.
inline bool pgExec(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
}

// A PostgreSQL of its own on a free loopback port with the articles in table `articles` (id,
// title, body and the text's tsvector in the 'simple' configuration, with every CJK character
// made a word of its own as quirnd's index makes it; a GIN index on it and a btree on the id).
// settings are more `-c` options of the server. Stopped and removed when this goes away.
struct PostgresArticles {
    std::string dir, conninfo, why;
    pid_t pid = -1;
    bool ready = false;

    explicit PostgresArticles(const std::vector<std::string>& settings) {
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
        std::vector<std::string> args = {bin + "/postgres",
                                         "-D",
                                         data,
                                         "-k",
                                         dir,
                                         "-p",
                                         std::to_string(port),
                                         "-c",
                                         "listen_addresses=127.0.0.1",
                                         "-c",
                                         "max_connections=150",
                                         "-c",
                                         "shared_buffers=256MB"};
        for (const auto& s : settings) {
            args.push_back("-c");
            args.push_back(s);
        }
        pid = runAs(args, false, log);
        conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=postgres user=postgres";
        PGconn* c = nullptr;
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
        ready =
            pgExec(c, "CREATE TABLE articles(id bigint, title text, body text, tsv tsvector)") &&
            pgExec(c, "BEGIN");
        const Corpus& k = corpus();
        for (int a = 0; ready && a < kArticles; ++a) {
            const std::string id = std::to_string(a),
                              spaced = Corpus::spaced(k.titles[static_cast<size_t>(a)] + " " +
                                                      k.bodies[static_cast<size_t>(a)]);
            const char* v[4] = {id.c_str(), k.titles[static_cast<size_t>(a)].c_str(),
                                k.bodies[static_cast<size_t>(a)].c_str(), spaced.c_str()};
            PGresult* r = PQexecParams(c, kInsert, 4, nullptr, v, nullptr, nullptr, 0);
            ready = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        ready = ready && pgExec(c, "COMMIT") &&
                pgExec(c, "CREATE INDEX articles_tsv ON articles USING gin(tsv)") &&
                pgExec(c, "CREATE INDEX articles_id ON articles(id)") &&
                pgExec(c, "ANALYZE articles");
        PQfinish(c);
        if (!ready) why = "loading PostgreSQL failed";
    }
    ~PostgresArticles() {
        if (pid > 0) {
            ::kill(pid, SIGINT);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    PostgresArticles(const PostgresArticles&) = delete;
    PostgresArticles& operator=(const PostgresArticles&) = delete;

    // The statements a client prepares: a top-10 ranked search, a point read by id, an insert
    // of one article (id, title, body, the text as spaced()).
    static constexpr const char* kSearch =
        "SELECT id, title FROM articles, phraseto_tsquery('simple', $1) q WHERE tsv @@ q "
        "ORDER BY ts_rank(tsv, q) DESC LIMIT 10";
    static constexpr const char* kRead = "SELECT title, body FROM articles WHERE id = $1";
    static constexpr const char* kInsert =
        "INSERT INTO articles VALUES($1, $2, $3, to_tsvector('simple', $4))";
};

#endif  // QUIRN_BENCH_PG

}  // namespace quirn::bench

#endif  // QUIRND_PATH
#endif
