// Raw bytes from a fake peer into page reception and reply placement.
//
// Input: byte 0-3 pick the caller's capacity, byte 4 the segment size in which the bytes reach
// the socket; the rest is what the peer sends. Both the pure reassembly and the socket's
// receive run on it; the caller's buffer sits between guard bytes that must stay untouched.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proto/wire.h"
#include "transport/page_socket.h"
#include "transport/reply_receiver.h"

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

void checkGuards(const std::vector<uint8_t>& buf, size_t cap) {
    for (size_t i = 0; i < kGuard; ++i)
        if (buf[i] != kGuardByte || buf[kGuard + cap + i] != kGuardByte) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    uint32_t capWord;
    std::memcpy(&capWord, data, 4);
    const int32_t cap =
        static_cast<int32_t>(capWord % 12000) - 16;  // a few negative capacities too
    const size_t segment = 1 + static_cast<size_t>(data[4] % 64);
    data += 5;
    size -= 5;
    const size_t room = cap > 0 ? static_cast<size_t>(cap) : 0;

    const quirn::wire::PageKey key = quirn::wire::pageKey();
    {
        std::vector<uint8_t> buf(room + 2 * kGuard, kGuardByte);
        uint8_t header[28];
        quirn::wire::ReplyReceiver rx(header, buf.data() + kGuard, cap, key);
        uint8_t mode = 0;
        size_t off = 0;
        while (off < size) {
            const size_t n = std::min({static_cast<size_t>(rx.wanted()), segment, size - off});
            std::memcpy(rx.writePtr(), data + off, n);
            off += n;
            const auto step = rx.received(static_cast<int>(n), mode);
            if (mode > 1) std::abort();
            if (step == quirn::wire::ReplyReceiver::Step::kDone ||
                step == quirn::wire::ReplyReceiver::Step::kReject)
                break;
        }
        checkGuards(buf, room);
    }
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
        int sndbuf = 1 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        // Larger pieces here: each one costs a system call, and the receive sees them split anyway.
        const size_t piece = segment * 16;
        for (size_t off = 0; off < size; off += piece) {
            const size_t n = std::min(piece, size - off);
            if (send(sv[1], data + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        }
        close(sv[1]);  // the peer closes once it has said everything: no 3-second waits
        std::vector<uint8_t> buf(room + 2 * kGuard, kGuardByte);
        uint8_t header[28];
        quirn::CHSocketClient client;
        client.adoptForTesting(sv[0]);
        int32_t capacity = cap;
        const int rc = client.Recv2(header, buf.data() + kGuard, &capacity);
        if (rc != 0 && rc != -2 && rc != -4) std::abort();
        if (client.pageMode() > 1) std::abort();
        client.Close();
        checkGuards(buf, room);
    }
    return 0;
}
