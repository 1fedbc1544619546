#include "transport/reply_receiver.h"

#include <cstring>

namespace quirn::wire {

ReplyReceiver::Step ReplyReceiver::received(int n, uint8_t& sendMode) {
    got_ += n;
    if (got_ < kPageHeadLen) {
        want_ = kPageHeadLen - got_;
        return Step::kWait;
    }
    const bool headerJustCompleted = got_ == kPageHeadLen;
    if (headerJustCompleted) ph_ = decodePageHeader(page_);
    if (ph_.wPageLen > kPagePayload) return Step::kReject;  // more than the page buffer holds
    const int pageEnd = kPageHeadLen + ph_.wPageLen;
    if (got_ < pageEnd) {
        want_ = pageEnd - got_;
        // The payload usually arrives with its header: read it without another wait.
        return headerJustCompleted ? Step::kReadNow : Step::kWait;
    }
    if (got_ > pageEnd) return Step::kReject;
    return finishPage(page_, sendMode);
}

ReplyReceiver::Step ReplyReceiver::acceptPage(uint8_t* page, uint8_t& sendMode) {
    ph_ = decodePageHeader(page);
    if (ph_.wPageLen > kPagePayload) return Step::kReject;
    return finishPage(page, sendMode);
}

ReplyReceiver::Step ReplyReceiver::finishPage(uint8_t* page, uint8_t& sendMode) {
    if (!checkPage(page, ph_, sendMode, key_)) return Step::kReject;
    if (ph_.dwPageNo != pages_) return Step::kReject;
    // A page count of 0, or one that changes within a message, cannot describe a message.
    if (ph_.dwPageCount == 0 || (pages_ > 0 && ph_.dwPageCount != pageCount_)) return Step::kReject;
    // The first page must hold the message header and, for a single page, the trailer too.
    if (pages_ == 0 && ph_.wPageLen < kReplyStart) return Step::kReject;
    pageCount_ = ph_.dwPageCount;
    place(page + kPageHeadLen);
    ++pages_;
    if (pages_ == pageCount_) return Step::kDone;
    got_ = 0;
    want_ = kPageHeadLen;
    return Step::kWait;
}

void ReplyReceiver::place(const uint8_t* payload) {
    const int32_t len = ph_.wPageLen;
    total_ += len;
    if (pages_ == 0) {
        std::memcpy(header_, payload, kReplyStart);
        const int32_t data = pageCount_ == 1 ? len - kReplyStart : len - kMessageHeaderSize;
        placed_ = data;
        if (data > 0 && data <= capacity_)
            std::memcpy(buffer_, payload + kMessageHeaderSize, static_cast<size_t>(data));
        return;
    }
    if (placed_ + len <= capacity_) {
        std::memcpy(buffer_ + placed_, payload, static_cast<size_t>(len));
        placed_ += len;
    } else if (placed_ + len <= static_cast<int64_t>(capacity_) + kTrailerSize &&
               capacity_ - placed_ > 0) {
        // Only the trailer does not fit.
        std::memcpy(buffer_ + placed_, payload, static_cast<size_t>(capacity_ - placed_));
        placed_ = capacity_;
    } else {
        // A page that does not fit still moves the place on: a later, shorter page must never
        // land where this one's bytes belong.
        placed_ += len;
    }
}

}  // namespace quirn::wire
