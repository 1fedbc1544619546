/*
 * Runs a scripted server on a loopback port, so that client tests can meet chosen answers and
 * faults and check what was sent. One thread accepts connections and starts a worker for each
 * unless the options say otherwise; the worker joins pages into a request, picks a response with
 * answer(), stores the request and writes the encoded pages. What workers and tests share sits
 * behind lock_, apart from the atomics stop_ and accepted_. That lock is not recursive, so
 * handlers run and workers are joined with it released.
 */
#include "peer/test_peer.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "proto/bytes.h"
#include "proto/wire.h"

namespace quirn::test {

using namespace quirn::wire;

Response ok(int32_t result, std::vector<uint8_t> data) {
    Response r;
    r.result = result;
    r.data = std::move(data);
    return r;
}

Response okText(const std::string& narrow, int32_t result) {
    return ok(result, std::vector<uint8_t>(narrow.begin(), narrow.end()));
}

// Builds the whole message first (header, data, zeroed trailer), then cuts it into pages. The
// optional fields of r replace the computed values unchecked, so a test can announce a length that
// does not fit.
std::vector<uint8_t> encodeReply(const Response& r, uint32_t serial, const uint32_t session[2]) {
    std::vector<uint8_t> message(kMessageHeaderSize + r.data.size() + kTrailerSize, 0);
    MessageHeader h;
    h.commandWord = static_cast<uint32_t>(r.result);
    h.totalLength = r.totalLength ? *r.totalLength : static_cast<uint32_t>(message.size());
    h.serial = r.serial ? *r.serial : serial;
    h.session[0] = r.session ? (*r.session)[0] : session[0];
    h.session[1] = r.session ? (*r.session)[1] : session[1];
    encodeHeader(h, message.data());
    if (!r.data.empty())
        std::memcpy(message.data() + kMessageHeaderSize, r.data.data(), r.data.size());

    const PageKey key = pageKey();
    const size_t P = kPagePayload;
    // Rounds up: with 1004 bytes to a page, 2000 bytes of data make a message of 2028 and (2028 +
    // 1003) / 1004 = 3 pages, of 1004, 1004 and 20 bytes.
    uint32_t count = static_cast<uint32_t>((message.size() + P - 1) / P);
    std::vector<uint8_t> out;
    out.reserve(message.size() + count * kPageHeadLen + 16);
    uint8_t page[kPageSize + 64];
    for (uint32_t i = 0; i < count; ++i) {
        const size_t off = i * P;
        size_t len = std::min(P, message.size() - off);
        PageHeader ph;
        ph.wPageLen = static_cast<uint16_t>(len);
        ph.byNextMode = r.nextMode;
        ph.byMode = r.mode == kModePlain ? kModeChecksum : r.mode;
        ph.dwPageNo = i;
        ph.dwPageCount = count;
        std::memcpy(page + kPageHeadLen, message.data() + off, len);
        if (r.fault == Fault::kShortFirstPage && i == 0)
            ph.wPageLen = static_cast<uint16_t>(len = 20);
        if (r.fault == Fault::kZeroPageCount) ph.dwPageCount = 0;
        if (r.fault == Fault::kChangingPageCount && i > 0) ph.dwPageCount = count + 1;
        if (r.fault == Fault::kPagesOutOfOrder && i == 1) ph.dwPageNo = 2;
        // The order matters: the header faults set above are protected along with the page, while
        // the byte changes below come after the protection and so disagree with it.
        protectPage(page, ph, key);
        if (r.fault == Fault::kBadCrc && i == 0) page[0] ^= 0x5A;
        if (r.fault == Fault::kBadPlainCrc && i == 0) page[2] ^= 0x5A;
        if (r.fault == Fault::kBadChecksum && i == 0) page[0] ^= 0x01;
        if (r.fault == Fault::kMode2 || r.mode == kModePlain) page[7] = kModePlain;
        // The false length goes in after protection, and a zero byte is added below so that a full
        // first page really carries the one byte too many that it announces.
        if (r.fault == Fault::kOversizedPage && i == 0) putU16le(page + 4, kPagePayload + 1);
        out.insert(out.end(), page, page + kPageHeadLen + len);
        if (r.fault == Fault::kOversizedPage && i == 0) out.insert(out.end(), 1, 0);
    }
    if (r.mutate) r.mutate(out);
    return out;
}

TestPeer::TestPeer() : TestPeer(Options{}) {}

TestPeer::TestPeer(Options options) : options_(options) {
    listenFd_ = net::listenLoopback(options_.backlog, &port_);
    if (listenFd_ == net::kNoSocket) throw std::runtime_error("test peer cannot listen");
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Stops in stages: the acceptor first, so that no new worker can appear, then the workers, then
// the sockets that no worker closed. Shutting a socket down wakes a worker blocked in a read.
TestPeer::~TestPeer() {
    stop_ = true;
    net::shutdownBoth(listenFd_);
    if (acceptThread_.joinable()) acceptThread_.join();
    net::closeSocket(listenFd_);
    std::map<int, std::thread> workers;
    {
        std::lock_guard g(lock_);
        for (auto& [n, fd] : fds_)
            if (fd != net::kNoSocket) net::shutdownBoth(fd);
        // Taken out under the lock and joined outside it: a worker needs lock_ to finish serve(),
        // so joining while holding it would hang.
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto& [n, t] : workers) t.join();
    std::lock_guard g(lock_);
    for (auto& [n, fd] : fds_)
        if (fd != net::kNoSocket) net::closeSocket(fd);
}

void TestPeer::acceptLoop() {
    while (!stop_) {
        if (!net::waitReadable(listenFd_, 100)) continue;
        if (stop_) break;
        const net::Socket fd = net::acceptOne(listenFd_);
        if (fd == net::kNoSocket) continue;
        const int number = ++accepted_;
        if (options_.closeOnAccept) {
            net::closeSocket(fd);
            continue;
        }
        net::setNoDelay(fd);
        // Connections that ended give back their threads: a long run (a fuzzer, a torture
        // test whose peer drops connections) would otherwise run out of them.
        std::vector<std::thread> ended;
        {
            std::lock_guard g(lock_);
            for (const int n : finished_) {
                auto it = workers_.find(n);
                if (it == workers_.end()) continue;
                ended.push_back(std::move(it->second));
                workers_.erase(it);
                fds_.erase(n);
            }
            finished_.clear();
            fds_[number] = fd;
            // The worker starts while the lock is held. However soon it ends, serve() has to wait
            // for the lock before listing the number as finished, and by then workers_ has its
            // entry.
            if (options_.serve)
                workers_.emplace(number, std::thread([this, fd, number] { serve(fd, number); }));
        }
        for (auto& t : ended) t.join();
    }
}

// Sleeps in slices of at most 10 ms so that a stop cuts a long delay short. False means that the
// peer is stopping.
bool TestPeer::sleepUnlessStopped(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    return !stop_;
}

// Loops because one receive may bring only part of the bytes. A result of 0 or less counts as the
// end; n of 0 succeeds without reading, as an empty page payload needs.
bool readFull(net::Socket fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const long r = net::recvSome(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
bool writeFull(net::Socket fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const long r = net::sendSome(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Closing the socket and marking it kNoSocket happen under one lock. Otherwise dropConnections()
// or the destructor could shut down a descriptor number that the system has meanwhile given to
// another connection.
void TestPeer::serve(net::Socket fd, int number) {
    serveConnection(fd, number);
    std::lock_guard g(lock_);
    net::closeSocket(fd);
    fds_[number] = net::kNoSocket;
    finished_.push_back(number);
}

// Reads requests until the client closes, a page length is too large or sendReply() ends the
// connection. A request with a bad page is noted in problems_ and gets no answer, but the
// connection stays.
void TestPeer::serveConnection(net::Socket fd, int number) {
    const PageKey key = pageKey();
    for (;;) {
        Request req;
        req.connection = number;
        std::vector<uint8_t> message;
        uint32_t pages = 0, count = 0;
        bool good = true;
        // Reads at least one page, and takes the count from the latest one, so an announced count
        // of 0 ends the message after a single page.
        do {
            uint8_t page[kPageSizeMode2];
            if (!readFull(fd, page, kPageHeadLen)) return;
            const PageHeader ph = decodePageHeader(page);
            if (ph.wPageLen > kPagePayloadMode2 || !readFull(fd, page + kPageHeadLen, ph.wPageLen))
                return;
            uint8_t mode = 0;
            // Reading goes on after a bad page so that the next request starts at a page boundary.
            if (!checkPage(page, ph, mode, key)) {
                std::lock_guard g(lock_);
                problems_.push_back("page " + std::to_string(ph.dwPageNo) + " failed its check");
                good = false;
            }
            if (ph.dwPageNo != pages) {
                std::lock_guard g(lock_);
                problems_.push_back("page out of order");
                good = false;
            }
            req.pageMode = ph.byMode;
            req.nextMode = ph.byNextMode;
            req.pageLens.push_back(ph.wPageLen);
            message.insert(message.end(), page + kPageHeadLen, page + kPageHeadLen + ph.wPageLen);
            count = ph.dwPageCount;
            ++pages;
        } while (pages < count);
        if (!good || message.size() < static_cast<size_t>(kEmptyMessageSize)) {
            std::lock_guard g(lock_);
            problems_.push_back("unusable request");
            continue;
        }
        const MessageHeader h = decodeHeader(message.data());
        // The low half is the main command, the high half the sub command: 0x00040011 is 17:4.
        req.main = h.commandWord & 0xFFFF;
        req.sub = h.commandWord >> 16;
        req.serial = h.serial;
        req.totalLength = h.totalLength;
        req.session[0] = h.session[0];
        req.session[1] = h.session[1];
        if (h.totalLength != message.size()) {
            std::lock_guard g(lock_);
            problems_.push_back("totalLength does not match the pages");
        }
        req.body.assign(message.begin() + kMessageHeaderSize, message.end() - kTrailerSize);
        req.trailer.assign(message.end() - kTrailerSize, message.end());

        // The request is stored after the answer is chosen, so a handler that calls requests()
        // does not find the one it is answering; and before the reply, so a client that has its
        // reply finds the request listed.
        Response r = answer(req);
        recordReply(req, r);
        {
            std::lock_guard g(lock_);
            requests_.push_back(req);
        }
        arrived_.notify_all();
        if (!sendReply(fd, r, req)) return;
    }
}

// With QUIRN_PEER_RECORD set to a folder, every plain answer the suites script is kept there
// as the command, the result and the data, and the request's body beside it: the fuzzers take
// them as seeds, replies and requests the tests know to be right.
void TestPeer::recordReply(const Request& req, const Response& r) {
    static const char* folder = std::getenv("QUIRN_PEER_RECORD");
    if (folder == nullptr || r.fault != Fault::kNone || r.mutate || r.totalLength) return;
    const auto keep = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        // A 32-bit FNV-1a hash in the file name: equal bytes for the same command land in the same
        // file instead of piling up.
        uint32_t hash = 2166136261u;
        for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
        const std::string path = std::string(folder) + "/" + name + "-" + std::to_string(req.main) +
                                 "-" + std::to_string(req.sub) + "-" + std::to_string(hash);
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    };
    std::vector<uint8_t> reply(4);
    putU32le(reply.data(), static_cast<uint32_t>(r.result));
    reply.insert(reply.end(), r.data.begin(), r.data.end());
    keep("reply", reply);
    keep("request", req.body);  // for the server's request fuzzer
}

// Chooses in a fixed order: the next one-time response whatever the command, then the script for
// this command, then the handler, then the built-in answers.
Response TestPeer::answer(const Request& req) {
    // Copied under the lock and called after its release, so a handler may use the peer's own
    // methods, which take lock_ themselves.
    std::function<Response(const Request&)> handler;
    {
        std::lock_guard g(lock_);
        if (!once_.empty()) {
            Response r = once_.front();
            once_.erase(once_.begin());
            return r;
        }
        auto it = scripts_.find(req.main | (req.sub << 16));
        if (it != scripts_.end()) return it->second;
        handler = handler_;
    }
    if (handler) return handler(req);
    if (req.main == 19 && req.sub == 0) {
        Response r = ok(0, std::vector<uint8_t>(132, 0x11));
        std::lock_guard g(lock_);
        ++sessionCounter_;
        // The counter makes successive logins differ: the first gets 0xC0DE0001 and 0x5E550001.
        // Setting r.session replaces the echo of the request's session.
        lastSession_ = {0xC0DE0000u + sessionCounter_, 0x5E550000u + sessionCounter_};
        r.session = lastSession_;
        return r;
    }
    return ok();
}

// Returns false when the connection is to end, which makes serveConnection() return and serve()
// close the socket.
bool TestPeer::sendReply(net::Socket fd, const Response& r, const Request& req) {
    if (r.delayMs > 0 && !sleepUnlessStopped(r.delayMs)) return false;
    switch (r.fault) {
        case Fault::kCloseNow:
            return false;
        case Fault::kUrgentNoAnswer:
            net::sendUrgentByte(fd);
            [[fallthrough]];
        case Fault::kNoAnswer:
            while (sleepUnlessStopped(50)) {
            }
            return false;
        default:
            break;
    }
    const std::vector<uint8_t> bytes = encodeReply(r, req.serial, req.session);
    if (r.fault == Fault::kCloseMidPage) {
        // Covers the page header and 10 bytes of payload, which leaves the client waiting for the
        // rest. The pause gives it time to read this part before the close.
        writeFull(fd, bytes.data(), std::min<size_t>(bytes.size(), kPageHeadLen + 10));
        sleepUnlessStopped(50);
        return false;
    }
    if (r.stallInPageMs > 0) {
        const size_t half = std::min<size_t>(bytes.size(), kPageHeadLen + 8);
        if (!writeFull(fd, bytes.data(), half)) return false;
        if (!sleepUnlessStopped(r.stallInPageMs)) return false;
        if (!writeFull(fd, bytes.data() + half, bytes.size() - half)) return false;
    } else if (r.segmentBytes > 0) {
        // 1000 bytes in segments of 400 go out as 400, 400 and 200, with the pause after the last
        // one too.
        for (size_t off = 0; off < bytes.size(); off += static_cast<size_t>(r.segmentBytes)) {
            const size_t n =
                std::min<size_t>(static_cast<size_t>(r.segmentBytes), bytes.size() - off);
            if (!writeFull(fd, bytes.data() + off, n)) return false;
            if (r.segmentPauseMs > 0 && !sleepUnlessStopped(r.segmentPauseMs)) return false;
        }
    } else if (!writeFull(fd, bytes.data(), bytes.size())) {
        return false;
    }
    return !r.closeAfter;
}

void TestPeer::setHandler(std::function<Response(const Request&)> handler) {
    std::lock_guard g(lock_);
    handler_ = std::move(handler);
}

void TestPeer::script(uint32_t main, uint32_t sub, Response r) {
    std::lock_guard g(lock_);
    // main has to fit in 16 bits to keep clear of sub in the key. A second script for a command
    // replaces the first.
    scripts_[main | (sub << 16)] = std::move(r);
}

void TestPeer::scriptOnce(Response r) {
    std::lock_guard g(lock_);
    once_.push_back(std::move(r));
}

void TestPeer::clearScripts() {
    std::lock_guard g(lock_);
    scripts_.clear();
    once_.clear();
}

std::vector<Request> TestPeer::requests() {
    std::lock_guard g(lock_);
    return requests_;
}

void TestPeer::clearRequests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

size_t TestPeer::requestCount() {
    std::lock_guard g(lock_);
    return requests_.size();
}

std::vector<Request> TestPeer::requestsFor(uint32_t main, uint32_t sub) {
    std::lock_guard g(lock_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.main == main && r.sub == sub) out.push_back(r);
    return out;
}

Request TestPeer::lastRequest() {
    std::lock_guard g(lock_);
    return requests_.empty() ? Request{} : requests_.back();
}

// The predicate is tested before waiting too, so requests that arrived earlier count, back to the
// last clearRequests().
bool TestPeer::waitRequests(size_t n, int timeoutMs) {
    std::unique_lock g(lock_);
    return arrived_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= n; });
}

int TestPeer::waitAccepted(int n, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (accepted_.load() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return accepted_.load();
}

int TestPeer::openConnections() {
    std::lock_guard g(lock_);
    int n = 0;
    for (auto& [k, fd] : fds_) n += fd != net::kNoSocket;
    return n;
}

std::vector<std::string> TestPeer::problems() {
    std::lock_guard g(lock_);
    return problems_;
}

std::array<uint32_t, 2> TestPeer::lastIssuedSession() {
    std::lock_guard g(lock_);
    return lastSession_;
}

// Only shuts the sockets down: a worker that is reading then sees the end and closes its socket
// itself, so openConnections() may fall a little later.
void TestPeer::dropConnections() {
    std::lock_guard g(lock_);
    for (auto& [n, fd] : fds_)
        if (fd != net::kNoSocket) net::shutdownBoth(fd);
}

}  // namespace quirn::test
