// The command line of the quirn program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format.h"

namespace qcli {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 4409;
    std::string user = "admin";
    // -c and -f in the order given; each entry is SQL text or a file name.
    struct Script {
        bool isFile = false;
        std::string text;
    };
    std::vector<Script> scripts;
    FormatOptions format;
    bool utf8Sql = true;       // SQL travels as UTF-8 (--ansi-sql: in the ANSI code page)
    bool echo = false;         // -e: print each statement before running it
    bool quiet = false;        // -q: no banner, no status lines
    bool stopOnError = true;   // scripts stop at the first failed statement (--keep-going: no)
    int timeout = 90;          // seconds the server may take for one statement
    std::string trace;         // --trace FILE: the library's protocol trace goes there
    std::string traceLevel;    // --trace-level calls|messages|pages (empty: the library's default)
    bool readRc = true;        // -X: no ~/.quirnrc
    bool pager = true;         // \pset pager: long results go through $PAGER on a terminal
    bool pagerAlways = false;  // \pset pager always: every result does, on a terminal
    bool help = false;
    bool version = false;
};

// Takes QUIRN_HOST, QUIRN_PORT and QUIRN_USER as defaults that the command line overrides.
bool applyEnvironment(Options& options, std::string& error);

// Parses argv. On a mistake returns false with a message for the user in error.
bool parseArgs(int argc, const char* const* argv, Options& options, std::string& error);

// The text of --help.
std::string usageText();

}  // namespace qcli
