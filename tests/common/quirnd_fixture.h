// Starts quirnd as a child process on 127.0.0.1 with a fresh data directory, and talks to it
// through the library and through raw sockets. The child stops when the fixture goes away,
// and by itself after a few minutes if the test process dies first.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peer/fixtures.h"
#include "proto/bytes.h"
#include "proto/wire.h"
#include "quirn/tov.h"

// Set by the build for the server suites; without it they skip.
#ifndef QUIRND_PATH
#define QUIRND_PATH ""
#define QUIRND_MISSING 1
#endif

extern char** environ;

namespace quirn::test {

inline constexpr const char* kAdminPassword = "secret";

class Quirnd {
  public:
    // Starts the server on a fresh directory (or on dir, to restart over old data).
    // With a log file the server logs (no --quiet) into it instead of standard error; program
    // names another build of it (the benchmarks compare one with another).
    explicit Quirnd(std::vector<std::string> extra = {}, std::filesystem::path dir = {},
                    std::filesystem::path logFile = {}, std::string program = QUIRND_PATH)
        : program_(std::move(program)), logFile_(std::move(logFile)) {
        if (dir.empty()) {
            char tmpl[] = "/tmp/quirnd-test-XXXXXX";
            dir_ = mkdtemp(tmpl);
            owned_ = true;
        } else {
            dir_ = dir;
        }
        start(extra);
    }
    ~Quirnd() {
        // A clean stop exits 0 (under the sanitizers a report makes it fail).
        const bool wasRunning = pid_ > 0;
        const int status = stop(SIGTERM);
        if (wasRunning) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "quirnd ended with status " << status;
        }
        if (owned_) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Quirnd(const Quirnd&) = delete;
    Quirnd& operator=(const Quirnd&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    const std::filesystem::path& dir() const { return dir_; }
    // Keeps the data directory when this object goes away (for a restart over it).
    void keepData() { owned_ = false; }
    // Removes the data directory when this object goes away, also one it was started over.
    void adoptData() { owned_ = true; }

    // Sends a signal and waits for the exit; returns the exit status (or -1).
    int stop(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        return status;
    }

    // Stops the process with SIGSTOP and waits until it is stopped: the signal is only queued
    // when kill() returns, and a busy machine may let its threads answer a request first.
    bool pause() {
        if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
        while (std::chrono::steady_clock::now() < end) {
            char buf[256] = {};
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) return false;
            const ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            // "pid (name) S ...": the state follows the name's closing parenthesis.
            const char* close = n > 0 ? std::strrchr(buf, ')') : nullptr;
            if (close != nullptr && close[1] == ' ' && close[2] == 'T') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

    // Whether the process is still alive (it did not crash).
    bool alive() {
        if (pid_ <= 0) return false;
        int status;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

  private:
    void start(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {
            program_,           "--data",       dir_.string(),   "--port", "0",
            "--admin-password", kAdminPassword, "--max-runtime", "300"};
        if (logFile_.empty()) args.push_back("--quiet");
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        if (!logFile_.empty())
            posix_spawn_file_actions_addopen(&fa, 2, logFile_.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        if (posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
        pid_ = pid;
        // The first line of standard output names the port.
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            const auto at = text.find("listening on 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 23)));
                return;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }

    std::string program_;
    std::filesystem::path dir_;
    std::filesystem::path logFile_;
    bool owned_ = false;
    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens: bound and closed again.
inline uint16_t deadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A table definition in its wire form: name, size, table attributes, then the fields (name,
// type number), each declared with the given length.
inline std::vector<uint8_t> tableDefinition(const std::string& name,
                                            const std::vector<std::pair<std::string, int>>& fields,
                                            uint32_t length = 200) {
    std::vector<uint8_t> b(696 + 216 * fields.size(), 0);
    std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 255));
    wire::putU32le(b.data() + 256, static_cast<uint32_t>(b.size()));
    wire::putU32le(b.data() + 688, static_cast<uint32_t>(fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
        uint8_t* f = b.data() + 696 + 216 * i;
        std::memcpy(f, fields[i].first.data(), std::min<size_t>(fields[i].first.size(), 63));
        wire::putU16le(f + 176, static_cast<uint16_t>(fields[i].second << 4));
        wire::putU32le(f + 196, length);
    }
    return b;
}

// Sends any command through TOV_CommandEx; the reply (at most room bytes) goes to *reply.
inline int32_t command(TOV_HCONN h, uint32_t m, uint32_t s, const std::vector<uint8_t>& block,
                       std::vector<uint8_t>* reply = nullptr, int32_t room = 1 << 20) {
    std::vector<uint8_t> buf(static_cast<size_t>(room) + 1);
    int32_t len = room;
    const int32_t r =
        TOV_CommandEx(h, m, s, 30, buf.data(), &len, block.data(),
                      static_cast<int32_t>(block.size()), 0, nullptr, 0, 0, nullptr, 0);
    if (reply) reply->assign(buf.begin(), buf.begin() + std::max(0, std::min(len, room)));
    return r;
}

// A RecordText for TOV_AddRecord / TOV_AppentTable.
struct RecordTextBuf {
    std::vector<uint8_t> bytes;
    RecordTextBuf(const std::u16string& table, const std::u16string& text) {
        bytes.resize(offsetof(RecordText, szText) + (text.size() + 1) * 2, 0);
        auto* r = reinterpret_cast<RecordText*>(bytes.data());
        std::memcpy(r->szTable, table.data(), table.size() * 2);
        r->nLen = static_cast<int32_t>(text.size() * 3 + 1);
        std::memcpy(r->szText, text.data(), text.size() * 2);
    }
    const RecordText* get() const { return reinterpret_cast<const RecordText*>(bytes.data()); }
};

// Logs in; returns the result and the handle.
inline int32_t openConn(uint16_t port, TOV_HCONN& h, const std::u16string& user = u"admin",
                        const std::u16string& password = u"secret") {
    const LoginRecord rec = loginRecord(user, password);
    h = 0;
    return TOV_OpenConn(u"127.0.0.1", port, &rec, &h);
}

// A fixture with a fresh quirnd and an administrator's connection h to it. A fixture built on
// it calls QuirndTest::SetUp() first and returns when ready() is false (the test was skipped or
// the server did not come up), and calls QuirndTest::TearDown() last.
class QuirndTest : public ::testing::Test {
  protected:
    // options: the server's command-line options for the whole fixture.
    explicit QuirndTest(std::vector<std::string> options = {}) : options_(std::move(options)) {}

    void SetUp() override {
#ifdef QUIRND_MISSING
        GTEST_SKIP() << "quirnd is not built";
#endif
        start(options_);
    }
    void TearDown() override {
        if (h) TOV_CloseConn(h);
        h = 0;
    }
    static bool ready() {
        return !IsSkipped() && !HasFatalFailure();
    }

    // A new session of an account with its password (0 when the login failed, which fails the
    // test).
    TOV_HCONN login(const std::u16string& user, const std::u16string& password = u"pw") {
        TOV_HCONN c = 0;
        EXPECT_EQ(openConn(server->port(), c, user, password), 0) << "login of " << utf8(user);
        return c;
    }

    // Starts a server (over the data in dir when given) that logs into logFile when that is
    // set, and logs in to it.
    void start(std::vector<std::string> options = {}, std::filesystem::path dir = {}) {
        server = std::make_unique<Quirnd>(std::move(options), std::move(dir), logFile);
        ASSERT_NE(server->port(), 0) << "quirnd did not start";
        ASSERT_EQ(openConn(server->port(), h), 0);
    }
    // Closes h, stops the server and starts it again over the same data with the options.
    void restart(std::vector<std::string> options = {}) {
        if (h) TOV_CloseConn(h);
        h = 0;
        server->keepData();
        const std::filesystem::path dir = server->dir();
        server.reset();
        start(std::move(options), dir);
        server->adoptData();
    }

    std::unique_ptr<Quirnd> server;
    TOV_HCONN h = 0;
    // Where the server logs instead of standard error (set before SetUp or start).
    std::filesystem::path logFile;

  private:
    std::vector<std::string> options_;
};

// A raw TCP client that builds requests from pages itself.
class RawClient {
  public:
    // from: the loopback address to connect from (host order; 0 lets the system choose).
    explicit RawClient(uint16_t port, uint32_t from = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(from);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    bool sendBytes(const std::vector<uint8_t>& b) {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t r = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

    // The pages of a request message (mode 1 unless told).
    static std::vector<uint8_t> pages(uint32_t main, uint32_t sub, const std::vector<uint8_t>& body,
                                      const uint32_t session[2], uint32_t serial = 7,
                                      uint8_t mode = wire::kModeChecksum) {
        std::vector<uint8_t> msg(wire::kMessageHeaderSize + body.size() + wire::kTrailerSize, 0);
        wire::MessageHeader h;
        h.commandWord = wire::commandWord(main, sub);
        h.totalLength = static_cast<uint32_t>(msg.size());
        h.serial = serial;
        h.session[0] = session[0];
        h.session[1] = session[1];
        wire::encodeHeader(h, msg.data());
        if (!body.empty())
            std::memcpy(msg.data() + wire::kMessageHeaderSize, body.data(), body.size());
        std::vector<uint8_t> out;
        const size_t P = wire::kPagePayload;
        const uint32_t count = static_cast<uint32_t>((msg.size() + P - 1) / P);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t len = std::min(P, msg.size() - i * P);
            std::vector<uint8_t> page(wire::kPageHeadLen + len);
            std::memcpy(page.data() + wire::kPageHeadLen, msg.data() + i * P, len);
            wire::PageHeader ph;
            ph.wPageLen = static_cast<uint16_t>(len);
            ph.byMode = mode;
            ph.byNextMode = 1;
            ph.dwPageNo = i;
            ph.dwPageCount = count;
            wire::protectPage(page.data(), ph, wire::pageKey());
            out.insert(out.end(), page.begin(), page.end());
        }
        return out;
    }

    struct Reply {
        bool ok = false;  // false: closed or timed out
        wire::MessageHeader header;
        std::vector<uint8_t> data;
        uint8_t pageMode = 0xFF, nextMode = 0xFF;  // of the first page
    };

    // Reads one reply within timeoutMs.
    Reply read(int timeoutMs = 5000) {
        Reply r;
        std::vector<uint8_t> msg;
        uint32_t pages = 0, count = 1;
        while (pages < count) {
            uint8_t head[wire::kPageHeadLen];
            if (!readFull(head, sizeof head, timeoutMs)) return r;
            const wire::PageHeader ph = wire::decodePageHeader(head);
            std::vector<uint8_t> page(wire::kPageHeadLen + ph.wPageLen);
            std::memcpy(page.data(), head, sizeof head);
            if (!readFull(page.data() + wire::kPageHeadLen, ph.wPageLen, timeoutMs)) return r;
            uint8_t mode = 0;
            if (!wire::checkPage(page.data(), ph, mode, wire::pageKey())) return r;
            msg.insert(msg.end(), page.begin() + wire::kPageHeadLen, page.end());
            if (pages == 0) r.pageMode = ph.byMode, r.nextMode = ph.byNextMode;
            count = ph.dwPageCount;
            ++pages;
        }
        if (msg.size() < static_cast<size_t>(wire::kEmptyMessageSize)) return r;
        r.header = wire::decodeHeader(msg.data());
        r.data.assign(msg.begin() + wire::kMessageHeaderSize, msg.end() - wire::kTrailerSize);
        r.ok = true;
        return r;
    }

    // True when the server closed the connection (reads end) within timeoutMs.
    bool closedByPeer(int timeoutMs = 5000) {
        uint8_t b[256];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return true;
        }
        return false;
    }

  private:
    bool readFull(uint8_t* p, size_t n, int timeoutMs) {
        while (n > 0) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, timeoutMs) <= 0) return false;
            const ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
};

}  // namespace quirn::test
