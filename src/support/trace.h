// The protocol trace: QUIRN_TRACE=FILE writes a line per command a call sends, and with
// QUIRN_TRACE_LEVEL=messages or pages its message headers, the first bytes of its blocks and
// reply, and every page header. Secrets never reach the file: session words, the login block
// and records that carry a password are written as <hidden>.
//
// Each layer writes what it knows: the API road names the export, the session the command, its
// attempts, lengths, result and time, the transport the pages. Every hook is one test of
// active(), which is false unless a trace is open.
#pragma once

#include <atomic>
#include <cstdint>

#include "proto/wire.h"

namespace quirn::trace {

enum Level : int { kOff = 0, kCalls = 1, kMessages = 2, kPages = 3 };

namespace detail {
// kOff, a level, or -1 until the settings have been read (the first hook reads them).
extern std::atomic<int> g_level;
int readSettings();
}  // namespace detail

// False (after the first call) unless a trace is open: the hooks' one branch.
inline bool active() {
    return detail::g_level.load(std::memory_order_relaxed) != kOff;
}
// The level in force; reads the settings on first use.
inline int level() {
    const int l = detail::g_level.load(std::memory_order_relaxed);
    return l >= 0 ? l : detail::readSettings();
}

// The export running on this thread (the API road sets it for the length of the export).
void enterExport(const char* name);
// The handle the next command goes out on (0 for a login).
void setHandle(uint32_t handle);

// Whether the data of a command carries a secret and is written as <hidden>.
bool secretCommand(uint32_t main, uint32_t sub);

// One message header (dir '>' for a request, '<' for a reply), then the first bytes of a
// block or reply.
void messageHeader(char dir, const wire::MessageHeader& h, bool request, int attempt);
void data(char dir, const char* what, const uint8_t* p, int64_t len, bool hidden);
// An attempt that failed on its socket (rc as the transport gave it); the call tries again
// on another socket unless it was the last.
void attemptFailed(int attempt, int rc);
// One page header as it went out or came in.
void page(char dir, const wire::PageHeader& h);

// The line of one command: the export and handle set above, then these. No initializers, so
// that a call that is not traced does not spend a store on it; a traced one sets it whole.
struct CallLine {
    uint32_t main, sub;
    int64_t requestBytes, replyBytes;
    int pagesSent, pagesReceived;
    int attempt;
    int32_t result;
    uint64_t micros;  // the start, until the call ends
};
void call(const CallLine& line);

// Microseconds from a steady clock, for the time a call took.
uint64_t nowMicros();

// For tests: open (or, with a null file, close) the trace at a level, as the settings would.
void openForTesting(const char* file, int level);

}  // namespace quirn::trace
