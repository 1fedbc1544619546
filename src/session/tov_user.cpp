#include "session/tov_user.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "proto/bytes.h"
#include "proto/layouts.h"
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

// A request the executor takes: at most kMaxBlocks blocks, in a message whose header can hold
// its length.
bool fitsOneMessage(std::span<const Block> blocks) {
    return blocks.size() <= kMaxBlocks && requestMessageLength(blocks) <= INT32_MAX;
}

// The reply's data bytes as its header claims them.
int64_t dataLength(const wire::MessageHeader& reply) {
    return static_cast<int64_t>(static_cast<int32_t>(reply.totalLength)) - wire::kEmptyMessageSize;
}

// Tells the caller how much data the reply has (the receive put what fit into pReply) and
// gives the server's result, or -1107 with the size needed when the buffer is too small.
int32_t placeReply(const wire::MessageHeader& reply, uint8_t* pReply, int32_t* pnReplyLen) {
    const int64_t D = dataLength(reply);
    if (D <= 0) {
        if (pnReplyLen != nullptr) *pnReplyLen = 0;
        return reply.result();
    }
    if (pReply == nullptr || pnReplyLen == nullptr || *pnReplyLen == 0) return kBufferTooSmall;
    if (*pnReplyLen > D) {
        pReply[D] = 0;  // a zero byte right after the data
        *pnReplyLen = static_cast<int32_t>(D);
        return reply.result();
    }
    if (*pnReplyLen == D) return reply.result();
    *pnReplyLen = static_cast<int32_t>(D);  // the size needed
    return kBufferTooSmall;
}

}  // namespace

// One run of Execute: the socket it holds, the request it sends and the reply it takes. Made
// only for blocks that fit one message.
class CTovUser::Call {
  public:
    Call(CTovUser& user, uint32_t main, uint32_t sub, int32_t timeout, uint8_t* reply,
         int32_t* replyLen, std::span<const Block> blocks)
        : user_(user),
          main_(main),
          sub_(sub),
          timeout_(timeout),
          reply_(reply),
          replyLen_(replyLen),
          blocks_(blocks),
          capacity_(reply != nullptr && replyLen != nullptr ? *replyLen : 0) {
        if (traced_) line_ = {main, sub, 0, 0, 0, 0, 0, 0, trace::nowMicros()};
    }

    // Up to three attempts, the last on a new socket of its own. A broken connection or a full
    // pool moves on to the next attempt; every other outcome ends the call.
    int32_t run() {
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            const int got = takeSocket(attempt);
            if (got == kPoolExhausted) continue;
            if (got != 0) return got;
            build(attempt);
            int rc = send();
            if (rc == 0) rc = wait();
            if (rc == 0) rc = receive();
            if (rc != 0) {
                const int32_t failed = dropAfter(attempt, rc);
                if (failed == kConnectionBroken) continue;
                return failed;
            }
            return accept(attempt);
        }
        return kConnectionBroken;
    }

    // The call is over: a socket still held is given back, the trace gets the call's line.
    void finish(int32_t result) {
        if (socket_ != nullptr) pool_.ReleaseSocket(socket_, dedicated_);
        if (traced_) {
            line_.result = result;
            line_.micros = trace::nowMicros() - line_.micros;
            trace::call(line_);
        }
    }

  private:
    bool isLogin() const { return (main_ & 0xFFFFu) == kLoginCommand; }

    // The first attempts take a pooled socket, the last a new one that never enters the pool.
    int takeSocket(int attempt) {
        serial_ = 0;
        dedicated_ = attempt == kAttempts;
        return dedicated_ ? pool_.CreateSocket(&socket_, user_.m_address, user_.m_port, &serial_)
                          : pool_.SelectSocket(&socket_, user_.m_address, user_.m_port, &serial_);
    }

    // The header with this socket's serial, and the gather list over the caller's blocks.
    void build(int attempt) {
        wire::encodeHeader(user_.requestHeader(main_, sub_, serial_), header_);
        socket_->SetRequest(blocks_, header_);
        if (traced_) traceRequest(attempt);
    }

    // The login carries the password: it always goes out enciphered.
    int send() { return socket_->Send2(isLogin()); }

    // A second at a time until the reply starts or the command's time limit has passed; one
    // second at least.
    int wait() {
        const uint32_t start = platform::tickMs();
        const uint64_t limitMs = timeout_ > 0 ? static_cast<uint64_t>(timeout_) * 1000u : 0;
        int rc;
        do {
            rc = socket_->WaitReadable(1);
        } while (rc == -3 && static_cast<uint32_t>(platform::tickMs() - start) < limitMs);
        return rc;
    }

    int receive() { return socket_->Recv2(replyStart_, reply_, &capacity_); }

    // A step failed and the socket goes. An exception or a time-out ends the call; a broken
    // connection is worth another attempt.
    int32_t dropAfter(int attempt, int rc) {
        if (traced_) trace::attemptFailed(attempt, rc);
        drop();
        if (rc == -1) return kUnexpectedError;
        if (rc == -3) return kTimedOut;
        return kConnectionBroken;
    }

    void drop() {
        pool_.RemoveSocket(socket_, dedicated_);
        socket_ = nullptr;
    }

    // The reply as received: traced, checked against the request and placed. A reply to some
    // other request leaves the socket out of step, so it goes.
    int32_t accept(int attempt) {
        const wire::MessageHeader reply = wire::decodeHeader(replyStart_);
        if (traced_) traceReply(reply, attempt);
        if (!answersThisRequest(reply)) {
            drop();
            return kUnexpectedError;
        }
        return placeReply(reply, reply_, replyLen_);
    }

    // The serial must be the request's, and the session this connection's; a login's reply
    // brings the session instead.
    bool answersThisRequest(const wire::MessageHeader& reply) {
        if (reply.serial != serial_) return false;
        if (isLogin()) {
            if (dataLength(reply) > 0 && reply.result() == 0) user_.setSession(reply.session);
            return true;
        }
        uint32_t mine[2];
        user_.session(mine);
        return reply.session[0] == mine[0] && reply.session[1] == mine[1];
    }

    // The request as it goes out: its sizes for the call's line, its header and the first
    // bytes of each block.
    void traceRequest(int attempt) {
        const int64_t length = socket_->messageLength();
        line_.attempt = attempt;
        line_.requestBytes = length - wire::kEmptyMessageSize;
        line_.pagesSent = static_cast<int>((length + wire::kPagePayload - 1) / wire::kPagePayload);
        const wire::MessageHeader h = wire::decodeHeader(header_);
        trace::messageHeader('>', h, true, attempt);
        const bool hidden = trace::secretCommand(h.commandWord & 0xFFFFu, h.commandWord >> 16);
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const Block& b = blocks_[i];
            if (b.data != nullptr)
                trace::data('>', kBlockNames[i], static_cast<const uint8_t*>(b.data), b.len,
                            hidden);
        }
    }

    void traceReply(const wire::MessageHeader& reply, int attempt) {
        const int64_t D = dataLength(reply);
        line_.replyBytes = D;
        line_.pagesReceived = socket_->replyPages();
        trace::messageHeader('<', reply, false, attempt);
        // Only bytes this reply placed: no more than its pages carried.
        const int64_t placed =
            std::min<int64_t>({D, replyLen_ != nullptr ? *replyLen_ : 0,
                               static_cast<int64_t>(capacity_) - wire::kEmptyMessageSize});
        trace::data('<', "reply", reply_, placed, trace::secretCommand(main_, sub_));
    }

    CTovUser& user_;
    const uint32_t main_, sub_;
    const int32_t timeout_;
    uint8_t* const reply_;
    int32_t* const replyLen_;
    const std::span<const Block> blocks_;
    int32_t capacity_;  // the reply buffer's room, then the payload the reply's pages carried
    CTovSockets& pool_ = socketPool();
    CHSocketClient* socket_ = nullptr;
    bool dedicated_ = false;
    uint32_t serial_ = 0;
    uint8_t header_[wire::kMessageHeaderSize] = {};
    uint8_t replyStart_[wire::kReplyStartSize] = {};
    // The trace, when one is open: what the call sent and got, written when it ends.
    const bool traced_ = trace::active() && trace::level() != trace::kOff;
    trace::CallLine line_ = {};
};

int32_t CTovUser::Execute(uint32_t main, uint32_t sub, int32_t nTimeout, uint8_t* pReply,
                          int32_t* pnReplyLen, std::span<const Block> blocks) {
    if (!fitsOneMessage(blocks)) return kBadArgument;
    Call call(*this, main, sub, nTimeout, pReply, pnReplyLen, blocks);
    int32_t result;
    try {
        result = call.run();
    } catch (...) {
        log::format("[Exception] CTovUser::Execute() CMD[%d:%d]", static_cast<int>(main),
                    static_cast<int>(sub));
        result = kUnexpectedError;
    }
    call.finish(result);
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
    using Head = proto::EventHeadWire;
    static_assert(static_cast<uint32_t>(kEventHeadSize) == Head::layout.size &&
                  Head::message.width == wire::kMessageHeaderSize);
    uint8_t head[kEventHeadSize] = {};
    wire::putU32le(head + Head::size.offset, static_cast<uint32_t>(L + 20));
    if (plan != nullptr) std::memcpy(head + Head::plan.offset, plan, Head::plan.width);
    wire::putU32le(head + Head::length.offset, static_cast<uint32_t>(L));
    // The event's own request header, built as a live request's is, but with no serial: the
    // server issues the command later, not this call.
    wire::MessageHeader h = requestHeader(main, sub, 0);
    h.totalLength = static_cast<uint32_t>(L);
    wire::encodeHeader(h, head + Head::message.offset);
    // The head goes first; the data blocks follow it back to back, as the body of the event's
    // own message.
    Block blocks[kMaxBlocks] = {{head, kEventHeadSize}};
    for (size_t i = 0; i < data.size(); ++i) blocks[i + 1] = {data[i].data, data[i].len};
    int32_t replyLen = 4;
    return Execute(kEventCommand, kEventSubCommand, kEventTimeout, pReply, &replyLen, blocks);
}

}  // namespace quirn
