// A small server of our own that speaks the server side of the page protocol on 127.0.0.1.
// Tests script its answers and faults, and read back every request it received.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/net.h"

namespace quirn::test {

// One request as the peer received it.
struct Request {
    uint32_t main = 0, sub = 0, serial = 0, totalLength = 0;
    uint32_t session[2] = {0, 0};
    std::vector<uint8_t> body;       // the bytes between the message header and the trailer
    std::vector<uint8_t> trailer;    // the last 4 bytes of the message
    uint8_t pageMode = 0;            // mode of the request's pages
    uint8_t nextMode = 0;            // what the client asked for in byNextMode
    std::vector<uint16_t> pageLens;  // payload length of each page
    int connection = 0;              // which accepted connection it came on (1, 2, ...)
    std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

enum class Fault {
    kNone,
    kCloseNow,           // close the connection instead of answering
    kCloseMidPage,       // send half of the first page, then close
    kNoAnswer,           // keep the connection open and never answer
    kUrgentNoAnswer,     // send one urgent (out-of-band) byte, then never answer
    kBadCrc,             // mode-0 page with a wrong CRC of the enciphered payload
    kBadPlainCrc,        // mode-0 page whose deciphered payload fails its CRC
    kBadChecksum,        // mode-1 page with a wrong sum
    kMode2,              // page marked as mode 2
    kOversizedPage,      // wPageLen beyond 1004
    kPagesOutOfOrder,    // second page numbered 2
    kZeroPageCount,      // dwPageCount 0
    kChangingPageCount,  // later pages announce another page count
    kShortFirstPage,     // a single page too short to hold the header and trailer
    kUnasked,            // send a stray page right after accepting, before any request
};

struct Response {
    int32_t result = 0;
    std::vector<uint8_t> data;
    uint8_t mode = 1;                                // page mode of the reply
    uint8_t nextMode = 1;                            // byNextMode in every reply page
    std::optional<uint32_t> serial;                  // default: echo the request
    std::optional<std::array<uint32_t, 2>> session;  // default: echo the request
    std::optional<uint32_t> totalLength;             // default: 28 + data
    Fault fault = Fault::kNone;
    int delayMs = 0;          // wait before answering
    int segmentBytes = 0;     // write the reply in segments of this size...
    int segmentPauseMs = 0;   // ...with this pause between them
    int stallInPageMs = 0;    // pause in the middle of the first page
    bool closeAfter = false;  // close the connection once the answer is out
    // Last word on the pages as they go out (for faults the list above lacks).
    std::function<void(std::vector<uint8_t>& bytes)> mutate;
};

// Blocking reads and writes of exactly n bytes; false when the connection ends first.
bool readFull(net::Socket fd, uint8_t* p, size_t n);
bool writeFull(net::Socket fd, const uint8_t* p, size_t n);

Response ok(int32_t result = 0, std::vector<uint8_t> data = {});
Response okText(const std::string& narrow, int32_t result = 0);

// Encodes a reply message as the pages a server sends (used by the peer and by the benchmarks).
std::vector<uint8_t> encodeReply(const Response& r, uint32_t serial, const uint32_t session[2]);

class TestPeer {
  public:
    struct Options {
        bool serve = true;           // false: accept connections and hold them, never read
        bool closeOnAccept = false;  // close each connection right after accepting
        int backlog = 1024;
    };
    TestPeer();
    explicit TestPeer(Options options);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    uint16_t port() const { return port_; }
    const char16_t* address() const { return u"127.0.0.1"; }

    // Answers every request; the default logs in (19:0: result 0, 132 bytes, a fresh session),
    // logs out (20:0) and answers anything else with result 0 and no data.
    void setHandler(std::function<Response(const Request&)> handler);
    // Answers one command with a fixed response (before the handler is asked).
    void script(uint32_t main, uint32_t sub, Response r);
    // Answers the next request of any command with r, once.
    void scriptOnce(Response r);
    void clearScripts();

    std::vector<Request> requests();
    // Forgets the requests received so far (long runs such as benchmarks keep memory flat).
    void clearRequests();
    size_t requestCount();
    // Requests of one command, in arrival order.
    std::vector<Request> requestsFor(uint32_t main, uint32_t sub);
    Request lastRequest();
    // Waits until at least n requests arrived (false after timeoutMs).
    bool waitRequests(size_t n, int timeoutMs = 5000);
    int connectionsAccepted() const { return accepted_.load(); }
    // Waits until at least n connections were accepted; returns how many were.
    int waitAccepted(int n, int timeoutMs = 5000);
    int openConnections();
    // Problems the peer found in what it received (bad pages, checks that failed).
    std::vector<std::string> problems();

    // The session the default handler issued most recently.
    std::array<uint32_t, 2> lastIssuedSession();

    // Closes every accepted connection (pooled sockets on the client go stale).
    void dropConnections();

  private:
    void acceptLoop();
    void serve(net::Socket fd, int number);
    void serveConnection(net::Socket fd, int number);
    Response answer(const Request& req);
    void recordReply(const Request& req, const Response& r);
    bool sendReply(net::Socket fd, const Response& r, const Request& req);
    bool sleepUnlessStopped(int ms);

    Options options_;
    net::Socket listenFd_ = net::kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptThread_;

    std::mutex lock_;
    std::condition_variable arrived_;
    std::map<int, std::thread> workers_;  // connection number -> its thread
    std::vector<int> finished_;           // connections whose thread is about to end
    std::map<int, net::Socket> fds_;      // connection number -> socket (kNoSocket once closed)
    std::vector<Request> requests_;
    std::vector<std::string> problems_;
    std::function<Response(const Request&)> handler_;
    std::map<uint32_t, Response> scripts_;  // key: main | sub << 16
    std::vector<Response> once_;
    std::array<uint32_t, 2> lastSession_{0, 0};
    uint32_t sessionCounter_ = 0;
};

}  // namespace quirn::test
