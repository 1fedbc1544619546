// The daily log file and the error texts.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer/fixtures.h"
#include "platform/clock.h"
#include "support/log.h"

using namespace quirn;
using namespace quirn::test;

namespace {

std::string fileOf(const std::filesystem::path& p) {
    // Binary mode keeps the CR LF line ends as they are on disk. Text mode on Windows would turn
    // them into LF, and the comparisons would fail.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds the prefix of a log line: 10 characters of date, two spaces, 8 of time and " : ", 23 in
// all. The thread test relies on that length.
std::string stamp(const platform::LocalTime& t) {
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d  %02d:%02d:%02d : ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return b;
}

std::string fileName(const platform::LocalTime& t) {
    char b[32];
    std::snprintf(b, sizeof b, "qn%04d%02d%02d.txt", t.year, t.month, t.day);
    return b;
}

// Seconds to add to the clock so that local time reads hh:mm:ss today.
int64_t offsetTo(int hh, int mm, int ss) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    // The Windows function takes its arguments in the opposite order to localtime_r.
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // mktime reads the fields as local time. The result is negative when the wanted time has
    // already passed today.
    return static_cast<int64_t>(std::mktime(&tm)) - static_cast<int64_t>(now);
}

// Puts the clock back when the test ends, including when a failed ASSERT returns early, so that
// later tests do not run with a shifted time.
struct ClockOffset {
    explicit ClockOffset(int64_t s) { platform::setTimeOffsetForTesting(s); }
    ~ClockOffset() { platform::setTimeOffsetForTesting(0); }
};

std::u16string errorString(int32_t code, int32_t bytes = 1024, int32_t* ret = nullptr) {
    // The buffer is a few units larger than the size passed on and filled with '#', so unwritten
    // units do not look like a terminator.
    std::vector<TOV_WCHAR> buf(static_cast<size_t>(bytes / 2) + 8, u'#');
    const int32_t r = TOV_ErrorString(code, buf.data(), bytes);
    if (ret) *ret = r;
    return std::u16string(buf.data());
}

}  // namespace

TEST(Log, MissingFolderSwitchesLoggingOffForGood) {
    ScratchDir dir(false);
    // The folder does not exist yet, so this first write fails. The failure is remembered:
    // creating the folder afterwards does not bring logging back, and no file appears.
    EXPECT_FALSE(TOV_WriteLog(u"first"));
    std::filesystem::create_directories(dir.logFolder());
    EXPECT_FALSE(TOV_WriteLog(u"second"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.logFolder()));
}

TEST(Log, LinesOfOneDayShareAFileWithTheExactStamp) {
    ScratchDir dir;
    std::string expected;
    for (const char16_t* msg : {u"第一行 one", u"second"}) {
        platform::LocalTime before, after;
        // The stamp cannot be known if the second changes during the write. The loop compares the
        // clock before and after. On a change it empties both the folder and the expected text and
        // writes the message again, so the two always describe the same lines.
        do {
            before = platform::localNow();
            ASSERT_TRUE(TOV_WriteLog(msg));
            after = platform::localNow();
        } while (stamp(before) != stamp(after) &&
                 (expected.clear(), std::filesystem::remove_all(dir.logFolder()),
                  std::filesystem::create_directories(dir.logFolder()), true));
        expected += stamp(before) + utf8(msg) + "\r\n";
    }
    EXPECT_EQ(dir.log(), expected);
    // A null message is refused and leaves logging of other messages alone.
    EXPECT_FALSE(TOV_WriteLog(nullptr));
}

TEST(Log, ALineAfterMidnightStartsANewFile) {
    ScratchDir dir;
    // This guard also undoes the second offset, which is set directly further down.
    ClockOffset late(offsetTo(23, 59, 58));
    const platform::LocalTime day1 = platform::localNow();
    ASSERT_TRUE(TOV_WriteLog(u"before midnight"));
    // Five seconds after 23:59:58 is 00:00:03 on the next day, so the same process now writes
    // under a new date.
    platform::setTimeOffsetForTesting(offsetTo(23, 59, 58) + 5);
    const platform::LocalTime day2 = platform::localNow();
    ASSERT_TRUE(TOV_WriteLog(u"after midnight"));
    // Makes sure the clock really crossed midnight. Otherwise both lines would belong in one file
    // and the checks below would mean nothing.
    ASSERT_NE(fileName(day1), fileName(day2));
    EXPECT_NE(fileOf(dir.logFolder() / fileName(day1)).find("before midnight\r\n"),
              std::string::npos);
    const std::string second = fileOf(dir.logFolder() / fileName(day2));
    EXPECT_EQ(second.find("before"), std::string::npos);
    // The first 12 characters are the date and its two spaces. The time is left out because the
    // clock may tick between localNow() and the write.
    EXPECT_EQ(second.rfind(stamp(day2).substr(0, 12), 0), 0u);  // the new date leads the line
}

TEST(Log, FormattedLinesLongerThanTheBufferAreLoggedEmpty) {
    ScratchDir dir;
    // 2047 characters are the most that pass. One more, and the line is still written with its
    // stamp but without any of its text, which is why two line feeds are counted below.
    log::format("%s", std::string(2047, 'x').c_str());
    log::format("%s", std::string(2048, 'y').c_str());
    const std::string text = dir.log();
    EXPECT_NE(text.find(std::string(2047, 'x') + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find('y'), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    ScratchDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Each thread writes a different letter 100 times at the end of its lines, so a line
            // mixed from two threads would show in its length or layout.
            for (int i = 0; i < 200; ++i)
                log::format("thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto& th : threads) th.join();
    std::istringstream in(dir.log());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // getline removes the LF only, so a complete line still ends in CR.
        ASSERT_EQ(line.back(), '\r');
        ASSERT_EQ(line.compare(23, 7, "thread "), 0) << line;  // a whole stamp, then the message
        const size_t tail = line.find_last_of(' ');
        // The run of letters follows the last space. Taking off that space and the CR leaves
        // exactly 100.
        ASSERT_EQ(line.size() - tail - 2, 100u) << line;
    }
    // 8 threads with 200 lines each: none may be lost or split.
    EXPECT_EQ(lines, 1600);
}

TEST(ErrorString, TextsAndSuffixes) {
    struct Case {
        int32_t code;
        std::u16string text;
    };
    // Every code of 0 or above shown here gives the success text with the number 101, not its own
    // value. Codes without an entry keep their number behind a general text.
    const Case cases[] = {
        {-1107, u"申请的缓冲区太小, 错误码: -1107"},
        {5, u"函数执行成功, 错误码: 101"},
        {0, u"函数执行成功, 错误码: 101"},
        {-4999, u"未定义错误码, 错误码: -4999"},
        {-1103,
         u"客户请求的功能服务号不存在，\n可能是服务器版本太低或使用了废弃的接口, 错误码: -1103"},
        {-3001, u"当前指令要操作的视图不存在 , 错误码: -3001"},
        {-6031, u"DVA句柄无效, 错误码: -6031"},
        {-65536 - 1107, u"未定义错误码, 错误码: -66643"},  // never aliases the entry of -1107
    };
    for (const Case& c : cases) {
        int32_t ret = 0;
        EXPECT_EQ(errorString(c.code, 400, &ret), c.text) << c.code;
        // The result is in bytes without the terminator. The text for -1107 has 20 characters and
        // so returns 40.
        EXPECT_EQ(ret, static_cast<int32_t>(c.text.size() * 2)) << c.code;
    }
}

TEST(ErrorString, SmallBuffers) {
    int32_t ret = 0;
    EXPECT_EQ(errorString(-1107, 10, &ret), u"申请的缓");  // 4 characters and the terminator
    // A cut text reports the full 10 bytes, terminator included, unlike a text that fits.
    EXPECT_EQ(ret, 10);
    TOV_WCHAR one[2] = {u'#', u'#'};
    // The size is in bytes, so 1 is less than one character. The call returns that size and
    // touches nothing, while with 2 there is room for the terminator alone.
    EXPECT_EQ(TOV_ErrorString(-1107, one, 1), 1);
    EXPECT_EQ(one[0], u'#');  // no room for a terminator: nothing written
    EXPECT_EQ(TOV_ErrorString(-1107, one, 2), 2);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(TOV_ErrorString(-1107, nullptr, 100), 0);
    EXPECT_EQ(TOV_ErrorString(-1107, one, -4), 0);
}

#if defined(_WIN32)
// The DLL carries the error texts as a string table of language 2052, generated from the one
// list of codes: entry 65536 + code for each code, and the fixed entries 100, 101 and 102.
TEST(ErrorString, TheDllsStringTableHoldsEveryText) {
    wchar_t self[1024] = {};
    GetModuleFileNameW(nullptr, self, 1024);
    std::wstring dll = self;
    // The library is taken from the folder of the test program itself, so a copy elsewhere on the
    // search path cannot be picked up by mistake.
    dll = dll.substr(0, dll.rfind(L'\\') + 1) + L"libquirn.dll";
    // Loaded as a data file, the module can be searched for resources without any of its code
    // being run.
    const HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    const auto entry = [&](UINT id) {
        wchar_t buf[512] = {};
        const int n = LoadStringW(module, id, buf, 512);
        // LoadStringW returns the length without the terminator. wchar_t has 16 bits on Windows,
        // so the units can be copied one by one.
        return std::u16string(buf, buf + n);
    };
    struct Text {
        UINT id;
        const char16_t* text;
    };
    // The list is included with both macros defined so that each entry becomes one row. String ids
    // are unsigned 16-bit numbers, so a negative code is shifted up: -1107 becomes 65536 - 1107 =
    // 64429.
    const Text texts[] = {
#define QUIRN_RESULT(name, code, text) {static_cast<UINT>(65536 + (code)), text},
#define QUIRN_FIXED_TEXT(number, text) {number, text},
#include "proto/result_codes.def"
#undef QUIRN_FIXED_TEXT
#undef QUIRN_RESULT
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.id);
        EXPECT_EQ(entry(t.id), std::u16string(t.text));
    }
    EXPECT_EQ(entry(100), u", 错误码: %d");
    // Resource type 6 is the string table, stored in blocks of 16 entries numbered from 1. Id 100
    // lies in block 100 / 16 + 1 = 7, which holds 96 to 111. Asking for the block by language
    // checks what LoadStringW does not reveal.
    const HRSRC block = FindResourceExW(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(100 / 16 + 1),
                                        MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
    EXPECT_NE(block, nullptr);
    FreeLibrary(module);
}

// The DLL loads, answers through its export table as the linked-in code does, and unloads again
// after it started Winsock (its detach must stop Winsock without hanging).
TEST(Library, LoadsCallsAndUnloads) {
    // The second round shows that the library can be loaded again after it was unloaded in the
    // same process.
    for (int round = 0; round < 2; ++round) {
        const HMODULE module = LoadLibraryW(L"libquirn.dll");
        ASSERT_NE(module, nullptr);
        using ErrorStringFn = int32_t (*)(int32_t, TOV_WCHAR*, int32_t);
        using OpenConnFn = int32_t (*)(const TOV_WCHAR*, uint16_t, const LoginRecord*, TOV_HCONN*);
        // Through void*: FARPROC has no parameters, so a direct cast draws -Wcast-function-type.
        const auto errorString = reinterpret_cast<ErrorStringFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "TOV_ErrorString")));
        const auto openConn = reinterpret_cast<OpenConnFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "TOV_OpenConn")));
        ASSERT_NE(errorString, nullptr);
        ASSERT_NE(openConn, nullptr);
        TOV_WCHAR fromDll[128] = {}, linked[128] = {};
        // Compares the returned byte counts, and the next check compares the texts, so the library
        // and the linked code must agree in both.
        EXPECT_EQ(errorString(-6031, fromDll, sizeof fromDll),
                  TOV_ErrorString(-6031, linked, sizeof linked));
        EXPECT_EQ(std::u16string(fromDll), std::u16string(linked));
        const LoginRecord login = loginRecord(u"u", u"p");
        TOV_HCONN h = 0;
        EXPECT_EQ(openConn(u"127.0.0.1", 1, &login, &h), -1203);  // nobody listens on port 1
        EXPECT_TRUE(FreeLibrary(module));
    }
}
#endif

TEST(LogFilePath, FolderBesideTheExecutable) {
#if defined(_WIN32)
    // The folder is reported with the system's separator: <exe dir>\LogFiles\Quirn\.
    wchar_t module[1024] = {};
    GetModuleFileNameW(nullptr, module, 1024);
    const std::wstring exe = module;
    const std::u16string expected = [&] {
        std::wstring dir = exe.substr(0, exe.rfind(L'\\') + 1) + L"LogFiles\\Quirn\\";
        return std::u16string(dir.begin(), dir.end());
    }();
#else
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::u16string expected = [&] {
        std::string dir = exe.substr(0, exe.rfind('/') + 1) + "LogFiles/Quirn/";
        return std::u16string(dir.begin(), dir.end());
    }();
#endif
    // All sizes in this interface are bytes, and this one leaves out the terminator.
    const int32_t L = static_cast<int32_t>(expected.size() * 2);
    std::vector<TOV_WCHAR> buf(expected.size() + 4, u'#');
    int32_t n = L;  // room for the text but not its terminator
    EXPECT_FALSE(TOV_GetLogFilePath(buf.data(), &n));
    // On failure the count is set to the length without the terminator and the buffer is left
    // alone. A caller that wants to retry must therefore add 2, as the next call does.
    EXPECT_EQ(n, L);
    EXPECT_EQ(buf[0], u'#');
    n = L + 2;
    EXPECT_TRUE(TOV_GetLogFilePath(buf.data(), &n));
    EXPECT_EQ(n, L);
    EXPECT_EQ(std::u16string(buf.data()), expected);
    EXPECT_FALSE(TOV_GetLogFilePath(buf.data(), nullptr));
    n = 1000;
    EXPECT_FALSE(TOV_GetLogFilePath(nullptr, &n));
    // A null buffer fails even with a large count, but the needed length is still reported, so it
    // can serve as a size query.
    EXPECT_EQ(n, L);
}
