// quirnd's options: each one a row of one table, from which the usage text, the check of unknown
// options, the parsing with its bounds and error texts, and the defaults shown all come. A row
// names the field its value goes to; the default is whatever that field holds in
// defaultSettings(), so that the structs the code reads keep the only copy of each default.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/service.h"

namespace quirnd {

// Everything a start of quirnd is given.
struct Settings {
    ServiceConfig service;
    // The listener's (the server's ServerOptions are made of these).
    std::string address = "127.0.0.1";
    uint16_t port = 4409;
    int maxConnections = 256;
    int loginTimeoutMs = 10000;  // a connection that carried no login by then is closed (0: never)
    PageLimits page;
    // The process's own. The page key and the code page left empty are the library's (its
    // environment variables, else its built-in ones).
    std::string pageKey;
    std::string ansiCodepage;
    bool quiet = false;
    bool logRequests = false;
    int64_t slowStatementMs = -1;  // below 0: no log of slow statements
    int logDays = 30;
    uint64_t maxRuntimeSeconds = 0;  // 0: runs until a signal
    std::string configFile;          // empty: none is read
    std::string pidFile;             // empty: none is written
};

// The defaults: the structs' own, and those only a start can know (the cores of the machine).
Settings defaultSettings();

enum class Kind : uint8_t {
    kFlag,     // no value: the field becomes true
    kText,     // any text, or one its check accepts
    kCount,    // a whole number within the bounds
    kBytes,    // the same, a size
    kSeconds,  // a whole number of seconds within the bounds
    kMilliseconds,
    kChoice,   // one of the words
    kHelp,     // ends the reading: the usage text is asked for
    kVersion,  // ends the reading: the version is asked for
};

// A word of a choice and the value it stores.
struct Choice {
    const char* word;
    int value;
};

// Where a value goes.
using Field =
    std::variant<bool*, std::string*, uint8_t*, uint16_t*, uint32_t*, int*, int64_t*, uint64_t*>;

struct Option {
    const char* name;           // "--port"
    const char* arg = nullptr;  // what the value is called; none for a flag or an action
    Kind kind = Kind::kFlag;
    Field (*field)(Settings&) = nullptr;  // none for an action
    uint64_t lo = 0;                      // the bounds of a number (of seconds: the seconds)
    uint64_t hi = 0;
    bool millis = false;  // a number of seconds whose field holds milliseconds
    std::span<const Choice> choices = {};
    bool (*check)(const char*) = nullptr;  // a text's own check
    // What an error says the value is not, where the kind's own words do not fit.
    const char* takes = nullptr;
    // The default as the README writes it, where the field's value does not say it.
    const char* shown = nullptr;
    const char* help = "";       // the line of --help (its default is added)
    const char* note = nullptr;  // said after the default in --help ("0: never")
    const char* doc = "";        // the README's meaning column
    // A limit a client can run into: what the client gets (the README's table of limits).
    const char* beyond = nullptr;
    const char* alias = nullptr;  // a second name ("-h")
};

// Every option, in the order of the usage text.
std::span<const Option> options();

// The usage text of --help.
std::string usageText();

// The default of an option as the README writes it (texts and words in backticks); empty for
// an action.
std::string shownDefault(const Option& option);

// The limits a client can run into (the rows with a "beyond") whose value is not the default,
// as "--name value" joined by ", "; empty when all are the defaults.
std::string changedSettings(const Settings& settings);

// What an option's error says its value is not ("a whole number from 1 to 256").
std::string takesText(const Option& option);

enum class Outcome : uint8_t { kRun, kHelp, kVersion, kError };

// Reads the arguments into settings, one after another: the first that is wrong, or asks for the
// usage text or the version, ends it. An error names the option (error is its text).
Outcome parseArguments(int argc, const char* const* argv, Settings& settings, std::string& error);

// Reads a configuration file into settings: one option a line, as on the command line, its name
// with or without "--" and its value after a space or "=" ("port 4409", "--quiet",
// "data = /var/lib/quirnd"); blank lines and lines from "#" are skipped. An error names the
// file and the line. --config and the actions (--help, --version) are not taken from a file.
bool readConfigFile(const std::string& path, Settings& settings, std::string& error);

// What the process takes from the settings before anything else: the page key and the code page
// of narrow texts (which the checks of the settings count in).
void applyProcessSettings(const Settings& settings);

// The checks of the settings as a whole, once they are read and applied; false with the error.
bool checkSettings(const Settings& settings, std::string& error);

}  // namespace quirnd
