#include "session/tov_user.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "proto/bytes.h"
#include "proto/results.h"
#include "proto/wire.h"
#include "support/log.h"
#include "support/trace.h"
#include "transport/page_socket.h"
#include "transport/socket_pool.h"

namespace quirn {
namespace {
constexpr uint32_t kLoginCommand = 19;
constexpr int kAttempts = 3;

constexpr const char* kBlockNames[kMaxBlocks] = {"block1", "block2", "block3"};

// The trace of a request as it goes out: its header and the first bytes of each block.
void traceRequest(const uint8_t* header, int attempt, std::span<const Block> blocks) {
    const wire::MessageHeader h = wire::decodeHeader(header);
    trace::messageHeader('>', h, true, attempt);
    const bool hidden = trace::secretCommand(h.commandWord & 0xFFFFu, h.commandWord >> 16);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.data != nullptr)
            trace::data('>', kBlockNames[i], static_cast<const uint8_t*>(b.data), b.len, hidden);
    }
}

// A request the executor takes: at most kMaxBlocks blocks, in a message whose header can hold
// its length.
bool fitsOneMessage(std::span<const Block> blocks) {
    return blocks.size() <= kMaxBlocks && requestMessageLength(blocks) <= INT32_MAX;
}
}  // namespace

int32_t CTovUser::Execute(uint32_t main, uint32_t sub, int32_t nTimeout, uint8_t* pReply,
                          int32_t* pnReplyLen, std::span<const Block> blocks) {
    if (!fitsOneMessage(blocks)) return kBadArgument;
    CTovSockets& pool = socketPool();
    CHSocketClient* socket = nullptr;
    bool dedicated = false;
    int32_t result = kConnectionBroken;
    // The trace, when one is open: what the call sent and got, written when it ends.
    const bool traced = trace::active() && trace::level() != trace::kOff;
    trace::CallLine line;
    if (traced) line = {main, sub, 0, 0, 0, 0, 0, 0, trace::nowMicros()};
    try {
        int32_t capacity = (pReply != nullptr && pnReplyLen != nullptr) ? *pnReplyLen : 0;
        uint8_t header[wire::kMessageHeaderSize];
        uint8_t replyStart[wire::kReplyStartSize];
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            uint32_t serial = 0;
            dedicated = attempt == kAttempts - 1;
            const int got = dedicated ? pool.CreateSocket(&socket, m_address, m_port, &serial)
                                      : pool.SelectSocket(&socket, m_address, m_port, &serial);
            if (got == kPoolExhausted) continue;
            if (got != 0) {
                result = got;
                break;
            }
            wire::encodeHeader(requestHeader(main, sub, serial), header);
            socket->SetRequest(blocks, header);
            if (traced) {
                line.attempt = attempt + 1;
                line.requestBytes = socket->messageLength() - wire::kEmptyMessageSize;
                line.pagesSent = static_cast<int>(
                    (socket->messageLength() + wire::kPagePayload - 1) / wire::kPagePayload);
                traceRequest(header, attempt + 1, blocks);
            }

            // The login carries the password: it always goes out enciphered.
            int rc = socket->Send2((main & 0xFFFFu) == kLoginCommand);
            if (rc == 0) {
                const uint32_t start = platform::tickMs();
                const uint64_t limitMs = nTimeout > 0 ? static_cast<uint64_t>(nTimeout) * 1000u : 0;
                do {
                    rc = socket->WaitReadable(1);
                } while (rc == -3 && static_cast<uint32_t>(platform::tickMs() - start) < limitMs);
            }
            if (rc == 0) rc = socket->Recv2(replyStart, pReply, &capacity);
            if (rc != 0) {
                if (traced) trace::attemptFailed(attempt + 1, rc);
                pool.RemoveSocket(socket, dedicated);
                socket = nullptr;
                if (rc == -1) {
                    result = kUnexpectedError;
                    break;
                }
                if (rc == -3) {
                    result = kTimedOut;
                    break;
                }
                result = kConnectionBroken;
                continue;
            }

            const wire::MessageHeader reply = wire::decodeHeader(replyStart);
            const int64_t D = static_cast<int64_t>(static_cast<int32_t>(reply.totalLength)) -
                              wire::kEmptyMessageSize;
            if (traced) {
                line.replyBytes = D;
                line.pagesReceived = socket->replyPages();
                trace::messageHeader('<', reply, false, attempt + 1);
                // Only bytes this reply placed: no more than its pages carried.
                const int64_t placed =
                    std::min<int64_t>({D, pnReplyLen != nullptr ? *pnReplyLen : 0,
                                       static_cast<int64_t>(capacity) - wire::kEmptyMessageSize});
                trace::data('<', "reply", pReply, placed, trace::secretCommand(main, sub));
            }
            if (reply.serial != serial) {
                pool.RemoveSocket(socket, dedicated);
                socket = nullptr;
                result = kUnexpectedError;
                break;
            }
            if ((main & 0xFFFFu) == kLoginCommand) {
                if (D > 0 && reply.result() == 0) setSession(reply.session);
            } else {
                uint32_t mine[2];
                session(mine);
                if (reply.session[0] != mine[0] || reply.session[1] != mine[1]) {
                    pool.RemoveSocket(socket, dedicated);
                    socket = nullptr;
                    result = kUnexpectedError;
                    break;
                }
            }

            if (D <= 0) {
                if (pnReplyLen != nullptr) *pnReplyLen = 0;
                result = reply.result();
            } else if (pReply == nullptr || pnReplyLen == nullptr || *pnReplyLen == 0) {
                result = kBufferTooSmall;
            } else if (*pnReplyLen > D) {
                pReply[D] = 0;  // a zero byte right after the data
                *pnReplyLen = static_cast<int32_t>(D);
                result = reply.result();
            } else if (*pnReplyLen == D) {
                result = reply.result();
            } else {
                *pnReplyLen = static_cast<int32_t>(D);  // the size needed
                result = kBufferTooSmall;
            }
            break;
        }
    } catch (...) {
        log::format("[Exception] CTovUser::Execute() CMD[%d:%d]", static_cast<int>(main),
                    static_cast<int>(sub));
        result = kUnexpectedError;
    }
    if (socket != nullptr) pool.ReleaseSocket(socket, dedicated);
    if (traced) {
        line.result = result;
        line.micros = trace::nowMicros() - line.micros;
        trace::call(line);
    }
    return result;
}

int32_t CTovUser::SetEvent(uint8_t* pReply, uint32_t main, uint32_t sub, const uint8_t* plan,
                           std::span<const Block> data) {
    if (data.size() > kMaxBlocks - 1) return kBadArgument;
    // L is the length of a message carrying the event's data blocks as its body; a block
    // counts as the request would send it (only with a pointer and a positive length).
    int64_t L = wire::kEmptyMessageSize;
    for (const Block& b : data) L += sentBytes(b);
    // The 18:2 request is the event head followed by that message's body: 44 + L bytes in all.
    if (L + kEventHeadSize > INT32_MAX) return kBadArgument;
    uint8_t head[kEventHeadSize] = {};
    wire::putU32le(head, static_cast<uint32_t>(L + 20));
    if (plan != nullptr) std::memcpy(head + 4, plan, 12);
    wire::putU32le(head + 16, static_cast<uint32_t>(L));
    // The event's own request header, built as a live request's is, but with no serial: the
    // server issues the command later, not this call.
    wire::MessageHeader h = requestHeader(main, sub, 0);
    h.totalLength = static_cast<uint32_t>(L);
    wire::encodeHeader(h, head + 20);
    // The head goes first; the data blocks follow it back to back, as the body of the event's
    // own message.
    Block blocks[kMaxBlocks] = {{head, kEventHeadSize}};
    for (size_t i = 0; i < data.size(); ++i) blocks[i + 1] = {data[i].data, data[i].len};
    int32_t replyLen = 4;
    return Execute(kEventCommand, kEventSubCommand, kEventTimeout, pReply, &replyLen, blocks);
}

}  // namespace quirn
