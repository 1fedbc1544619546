// Helpers shared by the tests: wide texts, a log folder of their own, a logged-in connection.
#pragma once

#include <gtest/gtest.h>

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

LoginRecord loginRecord(const std::u16string& user, const std::u16string& password);

// Sets an environment variable of this process, or removes it when value is null.
void setEnv(const char* name, const char* value);

// A test peer with one logged-in connection.
class Connected : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    TestPeer peer;
    TOV_HCONN h = 0;
};

// Narrow bytes of a text in the ANSI code page and in UTF-8.
std::string ansi(const std::u16string& s);
std::string utf8(const std::u16string& s);
std::vector<uint8_t> bytesOf(const std::string& s);
std::vector<uint8_t> u32le(uint32_t v);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);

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
