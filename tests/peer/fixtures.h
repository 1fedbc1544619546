// Helpers shared by the tests: wide texts, a log folder of their own, a logged-in connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "peer/test_peer.h"
#include "quirn/tov.h"

namespace quirn::test {

// Runs the test in a fresh temporary directory holding LogFiles/Quirn/ (or not), and turns
// the log back on, so each test sees only its own log lines.
class ScratchDir {
  public:
    explicit ScratchDir(bool withLogFolder = true);
    ~ScratchDir();
    std::filesystem::path path() const { return dir_; }
    // Today's log file content (empty if there is none).
    std::string log() const;
    std::filesystem::path logFolder() const { return dir_ / "LogFiles" / "Quirn"; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

// Switches the library's ANSI code page (through its setting) for the life of the object, and
// back to what the environment said before.
class AnsiCodePage {
  public:
    explicit AnsiCodePage(const char* codePage);
    ~AnsiCodePage();
    AnsiCodePage(const AnsiCodePage&) = delete;
    AnsiCodePage& operator=(const AnsiCodePage&) = delete;

  private:
    bool had_ = false;
    std::string saved_;
};

LoginRecord loginRecord(const std::u16string& user, const std::u16string& password);

// Sets an environment variable of this process, or removes it when value is null.
void setEnv(const char* name, const char* value);

// A test peer with one logged-in connection.
class Connected : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Runs a call that must fail with code before anything goes on the wire.
    void expectNoTraffic(const std::function<int32_t()>& call, int32_t code, const char* what) {
        const size_t before = peer.requestCount();
        EXPECT_EQ(call(), code) << what;
        EXPECT_EQ(peer.requestCount(), before) << what;
    }
    TestPeer peer;
    TOV_HCONN h = 0;
};

// Narrow bytes of a text in the ANSI code page and in UTF-8.
std::string ansi(const std::u16string& s);
std::string utf8(const std::u16string& s);
std::vector<uint8_t> bytesOf(const std::string& s);
std::vector<uint8_t> u32le(uint32_t v);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
std::vector<uint8_t> zeros(size_t n);
// A narrow text and its terminator; a wide one converted to the ANSI code page first.
std::vector<uint8_t> withZero(const std::string& narrow);
std::vector<uint8_t> withZero(const std::u16string& s);
// A narrow text in a zero-filled field of n bytes (cut to n).
std::vector<uint8_t> field(const std::string& narrow, size_t n);
// The bytes of n bytes at p, or of a whole record as it lies in memory.
std::vector<uint8_t> raw(const void* p, size_t n);
template <typename T>
std::vector<uint8_t> raw(const T& v) {
    return raw(&v, sizeof v);
}

// A wide text copied into a caller's fixed array, the rest zero (no terminator when it fills it).
template <size_t N>
void setText(TOV_WCHAR (&dst)[N], const std::u16string& s) {
    std::fill(std::begin(dst), std::end(dst), u'\0');
    std::copy_n(s.begin(), std::min(s.size(), N), dst);
}

// Whether all n bytes at p still hold fill (what a call must have left alone).
bool untouched(const void* p, size_t n, uint8_t fill);

inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One export call and the request it must send.
struct RequestCase {
    const char* what;
    std::function<int32_t(TOV_HCONN)> call;
    uint32_t main, sub;
    std::vector<uint8_t> body;
};

// Runs each call on h: it must succeed and send exactly one request, of that command and body.
template <typename Cases>
void expectRequests(TestPeer& peer, TOV_HCONN h, const Cases& cases) {
    for (const RequestCase& tc : cases) {
        SCOPED_TRACE(tc.what);
        const size_t before = peer.requestCount();
        EXPECT_EQ(tc.call(h), 0);
        ASSERT_EQ(peer.requestCount(), before + 1);
        const Request req = peer.lastRequest();
        EXPECT_EQ(req.main, tc.main);
        EXPECT_EQ(req.sub, tc.sub);
        EXPECT_EQ(req.body, tc.body);
    }
    EXPECT_TRUE(peer.problems().empty());
}

}  // namespace quirn::test
