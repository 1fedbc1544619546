// Connections: connection strings and DSNs, the login, the server's code page, and the thread
// that runs a connection's statements so that SQLCancel can give one up.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif
#include <odbcinst.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include "driver.h"
#include "quirn/utf.h"

namespace qodbc {

namespace {

constexpr size_t kMaxPasswordBytes = 31;  // what the login record carries to the server

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// KEY=value pairs split by ';'; a value in braces may hold ';' and '}}' stands for '}'.
bool parseConnectionString(const std::string& s, std::map<std::string, std::string>& out) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ';' || s[i] == ' ')) ++i;
        if (i >= s.size()) break;
        const size_t eq = s.find('=', i);
        if (eq == s.npos) return false;
        std::string key = s.substr(i, eq - i);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '{') {
            ++i;
            while (true) {
                if (i >= s.size()) return false;
                if (s[i] == '}') {
                    if (i + 1 < s.size() && s[i + 1] == '}') {
                        value.push_back('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value.push_back(s[i++]);
            }
            while (i < s.size() && s[i] != ';') ++i;
        } else {
            const size_t end = std::min(s.find(';', i), s.size());
            value = s.substr(i, end - i);
            i = end;
        }
        key = upper(key);
        if (!out.count(key)) out[key] = value;  // the first of a repeated keyword holds
    }
    return true;
}

std::string profileValue(const std::string& dsn, const char* key) {
    char buf[1024] = {};
    SQLGetPrivateProfileString(dsn.c_str(), key, "", buf, sizeof buf, "odbc.ini");
    return buf;
}

// The dotted IPv4 address of host (the library takes only those).
bool resolve(const std::string& host, std::string& address) {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return false;
#endif
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(res);
    if (ok) address = text;
    return ok;
}

bool parseCodePage(const std::string& text, unsigned& cp) {
    const std::string u = upper(text);
    if (u == "UTF-8" || u == "UTF8") {
        cp = 65001;
        return true;
    }
    if (u == "GBK") {
        cp = 936;
        return true;
    }
    std::string digits = u.rfind("CP", 0) == 0 ? u.substr(2) : u;
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    cp = static_cast<unsigned>(std::stoul(digits));
    return cp > 0;
}

// A text reply of the library's pass-through command, grown once when it did not fit.
int32_t serverCommand(TOV_HCONN h, const char16_t* word, std::string& text) {
    int32_t room = 4096;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<TOV_WCHAR> buf(static_cast<size_t>(room) / 2 + 1, 0);
        int32_t bytes = room;
        const int32_t rc = TOV_Command(h, word, u"", 0, buf.data(), &bytes);
        if (rc == -1107 && bytes > room && bytes <= (1 << 20)) {
            room = bytes + 2;
            continue;
        }
        if (rc < 0) return rc;
        text = toUtf8(buf.data(), buf.size());
        return rc;
    }
    return -1107;
}

int32_t login(const std::string& address, uint16_t port, const std::string& user,
              const std::string& password, TOV_HCONN& h) {
    LoginRecord rec{};
    quirn_utf8_to_utf16(user.c_str(), rec.szUser, 64);
    quirn_utf8_to_utf16(password.c_str(), rec.szPassword, 64);
    h = 0;
    const int32_t rc = TOV_OpenConn(toUtf16(address).c_str(), port, &rec, &h);
    volatile TOV_WCHAR* p = rec.szPassword;  // the password leaves memory with the login
    for (size_t i = 0; i < 64; ++i) p[i] = 0;
    return rc;
}

SQLRETURN connectWithAttributes(Dbc* dbc, std::map<std::string, std::string> a,
                                std::string* completed) {
    if (dbc->connected) return dbc->error("08002", "the connection is already open");
    if (a.count("DSN") && !a["DSN"].empty()) {
        const std::string dsn = a["DSN"];
        for (const char* key : {"SERVER", "HOST", "PORT", "UID", "PWD", "CODEPAGE", "DATABASE"}) {
            if (a.count(key)) continue;
            std::string v = profileValue(dsn, key);
            if (!v.empty()) a[key] = v;
        }
        dbc->dsn = dsn;
    }
    std::string host = a.count("SERVER") ? a["SERVER"] : a.count("HOST") ? a["HOST"] : "";
    if (host.empty()) host = "127.0.0.1";
    unsigned port = 4409;
    if (a.count("PORT") && !a["PORT"].empty()) {
        const std::string& p = a["PORT"];
        if (p.size() > 5 ||
            !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(p) == 0 || std::stoul(p) > 65535)
            return dbc->error("HY024", "PORT is not a port number (1 to 65535)");
        port = static_cast<unsigned>(std::stoul(p));
    }
    const std::string user = a.count("UID") ? a["UID"] : "";
    std::string password = a.count("PWD") ? a["PWD"] : "";
    if (user.empty()) return dbc->error("28000", "no user name (UID)");
    if (password.size() > kMaxPasswordBytes)
        return dbc->error("28000", "the password is longer than the server takes (31 bytes)");
    bool codePageGiven = false;
    unsigned cp = 65001;
    if (a.count("CODEPAGE") && !a["CODEPAGE"].empty()) {
        if (!parseCodePage(a["CODEPAGE"], cp))
            return dbc->error("HY024", "CODEPAGE is not a code page (936, 65001, CP1252, ...)");
        codePageGiven = true;
    }
    if (a.count("DATABASE") && !a["DATABASE"].empty() && upper(a["DATABASE"]) != "MAIN")
        return dbc->error("HY000", "the server has one database, main");
    std::string address;
    if (!resolve(host, address)) return dbc->error("08001", "cannot resolve the host name " + host);
    if (dbc->loginTimeout > 0) TOV_SetConnectTimeout(static_cast<int32_t>(dbc->loginTimeout));
    TOV_HCONN h = 0;
    const int32_t rc = login(address, static_cast<uint16_t>(port), user, password, h);
    if (rc < 0 || h == 0) {
        volatile char* p = password.data();
        for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
        return libraryError(dbc, dbc, rc < 0 ? rc : -1, false,
                            ("connect to " + host + ":" + std::to_string(port)).c_str());
    }
    dbc->conn = h;
    dbc->connected = true;
    dbc->sessionLost = false;
    dbc->linkLost = false;
    dbc->host = address;
    dbc->port = static_cast<uint16_t>(port);
    dbc->user = user;
    dbc->password.swap(password);
    std::string text;
    if (!codePageGiven) {
        // The server says which code page its narrow texts are in: texts beyond it are
        // refused rather than stored where other clients could not read them.
        if (serverCommand(h, u"codepage", text) >= 0 && parseCodePage(text, cp)) {
        } else {
            cp = 65001;
        }
    }
    dbc->codePage = cp;
    if (serverCommand(h, u"version", text) >= 0) dbc->serverVersion = text;
    if (completed != nullptr) {
        // The password stays out of the completed string: it is not ours to hand around.
        *completed = "DRIVER={Quirn};SERVER=" + host + ";PORT=" + std::to_string(port) + ";UID={" +
                     user + "};CODEPAGE=" + std::to_string(cp);
        if (!dbc->dsn.empty()) *completed = "DSN=" + dbc->dsn + ";" + *completed;
    }
    return SQL_SUCCESS;
}

}  // namespace

// ---- the connection's thread ----

class Worker {
  public:
    struct Job {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int32_t rc = 0;
        std::function<int32_t(TOV_HCONN)> work;
        TOV_HCONN conn = 0;
    };
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void post(std::shared_ptr<Job> job) {
        {
            std::lock_guard g(m_);
            job_ = std::move(job);
        }
        cv_.notify_all();
    }

  private:
    void loop() {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock g(m_);
                cv_.wait(g, [this] { return stop_ || job_ != nullptr; });
                if (job_ == nullptr) return;
                job = std::move(job_);
            }
            const int32_t rc = job->work(job->conn);
            std::lock_guard g(job->m);
            job->rc = rc;
            job->done = true;
            job->cv.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<Job> job_;
    bool stop_ = false;
    std::thread thread_;
};

namespace {

// The threads that log out the sessions given up by a cancel. Each one also ends the old
// worker, whose thread finishes once the given-up call returns, so that cancels do not pile
// threads up; a finished one is joined at the next cancel, the rest when the driver is
// unloaded, so that no thread runs in code that is gone.
struct Abandoned {
    struct Closer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m;
    std::vector<Closer> closers;
    void reap() {
        for (auto it = closers.begin(); it != closers.end();) {
            if (*it->done) {
                it->thread.join();
                it = closers.erase(it);
            } else {
                ++it;
            }
        }
    }
    ~Abandoned() {
        std::lock_guard g(m);
        for (auto& c : closers) {
#ifdef _WIN32
            // Unloading holds the loader lock, under which no thread may be waited for: the
            // threads are left to the process's end.
            c.thread.detach();
#else
            if (c.thread.joinable()) c.thread.join();
#endif
        }
    }
};
Abandoned& abandoned() {
    static Abandoned a;
    return a;
}

}  // namespace

int32_t runCancellable(Stmt* st, std::function<int32_t(TOV_HCONN)> work, bool* wasCancelled) {
    Dbc* dbc = st->dbc;
    *wasCancelled = false;
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard g(dbc->workerLock);
        if (!dbc->worker) dbc->worker = std::make_shared<Worker>();
        worker = dbc->worker;
    }
    auto job = std::make_shared<Worker::Job>();
    job->work = std::move(work);
    job->conn = dbc->conn;
    st->cancelled = false;
    st->executing = true;
    worker->post(job);
    std::unique_lock g(job->m);
    while (!job->done) {
        job->cv.wait_for(g, std::chrono::milliseconds(20));
        if (job->done) break;
        if (st->cancelled.exchange(false)) {
            g.unlock();
            // Give the statement up as the command-line client does: its session is logged
            // out on a thread of its own, and the next statement logs in anew.
            {
                std::lock_guard w(dbc->workerLock);
                dbc->worker.reset();
            }
            const TOV_HCONN old = dbc->conn;
            dbc->conn = 0;
            dbc->sessionLost = true;
            auto& a = abandoned();
            std::lock_guard ag(a.m);
            a.reap();
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread closer([old, done, w = std::move(worker)]() mutable {
                TOV_CloseConn(old);
                w.reset();  // waits for the given-up call, which the logout ends
                *done = true;
            });
            a.closers.push_back({std::move(closer), std::move(done)});
            st->executing = false;
            *wasCancelled = true;
            return -1;
        }
    }
    st->executing = false;
    return job->rc;
}

Stmt* allocStmt(Dbc* dbc) {
    auto* st = new Stmt(dbc);
    dbc->stmts.push_back(st);
    return st;
}

void freeStmt(Stmt* st) {
    auto& list = st->dbc->stmts;
    list.erase(std::remove(list.begin(), list.end(), st), list.end());
    st->kind = Kind{};  // a handle used after its end is refused, not followed
    delete st;
}

Dbc::~Dbc() {
    // What the application left on the connection ends with it: a statement points back here.
    while (!stmts.empty()) freeStmt(stmts.back());
    forgetPassword();
    std::shared_ptr<Worker> w;
    {
        std::lock_guard g(workerLock);
        w = std::move(worker);
    }
}

void Dbc::forgetPassword() {
    volatile char* p = password.data();
    for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
    password.clear();
}

std::string Dbc::lastError() {
    std::string text;
    if (conn == 0 || serverCommand(conn, u"lasterror", text) < 0) return {};
    return text;
}

int32_t Dbc::relogin() {
    TOV_HCONN h = 0;
    const int32_t rc = login(host, port, user, password, h);
    if (rc < 0 || h == 0) return rc < 0 ? rc : -1;
    conn = h;
    sessionLost = false;
    return 0;
}

SQLRETURN connectWith(Dbc* dbc, const std::string& connStr, std::string* completed) {
    std::map<std::string, std::string> a;
    if (!parseConnectionString(connStr, a))
        return dbc->error("HY000",
                          "the connection string is not KEY=value;... (a brace left open?)");
    return connectWithAttributes(dbc, std::move(a), completed);
}

SQLRETURN connectDsn(Dbc* dbc, const std::string& dsn, const std::string& user,
                     const std::string& password) {
    std::map<std::string, std::string> a;
    a["DSN"] = dsn.empty() ? "DEFAULT" : dsn;
    if (!user.empty()) a["UID"] = user;
    if (!password.empty()) a["PWD"] = password;
    return connectWithAttributes(dbc, std::move(a), nullptr);
}

SQLRETURN disconnect(Dbc* dbc) {
    if (!dbc->connected) return dbc->error("08003", "the connection is not open");
    {
        std::lock_guard g(dbc->workerLock);
        dbc->worker.reset();
    }
    if (dbc->conn != 0) TOV_CloseConn(dbc->conn);
    dbc->conn = 0;
    dbc->connected = false;
    dbc->sessionLost = false;
    dbc->linkLost = false;
    dbc->forgetPassword();
    // Disconnected, the connection frees the statements still allocated on it: their record
    // sets went with the session, and the driver manager has dropped its records of them, so no
    // later call could free them. With the connection closed first, no statement talks to the
    // server on its way out.
    while (!dbc->stmts.empty()) freeStmt(dbc->stmts.back());
    return SQL_SUCCESS;
}

}  // namespace qodbc
