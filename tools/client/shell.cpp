/*
 * Carries out what the user enters: SQL goes to the server on a background thread, and backslash
 * commands are sent to a method each by runMeta(). Both come in through run(), which puts
 * variables in first; runScript() repeats it for a whole text. The record set of the last query
 * stays open in last_, and the record commands address it by number until another statement, a
 * \close or a new login drops it. A statement that is cancelled or gets no reply costs its
 * session, and reconnectPending_ makes the next command that needs the server log in again.
 * usage() and reportError() write the message, set failed_ and return false, so that a command can
 * end with their result.
 */
#include "shell.h"

#include "proto/codepage.h"
#include "proto/record_text.h"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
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

// Changes ASCII letters only, so the bytes of a UTF-8 character pass through untouched and the
// locale has no say. Names compared through it match without regard to case in ASCII, while other
// letters have to agree exactly.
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

// Takes decimal digits alone: no sign and no blanks. At most ten of them keep the 64-bit sum far
// from overflow, and the last test refuses what 32 bits cannot hold: 4294967295 passes, 4294967296
// does not. On failure out keeps the value it had.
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

// Reads a whole file, or standard input to its end for the name "-". Binary mode leaves the line
// ends as they are, so the parsers that get the text have to deal with a CR themselves.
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
    // Inserting an empty file sets the fail bit of the string stream, not of the file. Since just
    // the file's bad bit is tested below, an empty file counts as read, with an empty text.
    all << in.rdbuf();
    text = all.str();
    return !in.bad();
}

// UTF-8 text without control characters other than line breaks and tabs.
bool isPrintableText(const std::string& bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t from = pos;
        const char32_t c = nextCodePoint(bytes, pos);
        // A real U+FFFD takes three bytes in UTF-8. One that used up a single byte marks a broken
        // sequence, so the length tells the two apart.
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

// The one code after which reconnect() tries the login again instead of giving its result back.
constexpr int32_t kTimedOut = -1112;
// After this code update() first looks whether the field is computed by the query, and can then
// say so in plain words.
constexpr int32_t kSetFieldsFailed = -3025;

// Codes after which the session is gone and a new login is the way on.
bool sessionLost(int32_t code) {
    // reportError() logs in again by itself after these codes. Whoever calls it has to expect that
    // last_ and the cached names are gone when it returns.
    return code == -3208 || code == -1111 || code == -1201 || code == -1204;
}

// Work running on a thread of its own, so that the prompt can give up waiting for it (Ctrl-C,
// or no reply within the time limit). The thread owns everything it touches: work given up
// finishes into nothing, and what it holds goes with the last reference.
struct Background {
    // Guards finished and rc. What the work writes into the derived job is not locked while it
    // runs: it may be read only after finished was seen under this lock, which puts the writes
    // before the reads. After a wait that was given up, nobody but the thread may touch it.
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    int32_t rc = 0;
};
// The result is filled by the thread and moved out by runSql() once the wait reports kDone. A
// statement given up leaves its result here, to be freed with the job.
struct SqlJob : Background {
    QueryResult result;
};
// The login opens this connection and not the shell's own, so a login that was given up can still
// end without disturbing conn_. reconnect() swaps it in after success.
struct LoginJob : Background {
    Connection conn;
};

enum class Wait { kDone, kInterrupted, kLate };

// Runs work on a detached thread and waits until it ends, the interrupt flag is raised or limit
// has passed. The thread holds its own reference to the job and its own copy of work, so work must
// capture by value: after an early return the caller's locals are gone while the thread goes on. A
// job that has finished is reported as done even if the flag is raised in the same round, and the
// flag then stays set.
template <typename Job, typename Work>
Wait runInBackground(const std::shared_ptr<Job>& job, std::chrono::seconds limit, Work work) {
    // Counted before the thread starts and counted down before finished is set. So there is no
    // moment at which a started call is missing from the count, and a caller that gets kDone no
    // longer finds its own call in it.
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
        // The short wait is needed because the interrupt flag is a plain atomic that does not wake
        // this condition variable. An interrupt is therefore noticed within about 50 ms, while a
        // finished job wakes the wait at once.
        job->done.wait_for(lock, std::chrono::milliseconds(50));
        if (job->finished) break;
        // exchange() takes the interrupt as well as testing it, so one interrupt does not end the
        // next wait too.
        if (interruptFlag().exchange(false)) return Wait::kInterrupted;
        if (std::chrono::steady_clock::now() >= deadline) return Wait::kLate;
    }
    return Wait::kDone;
}

// Tests for a leading word without regard to the case of sql; word itself has to be given in upper
// case. The word must be followed by a blank, a tab, a line feed or the end: "drop table t" starts
// with DROP, "DROPPED" does not. A word may hold a blank itself, as "CREATE TABLE" does for the
// help.
bool startsWithWord(const std::string& sql, const char* word) {
    const std::string t = upper(trim(sql));
    const std::string w = word;
    return t.rfind(w, 0) == 0 && (t.size() == w.size() || t[w.size()] == ' ' ||
                                  t[w.size()] == '\n' || t[w.size()] == '\t');
}

// A progress line on the terminal for long loads.
void progress(size_t done, size_t total) {
    // Keeps the bar out of logs and pipes. A total of zero has to leave here too, as the lines
    // below divide by it.
    if (total == 0 || isatty(STDERR_FILENO) == 0) return;
    const size_t width = 30;
    // Integer division rounds down: 500 of 2000 records fill 500 * 30 / 2000 = 7 places and show
    // 25%. done must not exceed total, since the unsigned width - filled would wrap.
    const size_t filled = done * width / total;
    std::cerr << '\r' << '[' << std::string(filled, '#') << std::string(width - filled, ' ') << "] "
              << done * 100 / total << "% " << done << '/' << total << " records"
              << (done == total ? "\n" : "") << std::flush;
}

}  // namespace

// The flag through which an interrupt reaches the waits of this code. It is taken with
// exchange(false) by the wait that acts on it; watch() clears an old one before it starts, and
// page() clears one that was meant for the pager.
std::atomic<bool>& interruptFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

// How many threads are inside a background call now. That includes statements and logins nobody
// waits for any more, and the logouts of sessions given up.
std::atomic<int>& backgroundCalls() {
    static std::atomic<int> count{0};
    return count;
}

// Read in order by statementHelp(), which takes the first entry whose name leads the topic asked
// for. The names have to be in upper case for that comparison, and "CREATE TABLE" is found only
// when both words are given.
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

// The command names without their backslash. This list does not steer runMeta(): a new command has
// to be added there as well as here. runMeta() also takes the long forms quit, edit, out, help and
// connect, which are not listed.
const std::vector<const char*>& metaCommands() {
    static const std::vector<const char*> list = {
        "!",           "?",          "a",         "add",      "aligned",  "backup",  "backups",
        "blob",        "c",          "clear",     "close",    "conninfo", "copy",    "create",
        "creategroup", "createuser", "csv",       "d",        "d+",       "dT",      "delete",
        "dg",          "drop",       "dropgroup", "dropuser", "dt",       "dt+",     "du",
        "e",           "echo",       "g",         "h",        "i",        "join",    "leave",
        "load",        "o",          "password",  "pset",     "q",        "restore", "search",
        "search+",     "set",        "stats",     "t",        "timing",   "unset",   "update",
        "watch",       "x"};
    return list;
}

// Parses CSV in one pass over the bytes. Quotes are what tells a text from a null: with an empty
// nullText the line a,,"" gives the text a, a null and an empty text. Where lines is given, it
// gets one entry per record, the line the record began on, so the two vectors stay parallel. On
// failure records holds what was complete before the error, and the caller should not use it.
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
    // Only a field that was not quoted is compared with nullText, so a value that happens to read
    // like the null text survives in quotes. quoted is reset here, as the next field decides anew.
    const auto endField = [&] {
        if (!quoted && field == nullText)
            record.emplace_back(std::nullopt);
        else
            record.emplace_back(field);
        field.clear();
        quoted = false;
    };
    // Ends the last field first, since neither a line end nor the end of the text does that. The
    // record is cleared after the move because a moved-from vector has no promised content.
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
                    // The value is not over yet: what follows up to the separator is added as it
                    // stands, so "ab"c gives abc.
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
        // A quote opens a quoted field only as its first character. Anywhere else it is part of
        // the value: 5" stays 5".
        if (c == '"' && field.empty() && !quoted) {
            quoted = inQuotes = any = true;
            quoteLine = line;
        } else if (c == separator) {
            endField();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // CR LF is taken as one line end, a CR or an LF alone as one each. Otherwise the line
            // numbers would run ahead of the file in texts with CR LF.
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
    // The scan ran to the end of the text looking for the closing quote, so the line it stopped at
    // would tell the user nothing. The line on which the quote opened is reported instead.
    if (inQuotes) {
        error = "line " + std::to_string(quoteLine) + ": a quoted CSV field is not closed";
        return false;
    }
    // The last record may lack its line end. After a line end any is false and the field empty, so
    // no extra record appears.
    if (any || !field.empty()) endRecord();
    return true;
}

// Cuts a command's arguments at blanks and tabs, with two ways of quoting. In single quotes '' is
// a quote and nothing else is special; in double quotes a backslash gives a line feed, tab or CR
// for n, t and r, and any other character as itself. Pieces that touch form one word: a'b c'd is
// the word "ab cd", and '' alone is an empty argument. interpolate() builds words in these forms,
// so a change here has to be made there too.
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

// Reads the field list of \create: parts between commas, each a name and a type. The commas are
// found before quotes are looked at, so a name cannot hold one. Where a type has no length,
// f.length keeps the default of FieldDef. Whether the type exists and the length suits it is
// checked by create(), not here.
bool parseFieldList(const std::string& text, std::vector<FieldDef>& fields, std::string& error) {
    fields.clear();
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find(',', from);
        if (to == std::string::npos) to = text.size();
        const std::string part = trim(text.substr(from, to - from));
        from = to + 1;
        if (part.empty()) {
            // A comma at the very end of the list is let pass: "ID INTEGER," gives one field. An
            // empty part elsewhere, or a list with nothing in it, is an error.
            if (to == text.size() && !fields.empty()) break;
            error = "an empty field in the list";
            return false;
        }
        std::vector<std::string> words;
        std::string typeText;
        if (!splitArguments(part, words, error)) return false;
        // "TITLE CHAR(40)" gives two words and "TITLE CHAR (40)" three, because splitArguments()
        // cuts at the blank. The three-word form is joined again, so both are read alike below.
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
        // The closing parenthesis has to be the last character of the type and the text between
        // the two a plain number, so "CHAR(40)x" and "CHAR()" are refused.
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

// In record text a tab ends a field and a line feed a record, so a value holding either has to be
// escaped before it is sent that way.
std::string recordField(const std::string& value) {
    return quirn::recordtext::escaped(value);
}

Shell::Shell(Connection& connection, Options& options, std::ostream& out, std::ostream& err)
    : conn_(connection), options_(options), out_(out), err_(err) {}

void Shell::status(const std::string& text) {
    if (!options_.quiet) out() << text << '\n';
}

// Reports a failed server call. The detail after the code is known when the caller has one;
// otherwise the server is asked, but only if askServer is set and the connection is open. If the
// code says that the session is lost, it logs in again before returning, which drops last_ and the
// cached names.
bool Shell::reportError(int32_t code, const std::string& what, bool askServer,
                        const std::string& known) {
    failed_ = true;
    // The server keeps its own words about a failed statement or record text.
    const std::string detail = !known.empty()                ? known
                               : askServer && conn_.isOpen() ? conn_.lastError()
                                                             : std::string();
    err_ << "quirn: ";
    // The source "-" stands for input that has no file name worth showing. For a file the message
    // leads with name and line, as in load.sql:12.
    if (source_ != "-" && line_ > 0) err_ << source_ << ':' << line_ << ": ";
    err_ << "ERROR " << code << ": " << errorText(code);
    if (!what.empty()) err_ << " (" << what << ')';
    if (!detail.empty()) err_ << ": " << detail;
    err_ << '\n';
    if (sessionLost(code)) reconnect("the session was lost");
    return false;
}

// Replaces the session by a new one with the same host, port, user and password. What belonged to
// the old session goes first: the record set and the cached names. conn_ gets the new session only
// after the login succeeded. A failure is printed here, but failed_ is left alone, so the callers
// that need it set it themselves.
bool Shell::reconnect(const char* why) {
    last_.reset();  // record sets die with their session
    tables_.reset();
    fields_.clear();
    conn_.close();
    // The login waits while the server still runs a statement given up before; Ctrl-C gives
    // the login up too.
    auto job = std::make_shared<LoginJob>();
    // Read after close(), and in the case of a statement given up after release(), so both have to
    // leave the login data in the connection. These are copies because the login thread may still
    // use them when this method has returned.
    const std::string host = conn_.host(), user = conn_.user(), password = conn_.password();
    const uint16_t port = conn_.port();
    const auto limit = std::chrono::seconds(options_.timeout + 5);
    const auto until = std::chrono::steady_clock::now() + limit;
    const Wait wait = runInBackground(job, limit, [host, port, user, password, until](LoginJob& j) {
        // A server still busy with a statement given up answers the login late: the
        // library's login time-out passes, and the login is tried again.
        while (true) {
            const int32_t rc = j.conn.open(host, port, user, password);
            // The thread watches the same deadline as the wait. Without it, a login that nobody
            // waits for any more would be tried for as long as it times out.
            if (rc != kTimedOut || std::chrono::steady_clock::now() >= until) return rc;
        }
    });
    // Set before the outcome is looked at and cleared after the swap alone. Each early return
    // below thus leaves the next server command to try the login again.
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

// Called after a new login too, since another server may use another code page. It is a warning
// and stops nothing: the record commands go by conn_.sameCodePage() when they choose how a text is
// sent.
void Shell::checkCodePage() {
    if (conn_.checkCodePage()) return;
    const std::string& theirs = conn_.serverCodePage();
    err_ << "quirn: warning: the server's ANSI code page"
         << (theirs.empty() ? std::string() : " (" + theirs + ")") << " is not this client's ("
         << quirn::codepage::ansiCodePageName()
         << "): record commands send texts beyond ASCII as SQL in UTF-8; set "
            "QUIRN_ANSI_CODEPAGE to the server's code page\n";
}

// The test that comes before a command talks to the server. After a session was given up this is
// where the new login happens, so the user waits for it at the next command and not at the prompt.
bool Shell::ensureConnected() {
    if (!reconnectPending_ && conn_.isOpen()) return true;
    return reconnect("the connection was given up");
}

// The counterpart of reportError() for what is found wrong on this side: a bad argument, a file
// that cannot be read, a missing record set. There is no code and the server is not asked.
bool Shell::usage(const std::string& text) {
    failed_ = true;
    err_ << "quirn: ";
    if (source_ != "-" && line_ > 0) err_ << source_ << ':' << line_ << ": ";
    err_ << text << '\n';
    return false;
}

// The table is first formatted into memory, because page() has to count lines and columns before
// it can decide. The text goes to out() only if no pager has shown it.
void Shell::printResult(const ResultTable& table) {
    std::ostringstream text;
    printTable(text, table, options_.format);
    if (options_.format.mode == OutputMode::kAligned && !options_.quiet && options_.format.footer)
        text << '\n';
    if (page(text.str())) return;
    out() << text.str();
    out().flush();
}

// Runs one item from the splitter. line_ is set first, as the error messages read it. The
// variables go in according to where the text is bound for, and the echo comes after that, so it
// shows what really runs.
bool Shell::run(const ScriptItem& item) {
    line_ = item.line;
    const bool sql = item.kind == ScriptItem::kSql;
    const bool shell = !sql && item.text.rfind('!', 0) == 0;
    const std::string text = interpolate(item.text, sql     ? Quoting::kSql
                                                    : shell ? Quoting::kShell
                                                            : Quoting::kMeta);
    if (options_.echo) out() << (sql ? "" : "\\") << text << (sql ? ";" : "") << '\n';
    if (sql) return runSql(text);
    // The buffer holds SQL although the item is a command, so its variables follow the SQL rules.
    // It is kept in queryBuffer_ just while the command runs; left there, a later \g would find it
    // again.
    queryBuffer_ = interpolate(item.buffer, Quoting::kSql);
    const bool ok = runMeta(text);
    queryBuffer_.clear();
    return ok;
}

// Runs a whole text and names source in its error messages. The text is cut completely before its
// first item runs. A failed item makes the result false, but the rest still runs unless
// stopOnError is set. The former source_ is put back at the end, so that a file that includes
// another goes on under its own name.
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
    // Remembered before the statement is checked or run, so that \e can bring back one that failed
    // or was too long. \g and \watch repeat it as well.
    lastSql_ = sql;
    // The library refuses a longer statement with no more than -1100: say what is wrong here.
    if (const size_t bytes = sqlBytes(sql, options_.utf8Sql); bytes > kMaxSqlBytes)
        return usage("the statement is " + std::to_string(bytes) +
                     " bytes; one statement holds at most " + std::to_string(kMaxSqlBytes) +
                     " bytes. Records go in with \\copy TABLE from FILE (or \\load), which "
                     "sends them in pieces that fit; a long value with \\update after a query");
    if (last_) {
        conn_.closeSet(last_->handle);
        last_.reset();
    }
    // The completion's list of tables may be out of date after such a statement. It is dropped
    // here whatever the outcome, and fetched again when completion next asks for it.
    if (startsWithWord(sql, "CREATE") || startsWithWord(sql, "DROP") ||
        startsWithWord(sql, "ALTER"))
        tables_.reset();
    const auto started = std::chrono::steady_clock::now();
    // The statement runs on its own thread with a view of the connection's handle; this
    // thread waits for it, for Ctrl-C, and for the time limit plus a grace for the reply.
    auto job = std::make_shared<SqlJob>();
    // The thread gets the handle and copies of the options, not this object: after a cancel it
    // goes on running while the shell changes its options or logs in anew.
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
        // conn_ has let go of the handle, so this thread alone closes it. The count goes up before
        // the thread starts, as in runInBackground().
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
        // CREATE has six letters, so substr(6) leaves what follows it: "CREATE TABLE t" gives "
        // TABLE t", whose first word is then compared.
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
    // The clock started before the thread and is read after the printing, so the time includes the
    // output and, where a pager ran, the time spent in it.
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

// Has to come before recordNumber() and fieldNumber(), which use last_ without testing it. The
// record commands chain the three with ||, so the first that fails ends the command with its own
// message.
bool Shell::needSet() {
    if (last_) return true;
    return usage("no record set: run a query first");
}

// Checks the number against the set's own count and not against the rows held here. Numbers start
// at 0, so a set of 3 records takes 0 to 2.
bool Shell::recordNumber(const std::string& word, uint32_t& rec) {
    if (!parseUnsigned(word, rec)) return usage("a record number is a number from 0: " + word);
    // A negative count is raised to 0 before the cast; as an unsigned number it would be huge and
    // let any record number pass.
    if (rec >= static_cast<uint32_t>(std::max(last_->handle.iRecCount, 0)))
        return usage("the record set has " + std::to_string(last_->handle.iRecCount) +
                     " records; there is no record " + word);
    return true;
}

// Takes a column by its position from 0 or by its name. A word that reads as a number is a
// position and nothing else, so a column that is named 7 has to be given by its place. Names match
// without regard to ASCII case, and among columns of the same name the first one wins.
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

// Finds the command by its first word and calls its method. The arguments are split for each
// command, so an open quote is refused before anything runs; \!, \h, \copy and \create then work
// on the uncut rest, because their text has a form of its own. Commands above the
// ensureConnected() call work without a session, and those that run SQL get theirs in runSql().
bool Shell::runMeta(const std::string& line) {
    const size_t space = line.find_first_of(" \t");
    const std::string cmd = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
    std::vector<std::string> args;
    std::string error;
    if (!splitArguments(rest, args, error)) return usage(error);
    // Prints the command's form when the number of arguments does not fit. Used as arity(...) &&
    // method(args), it lets the method index args without testing, within the bounds given here.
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
    if (cmd == "set") return setVariable(args);
    if (cmd == "unset") {
        if (!arity(1, 1, "unset NAME")) return false;
        vars_.erase(args[0]);
        return true;
    }
    if (cmd == "t") {
        if (!arity(0, 1, "t [on|off]")) return false;
        // The setting is the reverse of header, so it is turned round for toggle() and back again
        // afterwards. Header and footer are set together, as records alone means neither of them.
        bool tuplesOnly = !options_.format.header;
        if (!toggle(args, tuplesOnly, "Tuples only")) return false;
        options_.format.header = options_.format.footer = !tuplesOnly;
        return true;
    }
    if (cmd == "a") {
        if (!arity(0, 0, "a")) return false;
        const std::string format =
            options_.format.mode == OutputMode::kUnaligned ? "aligned" : "unaligned";
        return psetOne("format", &format);
    }
    if (cmd == "pset") return arity(0, 2, "pset [NAME [VALUE]]") && pset(args);
    if (cmd == "!") return shellCommand(rest);
    if (cmd == "e" || cmd == "edit") return arity(0, 1, "e [FILE]") && edit(queryBuffer_, args);
    if (cmd == "g") return arity(0, 1, "g [FILE]") && go(queryBuffer_, args);
    if (cmd == "watch") return watch(queryBuffer_, args);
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
    // Placed before the connection check so that the user can move to another server while the
    // present one does not answer.
    if (cmd == "c" || cmd == "connect")
        return arity(0, 3, "c [HOST [PORT [USER]]]") && connect(args);
    // Everything below talks to the server: a connection given up by a cancel comes back first.
    if (!ensureConnected()) {
        failed_ = true;
        return false;
    }
    if (cmd == "copy") return copyCommand(rest);
    if (cmd == "dt") return arity(0, 0, "dt") && listTables(args);
    // \d+ with one table does what \d does, and \d+ alone is the same as \dt+.
    if (cmd == "dt+" || cmd == "d+") {
        if (cmd == "d+" && args.size() == 1) return describe(args);
        return arity(0, 0, "dt+") && listTablesWithSizes();
    }
    if (cmd == "dT") return arity(0, 0, "dT") && listTypes();
    if (cmd == "password") return arity(0, 1, "password [USER]") && password(args);
    if (cmd == "d") {
        if (!arity(0, 1, "d [TABLE]")) return false;
        return args.empty() ? listTables(args) : describe(args);
    }
    if (cmd == "du") return arity(0, 1, "du [USER]") && listUsers(args);
    if (cmd == "dg") return arity(0, 1, "dg [GROUP]") && listGroups(args);
    if (cmd == "create") return create(rest);
    if (cmd == "drop" || cmd == "clear") {
        if (!arity(1, 1, "drop TABLE")) return false;
        // Dropped before the call and not after its success, so that completion asks the server
        // anew whatever became of the table.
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
    // Closing when there is no set is no error, which lets a script use \close without knowing
    // whether a query ran.
    if (cmd == "close") {
        if (last_) conn_.closeSet(last_->handle);
        last_.reset();
        return true;
    }
    if (cmd == "createuser") return arity(1, 2, "createuser NAME [ROLE]") && createUser(args);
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
    if (cmd == "backup") {
        if (!arity(1, 2, "backup NAME [TABLE]")) return false;
        int32_t records = 0;
        // An empty table name asks for a backup of the whole database. The record count is then
        // left out of the message, as it is told for a single table alone.
        const std::string table = args.size() > 1 ? args[1] : "";
        const int32_t rc = conn_.backup(args[0], table, &records);
        if (rc < 0) return reportError(rc, args[0]);
        status(table.empty() ? "made backup " + args[0]
                             : "made backup " + args[0] + " (table " + table + ": " +
                                   std::to_string(records) + " records)");
        return true;
    }
    if (cmd == "backups") {
        if (!arity(0, 1, "backups [PREFIX]")) return false;
        std::string list;
        const int32_t rc = conn_.backups(args.empty() ? "" : args[0], list);
        if (rc < 0) return reportError(rc, "backups");
        // "time name;time name", newest first: one backup a line.
        ResultTable t;
        t.columns = {"made (UTC)", "backup"};
        size_t from = 0;
        while (!list.empty() && from <= list.size()) {
            size_t to = list.find(';', from);
            if (to == std::string::npos) to = list.size();
            const std::string entry = list.substr(from, to - from);
            from = to + 1;
            // The time is "YYYY-MM-DD HH:MM:SS": the name follows its second blank.
            const size_t blank = entry.find(' ', entry.find(' ') + 1);
            // An entry without a second blank is shown whole in the first column with an empty
            // name, because blank is npos then and substr(0, npos) takes everything.
            t.rows.push_back({Cell(entry.substr(0, blank)),
                              Cell(blank == std::string::npos ? "" : entry.substr(blank + 1))});
        }
        printResult(t);
        return true;
    }
    if (cmd == "restore") {
        if (!arity(1, 3, "restore NAME [TABLE [NEW_NAME]]")) return false;
        int32_t records = 0;
        const std::string table = args.size() > 1 ? args[1] : "";
        const std::string as = args.size() > 2 ? args[2] : "";
        // A restore can bring tables back or make one under a new name, so the names known to
        // completion are dropped.
        tables_.reset();
        const int32_t rc = conn_.restore(args[0], table, as, &records);
        if (rc < 0) return reportError(rc, args[0]);
        status(table.empty() ? "restored the database from backup " + args[0]
                             : "restored table " + (as.empty() ? table : as) + " from backup " +
                                   args[0] + ": " + std::to_string(records) + " records");
        return true;
    }
    if (cmd == "search" || cmd == "search+") {
        if (args.size() < 2)
            return usage(cmd == "search" ? "usage: \\search TABLE WORD ..."
                                         : "usage: \\search+ TABLE QUERY");
        return search(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                      cmd == "search+");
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
    // The fields the full-text index holds, as the server says (a table without one: none).
    std::vector<std::string> indexed;
    // The result code is not looked at. When the server cannot name the indexed fields, the
    // description is still shown, with the last column left empty.
    conn_.fullTextFields(def.name, indexed);
    t.columns = {"#", "field", "type", "length", "index", "full-text"};
    for (size_t i = 0; i < def.fields.size(); ++i) {
        const FieldDef& f = def.fields[i];
        bool inIndex = false;
        // The names come from two calls and are compared without regard to case, so a difference
        // in spelling does not hide an indexed field.
        for (const auto& name : indexed) inIndex = inIndex || lower(name) == lower(f.name);
        t.rows.push_back({std::to_string(i), f.name, f.type, std::to_string(f.length),
                          indexTypeName(f.indexType), std::string(inIndex ? "yes" : "")});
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

// Works on the uncut text after the command, because the commas and parentheses of the field list
// are read by parseFieldList(). Types and lengths are checked for all fields before the table is
// created, so a mistake in the last field can be named and leaves no table behind.
bool Shell::create(const std::string& rest) {
    const size_t space = rest.find_first_of(" \t");
    if (rest.empty() || space == std::string::npos)
        return usage("usage: \\create TABLE NAME TYPE[(LENGTH)], NAME TYPE, ...");
    TableDef def;
    // The table's name runs to the first blank and is taken as written; quotes around it would
    // become part of it.
    def.name = rest.substr(0, space);
    std::string error;
    if (!parseFieldList(rest.substr(space + 1), def.fields, error)) return usage(error);
    for (const FieldDef& f : def.fields) {
        // The library answers an unknown type with a bare -1100: name it and the known ones.
        if (TOV_GetSNByFieldTypeName(toUtf16(f.type).c_str()) < 0) {
            std::string list;
            for (const auto& name : fieldTypeNames()) list += (list.empty() ? "" : ", ") + name;
            return usage("field " + f.name + ": there is no field type " + f.type +
                         "; the types are " + list + " (\\dT lists them with their lengths)");
        }
        if (!lengthAllowed(f, error)) return usage(error);
    }
    tables_.reset();
    const int32_t rc = conn_.createTable(def);
    if (rc < 0) return reportError(rc, def.name);
    status("created table " + def.name);
    return true;
}

// Adds one record the way a load does, so the same check and the same choice between record text
// and SQL apply. The table is described first to learn the field names. Fewer values than fields
// are accepted: then only the first fields are named, and the others are left to the server.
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
    // args[0] is the table, so value i belongs to field i - 1: with two values, args[1] and
    // args[2] go to fields 0 and 1.
    for (size_t i = 1; i < args.size(); ++i) {
        names.push_back(def.fields[i - 1].name);
        records[0].values.push_back({LoadValue::kText, args[i]});
    }
    LoadResult r;
    // storeRecords() has already told the user why when it returns false. A failure at the server
    // is in r.code instead and still has to be reported here.
    if (!storeRecords(args[0], names, records, true, "", r)) return false;
    if (r.code != 0) return reportError(r.code, args[0], false, r.reason);
    status("added 1 record to " + args[0]);
    return true;
}

// Loads a record text file. The whole file is parsed before the first record is sent, so a broken
// escape on its last line means that nothing is stored, even with batches.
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
        // A CR before the line feed belongs to the file's line end. Left in place, it would become
        // part of the last field.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::vector<quirn::recordtext::Line> parsed;
        size_t bad = 0;
        // The lines are parsed one by one, each with its line feed put back, so that an error can
        // be given with its line in the file. Anything other than exactly one record from a line
        // is refused.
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

// Reads the optional word behind the file name; at is where it would stand in args. Nothing there
// means all or nothing, and batches in any case of letters means storing piece by piece.
bool Shell::loadMode(const std::vector<std::string>& args, size_t at, bool& allOrNothing) {
    allOrNothing = true;
    if (args.size() <= at) return true;
    if (args.size() == at + 1 && lower(args[at]) == "batches") {
        allOrNothing = false;
        return true;
    }
    return usage("after the file comes nothing or batches, not " + args[at]);
}

// The common way into the Loader for \add, \load and \copy. False means that the check refused the
// records before anything was sent, and that the user has been told. True means only that the
// store was tried: the caller must still look at result.code.
bool Shell::storeRecords(const std::string& table, const std::vector<std::string>& names,
                         const std::vector<LoadRecord>& records, bool allOrNothing,
                         const std::string& file, LoadResult& result) {
    Loader loader(conn_, conn_.sameCodePage(), options_.timeout);
    std::string error;
    if (!loader.check(table, names, records, error))
        return usage((file.empty() ? "" : file + ", ") + error + "; nothing was stored");
    // Smaller loads get no bar. The callback refers to the caller's records, which is sound
    // because the loader lives no longer than this call.
    if (records.size() > 2000)
        loader.progress = [&](size_t done) { progress(done, records.size()); };
    result = allOrNothing ? loader.storeAll(table, names, records)
                          : loader.storeInOrder(table, names, records);
    return true;
}

// Turns a load's result into the messages for the user and returns whether it succeeded. A failure
// gives two lines: the error itself, then where the load stopped and how much is in the table,
// such as "12 records were stored, those before it". A line of 0 means that the place is not
// known, so just the file is named.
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

// Fetches one field anew from the server by its place in the record set and writes it to a file or
// shows it. The bytes go to the file unchanged.
bool Shell::blob(const std::vector<std::string>& args) {
    uint32_t rec = 0, field = 0;
    if (!needSet() || !recordNumber(args[0], rec) || !fieldNumber(args[1], field)) return false;
    std::string bytes;
    const int32_t rc = conn_.readBlob(last_->handle, rec, field, bytes);
    if (rc < 0) return reportError(rc, "");
    if (args.size() == 3) {
        std::ofstream f(args[2], std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // One test covers both steps: a write to a stream that could not be opened fails as well.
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

// Sets one field in the record set of the last query. The value must be UTF-8, which is checked
// first because the choice between the two ways of sending depends on its characters. When the
// server has taken the value, the copy of the row kept here is changed as well.
bool Shell::update(const std::vector<std::string>& args) {
    uint32_t rec = 0, field = 0;
    if (!needSet() || !recordNumber(args[0], rec) || !fieldNumber(args[1], field)) return false;
    // isUtf8() gives the offset from 0; the message counts bytes from 1.
    size_t bad = 0;
    if (!isUtf8(args[2], &bad))
        return usage("byte " + std::to_string(bad + 1) + " of the value is not UTF-8");
    // A text the ANSI code page would change goes as UTF-8, in a write of the field alone.
    const int32_t rc = ansiLoss(args[2], conn_.sameCodePage()) == 0
                           ? conn_.setField(last_->handle, rec, field, recordField(args[2]))
                           : conn_.setFieldUtf8(last_->handle, rec, field, args[2]);
    // Looked into only after the failure, as finding the reason takes further calls to the server.
    if (rc == kSetFieldsFailed) {
        const std::string why = computedFieldReason(rec, field);
        if (!why.empty()) return reportError(rc, "", false, why);
    }
    if (rc < 0) return reportError(rc, "", recordCodeWithDetail(rc));
    // The place was checked against the server's count, and the rows held here need not be as
    // many, so both indexes are tested again before the copy is touched.
    if (rec < last_->table.rows.size()) {
        auto& row = last_->table.rows[rec];
        if (field < row.size()) row[field] = args[2];
    }
    status("updated record " + args[0] + ", field " + last_->table.columns[field]);
    return true;
}

// Deletes one record of the last query's set. The records behind it move down by one, so after
// \delete 2 the former record 3 is number 2; several are best deleted from the highest number
// down.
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

// Runs a file as a script. The depth limit ends a file that includes itself, directly or through
// others, with a message instead of an endless recursion. line_ is put back afterwards, so that a
// later message names the line of the including file.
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

// Without an argument the setting is turned over, otherwise it becomes what the word says. A word
// other than on or off leaves it as it was.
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

// The present file is flushed and closed before the new one is opened, so naming the same file
// again starts it afresh without two streams on it. If the new file cannot be opened, results go
// back to the terminal.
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

// Logs in to another server or as another user. A missing argument or "-" keeps the present value,
// except that the user has no "-" form. The new session is opened beside the old one, and conn_ is
// touched only after it succeeded, so each failure before that leaves the present connection and
// its record set in place.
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
        if (!passwordPrompt_ || !passwordPrompt_("Password for " + user + ": ", password))
            return usage("no password for " + user + ": set QUIRN_PASSWORD or use ~/.quirnpass");
    }
    // The limit counts the bytes that are sent and not characters, so it is tested here, where the
    // message can still say what is wrong.
    if (passwordBytes(password) > kMaxPasswordBytes)
        return usage("the password of " + user + " is " + std::to_string(passwordBytes(password)) +
                     " bytes; at most " + std::to_string(kMaxPasswordBytes) +
                     " bytes of a password reach the server");
    Connection fresh;
    const int32_t rc = fresh.open(address, static_cast<uint16_t>(port), user, password);
    // The local copy is overwritten before the result is looked at, so that success and failure
    // both leave it cleared.
    password.assign(password.size(), '\0');
    if (rc < 0) {
        reportError(rc, user + "@" + host + ":" + std::to_string(port));
        err_ << "quirn: the previous connection is kept\n";
        return false;
    }
    // The record set belongs to the old session, so it has to be closed through conn_ before the
    // swap.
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

namespace {

// A CSV value read back as quirn writes BLOBs: \x and an even number of hex digits.
bool hexValue(const std::string& text, std::string& bytes) {
    // Two digits make a byte and the prefix takes two characters, so an even total length is
    // enough to test. \x4a4B gives the bytes 4A and 4B, and \x alone is an empty BLOB. When a
    // wrong digit is found, bytes may already hold the ones before it, so it counts only if the
    // result is true.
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

// Loads CSV into a table. The text is read, parsed and turned into records before anything is
// stored, so a row with the wrong number of fields stops the load with the table unchanged, even
// in batches. From the header on, rows[0] holds the field names and rows[1] onward the data.
bool Shell::copyRowsFrom(const std::string& table, const std::vector<std::string>& columns,
                         const std::string& source, bool allOrNothing) {
    const bool fromInput = source == "stdin" || source == "pstdin" || source == "-";
    const std::string file = fromInput ? "<stdin>" : source;
    std::string text, error;
    if (fromInput ? !readCopyInput(text) : !readFile(source, text))
        return usage("cannot read " + file);
    std::vector<std::vector<Cell>> rows;
    std::vector<size_t> lines;
    if (!parseCsv(text, options_.format.csvSeparator, rows, error, options_.format.nullText,
                  &lines))
        return usage(file + ": " + error);
    // A column list names the fields; a first line that names the same ones is a header.
    if (!columns.empty()) {
        // With the list (id, title) a first line ID,Title is the header, since case does not
        // matter. One name that differs, or another number of fields, makes the line data.
        bool header = !rows.empty() && rows.front().size() == columns.size();
        for (size_t i = 0; header && i < columns.size(); ++i)
            header = rows.front()[i] && lower(*rows.front()[i]) == lower(columns[i]);
        // The listed names are put in front as if the file had named them, so the code below needs
        // no second case. lines gets an entry as well, or its numbers would no longer match the
        // rows; 0 says that this one comes from no line of the file.
        if (!header) {
            std::vector<Cell> names(columns.begin(), columns.end());
            rows.insert(rows.begin(), names);
            lines.insert(lines.begin(), 0);
        }
    }
    if (rows.empty()) return usage(file + " has no header line naming the fields");
    TableDef def;
    const int32_t rc = conn_.describeTable(table, def);
    if (rc < 0) return reportError(rc, table);
    std::vector<std::string> names;
    std::vector<bool> binary;
    for (const Cell& name : rows.front()) {
        if (!name || name->empty()) return usage(file + ": an empty field name in the header");
        names.push_back(*name);
        // A name the table does not have counts as not binary here; this step looks up types and
        // does not refuse names.
        bool isBinaryField = false;
        for (const FieldDef& f : def.fields)
            if (lower(f.name) == lower(*name)) isBinaryField = binaryType(f.type);
        binary.push_back(isBinaryField);
    }
    std::vector<LoadRecord> records;
    // rows has at least the header at this point, so the subtraction cannot wrap.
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

// Writes the rows of a query as CSV. It asks through conn_ directly and keeps its own result, so
// last_ and the record set of the last query are not replaced. The server's set is closed at once
// because the rows are already in result.table.
bool Shell::copyQueryTo(const std::string& select, const std::string& table,
                        const std::string& target) {
    QueryResult result;
    const int32_t rc = conn_.query(select, true, options_.timeout, result);
    if (rc < 0) return reportError(rc, table, true);
    if (result.hasSet) conn_.closeSet(result.handle);
    // The values of binary fields are written as hex, so that they come back as BLOBs.
    TableDef def;
    // For a query in parentheses the table is empty, and the values are written as they came. The
    // same happens when the table cannot be described: the copy goes on without the types.
    if (!table.empty() && conn_.describeTable(table, def) >= 0) {
        std::vector<bool> binary;
        for (const std::string& column : result.table.columns) {
            bool isBinaryField = false;
            for (const FieldDef& f : def.fields)
                if (lower(f.name) == lower(column)) isBinaryField = binaryType(f.type);
            binary.push_back(isBinaryField);
        }
        // Columns are matched with fields by name, so binary has one entry for each column. Nulls
        // are left alone, and copyRowsFrom() turns the hex of a binary field back into bytes.
        for (auto& row : result.table.rows)
            for (size_t i = 0; i < row.size() && i < binary.size(); ++i)
                if (binary[i] && row[i] && !isBinary(*row[i])) *row[i] = hexForm(*row[i]);
    }
    // The options are copied, so the user's display settings stay as they are. The header is
    // switched on even under \t, because reading the file back needs the field names.
    FormatOptions csv = options_.format;
    csv.mode = OutputMode::kCsv;
    csv.header = true;
    std::ostringstream text;
    printTable(text, result.table, csv);
    if (!writeCopyOutput(target, text.str())) return false;
    // On standard output the count would mix with the records: it goes to the messages.
    const std::string count = "COPY " + std::to_string(result.table.rows.size());
    if (target == "stdout" || target == "pstdout" || target == "-") {
        if (!options_.quiet) err_ << count << '\n';
    } else {
        status(count);
    }
    return true;
}

// Asks the server once and keeps the names until a command drops them. A failed call or a missing
// connection is kept as an empty list, so completion does not ask again at each key. It never
// starts a login: completing a word should not make the user wait for one.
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

// Keeps one list for each table asked about, found again without regard to case, and an empty one
// where the table could not be described. The lists last until the next login. The reference
// should be used before the next call, which may add to fields_.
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
    // A raw string, so the backslashes and quotes are printed as they stand here. A command added
    // to runMeta() needs its line in this text too.
    out() << R"(Statements are SQL and end with ';'. Meta-commands:
  \dt, \d                    list the tables
  \dt+                       list the tables with their records and sizes
  \d TABLE                   describe a table: fields, types, lengths, index types and
                             which fields the full-text index holds
  \dT                        list the field types with their lengths
  \du [USER]                 list users (or one) with their groups
  \dg [GROUP]                list groups (or one) with their members
  \create TABLE NAME TYPE[(LENGTH)], ...   create a table (types: \dT lists them; e.g.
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
  \createuser NAME [ROLE]     create an account (ROLE: user, reader, manager or
                             administrator); the password is asked for twice, no echo
  \password [USER]           change the password of USER (default: your own), asked for
                             twice; \dropuser NAME drops an account
  \creategroup NAME [TEXT], \dropgroup NAME, \join USER GROUP, \leave USER GROUP
  \csv, \aligned             print records as CSV or as aligned tables
  \a                         switch between aligned and unaligned output
  \t [on|off]                records only: no column names, no row counts
  \pset [NAME [VALUE]]       format (aligned, unaligned, csv), null, border (0, 1, 2),
                             tuples_only, pager (on, off, always), fieldsep
  \x [on|off]                expanded output: a record as lines of field and value
  \timing [on|off]           show how long each statement took
  \o [FILE]                  send results to FILE; \o alone: back to the terminal
  \copy TABLE [(FIELD, ...)] from FILE|stdin|pstdin [batches]   load CSV (the first line
                             names the fields; with a field list it may be left out), all or
                             nothing unless batches; stdin ends at a line \.
  \copy TABLE [(FIELD, ...)] to FILE|stdout|pstdout, \copy (SELECT ...) to ...
                             save records as CSV
  \g [FILE]                  run the query buffer (or the last statement), into FILE
  \e [FILE]                  edit the query buffer (or the last statement, or FILE) in
                             $EDITOR, then run what the editor leaves
  \watch [SECONDS] [c=N]     run the query buffer every SECONDS (2) until Ctrl-C, N times
  \set [NAME [VALUE ...]], \unset NAME   variables, used as :NAME, :'NAME' (a quoted
                             text) and :"NAME" (a quoted name)
  \! [COMMAND]               run a shell command (or a shell)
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

// ---- psql's habits: variables, the query buffer, settings, the pager ----

namespace {

// Bytes from 0x80 up count as part of a name, so names in UTF-8 work without being decoded. The
// cast is needed because char may be signed and such a byte negative.
bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (static_cast<unsigned char>(c) >= 0x80);
}

// A file name as one word of the shell: in single quotes, a quote as '\''.
std::string shellQuoted(const std::string& text) {
    // Nothing is special to the shell in single quotes but the quote itself, which has to be
    // written outside them: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A size as psql prints one: bytes up to 10 kB, then kB, MB, GB and TB, rounded.
std::string prettySize(uint64_t bytes) {
    // Moving to the next unit only from 10240 on keeps at least two digits of the size. 10239
    // stays in bytes and 10240 is 10 kB; 20971520 gives 20480 kB, which is over the limit, and so
    // is shown as 20 MB.
    constexpr uint64_t kLimit = 10240;  // 10 kB
    if (bytes < kLimit) return std::to_string(bytes) + " bytes";
    double n = static_cast<double>(bytes) / 1024.0;
    for (const char* unit : {"kB", "MB", "GB"}) {
        if (n < static_cast<double>(kLimit)) return std::to_string(std::llround(n)) + " " + unit;
        n /= 1024.0;
    }
    return std::to_string(std::llround(n)) + " TB";
}

// less, else more: the first the PATH has (without either, "cat" shows the text unpaged).
const char* defaultPager() {
    // The PATH is searched here because popen() would report a missing pager only through its
    // shell, after the text had gone nowhere. The bare name is returned, and the shell finds it in
    // the same PATH.
    const char* path = std::getenv("PATH");
    for (const char* name : {"less", "more"}) {
        const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        size_t from = 0;
        while (from <= dirs.size()) {
            size_t to = dirs.find(':', from);
            if (to == std::string::npos) to = dirs.size();
            const std::string file = dirs.substr(from, to - from) + "/" + name;
            if (::access(file.c_str(), X_OK) == 0) return name;
            from = to + 1;
        }
    }
    return "cat";
}

// Takes the usual words for yes and no in any case. For another word it returns false and leaves
// value alone, so the caller's setting survives a typing error.
bool onOff(const std::string& word, bool& value) {
    const std::string w = lower(word);
    if (w == "on" || w == "true" || w == "yes" || w == "1") {
        value = true;
        return true;
    }
    if (w == "off" || w == "false" || w == "no" || w == "0") {
        value = false;
        return true;
    }
    return false;
}

}  // namespace

// Null when the variable is not set, which differs from one set to an empty text. The pointer is
// good until that variable is removed.
const std::string* Shell::variable(const std::string& name) const {
    const auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : &it->second;
}

// Puts variables into a text in one pass. A name counts only outside quotes and, in SQL, outside
// comments. A name that is not set stays as it was written, so a colon with another meaning does
// no harm. The value put in is not searched again, so a value that holds :other does not pull in
// another variable.
std::string Shell::interpolate(const std::string& text, Quoting quoting) const {
    if (vars_.empty() || text.find(':') == std::string::npos) return text;
    const bool sql = quoting == Quoting::kSql;
    // A meta-command's words in its own quoting, which splitArguments takes literally.
    const auto metaWord = [](const std::string& v) {
        // Builds the single-quoted form that splitArguments() reads back: the value it's becomes
        // 'it''s' and comes out as one word.
        std::string word = "'";
        for (char ch : v) word += ch == '\'' ? std::string("''") : std::string(1, ch);
        return word + "'";
    };
    enum { kPlain, kSingle, kDouble, kLineComment, kBlockComment } state = kPlain;
    std::string out;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        const char next = i + 1 < n ? text[i + 1] : '\0';
        switch (state) {
            case kSingle:
                out += c;
                if (c == '\'') state = kPlain;  // '' closes and opens again: still right
                continue;
            case kDouble:
                out += c;
                if (c == '"') {
                    state = kPlain;
                } else if (!sql && c == '\\' && next != '\0') {
                    // In a command's double quotes a backslash takes the next character with it.
                    // Copying both here keeps an escaped quote from ending the quoted part too
                    // early.
                    out += next;
                    ++i;
                }
                continue;
            case kLineComment:
                out += c;
                if (c == '\n') state = kPlain;
                continue;
            case kBlockComment:
                out += c;
                if (c == '*' && next == '/') {
                    out += '/';
                    ++i;
                    state = kPlain;
                }
                continue;
            case kPlain:
                break;
        }
        if (c == '\'' || c == '"') {
            state = c == '\'' ? kSingle : kDouble;
            out += c;
            continue;
        }
        if (sql && c == '-' && next == '-') state = kLineComment;
        if (sql && c == '/' && next == '*') state = kBlockComment;
        if (c == ':' && next == ':') {  // a cast, never a variable
            out += "::";
            ++i;
            continue;
        }
        if (c == ':') {
            // The character behind the colon picks the form. In SQL, with x set to it's, :'x'
            // becomes the literal 'it''s', while :x puts the bare value in.
            const char quote = next == '\'' || next == '"' ? next : '\0';
            const size_t from = i + 1 + (quote != '\0' ? 1 : 0);
            size_t to = from;
            while (to < n && nameChar(text[to])) ++to;
            // A quoted name needs its closing quote right behind it. Without that, or with an
            // empty name, the colon is copied like any other character.
            const bool closed = quote == '\0' || (to < n && text[to] == quote);
            const auto it =
                to > from && closed ? vars_.find(text.substr(from, to - from)) : vars_.end();
            if (it != vars_.end()) {
                const std::string& v = it->second;
                if (quote == '\0') {
                    // A value with blanks or quotes would be cut into other words.
                    const bool oneWord =
                        !v.empty() && v.find_first_of(" \t'\"") == std::string::npos;
                    out += quoting != Quoting::kMeta || oneWord ? v : metaWord(v);
                } else if (quoting != Quoting::kMeta) {
                    out += quote == '\'' ? sqlLiteral({LoadValue::kText, v}) : quotedIdentifier(v);
                } else if (quote == '\'') {
                    out += metaWord(v);
                } else {
                    // The double-quoted form of a command's word: quotes and backslashes get a
                    // backslash in front, which splitArguments() takes off again.
                    out += '"';
                    for (char ch : v) {
                        if (ch == '"' || ch == '\\') out += '\\';
                        out += ch;
                    }
                    out += '"';
                }
                // The loop adds one more. For ":id;" to is 3, so i becomes 2 and the semicolon is
                // read next; in a quoted form to is the closing quote, which is skipped.
                i = quote == '\0' ? to - 1 : to;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Without arguments it lists the variables. A name alone sets an empty text, and \set a b c sets a
// to bc. Names are limited to what nameChar() takes, as interpolate() could not find any other.
bool Shell::setVariable(const std::vector<std::string>& args) {
    if (args.empty()) {
        for (const auto& [name, value] : vars_) out() << name << " = '" << value << "'\n";
        return true;
    }
    for (const char c : args[0])
        if (!nameChar(c)) return usage("a variable name is letters, digits and '_': " + args[0]);
    // As psql does, the values after the name are joined without blanks.
    std::string value;
    for (size_t i = 1; i < args.size(); ++i) value += args[i];
    vars_[args[0]] = value;
    return true;
}

// Runs the query buffer or, when that is empty, the last statement. With a file name the results
// go there for this one statement; an output file set with \o is put aside and comes back on each
// way out.
bool Shell::go(const std::string& buffer, const std::vector<std::string>& args) {
    const std::string sql = !buffer.empty() ? buffer : lastSql_;
    if (sql.empty()) return usage("\\g: the query buffer is empty and no statement ran yet");
    if (args.empty()) return runSql(sql);
    auto saved = std::move(file_);
    auto f = std::make_unique<std::ofstream>(args[0], std::ios::binary | std::ios::trunc);
    if (!*f) {
        file_ = std::move(saved);
        return usage("cannot write " + args[0]);
    }
    file_ = std::move(f);
    const bool ok = runSql(sql);
    // Flushed before the test, since a full disk may show up only when the buffered text is
    // written.
    file_->flush();
    const bool written = static_cast<bool>(*file_);
    file_ = std::move(saved);
    if (!written) return usage("cannot write " + args[0]);
    return ok;
}

// Lets the user edit the buffer, the last statement or a named file, then runs what is there
// afterwards. A named file is the user's own and stays; a temporary one is removed again, whatever
// the editor or the reading of the file led to.
bool Shell::edit(const std::string& buffer, const std::vector<std::string>& args) {
    std::string path;
    bool temporary = false;
    if (!args.empty()) {
        path = args[0];
    } else {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/quirn-edit-XXXXXX.sql";
        // mkstemps() fills in the XXXXXX inside tmpl and creates the file in the same step, so no
        // other program can get the name in between. The 4 is the length of ".sql", which has to
        // stay at the end.
        const int fd = ::mkstemps(tmpl.data(), 4);
        if (fd < 0) return usage("\\e: cannot make a file in " + tmpl.substr(0, tmpl.rfind('/')));
        std::string text = !buffer.empty() ? buffer : lastSql_;
        // The buffer and the last statement are kept without their semicolon. It is added so that
        // text typed behind the statement becomes one of its own.
        if (!text.empty() && text.back() != ';') text += ";";
        if (!text.empty()) text += '\n';
        const bool wrote =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        path = tmpl;
        temporary = true;
        if (!wrote) {
            ::unlink(path.c_str());
            return usage("\\e: cannot write " + path);
        }
    }
    const char* editor = std::getenv("EDITOR");
    if (editor == nullptr || *editor == 0) editor = std::getenv("VISUAL");
    if (editor == nullptr || *editor == 0) editor = "vi";
    // What has been printed so far must reach the terminal before another program writes to it.
    out().flush();
    std::cout.flush();
    // The editor is a command line of the user's (it may carry options), the file one word.
    const int rc = std::system((std::string(editor) + " " + shellQuoted(path)).c_str());
    std::string text;
    // Read before the file is removed, and removed before any result is judged, so the returns
    // below leave no temporary file behind.
    const bool read = readFile(path, text);
    if (temporary) ::unlink(path.c_str());
    // An editor that ends with an error runs nothing, which gives the user a way to back out of an
    // edit.
    if (rc != 0)
        return usage(std::string("\\e: the editor (") + editor + ") ended with status " +
                     std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : rc) + "; nothing ran");
    if (!read) return usage("\\e: cannot read " + path);
    // What the editor left runs, as a script of its own.
    if (trim(text).empty()) return true;
    // The edited text counts its own lines from 1, so the line of the command is kept aside. Its
    // source "-" keeps file names and lines out of the messages.
    const int savedLine = line_;
    const bool ok = runScript(text, "-");
    line_ = savedLine;
    return ok;
}

bool Shell::shellCommand(const std::string& command) {
    out().flush();
    std::cout.flush();
    std::string line = command;
    if (trim(line).empty()) {
        const char* shell = std::getenv("SHELL");
        line = shell != nullptr && *shell != 0 ? shell : "/bin/sh";
    }
    // The user's own command line: running it through the shell is what \! is for.
    const int rc = std::system(line.c_str());  // NOLINT(cert-env33-c)
    // Only a shell that could not be started is an error. The exit status of the user's command is
    // not reported and does not stop a script.
    if (rc == -1) return usage("\\!: cannot run the shell");
    return true;
}

// Repeats a statement at an interval. The arguments are all checked before the first run. It
// returns true when the count is reached or an interrupt comes between two runs, and false when a
// run fails or is cancelled.
bool Shell::watch(const std::string& buffer, const std::vector<std::string>& args) {
    const std::string sql = !buffer.empty() ? buffer : lastSql_;
    if (sql.empty()) return usage("\\watch: the query buffer is empty and no statement ran yet");
    // \watch [SECONDS] [i=SECONDS] [c=COUNT]: every 2 seconds until Ctrl-C by default.
    double seconds = 2;
    long count = 0;
    for (const std::string& a : args) {
        const std::string key = lower(a.substr(0, a.find('=')));
        const std::string value = a.find('=') == std::string::npos ? a : a.substr(a.find('=') + 1);
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        // The whole word has to be a number, so strtod() must have stopped at its end: 0.5 is half
        // a second, while 5s is refused. v >= 0 also turns away a value that is not a number, as
        // such a comparison is false.
        const bool number = !value.empty() && end != nullptr && *end == 0 && v >= 0;
        if (a.find('=') == std::string::npos || key == "i" || key == "interval") {
            if (!number || v > 86400) return usage("\\watch: bad interval " + value);
            seconds = v;
        } else if (key == "c" || key == "count") {
            // The casts there and back drop a fraction, so c=2.5 is refused and c=3 passes.
            if (!number || v < 1 || v != static_cast<double>(static_cast<long>(v)))
                return usage("\\watch: bad count " + value);
            count = static_cast<long>(v);
        } else {
            return usage("usage: \\watch [SECONDS] [c=COUNT]");
        }
    }
    // An interrupt left over from an earlier command would end the watch before its first pause.
    interruptFlag().store(false);
    for (long round = 1;; ++round) {
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&t, &local);
        char when[64] = {};
        std::strftime(when, sizeof when, "%c", &local);
        out() << when << " (every " << seconds << "s)\n\n";
        if (!runSql(sql)) return false;
        if (count > 0 && round >= count) return true;
        // The pause begins after the result has been shown, so the runs are the interval plus
        // their own duration apart.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
        // Short sleeps let an interrupt end the pause within about 20 ms, however long the
        // interval is.
        while (std::chrono::steady_clock::now() < until) {
            if (interruptFlag().exchange(false)) return true;  // Ctrl-C ends the watch
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // With an interval of 0 the loop above may not run even once, so the interrupt is looked
        // for here as well.
        if (interruptFlag().exchange(false)) return true;
    }
}

bool Shell::pset(const std::vector<std::string>& args) {
    if (args.empty()) {
        for (const char* name : {"border", "fieldsep", "format", "null", "pager", "tuples_only"}) {
            // psetOne() shows a setting through status(), which prints nothing in quiet mode. A
            // listing was asked for, so quiet is lifted for each line and put back.
            const bool quietWas = options_.quiet;
            options_.quiet = false;
            psetOne(name, nullptr);
            options_.quiet = quietWas;
        }
        return true;
    }
    return psetOne(args[0], args.size() > 1 ? &args[1] : nullptr);
}

// Sets one display option and then shows it; a null value just shows it. A value that is not
// accepted is refused before the option changes.
bool Shell::psetOne(const std::string& name, const std::string* value) {
    FormatOptions& f = options_.format;
    if (name == "format") {
        if (value != nullptr) {
            const std::string v = lower(*value);
            if (v == "aligned")
                f.mode = OutputMode::kAligned;
            else if (v == "unaligned")
                f.mode = OutputMode::kUnaligned;
            else if (v == "csv")
                f.mode = OutputMode::kCsv;
            else
                return usage("\\pset: format is aligned, unaligned or csv, not " + *value);
        }
        status(std::string("Output format is ") +
               (f.mode == OutputMode::kCsv         ? "csv"
                : f.mode == OutputMode::kUnaligned ? "unaligned"
                                                   : "aligned") +
               ".");
        return true;
    }
    if (name == "null") {
        if (value != nullptr) f.nullText = *value;
        status("Null display is \"" + f.nullText + "\".");
        return true;
    }
    if (name == "border") {
        if (value != nullptr) {
            uint32_t b = 0;
            if (!parseUnsigned(*value, b) || b > 2)
                return usage("\\pset: border is 0, 1 or 2, not " + *value);
            f.border = static_cast<int>(b);
        }
        status("Border style is " + std::to_string(f.border) + ".");
        return true;
    }
    if (name == "tuples_only") {
        bool on = !f.header;
        if (value != nullptr && !onOff(*value, on)) {
            return usage("\\pset: tuples_only is on or off, not " + *value);
        }
        f.header = f.footer = !on;
        status(std::string("Tuples only is ") + (on ? "on." : "off."));
        return true;
    }
    if (name == "fieldsep") {
        if (value != nullptr) f.fieldSeparator = *value;
        status("Field separator is \"" + f.fieldSeparator + "\".");
        return true;
    }
    if (name == "pager") {
        if (value != nullptr) {
            // always switches the pager on as well, and on or off both end always, so pagerAlways
            // is not left set by a plain on.
            bool on = options_.pager;
            if (lower(*value) == "always") {
                options_.pager = options_.pagerAlways = true;
            } else if (onOff(*value, on)) {
                options_.pager = on;
                options_.pagerAlways = false;
            } else {
                return usage("\\pset: pager is on, off or always, not " + *value);
            }
        }
        status(std::string("Pager usage is ") + (!options_.pager        ? "off."
                                                 : options_.pagerAlways ? "always."
                                                                        : "on."));
        return true;
    }
    return usage("\\pset: unknown option " + name +
                 " (border, fieldsep, format, null, pager, tuples_only)");
}

// Shows a text through the pager where that makes sense. False means that nothing was shown and
// the caller has to print it. Output to a file is never paged, nor is output without a terminal.
bool Shell::page(const std::string& text) {
    if (file_ || !terminal_ || !options_.pager) return false;
    const char* pager = std::getenv("PAGER");
    if (pager != nullptr && *pager == 0) return false;  // an empty PAGER: none, as psql has it
    if (!options_.pagerAlways) {
        winsize ws{};
        // Without a known window size there is nothing to compare the text with, so it is printed
        // directly.
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return false;
        size_t lines = 0, widest = 0, from = 0;
        while (from < text.size()) {
            size_t to = text.find('\n', from);
            if (to == std::string::npos) to = text.size();
            ++lines;
            widest = std::max(widest, displayWidth(std::string_view(text).substr(from, to - from)));
            from = to + 1;
        }
        // One line is left for the prompt: in a window of 24 rows, 23 lines are printed and 24 go
        // to the pager. The width is measured in columns of the screen and not in bytes, so one
        // long line can call for the pager too.
        if (lines < ws.ws_row && widest <= ws.ws_col) return false;
    }
    out().flush();
    // A pager left early closes its end: the write must fail, not end the program.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved);
    FILE* p = ::popen(pager != nullptr ? pager : defaultPager(), "w");
    // The signal's former handling has to come back on this way out too, or a broken pipe would go
    // unnoticed for the rest of the run.
    if (p == nullptr) {
        sigaction(SIGPIPE, &saved, nullptr);
        return false;
    }
    // The result is not tested, because a user who leaves the pager early makes the write fall
    // short, and that is no error.
    std::fwrite(text.data(), 1, text.size(), p);
    ::pclose(p);
    sigaction(SIGPIPE, &saved, nullptr);
    interruptFlag().store(false);  // a Ctrl-C meant for the pager
    return true;
}

// Asks for a new password twice and checks it before the server hears of it. password is to be
// used only when the result is true. There has to be a prompt function; without one the command is
// refused, and no password is taken from anywhere else.
bool Shell::newPassword(const std::string& user, std::string& password) {
    if (!passwordPrompt_)
        return usage("a new password is asked for on a terminal, and there is none");
    std::string again;
    if (!passwordPrompt_("Enter new password for user \"" + user + "\": ", password) ||
        !passwordPrompt_("Enter it again: ", again))
        return usage("a new password is asked for on a terminal, and there is none");
    const bool same = password == again;
    // Overwritten before the comparison's result is used, so that both ways out leave no second
    // copy in it.
    again.assign(again.size(), '\0');
    if (!same) return usage("the passwords did not match; nothing was changed");
    if (password.empty()) return usage("the password is empty; nothing was changed");
    if (passwordBytes(password) > kMaxPasswordBytes)
        return usage("the password is " + std::to_string(passwordBytes(password)) +
                     " bytes; at most " + std::to_string(kMaxPasswordBytes) +
                     " bytes of a password reach the server; nothing was changed");
    return true;
}

bool Shell::password(const std::vector<std::string>& args) {
    const std::string user = args.empty() ? conn_.user() : args[0];
    std::string secret;
    if (!newPassword(user, secret)) return false;
    const int32_t rc = conn_.changePassword(user, secret);
    // After a change of the user's own password the connection has to know the new one, because
    // reconnect() logs in with the password kept there.
    if (rc >= 0 && user == conn_.user()) conn_.setPassword(secret);
    secret.assign(secret.size(), '\0');
    if (rc < 0) return reportError(rc, user);
    status("changed the password of " + user);
    return true;
}

// The role is checked before the password is asked for, so that a wrong word does not cost the
// user two entries. Without one the account gets role 0. A negative number from roleNumber() means
// that the word is no role.
bool Shell::createUser(const std::vector<std::string>& args) {
    int32_t role = 0;
    if (args.size() > 1) {
        role = roleNumber(args[1]);
        if (role < 0)
            return usage(
                "\\createuser NAME [ROLE]: ROLE is user, reader, manager or "
                "administrator, not the password (it is asked for on the terminal, so "
                "that it is neither on the command line nor in the history)");
    }
    std::string secret;
    if (!newPassword(args[0], secret)) return false;
    const int32_t rc = conn_.addUser(args[0], secret, role);
    secret.assign(secret.size(), '\0');
    if (rc < 0) return reportError(rc, args[0]);
    status("created user " + args[0] + " (" + roleName(role) + ")");
    return true;
}

// Asks for the figures of each table in a call of its own, so on a database with many tables this
// takes longer than \dt.
bool Shell::listTablesWithSizes() {
    std::vector<std::string> names;
    const int32_t rc = conn_.tableNames(names);
    if (rc < 0) return reportError(rc, "");
    ResultTable t;
    t.columns = {"table", "records", "size", "full-text index"};
    for (const auto& n : names) {
        TableSpace space;
        if (conn_.tableSpace(n, space) < 0) {
            // A table the account may not read still shows, without its figures.
            t.rows.push_back({n, std::nullopt, std::nullopt, std::nullopt});
            continue;
        }
        t.rows.push_back({n, std::to_string(space.records), prettySize(space.bytes),
                          prettySize(space.indexBytes)});
    }
    printResult(t);
    return true;
}

// Looks words up in the full-text index and shows the matching records, ordered by the index's
// rank. The words a-b and c become "a-b" "c", which asks for records holding both. The query goes
// in as a literal and the names as quoted identifiers, so quotes in them do not break the
// statement. It runs through runSql(), so its result is the last query for the record commands,
// and \g repeats it.
bool Shell::search(const std::string& table, const std::vector<std::string>& words, bool raw) {
    // The words are words: each goes to the index as a phrase of its own, so that a character
    // of the query syntax ('-', '+', ':', '"', a column name) means nothing. \search+ passes the
    // index's query syntax as it is.
    std::string query;
    for (const std::string& w : words) {
        if (!query.empty()) query += ' ';
        if (raw) {
            query += w;
            continue;
        }
        query += '"';
        // Inside a phrase a quote is written twice; a single one would end the phrase.
        for (char c : w) query += c == '"' ? std::string("\"\"") : std::string(1, c);
        query += '"';
    }
    const std::string t = quotedIdentifier(table), fts = quotedIdentifier(table + "$fts");
    return runSql("SELECT t.* FROM " + t + " AS t JOIN (SELECT rowid AS id, rank AS r FROM " + fts +
                  " WHERE " + fts + " MATCH " + sqlLiteral({LoadValue::kText, query}) +
                  ") AS m ON t.rowid = m.id ORDER BY m.r");
}

bool Shell::listTypes() {
    ResultTable t;
    t.columns = {"type", "length", "own length"};
    for (const FieldType& type : fieldTypes())
        t.rows.push_back({type.name, std::to_string(type.length),
                          std::string(type.takesLength ? "up to it" : "")});
    printResult(t);
    return true;
}

// Reads CSV data from standard input up to a line \. or the end of the input. A line feed is put
// behind each line, also behind a last one that had none. When the command stands in an included
// file, the data still comes from standard input and not from that file.
bool Shell::readCopyInput(std::string& text) {
    text.clear();
    if (isatty(STDIN_FILENO) != 0)
        err_ << "Enter data to be copied followed by a newline.\n"
                "End with a backslash and a period on a line by itself, or an EOF signal.\n";
    std::string line;
    // Cleared before and after reading: an end of input, such as Ctrl-D typed to finish the data,
    // would otherwise make later reads from the same stream fail at once.
    std::cin.clear();
    while (std::getline(std::cin, line)) {
        if (line == "\\." || line == "\\.\r") break;
        text += line;
        text += '\n';
    }
    std::cin.clear();
    return true;
}

// stdout follows \o into its file, while pstdout goes to the stream the shell was given at the
// start. Any other target is a file, which is replaced.
bool Shell::writeCopyOutput(const std::string& target, const std::string& text) {
    if (target == "stdout" || target == "-") {
        out() << text;
        out().flush();
        return true;
    }
    if (target == "pstdout") {
        out_ << text;
        out_.flush();
        return true;
    }
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    f << text;
    // Flushed before the test, so that an error in writing the last buffer is seen as well.
    f.flush();
    if (!f) return usage("cannot write " + target);
    return true;
}

// Reads the \copy command from left to right, with at as the position reached: first a query in
// parentheses or a table with an optional field list, then the direction, the target and any words
// behind them. The first part is read by hand because its parentheses and quotes do not follow the
// rules of splitArguments().
bool Shell::copyCommand(const std::string& rest) {
    static const char* kUsage =
        "usage: \\copy TABLE [(FIELD, ...)] from FILE|stdin|pstdin [batches], "
        "\\copy TABLE [(FIELD, ...)] to FILE|stdout|pstdout, \\copy (SELECT ...) to FILE|stdout";
    std::string query, table;
    std::vector<std::string> columns;
    size_t at = 0;
    const auto skipBlanks = [&] {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    };
    // The text up to the parenthesis that closes the one at `at`, quotes respected.
    const auto parenthesized = [&](std::string& inside) {
        // Counts the parentheses outside quotes. For (SELECT count(*) FROM t) the depth goes 1, 2,
        // 1, 0, and inside becomes SELECT count(*) FROM t. at moves behind the closing one on
        // success and stays put on failure. A doubled quote closes and opens again, which comes to
        // the same.
        int depth = 0;
        char quote = 0;
        for (size_t i = at; i < rest.size(); ++i) {
            const char c = rest[i];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                inside = rest.substr(at + 1, i - at - 1);
                at = i + 1;
                return true;
            }
        }
        return false;
    };
    skipBlanks();
    if (at < rest.size() && rest[at] == '(') {
        if (!parenthesized(query)) return usage("\\copy: the query's parenthesis is not closed");
        query = trim(query);
    } else {
        const size_t from = at;
        // A quoted table name may hold blanks and parentheses; it ends at the next double quote.
        // One without quotes ends at a blank or at the parenthesis of the field list, so t(a, b)
        // works without a blank.
        if (at < rest.size() && rest[at] == '"') {
            const size_t close = rest.find('"', at + 1);
            if (close == std::string::npos) return usage(kUsage);
            table = rest.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            while (at < rest.size() && rest[at] != ' ' && rest[at] != '\t' && rest[at] != '(') ++at;
            table = rest.substr(from, at - from);
        }
        skipBlanks();
        if (at < rest.size() && rest[at] == '(') {
            std::string list;
            if (!parenthesized(list)) return usage("\\copy: the field list is not closed");
            size_t p = 0;
            // The condition includes the end of the list, so an empty list or a comma at its end
            // gives an empty name and is refused.
            while (p <= list.size()) {
                size_t comma = list.find(',', p);
                if (comma == std::string::npos) comma = list.size();
                std::string name = trim(list.substr(p, comma - p));
                if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                    name = name.substr(1, name.size() - 2);
                if (name.empty()) return usage("\\copy: an empty name in the field list");
                columns.push_back(name);
                p = comma + 1;
            }
        }
    }
    std::vector<std::string> words;
    std::string error;
    if (!splitArguments(rest.substr(at), words, error)) return usage(error);
    // psql's words "with csv header" change nothing here: the data is CSV with a header
    // line already.
    std::vector<std::string> extra;
    // The words from the third on are sorted here: csv, header and with are dropped, and whatever
    // else is left is judged below according to the direction.
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string w = lower(words[i]);
        if (w != "csv" && w != "header" && w != "with") extra.push_back(words[i]);
    }
    if (words.size() < 2 || (table.empty() && query.empty())) return usage(kUsage);
    const std::string direction = lower(words[0]);
    std::string target = words[1];
    // The names of the streams count in any case of letters and are brought to one spelling, which
    // the later comparisons need. Other targets are file names and keep theirs.
    for (const char* stream : {"stdin", "stdout", "pstdin", "pstdout"})
        if (lower(target) == stream) target = stream;
    if (direction == "to") {
        if (!extra.empty()) return usage(kUsage);
        if (!query.empty()) return copyQueryTo(query, "", target);
        // Copying a table out is turned into a query, with the listed fields in the order given.
        // The table's name goes along so that copyQueryTo() can look up which fields are binary.
        std::string select = "SELECT ";
        if (columns.empty()) {
            select += "*";
        } else {
            for (size_t i = 0; i < columns.size(); ++i)
                select += (i ? ", " : "") + quotedIdentifier(columns[i]);
        }
        return copyQueryTo(select + " FROM " + quotedIdentifier(table), table, target);
    }
    // A query can only be copied out, since there is no table behind it to load into.
    if (direction != "from" || !query.empty()) return usage(kUsage);
    bool allOrNothing = true;
    if (extra.size() == 1 && lower(extra[0]) == "batches")
        allOrNothing = false;
    else if (!extra.empty())
        return usage("after the file comes nothing or batches, not " + extra[0]);
    return copyRowsFrom(table, columns, target, allOrNothing);
}

// Finds out whether a field could not be set because the query computes it. It asks which tables
// the record comes from and looks for the column among their fields. An empty answer means that
// this is not established, as when a call fails or a table has such a field; update() then reports
// the server's own words.
std::string Shell::computedFieldReason(uint32_t rec, uint32_t field) {
    const std::string& column = last_->table.columns[field];
    std::vector<std::string> tables;
    if (conn_.sourceTables(last_->handle, rec, tables) < 0 || tables.empty()) return {};
    for (const std::string& table : tables) {
        TableDef def;
        if (conn_.describeTable(table, def) < 0) return {};
        for (const FieldDef& f : def.fields)
            if (lower(f.name) == lower(column)) return {};
    }
    return "field " + column + " is computed by the query, not a field of " + tables.front() +
           ": it cannot be set (\\update sets the fields a query reads from its table)";
}

}  // namespace qcli
