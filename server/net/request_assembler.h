// Reassembly of one request message from its pages, free of I/O: the connection feeds it the
// bytes it asks for (never more than one page head or one page's payload at a time) and acts on
// what it answers. Everything a client can lie about is checked here: modes, page lengths, page
// numbers and counts, the announced total, and the size limit and memory budget before anything
// is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/page_io.h"

namespace quirnd {

class RequestAssembler {
  public:
    // receiveMode is the connection's mode of the next page, updated by every checked page.
    RequestAssembler(const PageLimits& limits, MemoryBudget* budget, uint8_t& receiveMode,
                     RequestMessage& out);

    // Where the next bytes go and how many are wanted, exactly.
    uint8_t* writePtr() { return page_ + got_; }
    size_t wanted() const { return want_; }
    // Whether the bytes wanted now are a page head (else a page's payload).
    bool inHead() const { return got_ < quirn::wire::kPageHeadLen; }
    // Pages taken whole so far.
    uint32_t pages() const { return received_; }

    // Accounts for n bytes that arrived at writePtr() (0 < n <= wanted()). Nothing: more are
    // wanted; otherwise how the request ended (out is filled for kRequest, its header for
    // kTooLarge, kNoRoom and kBadTotal).
    std::optional<ReadStatus> received(size_t n);

  private:
    std::optional<ReadStatus> finishPage();

    const PageLimits& limits_;
    MemoryBudget* budget_;
    uint8_t& receiveMode_;
    RequestMessage& out_;
    const quirn::wire::PageKey key_;
    uint8_t page_[quirn::wire::kPageSize];
    quirn::wire::PageHeader ph_{};
    size_t got_ = 0;
    size_t want_ = quirn::wire::kPageHeadLen;
    uint32_t pageCount_ = 0;
    uint32_t received_ = 0;
    uint64_t payloadTotal_ = 0;
    bool keep_ = true;  // false once the request is known to be too large: pages are dropped
    bool noRoom_ = false;
    std::vector<uint8_t> message_;
};

}  // namespace quirnd
