// Reassembly of one reply message from its pages, free of I/O: the socket feeds it the bytes
// it asks for and acts on the step it returns. Nothing is ever written beyond the header's 28
// bytes or the caller's capacity, and no byte is placed that did not arrive.
#pragma once

#include <cstdint>

#include "proto/wire.h"

namespace quirn::wire {

class ReplyReceiver {
  public:
    static constexpr int kReplyStart = kReplyStartSize;

    // header receives the first 28 bytes of the message; buffer (may be null when capacity is
    // 0 or less) the reply data; capacity is the buffer's size in bytes.
    ReplyReceiver(uint8_t* header, uint8_t* buffer, int32_t capacity, const PageKey& key)
        : header_(header), buffer_(buffer), capacity_(capacity), key_(key) {}

    enum class Step {
        kWait,     // more bytes are wanted; wait for the socket first
        kReadNow,  // more bytes are wanted and can be read without waiting
        kDone,     // the message is complete
        kReject,   // a page failed its checks
    };

    // Where the next bytes go and how many are wanted at most.
    uint8_t* writePtr() { return page_ + got_; }
    int wanted() const { return want_; }

    // Accounts for n bytes that arrived at writePtr() (0 < n <= wanted()). sendMode is the
    // socket's sending mode, updated by every page that is checked.
    Step received(int n, uint8_t& sendMode);

    // Takes one whole page that arrived elsewhere (a staging area): header and wPageLen payload
    // bytes at page, at most kPageHeadLen + kPagePayload of them. The page is checked (and a
    // mode-0 payload deciphered) in place. Never kWait or kReadNow.
    Step acceptPage(uint8_t* page, uint8_t& sendMode);

    // The sum of all page payload lengths so far (the message length once complete).
    int64_t totalPayload() const { return total_; }
    // The page header most recently completed (for diagnostics).
    const PageHeader& pageHeader() const { return ph_; }
    // Pages taken so far.
    uint32_t pages() const { return pages_; }

  private:
    Step finishPage(uint8_t* page, uint8_t& sendMode);
    void place(const uint8_t* payload);

    uint8_t page_[kPageSize];  // header and payload of the page being received
    uint8_t* header_;
    uint8_t* buffer_;
    int32_t capacity_;
    PageKey key_;
    PageHeader ph_{};
    int got_ = 0;              // bytes of the current page received
    int want_ = kPageHeadLen;  // bytes still wanted for the current step
    uint32_t pages_ = 0;       // pages received
    uint32_t pageCount_ = 0;   // the count the first page announced
    int64_t total_ = 0;        // payload bytes of all pages
    int64_t placed_ = 0;       // data bytes accounted for in the buffer
};

}  // namespace quirn::wire
