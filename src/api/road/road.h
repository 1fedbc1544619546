// The call road of every export: check arguments, convert texts, build blocks, execute, decode.
// Exports name their command row and their blocks; the executor call, the text-reply
// convention and the exception guard live here once. Record layouts are in layout.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "api/road/census.h"
#include "proto/bytes.h"
#include "proto/codepage.h"
#include "proto/commands.h"
#include "proto/results.h"
#include "support/log.h"
#include "support/mbstring.h"
#include "support/text.h"
#include "support/trace.h"
#include "transport/block.h"

namespace quirn::api {

// The rows of the command table, shared with quirnd: exports send cmd::kName.
namespace cmd = ::quirn::proto::cmd;

// A command as it goes out: main, sub-command and time limit in seconds. Usually a row of the
// command table as it stands; the exports whose caller picks the sub-command or the time limit
// derive it from their row.
struct Command {
    uint32_t main;
    uint32_t sub;
    int32_t timeout;
    constexpr Command(uint32_t m, uint32_t s, int32_t t) : main(m), sub(s), timeout(t) {}
    constexpr Command(const proto::CommandInfo& row)  // NOLINT(google-explicit-constructor)
        : main(row.main), sub(row.sub), timeout(row.timeout) {}
    constexpr Command withSub(uint32_t s) const { return {main, s, timeout}; }
    constexpr Command withTimeout(int32_t t) const { return {main, sub, t}; }
};

// A request block (pointer, length, separator), as the session and transport take it.
using ::quirn::Block;

inline Block bytes(const void* data, int32_t len, bool separator = false) {
    return {data, len, separator};
}
inline Block empty(bool separator = false) {
    return {nullptr, 0, separator};
}

// The text forms of a block.
template <unsigned CP>
Block withoutTerminator(const MultiByteString<CP>& s, bool separator = false) {
    return {s.c_str(), s.length(), separator};
}
template <unsigned CP>
Block withTerminator(const MultiByteString<CP>& s, bool separator = false) {
    return {s.c_str(), s.length() + 1, separator};
}

// A 32-bit number as a 4-byte little-endian block; it owns its bytes, so keep it alive until
// the call returns (declare it as a local next to the other blocks).
struct U32 {
    uint8_t b[4];
    explicit U32(uint32_t v) { wire::putU32le(b, v); }
    explicit U32(int32_t v) : U32(static_cast<uint32_t>(v)) {}
    Block block(bool separator = false) const { return {b, 4, separator}; }
};
struct U16 {
    uint8_t b[2];
    explicit U16(uint16_t v) { wire::putU16le(b, v); }
    Block block(bool separator = false) const { return {b, 2, separator}; }
};

// Where the reply data goes: a buffer and its in/out byte count (both may be null).
struct Reply {
    void* data = nullptr;
    int32_t* len = nullptr;
};

// Runs a command on a connection through the connection table (-6031 for an unknown handle).
// At most three blocks (more: -1100, nothing sent); the third block's separator flag is not
// used.
int32_t execute(uint32_t hConn, Command cmd, std::initializer_list<Block> blocks, Reply reply = {});

// Results that mean no reply was placed: the reply buffer then holds nothing usable, even if
// a broken attempt left part of a reply in it.
bool isTransportFailure(int32_t result);

// The text-reply convention: runs the command into a narrow working buffer of *pnBytes + 1
// bytes and converts the reply text (ANSI, or the given code page) into the caller's wide
// buffer. *pnBytes out: bytes written without the terminator. Null pointers give -1, a byte
// count below 2 gives -1107, with nothing sent. A reply longer than the buffer gives -1107 with
// an empty text and *pnBytes set to a size that will hold it.
int32_t textReply(uint32_t hConn, Command cmd, char16_t* pwText, int32_t* pnBytes,
                  std::initializer_list<Block> blocks, unsigned codePage = codepage::kCodePageAnsi);

// Converts a narrow text (up to its terminator within len bytes) into a caller's wide buffer
// of *pnBytes bytes, by the same rules as the text reply: 0 or -1107.
int32_t deliverText(const char* narrow, int32_t len, char16_t* pwText, int32_t* pnBytes,
                    unsigned codePage = codepage::kCodePageAnsi);

// ---- the exception guard around every export body ----

// Runs an export body, called as guarded(__func__, ...) so that the name is the export's own;
// an exception never crosses the C interface: it is logged as "[Exception] <name>" and the
// export returns onException.
template <typename F, typename R = std::invoke_result_t<F>>
R guarded(const char* name, F&& body, R onException) noexcept {
    if (trace::active()) trace::enterExport(name);
    try {
        return body();
    } catch (...) {
        try {
            log::format("[Exception] %s", name);
        } catch (...) {
        }
        return onException;
    }
}

template <typename F>
int32_t guarded(const char* name, F&& body) noexcept {
    const int32_t result =
        guarded(name, static_cast<F&&>(body), static_cast<int32_t>(kUnknownError));
#ifdef QUIRN_RESULT_CENSUS
    census::note(result);
#endif
    return result;
}

}  // namespace quirn::api
