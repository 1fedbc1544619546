#include "net/request_assembler.h"

#include <memory>

namespace quirnd {

using namespace quirn::wire;

RequestAssembler::RequestAssembler(const PageLimits& limits, MemoryBudget* budget,
                                   uint8_t& receiveMode, RequestMessage& out)
    : limits_(limits), budget_(budget), receiveMode_(receiveMode), out_(out), key_(pageKey()) {
    out_.body.clear();
    out_.held.reset();
}

std::optional<ReadStatus> RequestAssembler::received(size_t n) {
    got_ += n;
    want_ -= n;
    if (want_ > 0) return std::nullopt;
    if (got_ == kPageHeadLen) {
        ph_ = decodePageHeader(page_);
        // Clients send modes 0 and 1 only, in pages of at most 1004 payload bytes.
        if ((ph_.byMode != kModeCipher && ph_.byMode != kModeChecksum) || ph_.wPageLen == 0 ||
            ph_.wPageLen > kPagePayload)
            return ReadStatus::kBadPage;
        want_ = ph_.wPageLen;
        return std::nullopt;
    }
    return finishPage();
}

std::optional<ReadStatus> RequestAssembler::finishPage() {
    uint8_t mode = receiveMode_;
    if (!checkPage(page_, ph_, mode, key_)) return ReadStatus::kBadPage;
    receiveMode_ = mode;
    if (ph_.dwPageNo != received_) return ReadStatus::kBadPage;
    if (received_ == 0) {
        pageCount_ = ph_.dwPageCount;
        if (pageCount_ == 0 || ph_.wPageLen < kMessageHeaderSize) return ReadStatus::kBadPage;
        out_.header = decodeHeader(page_ + kPageHeadLen);
        const uint64_t total = out_.header.totalLength;
        // The page count must be the one the announced length needs, so that what is read (or
        // dropped) is exactly what the client meant to send.
        if (total < static_cast<uint64_t>(kEmptyMessageSize) ||
            (total + kPagePayload - 1) / kPagePayload != pageCount_)
            return ReadStatus::kBadPage;
        // The announced length decides before anything is kept: above the limit, or beyond
        // what the server can hold now, the pages are read and dropped.
        if (total > limits_.maxRequestBytes) {
            keep_ = false;
        } else if (budget_ != nullptr &&
                   !(out_.held = std::make_shared<Reservation>(*budget_, total))->ok()) {
            out_.held.reset();
            keep_ = false;
            noRoom_ = true;
        } else {
            // The budget counts the announced length, so that is what is held: the buffer
            // takes it at once instead of growing by doubling (which left it up to twice the
            // count, and held the old and the new buffer at once while it grew). The page count
            // bounds what comes to the announced length plus less than a page.
            message_.reserve(static_cast<size_t>(total) + kPagePayload);
        }
    } else if (ph_.dwPageCount != pageCount_) {
        return ReadStatus::kBadPage;
    }
    payloadTotal_ += ph_.wPageLen;
    // The page count bounds what is kept to the announced length plus less than a page.
    if (keep_) message_.insert(message_.end(), page_ + kPageHeadLen, page_ + got_);
    ++received_;
    got_ = 0;
    want_ = kPageHeadLen;
    if (received_ < pageCount_) return std::nullopt;
    if (!keep_) return noRoom_ ? ReadStatus::kNoRoom : ReadStatus::kTooLarge;
    if (payloadTotal_ != out_.header.totalLength) return ReadStatus::kBadTotal;
    // The body takes the buffer itself: a copy would hold the request twice for a moment.
    message_.resize(message_.size() - kTrailerSize);
    message_.erase(message_.begin(), message_.begin() + kMessageHeaderSize);
    out_.body = std::move(message_);
    return ReadStatus::kRequest;
}

}  // namespace quirnd
