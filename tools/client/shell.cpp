#include "shell.h"

#include "proto/codepage.h"
#include "proto/record_text.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "load.h"
#include "login.h"
#include "text.h"

namespace qcli {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string trim(const std::string& s) {
    const size_t from = s.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) return {};
    const size_t to = s.find_last_not_of(" \t\r\n");
    return s.substr(from, to - from + 1);
}

bool parseUnsigned(const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

const char* roleName(int32_t role) {
    switch (role) {
        case 0:
            return "user";
        case 1:
            return "reader";
        case 2:
            return "manager";
        case 3:
            return "administrator";
        default:
            return "?";
    }
}

bool readFile(const std::string& name, std::string& text) {
    if (name == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        text = all.str();
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return !in.bad();
}

// UTF-8 text without control characters other than line breaks and tabs.
bool isPrintableText(const std::string& bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t from = pos;
        const char32_t c = nextCodePoint(bytes, pos);
        if (c == 0xFFFD && pos - from == 1) return false;
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F ||
            (c >= 0x80 && c < 0xA0))
            return false;
    }
    return true;
}

// Failures of record writes for which the server keeps a description.
bool recordCodeWithDetail(int32_t code) {
    switch (code) {
        case -3038:  // record text format
        case -3028:  // adding records
        case -3025:  // setting fields
        case -3022:  // deleting records
        case -3019:  // writing a field
        case -1109:  // the database refused the change
            return true;
        default:
            return false;
    }
}

constexpr int32_t kTimedOut = -1112;

// Codes after which the session is gone and a new login is the way on.
bool sessionLost(int32_t code) {
    return code == -3208 || code == -1111 || code == -1201 || code == -1204;
}

// Work running on a thread of its own, so that the prompt can give up waiting for it (Ctrl-C,
// or no reply within the time limit). The thread owns everything it touches: work given up
// finishes into nothing, and what it holds goes with the last reference.
struct Background {
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    int32_t rc = 0;
};
struct SqlJob : Background {
    QueryResult result;
};
struct LoginJob : Background {
    Connection conn;
};

enum class Wait { kDone, kInterrupted, kLate };

template <typename Job, typename Work>
Wait runInBackground(const std::shared_ptr<Job>& job, std::chrono::seconds limit, Work work) {
    ++backgroundCalls();
    std::thread([job, work]() mutable {
        const int32_t rc = work(*job);
        --backgroundCalls();
        std::lock_guard lock(job->m);
        job->rc = rc;
        job->finished = true;
        job->done.notify_all();
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(job->m);
    while (!job->finished) {
        job->done.wait_for(lock, std::chrono::milliseconds(50));
        if (job->finished) break;
        if (interruptFlag().exchange(false)) return Wait::kInterrupted;
        if (std::chrono::steady_clock::now() >= deadline) return Wait::kLate;
    }
    return Wait::kDone;
}

bool startsWithWord(const std::string& sql, const char* word) {
    const std::string t = upper(trim(sql));
    const std::string w = word;
    return t.rfind(w, 0) == 0 && (t.size() == w.size() || t[w.size()] == ' ' ||
                                  t[w.size()] == '\n' || t[w.size()] == '\t');
}

// A progress line on the terminal for long loads.
void progress(size_t done, size_t total) {
    if (total == 0 || isatty(STDERR_FILENO) == 0) return;
    const size_t width = 30;
    const size_t filled = done * width / total;
    std::cerr << '\r' << '[' << std::string(filled, '#') << std::string(width - filled, ' ') << "] "
              << done * 100 / total << "% " << done << '/' << total << " records"
              << (done == total ? "\n" : "") << std::flush;
}

}  // namespace

std::atomic<bool>& interruptFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<int>& backgroundCalls() {
    static std::atomic<int> count{0};
    return count;
}

const std::vector<StatementHelp>& sqlStatements() {
    static const std::vector<StatementHelp> list = {
        {"SELECT",
         "[WITH name AS (SELECT ...)] SELECT [DISTINCT] expr [AS name], ... FROM table ...\n"
         "    [WHERE cond] [GROUP BY expr] [HAVING cond] [ORDER BY expr [DESC]]\n"
         "    [LIMIT n [OFFSET m]]\n"
         "  Full-text search: WHERE rowid IN (SELECT rowid FROM \"table$fts\"\n"
         "    WHERE \"table$fts\" MATCH 'words')"},
        {"INSERT",
         "INSERT INTO table [(field, ...)] VALUES (value, ...), ...\n"
         "INSERT INTO table [(field, ...)] SELECT ..."},
        {"UPDATE", "UPDATE table SET field = expr, ... [WHERE cond]"},
        {"DELETE", "DELETE FROM table [WHERE cond]"},
        {"WITH", "WITH name AS (SELECT ...) SELECT ... (common table expressions)"},
        {"CREATE TABLE",
         "not SQL here: tables are made with \\create TABLE NAME TYPE[(LENGTH)], ...\n"
         "  and dropped with \\drop TABLE"},
    };
    return list;
}

const std::vector<const char*>& sqlKeywords() {
    static const std::vector<const char*> list = {
        "SELECT",  "FROM",   "WHERE",  "GROUP BY", "ORDER BY", "HAVING", "LIMIT", "OFFSET",
        "INSERT",  "INTO",   "VALUES", "UPDATE",   "SET",      "DELETE", "WITH",  "AS",
        "AND",     "OR",     "NOT",    "NULL",     "IS",       "IN",     "LIKE",  "MATCH",
        "JOIN",    "LEFT",   "INNER",  "ON",       "DISTINCT", "COUNT",  "DESC",  "ASC",
        "BETWEEN", "EXISTS", "UNION",  "CASE",     "WHEN",     "THEN",   "ELSE",  "END"};
    return list;
}

const std::vector<const char*>& metaCommands() {
    static const std::vector<const char*> list = {
        "?",        "add",   "aligned", "blob",        "c",          "clear", "close",
        "conninfo", "copy",  "create",  "creategroup", "createuser", "csv",   "d",
        "delete",   "dg",    "drop",    "dropgroup",   "dropuser",   "dt",    "du",
        "echo",     "h",     "i",       "join",        "leave",      "load",  "o",
        "q",        "stats", "timing",  "update",      "x"};
    return list;
}

bool parseCsv(const std::string& text, char separator, std::vector<std::vector<Cell>>& records,
              std::string& error, const std::string& nullText, std::vector<size_t>* lines) {
    records.clear();
    if (lines != nullptr) lines->clear();
    std::vector<Cell> record;
    std::string field;
    bool quoted = false;    // the field began with a quote
    bool inQuotes = false;  // inside the quotes now
    bool any = false;       // the line has something
    size_t line = 1;        // the file's line now, from 1
    size_t recordLine = 1;  // the line the record began on
    size_t quoteLine = 0;   // the line an open quote began on
    const auto endField = [&] {
        if (!quoted && field == nullText)
            record.emplace_back(std::nullopt);
        else
            record.emplace_back(field);
        field.clear();
        quoted = false;
    };
    const auto endRecord = [&] {
        endField();
        records.push_back(std::move(record));
        record.clear();
        if (lines != nullptr) lines->push_back(recordLine);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                // A CR LF inside quotes is one line end of the file (and stays in the value).
                if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
                    ++line;
                field += c;
            }
            continue;
        }
        if (c == '"' && field.empty() && !quoted) {
            quoted = inQuotes = any = true;
            quoteLine = line;
        } else if (c == separator) {
            endField();
            any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            // An empty line is a record of one empty field where the header has one field (a
            // null, or an empty text with a --null text); elsewhere it is skipped.
            if (any || !field.empty() || (!records.empty() && records[0].size() == 1)) endRecord();
            any = false;
            ++line;
            recordLine = line;
        } else {
            field += c;
            any = true;
        }
    }
    if (inQuotes) {
        error = "line " + std::to_string(quoteLine) + ": a quoted CSV field is not closed";
        return false;
    }
    if (any || !field.empty()) endRecord();
    return true;
}

bool splitArguments(const std::string& text, std::vector<std::string>& words, std::string& error) {
    words.clear();
    size_t i = 0;
    const size_t n = text.size();
    while (true) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) return true;
        std::string word;
        while (i < n && text[i] != ' ' && text[i] != '\t') {
            const char c = text[i];
            if (c == '\'') {
                ++i;
                while (true) {
                    if (i >= n) {
                        error = "a quoted argument is not closed";
                        return false;
                    }
                    if (text[i] == '\'') {
                        if (i + 1 < n && text[i + 1] == '\'') {
                            word += '\'';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    word += text[i++];
                }
            } else if (c == '"') {
                ++i;
                while (true) {
                    if (i >= n) {
                        error = "a quoted argument is not closed";
                        return false;
                    }
                    if (text[i] == '"') {
                        ++i;
                        break;
                    }
                    if (text[i] == '\\' && i + 1 < n) {
                        const char e = text[i + 1];
                        word += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                        i += 2;
                        continue;
                    }
                    word += text[i++];
                }
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(word);
    }
}

bool parseFieldList(const std::string& text, std::vector<FieldDef>& fields, std::string& error) {
    fields.clear();
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        const std::string part = trim(text.substr(from, to - from));
        from = to + 1;
        if (part.empty()) {
            if (to == text.size() && !fields.empty()) break;
            error = "an empty field in the list";
            return false;
        }
        std::vector<std::string> words;
        std::string typeText;
        if (!splitArguments(part, words, error)) return false;
        if (words.size() == 2) {
            typeText = words[1];
        } else if (words.size() == 3 && words[2].front() == '(') {
            typeText = words[1] + words[2];
        } else {
            error = "a field is NAME TYPE or NAME TYPE(LENGTH): " + part;
            return false;
        }
        FieldDef f;
        f.name = words[0];
        const size_t open = typeText.find('(');
        f.type = upper(typeText.substr(0, open));
        if (open != std::string::npos) {
            const size_t close = typeText.find(')', open);
            if (close == std::string::npos || close + 1 != typeText.size() ||
                !parseUnsigned(typeText.substr(open + 1, close - open - 1), f.length)) {
                error = "a length is a number in parentheses: " + part;
                return false;
            }
        }
        fields.push_back(f);
        if (to == text.size()) break;
    }
    if (fields.empty()) {
        error = "no fields";
        return false;
    }
    return true;
}

std::string recordField(const std::string& value) {
    return quirn::recordtext::escaped(value);
}

Shell::Shell(Connection& connection, Options& options, std::ostream& out, std::ostream& err)
    : conn_(connection), options_(options), out_(out), err_(err) {}

void Shell::status(const std::string& text) {
    if (!options_.quiet) out() << text << '\n';
}

bool Shell::reportError(int32_t code, const std::string& what, bool askServer,
                        const std::string& known) {
    failed_ = true;
    // The server keeps its own words about a failed statement or record text.
    const std::string detail = !known.empty()                ? known
                               : askServer && conn_.isOpen() ? conn_.lastError()
                                                             : std::string();
    err_ << "quirn: ";
    if (source_ != "-" && line_ > 0) err_ << source_ << ':' << line_ << ": ";
    err_ << "ERROR " << code << ": " << errorText(code);
    if (!what.empty()) err_ << " (" << what << ')';
    if (!detail.empty()) err_ << ": " << detail;
    err_ << '\n';
    if (sessionLost(code)) reconnect("the session was lost");
    return false;
}

bool Shell::reconnect(const char* why) {
    last_.reset();  // record sets die with their session
    tables_.reset();
    fields_.clear();
    conn_.close();
    // The login waits while the server still runs a statement given up before; Ctrl-C gives
    // the login up too.
    auto job = std::make_shared<LoginJob>();
    const std::string host = conn_.host(), user = conn_.user(), password = conn_.password();
    const uint16_t port = conn_.port();
    const auto limit = std::chrono::seconds(options_.timeout + 5);
    const auto until = std::chrono::steady_clock::now() + limit;
    const Wait wait = runInBackground(job, limit, [host, port, user, password, until](LoginJob& j) {
        // A server still busy with a statement given up answers the login late: the
        // library's login time-out passes, and the login is tried again.
        while (true) {
            const int32_t rc = j.conn.open(host, port, user, password);
            if (rc != kTimedOut || std::chrono::steady_clock::now() >= until) return rc;
        }
    });
    reconnectPending_ = true;
    if (wait != Wait::kDone) {
        err_ << "quirn: " << why << "; logging in again was "
             << (wait == Wait::kInterrupted ? "cancelled" : "given up: no reply") << '\n';
        return false;
    }
    if (job->rc < 0) {
        err_ << "quirn: " << why << "; logging in again failed: ERROR " << job->rc << ": "
             << errorText(job->rc) << '\n';
        return false;
    }
    conn_.swap(job->conn);
    reconnectPending_ = false;
    checkCodePage();
    err_ << "quirn: " << why << "; logged in again to " << conn_.host() << ':' << conn_.port()
         << " as " << conn_.user() << '\n';
    return true;
}

void Shell::checkCodePage() {
    if (conn_.checkCodePage()) return;
    const std::string& theirs = conn_.serverCodePage();
    err_ << "quirn: warning: the server's ANSI code page"
         << (theirs.empty() ? std::string() : " (" + theirs + ")") << " is not this client's ("
         << quirn::codepage::ansiCodePageName()
         << "): record commands send texts beyond ASCII as SQL in UTF-8; set "
            "QUIRN_ANSI_CODEPAGE to the server's code page\n";
}

bool Shell::ensureConnected() {
    if (!reconnectPending_ && conn_.isOpen()) return true;
    return reconnect("the connection was given up");
}

bool Shell::usage(const std::string& text) {
    failed_ = true;
    err_ << "quirn: ";
    if (source_ != "-" && line_ > 0) err_ << source_ << ':' << line_ << ": ";
    err_ << text << '\n';
    return false;
}

void Shell::printResult(const ResultTable& table) {
    printTable(out(), table, options_.format);
    if (options_.format.mode == OutputMode::kAligned && !options_.quiet && options_.format.footer)
        out() << '\n';
    out().flush();
}

bool Shell::run(const ScriptItem& item) {
    line_ = item.line;
    if (options_.echo)
        out() << (item.kind == ScriptItem::kMeta ? "\\" : "") << item.text
              << (item.kind == ScriptItem::kSql ? ";" : "") << '\n';
    return item.kind == ScriptItem::kSql ? runSql(item.text) : runMeta(item.text);
}

bool Shell::runScript(const std::string& text, const std::string& source) {
    const std::string previous = source_;
    source_ = source;
    bool ok = true;
    for (const ScriptItem& item : splitScript(text)) {
        if (!run(item)) {
            ok = false;
            if (options_.stopOnError) break;
        }
        if (quit_) break;
    }
    source_ = previous;
    return ok;
}

bool Shell::runSql(const std::string& sql) {
    if (!ensureConnected()) {
        failed_ = true;
        return false;
    }
    if (last_) {
        conn_.closeSet(last_->handle);
        last_.reset();
    }
    if (startsWithWord(sql, "CREATE") || startsWithWord(sql, "DROP") ||
        startsWithWord(sql, "ALTER"))
        tables_.reset();
    const auto started = std::chrono::steady_clock::now();
    // The statement runs on its own thread with a view of the connection's handle; this
    // thread waits for it, for Ctrl-C, and for the time limit plus a grace for the reply.
    auto job = std::make_shared<SqlJob>();
    const TOV_HCONN handle = conn_.handle();
    const bool utf8 = options_.utf8Sql;
    const int timeout = options_.timeout;
    const Wait wait = runInBackground(job, std::chrono::seconds(timeout + 5),
                                      [handle, sql, utf8, timeout](SqlJob& j) {
                                          Connection view(handle);
                                          return view.query(sql, utf8, timeout, j.result);
                                      });
    if (wait != Wait::kDone) {
        // Give the statement up: its session is logged out on a thread of its own (the
        // server answers that only after the statement), and the next command logs in anew.
        const TOV_HCONN old = conn_.release();
        ++backgroundCalls();
        std::thread([old] {
            TOV_CloseConn(old);
            --backgroundCalls();
        }).detach();
        reconnectPending_ = true;
        failed_ = true;
        err_ << "quirn: "
             << (wait == Wait::kInterrupted ? "cancelled" : "no reply within the time limit")
             << "; the statement's session was given up, the next command logs in again\n";
        return false;
    }
    const int32_t rc = job->rc;
    QueryResult result = std::move(job->result);
    if (rc < 0) {
        reportError(rc, "", true);
        if (startsWithWord(sql, "CREATE") && startsWithWord(trim(sql).substr(6), "TABLE"))
            err_ << "hint: tables are made with \\create TABLE NAME TYPE[(LENGTH)], ... "
                    "(\\h CREATE TABLE)\n";
        return false;
    }
    if (result.hasSet) {
        printResult(result.table);
        last_ = std::move(result);
    } else {
        status("OK " + std::to_string(result.changes));
    }
    if (timing_) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        std::ostringstream t;
        t << std::fixed << std::setprecision(3) << ms;
        out() << "Time: " << t.str() << " ms\n";
    }
    return true;
}

bool Shell::needSet() {
    if (last_) return true;
    return usage("no record set: run a query first");
}

bool Shell::recordNumber(const std::string& word, uint32_t& rec) {
    if (!parseUnsigned(word, rec)) return usage("a record number is a number from 0: " + word);
    if (rec >= static_cast<uint32_t>(std::max(last_->handle.iRecCount, 0)))
        return usage("the record set has " + std::to_string(last_->handle.iRecCount) +
                     " records; there is no record " + word);
    return true;
}

bool Shell::fieldNumber(const std::string& word, uint32_t& field) {
    if (parseUnsigned(word, field)) {
        if (field < last_->table.columns.size()) return true;
    } else {
        const auto& cols = last_->table.columns;
        for (size_t i = 0; i < cols.size(); ++i)
            if (lower(cols[i]) == lower(word)) {
                field = static_cast<uint32_t>(i);
                return true;
            }
    }
    return usage("the record set has no field " + word);
}

bool Shell::runMeta(const std::string& line) {
    const size_t space = line.find_first_of(" \t");
    const std::string cmd = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
    std::vector<std::string> args;
    std::string error;
    if (!splitArguments(rest, args, error)) return usage(error);
    const auto arity = [&](size_t min, size_t max, const char* form) {
        if (args.size() >= min && args.size() <= max) return true;
        usage(std::string("usage: \\") + form);
        return false;
    };

    if (cmd == "q" || cmd == "quit") {
        quit_ = true;
        return true;
    }
    if (cmd == "?") {
        help();
        return true;
    }
    if (cmd == "echo") {
        std::string text;
        for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
        out() << text << '\n';
        return true;
    }
    if (cmd == "csv" || cmd == "aligned") {
        if (!arity(0, 0, cmd.c_str())) return false;
        options_.format.mode = cmd == "csv" ? OutputMode::kCsv : OutputMode::kAligned;
        return true;
    }
    if (cmd == "x")
        return arity(0, 1, "x [on|off]") &&
               toggle(args, options_.format.expanded, "Expanded display");
    if (cmd == "timing") return arity(0, 1, "timing [on|off]") && toggle(args, timing_, "Timing");
    if (cmd == "o" || cmd == "out") return arity(0, 1, "o [FILE]") && output(args);
    if (cmd == "h" || cmd == "help") {
        statementHelp(rest);
        return true;
    }
    if (cmd == "i") return arity(1, 1, "i FILE") && include(args);
    if (cmd == "c" || cmd == "connect")
        return arity(0, 3, "c [HOST [PORT [USER]]]") && connect(args);
    // Everything below talks to the server: a connection given up by a cancel comes back first.
    if (!ensureConnected()) {
        failed_ = true;
        return false;
    }
    if (cmd == "copy") return copy(args);
    if (cmd == "dt") return arity(0, 0, "dt") && listTables(args);
    if (cmd == "d") {
        if (!arity(0, 1, "d [TABLE]")) return false;
        return args.empty() ? listTables(args) : describe(args);
    }
    if (cmd == "du") return arity(0, 1, "du [USER]") && listUsers(args);
    if (cmd == "dg") return arity(0, 1, "dg [GROUP]") && listGroups(args);
    if (cmd == "create") return create(rest);
    if (cmd == "drop" || cmd == "clear") {
        if (!arity(1, 1, "drop TABLE")) return false;
        tables_.reset();
        const int32_t rc = cmd == "drop" ? conn_.dropTable(args[0]) : conn_.clearTable(args[0]);
        if (rc < 0) return reportError(rc, args[0]);
        status((cmd == "drop" ? "dropped table " : "cleared table ") + args[0]);
        return true;
    }
    if (cmd == "add") return addRecord(args);
    if (cmd == "load") return arity(2, 3, "load TABLE FILE [batches]") && load(args);
    if (cmd == "blob") return arity(2, 3, "blob RECORD FIELD [FILE]") && blob(args);
    if (cmd == "update") return arity(3, 3, "update RECORD FIELD VALUE") && update(args);
    if (cmd == "delete") return arity(1, 1, "delete RECORD") && remove(args);
    if (cmd == "close") {
        if (last_) conn_.closeSet(last_->handle);
        last_.reset();
        return true;
    }
    if (cmd == "createuser") {
        if (!arity(2, 2, "createuser NAME PASSWORD")) return false;
        const int32_t rc = conn_.addUser(args[0], args[1]);
        if (rc < 0) return reportError(rc, args[0]);
        status("created user " + args[0]);
        return true;
    }
    if (cmd == "creategroup") {
        if (!arity(1, 2, "creategroup NAME [DESCRIPTION]")) return false;
        const int32_t rc = conn_.addGroup(args[0], args.size() > 1 ? args[1] : "");
        if (rc < 0) return reportError(rc, args[0]);
        status("created group " + args[0]);
        return true;
    }
    if (cmd == "dropuser" || cmd == "dropgroup") {
        if (!arity(1, 1, cmd == "dropuser" ? "dropuser NAME" : "dropgroup NAME")) return false;
        const int32_t rc = cmd == "dropuser" ? conn_.dropUser(args[0]) : conn_.dropGroup(args[0]);
        if (rc < 0) return reportError(rc, args[0]);
        status((cmd == "dropuser" ? "dropped user " : "dropped group ") + args[0]);
        return true;
    }
    if (cmd == "join" || cmd == "leave") {
        if (!arity(2, 2, cmd == "join" ? "join USER GROUP" : "leave USER GROUP")) return false;
        const int32_t rc = cmd == "join" ? conn_.addMember(args[0], args[1])
                                         : conn_.removeMember(args[0], args[1]);
        if (rc < 0) return reportError(rc, args[0] + " " + args[1]);
        status(args[0] + (cmd == "join" ? " joined " : " left ") + args[1]);
        return true;
    }
    if (cmd == "stats") {
        if (!arity(0, 0, "stats")) return false;
        std::string text;
        const int32_t rc = conn_.serverStats(text);
        if (rc < 0) return reportError(rc, "stats");
        out() << text;
        if (!text.empty() && text.back() != '\n') out() << '\n';
        return true;
    }
    if (cmd == "conninfo") {
        out() << "connected to " << conn_.host() << ':' << conn_.port() << " as " << conn_.user()
              << ", ANSI code page " << quirn::codepage::ansiCodePageName()
              << (conn_.sameCodePage() ? " (the server's too)" : " (the server's is another)")
              << '\n';
        return true;
    }
    return usage("unknown meta-command \\" + cmd + " (\\? lists them)");
}

bool Shell::listTables(const std::vector<std::string>&) {
    std::vector<std::string> names;
    const int32_t rc = conn_.tableNames(names);
    if (rc < 0) return reportError(rc, "");
    ResultTable t;
    t.columns = {"table"};
    for (const auto& n : names) t.rows.push_back({n});
    printResult(t);
    return true;
}

bool Shell::describe(const std::vector<std::string>& args) {
    TableDef def;
    const int32_t rc = conn_.describeTable(args[0], def);
    if (rc < 0) return reportError(rc, args[0]);
    ResultTable t;
    t.title = "Table " + def.name;
    t.columns = {"#", "field", "type", "length"};
    for (size_t i = 0; i < def.fields.size(); ++i) {
        const FieldDef& f = def.fields[i];
        t.rows.push_back({std::to_string(i), f.name, f.type, std::to_string(f.length)});
    }
    const size_t n = def.fields.size();
    t.footer = "(" + std::to_string(n) + (n == 1 ? " field)" : " fields)");
    printResult(t);
    return true;
}

bool Shell::listUsers(const std::vector<std::string>& args) {
    std::vector<UserRow> rows;
    const int32_t rc = conn_.users(args.empty() ? "" : args[0], rows);
    if (rc < 0) return reportError(rc, args.empty() ? "" : args[0]);
    ResultTable t;
    t.columns = {"user", "role", "groups"};
    for (const auto& r : rows) t.rows.push_back({r.name, std::string(roleName(r.role)), r.groups});
    printResult(t);
    return true;
}

bool Shell::listGroups(const std::vector<std::string>& args) {
    std::vector<GroupRow> rows;
    const int32_t rc = conn_.groups(args.empty() ? "" : args[0], rows);
    if (rc < 0) return reportError(rc, args.empty() ? "" : args[0]);
    ResultTable t;
    t.columns = {"group", "description", "members"};
    for (const auto& r : rows) t.rows.push_back({r.name, r.description, r.members});
    printResult(t);
    return true;
}

bool Shell::create(const std::string& rest) {
    const size_t space = rest.find_first_of(" \t");
    if (rest.empty() || space == std::string::npos)
        return usage("usage: \\create TABLE NAME TYPE[(LENGTH)], NAME TYPE, ...");
    TableDef def;
    def.name = rest.substr(0, space);
    std::string error;
    if (!parseFieldList(rest.substr(space + 1), def.fields, error)) return usage(error);
    for (const FieldDef& f : def.fields)
        if (!lengthAllowed(f, error)) return usage(error);
    tables_.reset();
    const int32_t rc = conn_.createTable(def);
    if (rc < 0) return reportError(rc, def.name);
    status("created table " + def.name);
    return true;
}

bool Shell::addRecord(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage("usage: \\add TABLE VALUE [VALUE ...]");
    // The values go to the table's fields in their order.
    TableDef def;
    int32_t rc = conn_.describeTable(args[0], def);
    if (rc < 0) return reportError(rc, args[0]);
    if (args.size() - 1 > def.fields.size())
        return usage("table " + args[0] + " has " + std::to_string(def.fields.size()) +
                     " fields, not " + std::to_string(args.size() - 1));
    std::vector<std::string> names;
    std::vector<LoadRecord> records(1);
    for (size_t i = 1; i < args.size(); ++i) {
        names.push_back(def.fields[i - 1].name);
        records[0].values.push_back({LoadValue::kText, args[i]});
    }
    LoadResult r;
    if (!storeRecords(args[0], names, records, true, "", r)) return false;
    if (r.code != 0) return reportError(r.code, args[0], false, r.reason);
    status("added 1 record to " + args[0]);
    return true;
}

bool Shell::load(const std::vector<std::string>& args) {
    bool allOrNothing = true;
    if (!loadMode(args, 2, allOrNothing)) return false;
    std::string text;
    if (!readFile(args[1], text)) return usage("cannot read " + args[1]);
    // Record text: the first line names the fields, each further line is one record.
    std::vector<std::string> names;
    std::vector<LoadRecord> records;
    size_t from = 0, lineNo = 0;
    while (from < text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        std::string l = text.substr(from, to - from);
        from = to + 1;
        ++lineNo;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::vector<quirn::recordtext::Line> parsed;
        size_t bad = 0;
        if (!quirn::recordtext::parse(l + "\n", parsed, bad) || parsed.size() != 1)
            return usage(args[1] + ":" + std::to_string(lineNo) + ": a broken escape");
        if (lineNo == 1) {
            for (const auto& f : parsed[0]) {
                if (f.isNull || f.isBlob)
                    return usage(args[1] + ":1: a field name is neither null nor a BLOB");
                names.push_back(f.bytes);
            }
            continue;
        }
        LoadRecord& rec = records.emplace_back();
        rec.line = lineNo;
        for (auto& f : parsed[0])
            rec.values.push_back({f.isNull   ? LoadValue::kNull
                                  : f.isBlob ? LoadValue::kBlob
                                             : LoadValue::kText,
                                  std::move(f.bytes)});
    }
    if (names.empty()) return usage(args[1] + " has no line of field names");
    LoadResult r;
    if (!storeRecords(args[0], names, records, allOrNothing, args[1], r) ||
        !loadReport(r, args[0], args[1], allOrNothing))
        return false;
    status("loaded " + std::to_string(r.stored) + " records into " + args[0]);
    return true;
}

bool Shell::loadMode(const std::vector<std::string>& args, size_t at, bool& allOrNothing) {
    allOrNothing = true;
    if (args.size() <= at) return true;
    if (args.size() == at + 1 && lower(args[at]) == "batches") {
        allOrNothing = false;
        return true;
    }
    return usage("after the file comes nothing or batches, not " + args[at]);
}

bool Shell::storeRecords(const std::string& table, const std::vector<std::string>& names,
                         const std::vector<LoadRecord>& records, bool allOrNothing,
                         const std::string& file, LoadResult& result) {
    Loader loader(conn_, conn_.sameCodePage(), options_.timeout);
    std::string error;
    if (!loader.check(table, names, records, error))
        return usage((file.empty() ? "" : file + ", ") + error + "; nothing was stored");
    if (records.size() > 2000)
        loader.progress = [&](size_t done) { progress(done, records.size()); };
    result = allOrNothing ? loader.storeAll(table, names, records)
                          : loader.storeInOrder(table, names, records);
    return true;
}

bool Shell::loadReport(const LoadResult& r, const std::string& table, const std::string& file,
                       bool allOrNothing) {
    if (r.code == 0) return true;
    reportError(r.code, table, false, r.reason);
    err_ << "quirn: ";
    if (r.line > 0)
        err_ << file << ':' << r.line << ": the load stopped at this line; ";
    else
        err_ << file << ": the load stopped; ";
    if (r.stored == 0)
        err_ << "no record was stored" << (allOrNothing ? " (the load is all or nothing)" : "")
             << '\n';
    else
        err_ << r.stored << (r.stored == 1 ? " record was" : " records were")
             << " stored, those before it\n";
    return false;
}

bool Shell::blob(const std::vector<std::string>& args) {
    uint32_t rec = 0, field = 0;
    if (!needSet() || !recordNumber(args[0], rec) || !fieldNumber(args[1], field)) return false;
    std::string bytes;
    const int32_t rc = conn_.readBlob(last_->handle, rec, field, bytes);
    if (rc < 0) return reportError(rc, "");
    if (args.size() == 3) {
        std::ofstream f(args[2], std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) return usage("cannot write " + args[2]);
        status("wrote " + std::to_string(bytes.size()) + " bytes to " + args[2]);
        return true;
    }
    status("record " + args[0] + ", field " + last_->table.columns[field] + ": " +
           std::to_string(bytes.size()) + " bytes");
    // Text is printed; other bytes would upset the terminal, so they are only counted.
    if (!isPrintableText(bytes)) {
        out() << "(binary data; \\blob " << args[0] << ' ' << args[1] << " FILE saves it)\n";
        return true;
    }
    out() << bytes;
    if (!bytes.empty() && bytes.back() != '\n') out() << '\n';
    return true;
}

bool Shell::update(const std::vector<std::string>& args) {
    uint32_t rec = 0, field = 0;
    if (!needSet() || !recordNumber(args[0], rec) || !fieldNumber(args[1], field)) return false;
    size_t bad = 0;
    if (!isUtf8(args[2], &bad))
        return usage("byte " + std::to_string(bad + 1) + " of the value is not UTF-8");
    // A text the ANSI code page would change goes as UTF-8, in a write of the field alone.
    const int32_t rc = ansiLoss(args[2], conn_.sameCodePage()) == 0
                           ? conn_.setField(last_->handle, rec, field, recordField(args[2]))
                           : conn_.setFieldUtf8(last_->handle, rec, field, args[2]);
    if (rc < 0) return reportError(rc, "", recordCodeWithDetail(rc));
    if (rec < last_->table.rows.size()) {
        auto& row = last_->table.rows[rec];
        if (field < row.size()) row[field] = args[2];
    }
    status("updated record " + args[0] + ", field " + last_->table.columns[field]);
    return true;
}

bool Shell::remove(const std::vector<std::string>& args) {
    uint32_t rec = 0;
    if (!needSet() || !recordNumber(args[0], rec)) return false;
    const int32_t rc = conn_.deleteRecord(last_->handle, rec);
    if (rc < 0) return reportError(rc, "", recordCodeWithDetail(rc));
    // The server's set closes up behind the deleted record, and so does ours.
    --last_->handle.iRecCount;
    if (rec < last_->table.rows.size())
        last_->table.rows.erase(last_->table.rows.begin() + static_cast<ptrdiff_t>(rec));
    status("deleted record " + args[0]);
    return true;
}

bool Shell::include(const std::vector<std::string>& args) {
    if (depth_ >= 16) return usage("\\i is nested too deeply");
    std::string text;
    if (!readFile(args[0], text)) return usage("cannot read " + args[0]);
    const int savedLine = line_;
    ++depth_;
    const bool ok = runScript(text, args[0]);
    --depth_;
    line_ = savedLine;
    return ok;
}

bool Shell::toggle(const std::vector<std::string>& args, bool& value, const char* name) {
    if (args.empty()) {
        value = !value;
    } else if (lower(args[0]) == "on") {
        value = true;
    } else if (lower(args[0]) == "off") {
        value = false;
    } else {
        return usage(std::string(name) + ": on or off, not " + args[0]);
    }
    status(std::string(name) + " is " + (value ? "on." : "off."));
    return true;
}

bool Shell::output(const std::vector<std::string>& args) {
    if (file_) {
        file_->flush();
        file_.reset();
    }
    if (args.empty()) return true;
    auto f = std::make_unique<std::ofstream>(args[0], std::ios::binary | std::ios::trunc);
    if (!*f) return usage("cannot write " + args[0]);
    file_ = std::move(f);
    return true;
}

void Shell::statementHelp(const std::string& topic) {
    const std::string want = upper(trim(topic));
    if (want.empty()) {
        out() << "The server's SQL is SQLite's dialect, one statement at a time. Statements:\n";
        for (const auto& st : sqlStatements()) out() << "  " << st.name << '\n';
        out() << "\\h NAME shows one. Tables are made and dropped with \\create and \\drop.\n";
        return;
    }
    // "\h select" and "\h SELECT * FROM t" both find SELECT.
    for (const auto& st : sqlStatements())
        if (startsWithWord(want, st.name)) {
            out() << "Statement: " << st.name << "\nSynopsis:\n  " << st.synopsis << '\n';
            return;
        }
    out() << "No help for \"" << trim(topic) << "\". \\h lists the statements.\n";
}

bool Shell::connect(const std::vector<std::string>& args) {
    const std::string host = !args.empty() && args[0] != "-" ? args[0] : conn_.host();
    uint32_t port = conn_.port();
    if (args.size() > 1 && args[1] != "-" &&
        (!parseUnsigned(args[1], port) || port == 0 || port > 65535))
        return usage("bad port: " + args[1]);
    const std::string user = args.size() > 2 ? args[2] : conn_.user();
    std::string address, error;
    if (!resolveHost(host, address, error)) return usage(error);
    // The same account keeps its password; another one finds its own as at the start.
    std::string password, warning;
    if (user == conn_.user()) {
        password = conn_.password();
    } else if (const char* env = std::getenv("QUIRN_PASSWORD")) {
        password = env;
    } else if (!passwordFromFile(passwordFilePath(), host, static_cast<uint16_t>(port), user,
                                 password, warning)) {
        if (!warning.empty()) err_ << "quirn: " << warning << '\n';
        if (!passwordPrompt_ || !passwordPrompt_(user, password))
            return usage("no password for " + user + ": set QUIRN_PASSWORD or use ~/.quirnpass");
    }
    Connection fresh;
    const int32_t rc = fresh.open(address, static_cast<uint16_t>(port), user, password);
    password.assign(password.size(), '\0');
    if (rc < 0) {
        reportError(rc, user + "@" + host + ":" + std::to_string(port));
        err_ << "quirn: the previous connection is kept\n";
        return false;
    }
    if (last_) conn_.closeSet(last_->handle);
    last_.reset();
    tables_.reset();
    fields_.clear();
    conn_.swap(fresh);  // the old connection logs out as `fresh` goes
    reconnectPending_ = false;
    checkCodePage();
    status("connected to " + host + ":" + std::to_string(port) + " as " + user);
    return true;
}

bool Shell::copy(const std::vector<std::string>& args) {
    const bool from = args.size() >= 2 && lower(args[1]) == "from";
    if (args.size() < 3 || (!from && lower(args[1]) != "to") || (!from && args.size() != 3))
        return usage(
            "usage: \\copy TABLE from FILE [batches], \\copy TABLE to FILE (CSV with a header "
            "line)");
    return from ? copyFrom(args) : copyTo(args[0], args[2]);
}

namespace {

// A CSV value read back as quirn writes BLOBs: \x and an even number of hex digits.
bool hexValue(const std::string& text, std::string& bytes) {
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
    const auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    bytes.clear();
    for (size_t i = 2; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

bool Shell::copyFrom(const std::vector<std::string>& args) {
    const std::string& table = args[0];
    const std::string& file = args[2];
    bool allOrNothing = true;
    if (!loadMode(args, 3, allOrNothing)) return false;
    std::string text, error;
    if (!readFile(file, text)) return usage("cannot read " + file);
    std::vector<std::vector<Cell>> rows;
    std::vector<size_t> lines;
    if (!parseCsv(text, options_.format.csvSeparator, rows, error, options_.format.nullText,
                  &lines))
        return usage(file + ": " + error);
    if (rows.empty()) return usage(file + " has no header line naming the fields");
    TableDef def;
    const int32_t rc = conn_.describeTable(table, def);
    if (rc < 0) return reportError(rc, table);
    std::vector<std::string> names;
    std::vector<bool> binary;
    for (const Cell& name : rows.front()) {
        if (!name || name->empty()) return usage(file + ": an empty field name in the header");
        names.push_back(*name);
        bool isBinaryField = false;
        for (const FieldDef& f : def.fields)
            if (lower(f.name) == lower(*name)) isBinaryField = binaryType(f.type);
        binary.push_back(isBinaryField);
    }
    std::vector<LoadRecord> records;
    records.reserve(rows.size() - 1);
    for (size_t r = 1; r < rows.size(); ++r) {
        if (rows[r].size() != names.size())
            return usage(file + ":" + std::to_string(lines[r]) + ": " +
                         std::to_string(rows[r].size()) + " fields where the header has " +
                         std::to_string(names.size()) + "; nothing was stored");
        LoadRecord& rec = records.emplace_back();
        rec.line = lines[r];
        for (size_t i = 0; i < rows[r].size(); ++i) {
            const Cell& c = rows[r][i];
            std::string bytes;
            // BLOBs are written as hex: in a binary field every value, elsewhere those that
            // are no text (a text field's text that merely looks like hex stays a text).
            if (!c)
                rec.values.push_back({LoadValue::kNull, {}});
            else if (hexValue(*c, bytes) && (binary[i] || isBinary(bytes)))
                rec.values.push_back({LoadValue::kBlob, std::move(bytes)});
            else
                rec.values.push_back({LoadValue::kText, *c});
        }
    }
    LoadResult r;
    if (!storeRecords(table, names, records, allOrNothing, file, r) ||
        !loadReport(r, table, file, allOrNothing))
        return false;
    status("COPY " + std::to_string(r.stored));
    return true;
}

bool Shell::copyTo(const std::string& table, const std::string& file) {
    QueryResult result;
    const int32_t rc =
        conn_.query("SELECT * FROM " + quotedIdentifier(table), true, options_.timeout, result);
    if (rc < 0) return reportError(rc, table, true);
    if (result.hasSet) conn_.closeSet(result.handle);
    // The values of binary fields are written as hex, so that they come back as BLOBs.
    TableDef def;
    if (conn_.describeTable(table, def) >= 0) {
        std::vector<bool> binary;
        for (const std::string& column : result.table.columns) {
            bool isBinaryField = false;
            for (const FieldDef& f : def.fields)
                if (lower(f.name) == lower(column)) isBinaryField = binaryType(f.type);
            binary.push_back(isBinaryField);
        }
        for (auto& row : result.table.rows)
            for (size_t i = 0; i < row.size() && i < binary.size(); ++i)
                if (binary[i] && row[i] && !isBinary(*row[i])) *row[i] = hexForm(*row[i]);
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) return usage("cannot write " + file);
    FormatOptions csv = options_.format;
    csv.mode = OutputMode::kCsv;
    csv.header = true;
    printTable(f, result.table, csv);
    f.flush();
    if (!f) return usage("cannot write " + file);
    status("COPY " + std::to_string(result.table.rows.size()));
    return true;
}

const std::vector<std::string>& Shell::tableNamesForCompletion() {
    if (!tables_) {
        std::vector<std::string> names;
        if (conn_.isOpen() && !reconnectPending_ && conn_.tableNames(names) >= 0)
            tables_ = std::move(names);
        else
            tables_.emplace();
    }
    return *tables_;
}

const std::vector<std::string>& Shell::fieldNamesForCompletion(const std::string& table) {
    for (const auto& [name, list] : fields_)
        if (lower(name) == lower(table)) return list;
    std::vector<std::string> names;
    TableDef def;
    if (conn_.isOpen() && !reconnectPending_ && conn_.describeTable(table, def) >= 0)
        for (const auto& f : def.fields) names.push_back(f.name);
    fields_.emplace_back(table, std::move(names));
    return fields_.back().second;
}

void Shell::help() {
    out() << R"(Statements are SQL and end with ';'. Meta-commands:
  \dt, \d                    list the tables
  \d TABLE                   describe a table
  \du [USER]                 list users (or one) with their groups
  \dg [GROUP]                list groups (or one) with their members
  \create TABLE NAME TYPE[(LENGTH)], ...   create a table (types: \d shows them; e.g.
                             INTEGER, DATE, CHAR, VCHAR, MTEXT, LTEXT, PTEXT, DOCUMENT)
  \drop TABLE, \clear TABLE  drop a table, or delete all its records
  \add TABLE VALUE ...       add one record, one value per field
  \load TABLE FILE [batches] load the records of a record text file (the first line
                             names the fields, then a line a record, tabs between fields);
                             all or nothing unless batches
  \blob RECORD FIELD [FILE]  read a field of the last query's record RECORD (from 0) as a
                             BLOB, printed or written to FILE
  \update RECORD FIELD VALUE set a field of a record of the last query
  \delete RECORD             delete a record of the last query
  \close                     close the last query's record set
  \createuser NAME PASSWORD, \dropuser NAME
  \creategroup NAME [TEXT], \dropgroup NAME, \join USER GROUP, \leave USER GROUP
  \csv, \aligned             print records as CSV or as aligned tables
  \x [on|off]                expanded output: a record as lines of field and value
  \timing [on|off]           show how long each statement took
  \o [FILE]                  send results to FILE; \o alone: back to the terminal
  \copy TABLE from FILE [batches]   load a CSV file (header line: field names), all or
                             nothing unless batches
  \copy TABLE to FILE        save the table as CSV
  \c [HOST [PORT [USER]]]    connect to another server or as another user
  \h [STATEMENT]             the SQL statements, or one's synopsis
  \echo TEXT                 print a text
  \i FILE                    run the statements of a file
  \conninfo                  the connection
  \stats                     the server's statistics (administrators only)
  \?                         this text
  \q                         quit
Arguments with blanks are quoted: 'it''s' or "line\nbreak".
)";
}

}  // namespace qcli
