/*
 * Counts the process's connections and requests, writes log lines for requests and slow
 * statements, and prints the totals as text. All of it rests on one State behind one mutex, which
 * the Observer's methods lock while they use it. A request is added to its command's counts and to
 * a latency bucket; then the session table supplies the number and account for the log lines. A
 * successful login enters a session there and a logout removes it. statsText later works out
 * percentiles from the buckets, so single latencies are not kept.
 */
#include "core/observe.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/ansi_text.h"
#include "base/server_log.h"
#include "proto/commands.h"

namespace quirnd {
namespace {

// Main command numbers that request treats apart: the first two maintain the session table, and
// the third, like a login, can keep its text out of the slow log.
constexpr uint32_t kLogin = 19, kLogout = 20, kAddUser = 17;
constexpr size_t kShownStatement = 1000;  // bytes of a slow statement's text in the log

// Latencies in buckets four to an octave of microseconds: a percentile is told to within 19%.
constexpr size_t kBuckets = 160;
// Above 3, the highest set bit gives the octave and the two bits below it the quarter. For 1000
// the highest bit is 9 and 1000 >> 7 is 7, whose low two bits are 3, so the bucket is 4 * 8 + 3 =
// 35. Small values return first, as __builtin_clzll is undefined for 0.
size_t bucketOf(uint64_t us) {
    if (us < 4) return static_cast<size_t>(us);
    const int e = 63 - __builtin_clzll(us);  // 2 or more
    const size_t b = 4 * static_cast<size_t>(e - 1) + ((us >> (e - 2)) & 3);
    // The last bucket also takes whatever is longer than its own range.
    return std::min(b, kBuckets - 1);
}
// The largest latency a bucket holds.
uint64_t bucketTop(size_t b) {
    if (b < 4) return b;
    const int e = static_cast<int>(b / 4) + 1;
    // Undoes bucketOf: bucket 35 gives e = 9 and (4 + 3 + 1) << 7 = 1024, less 1 is 1023, just
    // below the start of bucket 36. The two functions must change together.
    return ((4 + (b % 4) + 1) << (e - 2)) - 1;
}

struct CommandStats {
    uint64_t count = 0, errors = 0;
    std::array<uint64_t, kBuckets> buckets{};
    // Needs a count of at least 1, or count - 1 wraps; request creates an entry and counts it
    // under the same lock. With 10 requests and p = 0.9 the rank is 0.9 * 9 + 1 = 9.1, cut to the
    // 9th smallest, and the answer is the top of the bucket holding it.
    uint64_t percentile(double p) const {
        const uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(count - 1) + 1);
        uint64_t seen = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            seen += buckets[b];
            if (seen >= rank) return bucketTop(b);
        }
        return bucketTop(kBuckets - 1);
    }
};

// A session as the logs name it: its number in the order of logins (never its id, which
// is what a client proves itself with) and its account.
struct SessionTag {
    // 0 means no known login and is logged as "session -"; real numbers start at 1.
    uint64_t number = 0;
    std::string account;
};

// Packs both words of the id into one map key, the first in the low half: {1, 2} becomes
// 0x200000001.
uint64_t sessionKey(const uint32_t id[2]) {
    return id[0] | (static_cast<uint64_t>(id[1]) << 32);
}

struct State {
    std::mutex mu;
    ObserveOptions options;
    // Set when state() is first called, so the uptime counts from there.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    int openConnections = 0;
    uint64_t acceptedConnections = 0;
    uint64_t requests = 0, errors = 0;
    std::map<uint32_t, CommandStats> commands;  // by main | sub << 16
    std::map<uint64_t, SessionTag> sessions;
    uint64_t logins = 0;
};

State& state() {
    static State s;
    return s;
}

std::string commandName(uint32_t main, uint32_t sub) {
    const quirn::proto::CommandInfo* row = quirn::proto::findCommand(main, sub);
    return row != nullptr ? row->name : "-";
}

}  // namespace

Observer& observer() {
    static Observer o;
    return o;
}

void Observer::configure(const ObserveOptions& options) {
    std::lock_guard g(state().mu);
    state().options = options;
}

void Observer::connectionOpened() {
    std::lock_guard g(state().mu);
    ++state().openConnections;
    ++state().acceptedConnections;
}

void Observer::connectionClosed() {
    std::lock_guard g(state().mu);
    --state().openConnections;
}

std::string statementOf(const RequestMessage& req) {
    switch (req.main()) {
        case 32:     // TOV_ExecSql and its kin
        case 90:     // SQL with the records as text
        case 34957:  // TOV_CheckSql
            // Command 34957 passes 0 whatever its sub number is.
            return sqlText(req.body, req.main() == 34957 ? 0 : req.sub());
        default:
            return {};
    }
}

void Observer::request(const RequestMessage& req, const Reply& reply, uint64_t micros) {
    State& st = state();
    const uint32_t main = req.main(), sub = req.sub();
    std::string line, slow;
    {
        std::lock_guard g(st.mu);
        ++st.requests;
        CommandStats& c = st.commands[main | (sub << 16)];
        ++c.count;
        c.buckets[bucketOf(micros)] += 1;
        // A negative result is an error; zero and positive results are not.
        if (reply.result < 0) {
            ++c.errors;
            ++st.errors;
        }
        SessionTag tag;
        if (main == kLogin) {
            // The name is no secret; the password beside it is never read here.
            std::string name;
            quirn::wire::Reader body(req.body);
            if (body.fixedText(0, 64, name)) tag.account = ansiToUtf8(name);
            // A refused login gets no number, but its log line still shows the account that was
            // tried.
            if (reply.result == 0) {
                tag.number = ++st.logins;
                // Bounded by the sessions a server holds; a table this large has lost
                // sessions that expired without a logout.
                if (st.sessions.size() >= 1u << 20) st.sessions.clear();
                st.sessions[sessionKey(reply.session)] = tag;
            }
        } else if (auto it = st.sessions.find(sessionKey(req.header.session));
                   it != st.sessions.end()) {
            // Copied before the erase, so that the line for the logout itself still names the
            // session.
            tag = it->second;
            if (main == kLogout) st.sessions.erase(it);
        }
        const std::string who =
            (tag.number != 0 ? "session " + std::to_string(tag.number) : std::string("session -")) +
            " account " + (tag.account.empty() ? std::string("-") : tag.account);
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "%u:%u", main, sub);
        if (st.options.logRequests) {
            char tail[160];
            std::snprintf(tail, sizeof tail, " request %zu reply %zu result %d time %llu us",
                          req.body.size(), reply.data.size(), reply.result,
                          static_cast<unsigned long long>(micros));
            line = "request " + who + " command " + cmd + " " + commandName(main, sub) + tail;
        }
        // The sign is tested first because a negative setting would turn into a huge number in the
        // cast. A setting of 0 logs every request as slow.
        if (st.options.slowStatementMs >= 0 &&
            micros >= static_cast<uint64_t>(st.options.slowStatementMs) * 1000u) {
            slow = "slow statement " + std::to_string(micros / 1000) + " ms " + who + " command " +
                   cmd + " " + commandName(main, sub);
            // Logins and new accounts carry passwords: their data never reaches the log.
            const bool secret = main == kLogin || (main == kAddUser && (sub == 4 || sub == 5));
            const std::string sql = secret ? std::string() : statementOf(req);
            if (!sql.empty()) {
                slow += ": " + sql.substr(0, kShownStatement);
                if (sql.size() > kShownStatement) slow += "...";
            }
        }
    }
    // Written after the lock is released, so that writing the log does not hold up other requests.
    if (!line.empty()) logLine(line);
    if (!slow.empty()) logLine(slow);
}

std::string Observer::statsText(const ServiceFacts& facts) {
    State& st = state();
    // Held for the whole text, so the totals and the lines per command describe the same moment.
    std::lock_guard g(st.mu);
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - st.started)
                        .count();
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line,
                  "uptime %lld s\nconnections %d open, %llu accepted\nsessions %d\n"
                  "record sets %d, %llu bytes\ndatabase %llu bytes\nrequests %llu, errors %llu\n",
                  static_cast<long long>(up), st.openConnections,
                  static_cast<unsigned long long>(st.acceptedConnections), facts.sessions,
                  facts.recordSets, static_cast<unsigned long long>(facts.recordSetBytes),
                  static_cast<unsigned long long>(facts.databaseBytes),
                  static_cast<unsigned long long>(st.requests),
                  static_cast<unsigned long long>(st.errors));
    out += line;
    std::snprintf(line, sizeof line, "commits %llu, disk syncs %llu\n",
                  static_cast<unsigned long long>(facts.commits),
                  static_cast<unsigned long long>(facts.syncs));
    out += line;
    out += "command count errors p50_us p90_us p99_us name\n";
    // Splits the key request built: 131162 is main 90, sub 2. With sub in the high half, the map
    // lists all commands of sub 0 first, then those of sub 1, and so on.
    for (const auto& [word, c] : st.commands) {
        const uint32_t main = word & 0xFFFFu, sub = word >> 16;
        std::snprintf(
            line, sizeof line, "%u:%u %llu %llu %llu %llu %llu %s\n", main, sub,
            static_cast<unsigned long long>(c.count), static_cast<unsigned long long>(c.errors),
            static_cast<unsigned long long>(c.percentile(0.5)),
            static_cast<unsigned long long>(c.percentile(0.9)),
            static_cast<unsigned long long>(c.percentile(0.99)), commandName(main, sub).c_str());
        out += line;
    }
    return out;
}

}  // namespace quirnd
