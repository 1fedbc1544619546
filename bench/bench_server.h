// A fake server for the benchmarks: it answers every request with reply pages computed once,
// patching only the serial and session words (and the page check they fall under), so that
// what is measured is the client's side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/test_peer.h"
#include "proto/bytes.h"
#include "proto/wire.h"

namespace quirn::bench {

using quirn::test::readFull;
using quirn::test::writeFull;

// The pages of one message in mode 1, with its header words at payload offsets 0..23 of page 0.
inline std::vector<uint8_t> buildPages(uint32_t word1, size_t dataLen, uint8_t nextMode = 1) {
    using namespace quirn::wire;
    // The buffer starts zeroed, which supplies the trailer, and leaves the serial and session
    // words for patchWord to fill in later.
    std::vector<uint8_t> msg(kMessageHeaderSize + dataLen + kTrailerSize, 0);
    MessageHeader h;
    h.commandWord = word1;
    h.totalLength = static_cast<uint32_t>(msg.size());
    encodeHeader(h, msg.data());
    // The filler is a fixed pattern that wraps at 256, so byte 20 holds 260 - 256 = 4.
    for (size_t i = 0; i < dataLen; ++i) msg[kMessageHeaderSize + i] = static_cast<uint8_t>(i * 13);
    // Rounds up: a message of exactly kPagePayload bytes takes one page, and one byte more takes
    // two.
    const uint32_t count = static_cast<uint32_t>((msg.size() + kPagePayload - 1) / kPagePayload);
    std::vector<uint8_t> out;
    const PageKey key = pageKey();
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t page[kPageSize];
        const size_t len = std::min<size_t>(kPagePayload, msg.size() - i * kPagePayload);
        std::memcpy(page + kPageHeadLen, msg.data() + i * kPagePayload, len);
        PageHeader ph;
        ph.wPageLen = static_cast<uint16_t>(len);
        ph.byMode = kModeChecksum;
        ph.byNextMode = nextMode;
        ph.dwPageNo = i;
        ph.dwPageCount = count;
        // This comes after the payload is in place, because the page check covers the payload
        // words too.
        protectPage(page, ph, key);
        // Only the used part of a page is appended, so a short last page is followed by no padding
        // and the result can be written to a socket as it stands.
        out.insert(out.end(), page, page + kPageHeadLen + len);
    }
    return out;
}

// Replaces a word of page 0's payload and keeps the mode-1 sum right.
inline void patchWord(std::vector<uint8_t>& pages, size_t payloadOffset, uint32_t value) {
    // The sum is the first word of the page, and it is corrected by the difference instead of
    // being recomputed: changing a word from 5 to 9 raises it by 4. Unsigned wrap-around keeps
    // this right when the new value is smaller. It works only for a word that lies wholly in page
    // 0 of a mode-1 message, and it can be repeated on the same buffer.
    uint8_t* w = pages.data() + wire::kPageHeadLen + payloadOffset;
    const uint32_t old = wire::getU32le(w);
    wire::putU32le(w, value);
    wire::putU32le(pages.data(), wire::getU32le(pages.data()) - old + value);
}

// One thread accepts connections and each connection gets a thread of its own running serve(). The
// prepared replies are finished before the acceptor starts and are only copied afterwards, so they
// need no lock; lock_ covers fds_ and workers_, which the acceptor fills.
class BenchServer {
  public:
    explicit BenchServer(size_t replyDataLen)
        : reply_(buildPages(0, replyDataLen)), login_(buildPages(0, 132)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listen_, 256);
        // The address was bound with port 0, so the system picked a free port; it has to be asked
        // for before port() can hand it out.
        socklen_t len = sizeof sa;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        patchWord(login_, 16, 0xAAAA0001u);  // the session the login hands out
        patchWord(login_, 20, 0xBBBB0002u);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. The acceptor is joined first, so no connection or worker can be added
    // afterwards. Shutting the sockets down then makes blocked reads fail, which ends the workers.
    // The descriptors are closed only after the joins, so that no worker can touch a number the
    // system has given to something else.
    ~BenchServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_);
        {
            std::lock_guard g(lock_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    uint16_t port() const { return port_; }

  private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The timeout makes the loop look at stop_ at least about every 100 ms, even when
            // nobody connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Descriptor and worker are recorded under one lock, so the destructor finds both.
            std::lock_guard g(lock_);
            fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Serves one connection until a read or write fails. It does not close fd, which stays in fds_
    // for the destructor.
    void serve(int fd) {
        const wire::PageKey key = wire::pageKey();
        // patchWord changes these buffers for each request, so every connection works on its own
        // copies.
        std::vector<uint8_t> reply = reply_, login = login_;
        uint8_t page[wire::kPageSize];
        for (;;) {
            uint32_t serial = 0, s0 = 0, s1 = 0, main = 0, pages = 0, count = 0;
            // Reads a whole request before answering, so that no leftover page is taken for the
            // start of the next one. A page count of 0 ends the loop after one page, like a count
            // of 1.
            do {
                if (!readFull(fd, page, wire::kPageHeadLen)) return;
                const wire::PageHeader ph = wire::decodePageHeader(page);
                // The length comes from the wire and must be checked before that many bytes are
                // read into the fixed page buffer.
                if (ph.wPageLen > wire::kPagePayload ||
                    !readFull(fd, page + wire::kPageHeadLen, ph.wPageLen))
                    return;
                // The header words are all in the first page, so later pages are read and dropped
                // without being deciphered.
                if (pages == 0) {
                    if (ph.byMode == wire::kModeCipher)
                        wire::decipher(page + wire::kPageHeadLen, ph.wPageLen, key);
                    const uint8_t* p = page + wire::kPageHeadLen;
                    // The low half of the command word selects the reply: 0x00010013 gives 19, the
                    // login.
                    main = wire::getU32le(p + 4) & 0xFFFF;
                    serial = wire::getU32le(p + 12);
                    s0 = wire::getU32le(p + 16);
                    s1 = wire::getU32le(p + 20);
                }
                count = ph.dwPageCount;
                ++pages;
            } while (pages < count);
            std::vector<uint8_t>& out = main == 19 ? login : reply;
            patchWord(out, 12, serial);
            // Other replies echo the session words of the request, while a login reply keeps the
            // ones set in the constructor.
            if (main != 19) {
                patchWord(out, 16, s0);
                patchWord(out, 20, s1);
            }
            if (!writeFull(fd, out.data(), out.size())) return;
        }
    }

    std::vector<uint8_t> reply_, login_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Started in the constructor's body, when the members declared below it already exist.
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

// A client that does the least a client can: send precomputed request pages, read the reply.
class RawClient {
  public:
    // Makes no login: it writes in the same session words that BenchServer puts in its login
    // reply.
    RawClient(uint16_t port, size_t requestBodyLen)
        : request_(buildPages(wire::commandWord(50, 0), requestBodyLen)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        patchWord(request_, 16, 0xAAAA0001u);
        patchWord(request_, 20, 0xBBBB0002u);
        // Request pages travel in mode 1, as the library's do once the server asked for it.
    }
    ~RawClient() { ::close(fd_); }
    // One exchange; the reply data goes to out. False on any failure.
    bool roundTrip(uint8_t* out, size_t cap, bool withWaits = false) {
        // Counts up before use, so the first request carries serial 1. The reply's serial is not
        // compared.
        patchWord(request_, 12, ++serial_);
        if (withWaits) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            ::poll(&p, 1, 3000);
        }
        if (!writeFull(fd_, request_.data(), request_.size())) return false;
        if (withWaits) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 1000);
        }
        uint8_t page[wire::kPageSize];
        uint32_t pages = 0, count = 0;
        size_t placed = 0;
        do {
            if (!readFull(fd_, page, wire::kPageHeadLen)) return false;
            const wire::PageHeader ph = wire::decodePageHeader(page);
            if (ph.wPageLen > wire::kPagePayload ||
                !readFull(fd_, page + wire::kPageHeadLen, ph.wPageLen))
                return false;
            // The message header is left out of the copied data, but the trailer is not; cap cuts
            // it off. For a one-page reply of 976 data bytes and a cap of 977, the page offers
            // 1004 - 24 = 980 bytes and 977 are copied.
            const size_t skip = pages == 0 ? wire::kMessageHeaderSize : 0;
            const size_t n = std::min<size_t>(ph.wPageLen - skip, cap - placed);
            std::memcpy(out + placed, page + wire::kPageHeadLen + skip, n);
            placed += n;
            count = ph.dwPageCount;
            ++pages;
        } while (pages < count);
        return true;
    }

    // The same exchange read with large receives: the reply's size is taken from its first
    // page, the rest arrives in receives of up to 256 KiB, and each page's payload is copied
    // to out, which a client needs the data in. No check of the pages.
    bool roundTripLarge(uint8_t* out, size_t cap) {
        patchWord(request_, 12, ++serial_);
        if (!writeFull(fd_, request_.data(), request_.size())) return false;
        constexpr size_t kStage = 256 * 1024;
        // The size is the same on each call, so only the first one allocates.
        stage_.resize(kStage);
        uint8_t* st = stage_.data();
        // Just enough to reach the message's total length at payload offset 8; the page count lies
        // earlier, in the page head.
        const size_t firstBytes = wire::kPageHeadLen + 12;
        if (!readFull(fd_, st, firstBytes)) return false;
        const uint32_t count = wire::getU32le(st + 12);
        const size_t total = wire::getU32le(st + wire::kPageHeadLen + 8);
        // What is still to come: the message plus one head per page, less what was read. Five full
        // pages carry 5020 message bytes, so this is 5020 + 4 * kPageHeadLen - 12.
        size_t left = total + static_cast<size_t>(count) * wire::kPageHeadLen - firstBytes;
        size_t have = firstBytes, placed = 0;
        bool firstPage = true;
        for (;;) {
            size_t off = 0;
            // Takes every complete page out of the stage and stops at the first one that has not
            // fully arrived.
            while (have - off >= static_cast<size_t>(wire::kPageHeadLen)) {
                const size_t len = wire::getU16le(st + off + 4);
                if (have - off < wire::kPageHeadLen + len) break;
                const size_t skip = firstPage ? wire::kMessageHeaderSize : 0;
                const size_t n = std::min(len - skip, cap - placed);
                std::memcpy(out + placed, st + off + wire::kPageHeadLen + skip, n);
                placed += n;
                firstPage = false;
                off += wire::kPageHeadLen + len;
            }
            // Moves the partial page to the front; the ranges may overlap, hence memmove. Its
            // length field has 16 bits, so the remainder is far smaller than the stage and the
            // next receive has room.
            std::memmove(st, st + off, have - off);
            have -= off;
            // With all bytes received, anything left over means the page lengths did not add up to
            // the announced size.
            if (left == 0) return have == 0;
            // Never asks for more than this reply has left, so the stage holds nothing of a later
            // one.
            const ssize_t r = ::recv(fd_, st + have, std::min(left, kStage - have), 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
            left -= static_cast<size_t>(r);
        }
    }

  private:
    std::vector<uint8_t> request_;
    std::vector<uint8_t> stage_;
    int fd_ = -1;
    uint32_t serial_ = 0;
};

}  // namespace quirn::bench
