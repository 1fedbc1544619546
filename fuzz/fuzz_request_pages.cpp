// quirnd's request reassembler on its own, without a socket: a stream of pages fed in pieces of
// every size. Byte 0 chooses the limits (size limit, memory budget), byte 1 seeds the piece
// sizes; the rest is the stream. The same stream is fed twice, once in the pieces the input
// chooses and once a byte at a time, and must end the same way with the same requests: how
// the bytes arrive never changes what is read. Every kept request must hold exactly what its
// header announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/request_assembler.h"

namespace {

struct Outcome {
    quirnd::ReadStatus status;
    uint32_t command;
    uint32_t serial;
    std::vector<uint8_t> body;
    bool operator==(const Outcome& o) const {
        return status == o.status && command == o.command && serial == o.serial && body == o.body;
    }
};

std::vector<Outcome> feed(const uint8_t* data, size_t size, uint8_t options, uint8_t seed,
                          bool byteAtATime) {
    quirnd::PageLimits limits;
    limits.maxRequestBytes = (options & 1) ? 4096u : (1u << 20);
    quirnd::MemoryBudget budget;
    budget.setLimit((options & 2) ? 3000u : UINT64_MAX);
    uint8_t mode = quirn::wire::kModeCipher;
    std::vector<Outcome> outcomes;
    size_t at = 0;
    uint32_t rng = seed * 2654435761u + 1;
    while (at < size && outcomes.size() < 64) {
        quirnd::RequestMessage req;
        quirnd::RequestAssembler assembler(limits, &budget, mode, req);
        std::optional<quirnd::ReadStatus> end;
        while (!end && at < size) {
            size_t n = assembler.wanted();
            if (n == 0 || n > quirn::wire::kPageSize) std::abort();
            if (byteAtATime) {
                n = 1;
            } else {
                rng = rng * 1103515245u + 12345u;
                n = std::min<size_t>(n, 1 + (rng >> 16) % n);
            }
            n = std::min(n, size - at);
            std::memcpy(assembler.writePtr(), data + at, n);
            at += n;
            end = assembler.received(n);
        }
        if (!end) break;  // the stream ended inside a request
        Outcome o{*end, req.header.commandWord, req.header.serial, req.body};
        if (*end == quirnd::ReadStatus::kRequest &&
            req.header.totalLength !=
                req.body.size() + quirn::wire::kMessageHeaderSize + quirn::wire::kTrailerSize)
            std::abort();
        if (*end != quirnd::ReadStatus::kRequest && !req.body.empty()) std::abort();
        outcomes.push_back(std::move(o));
        // A broken page leaves the stream out of step: the connection is dropped.
        if (*end == quirnd::ReadStatus::kBadPage) break;
    }
    return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto pieces = feed(data + 2, size - 2, data[0], data[1], false);
    const auto bytes = feed(data + 2, size - 2, data[0], data[1], true);
    if (!(pieces == bytes)) std::abort();
    return 0;
}
