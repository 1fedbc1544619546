/*
 * Sets up and undoes the surroundings a test runs in, and builds the byte strings that tests send
 * or compare. The scoped types save the process state they change, the working directory or an
 * environment variable, and put it back in their destructors. That state belongs to the whole
 * process, so nested objects must end in reverse order of creation. The byte helpers build on each
 * other: a wide text is narrowed, turned into bytes and then joined with others.
 */
#include "peer/fixtures.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/clock.h"
#include "proto/codepage.h"
#include "support/log.h"

namespace quirn::test {

namespace {
int processId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}
}  // namespace

void setEnv(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value == nullptr ? "" : value);  // an empty value removes it
#else
    // setenv needs a real string, so null takes the unsetenv path; the final 1 replaces a value
    // already set.
    if (value == nullptr)
        ::unsetenv(name);
    else
        ::setenv(name, value, 1);
#endif
}

ScratchDir::ScratchDir(bool withLogFolder) {
    previous_ = std::filesystem::current_path();
    std::random_device rd;
    // The process id and a random number in the name keep test processes that run at the same time
    // out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("quirn-test-" + std::to_string(processId()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    if (withLogFolder) std::filesystem::create_directories(logFolder());
    std::filesystem::current_path(dir_);
    log::resetSwitchForTesting();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The directory is left before it is removed, since Windows refuses to delete a current
    // directory. The error_code overloads keep a failure from throwing out of the destructor.
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string ScratchDir::log() const {
    const platform::LocalTime t = platform::localNow();
    char name[32];
    // 5 March 2024 gives qn20240305.txt.
    std::snprintf(name, sizeof name, "qn%04d%02d%02d.txt", t.year, t.month, t.day);
    std::ifstream in(logFolder() / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

AnsiCodePage::AnsiCodePage(const char* codePage) {
    const char* old = std::getenv("QUIRN_ANSI_CODEPAGE");
    // had_ tells an unset variable from one set to an empty text. The value is copied before
    // setEnv, which may invalidate the pointer getenv returned.
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setEnv("QUIRN_ANSI_CODEPAGE", codePage);
    codepage::reloadAnsiCodePage();
}

AnsiCodePage::~AnsiCodePage() {
    if (had_)
        setEnv("QUIRN_ANSI_CODEPAGE", saved_.c_str());
    else
        setEnv("QUIRN_ANSI_CODEPAGE", nullptr);
    codepage::reloadAnsiCodePage();
}

LoginRecord loginRecord(const std::u16string& user, const std::u16string& password) {
    LoginRecord r{};
    // At most 63 units are copied, so a text of 70 is cut to its first 63; what follows stays zero
    // from r{}.
    for (size_t i = 0; i < user.size() && i < 63; ++i) r.szUser[i] = user[i];
    for (size_t i = 0; i < password.size() && i < 63; ++i) r.szPassword[i] = password[i];
    return r;
}

void Connected::SetUp() {
    const LoginRecord login = loginRecord(u"admin", u"secret");
    ASSERT_EQ(TOV_OpenConn(peer.address(), peer.port(), &login, &h), 0);
    ASSERT_NE(h, 0u);
}

void Connected::TearDown() {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so h may still be 0 here.
    if (h != 0) TOV_CloseConn(h);
}

namespace {
std::string narrow(unsigned codePage, const std::u16string& s) {
    const int len = static_cast<int>(s.size());
    // The first call, without a buffer, only asks for the length; the second fills a string of
    // exactly that size.
    const int n = codepage::wideToNarrow(codePage, s.data(), len, nullptr, 0);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) codepage::wideToNarrow(codePage, s.data(), len, out.data(), n);
    return out;
}
}  // namespace

std::string ansi(const std::u16string& s) {
    return narrow(codepage::kCodePageAnsi, s);
}
std::string utf8(const std::u16string& s) {
    return narrow(codepage::kCodePageUtf8, s);
}

std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> u32le(uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x12345678 gives 78 56 34 12.
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}

std::vector<uint8_t> withZero(const std::string& narrow) {
    return cat({bytesOf(narrow), {0}});
}
std::vector<uint8_t> withZero(const std::u16string& s) {
    return withZero(ansi(s));
}

std::vector<uint8_t> field(const std::string& narrow, size_t n) {
    std::vector<uint8_t> f(n, 0);
    // "abc" with n = 5 gives 61 62 63 00 00; with n = 3 no zero follows the text.
    std::copy_n(narrow.begin(), std::min(narrow.size(), n), f.begin());
    return f;
}

std::vector<uint8_t> raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

bool untouched(const void* p, size_t n, uint8_t fill) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [fill](uint8_t x) { return x == fill; });
}

}  // namespace quirn::test
