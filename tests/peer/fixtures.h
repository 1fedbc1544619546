// Helpers shared by the tests: wide texts, a log folder of their own, a logged-in connection.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace quirn::test
