// quirnd's option rows: every bound parses and lands whole in its field, the errors keep their
// words, and the README's option tables and the man page say what the rows say.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/observe.h"
#include "core/server.h"
#include "core/settings.h"

#ifndef QUIRN_SOURCE_DIR
#define QUIRN_SOURCE_DIR "."
#endif

namespace {

using quirnd::Kind;
using quirnd::Option;
using quirnd::Outcome;
using quirnd::Settings;

struct Parse {
    Outcome outcome;
    std::string error;
    Settings settings;
};

Parse parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quirnd");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parse p{Outcome::kRun, "", quirnd::defaultSettings()};
    p.outcome =
        quirnd::parseArguments(static_cast<int>(argv.size()), argv.data(), p.settings, p.error);
    return p;
}

// A number field as it reads back.
uint64_t fieldValue(const Option& o, Settings& s) {
    return std::visit(
        [](auto* p) -> uint64_t {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_integral_v<T>) return static_cast<uint64_t>(*p);
            return 0;
        },
        o.field(s));
}

std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both ends of every number's bounds are taken and land whole in the field (a field too
// narrow for its upper bound would wrap); one below and one above are refused in the row's words.
TEST(QuirndSettings, EveryBoundIsTakenWholeAndOneBeyondIsRefused) {
    int numbers = 0;
    for (const Option& o : quirnd::options()) {
        if (o.kind != Kind::kCount && o.kind != Kind::kBytes && o.kind != Kind::kSeconds &&
            o.kind != Kind::kMilliseconds)
            continue;
        ++numbers;
        SCOPED_TRACE(o.name);
        for (const uint64_t v : {o.lo, o.hi}) {
            Parse p = parse({o.name, std::to_string(v)});
            ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
            const uint64_t stored = o.millis ? std::min<uint64_t>(v * 1000, 0x7FFFFFFF) : v;
            EXPECT_EQ(fieldValue(o, p.settings), stored) << v;
        }
        // Above the bound: one more, or (at the top of 64 bits) a number of 20 digits.
        std::vector<std::string> refused = {
            o.hi == UINT64_MAX ? "18446744073709551616" : std::to_string(o.hi + 1), "-1", "+1",
            "1x", ""};
        if (o.lo > 0) refused.push_back(std::to_string(o.lo - 1));
        for (const std::string& v : refused) {
            const Parse p = parse({o.name, v});
            EXPECT_EQ(p.outcome, Outcome::kError) << v;
            EXPECT_EQ(p.error, "option '" + std::string(o.name) + "': '" + v + "' is not " +
                                   quirnd::takesText(o));
        }
    }
    EXPECT_GT(numbers, 20);
}

// A flag, a text and a word land in the field their row names, of the type it has.
TEST(QuirndSettings, EveryOtherRowLandsInItsField) {
    // A value every text row's check takes: hex digits, and an account name as well.
    const std::string text = "a0112233445566778899aabbccddeeff";
    for (const Option& o : quirnd::options()) {
        SCOPED_TRACE(o.name);
        if (o.kind == Kind::kFlag) {
            Parse p = parse({o.name});
            ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
            EXPECT_TRUE(*std::get<bool*>(o.field(p.settings)));
        } else if (o.kind == Kind::kText) {
            Parse p = parse({o.name, text});
            ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
            EXPECT_EQ(*std::get<std::string*>(o.field(p.settings)), text);
        } else if (o.kind == Kind::kChoice) {
            for (const quirnd::Choice& c : o.choices) {
                Parse p = parse({o.name, c.word});
                ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
                EXPECT_EQ(*std::get<bool*>(o.field(p.settings)), c.value != 0) << c.word;
            }
        }
    }
}

TEST(QuirndSettings, ErrorsAndActionsKeepTheirWords) {
    const struct {
        std::vector<std::string> args;
        Outcome outcome;
        const char* error;
    } cases[] = {
        {{"--port", "70000"},
         Outcome::kError,
         "option '--port': '70000' is not a port number (0 to 65535)"},
        {{"--port"}, Outcome::kError, "option '--port' needs a value"},
        {{"--no-such-option", "1"}, Outcome::kError, "unknown option '--no-such-option'"},
        {{"stray"}, Outcome::kError, "unexpected argument 'stray'"},
        {{"--data", ""}, Outcome::kError, "option '--data': '' is not a directory"},
        {{"--page-key", "zz"}, Outcome::kError, "option '--page-key': 'zz' is not 32 hex digits"},
        {{"--admin-user", "1-x"},
         Outcome::kError,
         "option '--admin-user': '1-x' is not an account name (letters, digits and _, 1 to 63 "
         "bytes)"},
        {{"--sync", "sometimes"},
         Outcome::kError,
         "option '--sync': 'sometimes' is not full or normal"},
        {{"--page-mode", "2"}, Outcome::kError, "option '--page-mode': '2' is not 0 or 1"},
        {{"--request-timeout", "0"},
         Outcome::kError,
         "option '--request-timeout': '0' is not a number of seconds (at least 1)"},
        {{"--max-memory", "lots"},
         Outcome::kError,
         "option '--max-memory': 'lots' is not a whole number of at least 16777216"},
        {{"--max-result-bytes", "0"},
         Outcome::kError,
         "option '--max-result-bytes': '0' is not a whole number above 0"},
        {{"--max-file-area-bytes", "x"},
         Outcome::kError,
         "option '--max-file-area-bytes': 'x' is not a whole number"},
        {{"--slow-statement", "x"},
         Outcome::kError,
         "option '--slow-statement': 'x' is not a number of milliseconds"},
        {{"--db-connections", "257"},
         Outcome::kError,
         "option '--db-connections': '257' is not a whole number from 1 to 256"},
        // Read in order: what comes first decides; a value is taken whatever it looks like.
        {{"--port", "1", "--help", "--port", "x"}, Outcome::kHelp, ""},
        {{"--port", "x", "--help"},
         Outcome::kError,
         "option '--port': 'x' is not a port number (0 to 65535)"},
        {{"-h"}, Outcome::kHelp, ""},
        {{"--version", "stray"}, Outcome::kVersion, ""},
        {{"--data", "--quiet"}, Outcome::kRun, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args.front());
        const Parse p = parse(k.args);
        EXPECT_EQ(p.outcome, k.outcome);
        EXPECT_EQ(p.error, k.error);
    }

    Parse p = parse({"--sync", "normal", "--keep-sessions", "--data", "--quiet", "--page-key",
                     "00112233445566778899aabbccddeeff", "--statement-timeout", "7"});
    ASSERT_EQ(p.outcome, Outcome::kRun) << p.error;
    EXPECT_FALSE(p.settings.service.fullSync);
    EXPECT_TRUE(p.settings.service.limits.keepSessions);
    EXPECT_FALSE(p.settings.quiet);
    EXPECT_EQ(p.settings.service.dataDir, "--quiet");
    EXPECT_EQ(p.settings.pageKey, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(p.settings.service.limits.statementTimeoutMs, 7000);

    std::string error;
    p.settings.service.adminPassword = std::string(32, 'x');
    EXPECT_FALSE(quirnd::checkSettings(p.settings, error));
    EXPECT_EQ(error, "the administrator's password must fit 31 bytes");
    p.settings.service.adminPassword.pop_back();
    EXPECT_TRUE(quirnd::checkSettings(p.settings, error));
}

// The listener and the request log are given the settings' values; their own structs keep the
// same defaults, so that a server made without the options behaves as quirnd does.
TEST(QuirndSettings, TheListenersAndTheLogsDefaultsAreTheSettingsOwn) {
    const Settings s = quirnd::defaultSettings();
    const quirnd::ServerOptions net;
    EXPECT_EQ(s.address, net.address);
    EXPECT_EQ(s.port, net.port);
    EXPECT_EQ(s.maxConnections, net.maxConnections);
    EXPECT_EQ(s.loginTimeoutMs, net.loginTimeoutMs);
    EXPECT_EQ(s.page.maxRequestBytes, net.page.maxRequestBytes);
    EXPECT_EQ(s.page.idleTimeoutMs, net.page.idleTimeoutMs);
    EXPECT_EQ(s.page.requestTimeoutMs, net.page.requestTimeoutMs);
    EXPECT_EQ(s.page.replyMode, net.page.replyMode);
    EXPECT_EQ(s.page.nextMode, net.page.nextMode);
    const quirnd::ObserveOptions observe;
    EXPECT_EQ(s.logRequests, observe.logRequests);
    EXPECT_EQ(s.slowStatementMs, observe.slowStatementMs);
}

// The cells of a markdown table line ("\|" is a bar within a cell).
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|' && line[i - 1] != '\\') {
            const size_t b = cell.find_first_not_of(' ');
            const size_t e = cell.find_last_not_of(' ');
            out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return out;
}

// Each option is one line of the README: of the table of limits when a client can run into
// it, else of the table under "Starting it"; its name, default and meaning as the row has them.
TEST(QuirndSettings, TheReadmeTablesSayWhatTheRowsSay) {
    std::istringstream readme(slurp(QUIRN_SOURCE_DIR "/server/README.md"));
    std::map<std::string, std::vector<std::string>> listed;  // by the first cell
    std::string line, section;
    while (std::getline(readme, line)) {
        if (line.rfind("#", 0) == 0) section = line;
        if (line.rfind("| `-", 0) != 0) continue;
        std::vector<std::string> c = cells(line);
        c.insert(c.begin(), section);
        EXPECT_TRUE(listed.emplace(c[1], c).second) << "listed twice: " << line;
    }
    for (const Option& o : quirnd::options()) {
        std::string name = std::string("`") + o.name;
        if (o.arg != nullptr)
            name += " " + std::regex_replace(std::string(o.arg), std::regex("\\|"), "\\|");
        name += "`";
        const std::vector<std::string> row =
            o.beyond != nullptr
                ? std::vector<std::string>{"### Limits", name, quirnd::shownDefault(o), o.doc,
                                           o.beyond}
                : std::vector<std::string>{"## Starting it", name, quirnd::shownDefault(o), o.doc};
        const auto it = listed.find(name);
        if (it == listed.end()) {
            ADD_FAILURE() << "not in the README (" << row[0] << "): | " << row[1] << " | " << row[2]
                          << " | " << row[3] << " |";
            continue;
        }
        EXPECT_EQ(it->second, row) << name;
        listed.erase(it);
    }
    for (const auto& [name, row] : listed) ADD_FAILURE() << "the README names no option: " << name;
}

// The example configuration file and the command line of the example unit are what quirnd takes.
TEST(QuirndSettings, TheExamplesOfPackagingAreTakenAsTheyStand) {
    Settings s = quirnd::defaultSettings();
    std::string error;
    ASSERT_TRUE(quirnd::readConfigFile(QUIRN_SOURCE_DIR "/packaging/quirnd.conf", s, error))
        << error;
    EXPECT_EQ(s.service.dataDir, "/var/lib/quirnd");
    EXPECT_EQ(s.address, "localhost");
    EXPECT_EQ(s.pidFile, "/run/quirnd/quirnd.pid");

    std::istringstream unit(slurp(QUIRN_SOURCE_DIR "/packaging/quirnd.service"));
    std::string line;
    int starts = 0;
    while (std::getline(unit, line)) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        ++starts;
        std::istringstream words(line.substr(10));
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args.front().substr(args.front().rfind('/') + 1), "quirnd");
        args.erase(args.begin());
        const Parse p = parse(args);
        EXPECT_EQ(p.outcome, Outcome::kRun) << p.error;
        EXPECT_EQ(p.settings.configFile, "/etc/quirnd/quirnd.conf");
    }
    EXPECT_EQ(starts, 1);
}

// The man page names options as the rows do, and any default it gives is the row's.
TEST(QuirndSettings, TheManPageNamesOptionsWithTheirDefaults) {
    std::istringstream page(slurp(QUIRN_SOURCE_DIR "/docs/man/quirnd.8.md"));
    const std::regex named(R"(\*\*(--[a-z-]+)\*\*(?: \*([^*]+)\*)?)");
    const std::regex defaulted(R"(\(default ([^;)]+))");
    auto row = [](const std::string& name) -> const Option* {
        for (const Option& o : quirnd::options())
            if (name == o.name) return &o;
        return nullptr;
    };
    // An entry: the line that names options, and its description up to a blank line.
    std::vector<const Option*> entry;
    std::string line, description;
    int defaults = 0;
    auto endEntry = [&] {
        std::vector<std::string> said;
        for (std::sregex_iterator m(description.begin(), description.end(), defaulted), end;
             m != end; ++m)
            said.push_back((*m)[1]);
        if (!said.empty()) {
            EXPECT_EQ(said.size(), entry.size()) << description;
            for (size_t i = 0; i < said.size() && i < entry.size(); ++i) {
                std::string shown = quirnd::shownDefault(*entry[i]);
                shown.erase(std::remove(shown.begin(), shown.end(), '`'), shown.end());
                EXPECT_EQ(said[i], shown) << entry[i]->name;
                ++defaults;
            }
        }
        entry.clear();
        description.clear();
    };
    while (std::getline(page, line)) {
        if (line.empty()) endEntry();
        for (std::sregex_iterator m(line.begin(), line.end(), named), end; m != end; ++m) {
            const Option* o = row((*m)[1]);
            ASSERT_NE(o, nullptr) << "no such option: " << (*m)[1];
            // Prose may name an option alone; an entry of the option list names its value too.
            const bool listed = line.rfind("**--", 0) == 0;
            if (listed || (*m)[2].matched) {
                EXPECT_EQ((*m)[2].str(), o->arg != nullptr ? o->arg : "") << o->name;
            }
            if (listed) entry.push_back(o);
        }
        if (!entry.empty() && line.rfind("**--", 0) != 0) description += line + " ";
    }
    endEntry();
    EXPECT_GT(defaults, 0);
}

}  // namespace
