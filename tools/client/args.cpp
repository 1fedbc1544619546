/*
 * Fills one Options struct from the environment and the command line, and holds the help text.
 * applyEnvironment has to run before parseArgs on the same struct, since each simply overwrites
 * what it finds and the command line is meant to win. Both return false with a message in error at
 * the first bad value, and what they stored before that point stays in the struct. Numbers from
 * either source pass through one range-checked parser, so the casts to narrower types cannot lose
 * anything.
 */
#include "args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qcli {

namespace {

// The whole text must be a number within min and max: "12x" fails because strtol stops at the x
// and end does not reach the terminator. out is written only on success.
bool parseInt(const std::string& text, long min, long max, long& out) {
    // Without this check an empty text would read as 0, with end already at the terminator, and
    // --max-width would accept it.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

// The raw string lets quotes and the \? stand as they are. A unit test picks every --name out of
// this text and looks for it on the manual page, so a new option has to be added there too. The
// defaults shown are plain text and do not follow changes to Options.
std::string usageText() {
    return R"(quirn: the command-line client of the Quirn database server

usage: quirn [options]
  -h, --host HOST        server host name or IPv4 address ($QUIRN_HOST, else 127.0.0.1)
  -p, --port PORT        server port ($QUIRN_PORT, else 4409)
  -U, --user NAME        user name ($QUIRN_USER, else admin)
  -c, --command TEXT     run the statements and meta-commands in TEXT, then quit
  -f, --file FILE        run the statements and meta-commands of FILE ("-": standard input)
      --csv              print records as CSV
      --separator CHAR   field separator of CSV (default ,)
  -t, --tuples-only      print records without column names and row counts
      --null TEXT        how a null field reads in a table (default empty)
      --max-width N      cut longer values in tables to N columns (default 0: no limit)
      --ansi-sql         send SQL in the ANSI code page instead of UTF-8
      --timeout SECONDS  time the server may take for one statement (default 90)
      --trace FILE       write the library's protocol trace of the session to FILE
      --trace-level L    what the trace shows: calls (default), messages or pages
  -e, --echo             print each statement before running it
  -x, --expanded         print each record as a list of field and value
  -q, --quiet            no banner and no status lines
      --keep-going       scripts go on after a failed statement (the exit status stays 1)
  -X, --no-quirnrc       do not run ~/.quirnrc at the start
  -?, --help             this text
  -V, --version          the program's version

The password comes from the environment variable QUIRN_PASSWORD, else from ~/.quirnpass
(lines of host:port:user:password, * matching anything; read only when no one but its owner
may read it, mode 0600), else from a prompt on the terminal.
Several -c and -f run in the order given; without them quirn reads statements interactively
(from standard input when it is not a terminal). Statements end with ';'; lines that begin
with a backslash are meta-commands (\? lists them).

Exit status: 0 when everything succeeded, 1 when a statement or command failed, 2 when the
login failed or the command line was wrong.
)";
}

// A variable that is unset or empty leaves its field alone, so the default in Options stands. The
// port is checked last: when it is bad, host and user may already be set.
bool applyEnvironment(Options& o, std::string& error) {
    if (const char* host = std::getenv("QUIRN_HOST"); host != nullptr && *host != 0) o.host = host;
    if (const char* user = std::getenv("QUIRN_USER"); user != nullptr && *user != 0) o.user = user;
    if (const char* port = std::getenv("QUIRN_PORT"); port != nullptr && *port != 0) {
        long n = 0;
        if (!parseInt(port, 1, 65535, n)) {
            error = std::string("bad port in QUIRN_PORT: ") + port;
            return false;
        }
        o.port = static_cast<uint16_t>(n);
    }
    return true;
}

// Options are taken from left to right, so a repeated one replaces the earlier value, except that
// -c and -f add up.
bool parseArgs(int argc, const char* const* argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool hasValue = false;
        // --name=value and -xVALUE forms, as people type them.
        if (a.rfind("--", 0) == 0) {
            // Only the first = splits, so --command=a=b gives the value "a=b". With --null= the
            // value is empty but hasValue is set, which keeps it apart from an option that has no
            // value at all.
            const size_t eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a.resize(eq);
                hasValue = true;
            }
        } else if (a.size() > 2 && a[0] == '-' && std::strchr("hpUcf", a[1]) != nullptr) {
            // Only the short options that take a value are split: -p6000 becomes -p and 6000.
            // Short flags cannot be joined, so -qe ends as an unknown option.
            value = a.substr(2);
            a.resize(2);
            hasValue = true;
        }
        // An attached value comes first; otherwise the next argument is used and i moves past it,
        // which is why i is captured by reference. That argument is taken even when it starts with
        // a dash, so "-c --csv" runs the text "--csv".
        const auto take = [&](std::string& out) {
            if (hasValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        // Refuses forms such as --csv=1, whose value would otherwise be dropped silently.
        const auto flag = [&]() {
            if (!hasValue) return true;
            error = "option " + a + " takes no value";
            return false;
        };
        std::string v;
        long n = 0;
        if (a == "-h" || a == "--host") {
            if (!take(o.host)) return false;
            // An empty host can come from --host= or an empty argument. Here it is an error,
            // whereas an empty QUIRN_HOST counts as not set.
            if (o.host.empty()) {
                error = "the host is empty";
                return false;
            }
        } else if (a == "-p" || a == "--port") {
            if (!take(v)) return false;
            if (!parseInt(v, 1, 65535, n)) {
                error = "bad port: " + v;
                return false;
            }
            o.port = static_cast<uint16_t>(n);
        } else if (a == "-U" || a == "--user") {
            if (!take(o.user)) return false;
        } else if (a == "-c" || a == "--command") {
            if (!take(v)) return false;
            // The flag tells literal text (false) from a file name (true). Both kinds share one
            // list, which keeps the order in which they were given.
            o.scripts.push_back({false, v});
        } else if (a == "-f" || a == "--file") {
            if (!take(v)) return false;
            o.scripts.push_back({true, v});
        } else if (a == "--csv") {
            if (!flag()) return false;
            o.format.mode = OutputMode::kCsv;
        } else if (a == "--separator") {
            if (!take(v)) return false;
            // The size counts bytes, so a character that takes several bytes in UTF-8 is refused.
            // A quote or line break would clash with the marks CSV itself uses.
            if (v.size() != 1 || v[0] == '"' || v[0] == '\n' || v[0] == '\r') {
                error = "the separator must be one character other than a quote or line break";
                return false;
            }
            o.format.csvSeparator = v[0];
        } else if (a == "-t" || a == "--tuples-only") {
            if (!flag()) return false;
            o.format.header = false;
            o.format.footer = false;
        } else if (a == "--null") {
            if (!take(o.format.nullText)) return false;
        } else if (a == "--max-width") {
            if (!take(v)) return false;
            // The lower bound is 0 here, unlike the other numbers, because 0 stands for no limit.
            if (!parseInt(v, 0, 100000, n)) {
                error = "bad width: " + v;
                return false;
            }
            o.format.maxColumnWidth = static_cast<size_t>(n);
        } else if (a == "--ansi-sql") {
            if (!flag()) return false;
            o.utf8Sql = false;
        } else if (a == "--timeout") {
            if (!take(v)) return false;
            if (!parseInt(v, 1, 86400, n)) {
                error = "bad timeout: " + v;
                return false;
            }
            o.timeout = static_cast<int>(n);
        } else if (a == "--trace") {
            if (!take(o.trace)) return false;
            if (o.trace.empty()) {
                error = "the trace file is empty";
                return false;
            }
        } else if (a == "--trace-level") {
            if (!take(o.traceLevel)) return false;
            if (o.traceLevel != "calls" && o.traceLevel != "messages" && o.traceLevel != "pages") {
                error = "bad trace level: " + o.traceLevel + " (calls, messages or pages)";
                return false;
            }
        } else if (a == "-e" || a == "--echo") {
            if (!flag()) return false;
            o.echo = true;
        } else if (a == "-q" || a == "--quiet") {
            if (!flag()) return false;
            o.quiet = true;
        } else if (a == "--keep-going") {
            if (!flag()) return false;
            o.stopOnError = false;
        } else if (a == "-x" || a == "--expanded") {
            if (!flag()) return false;
            o.format.expanded = true;
        } else if (a == "-X" || a == "--no-quirnrc") {
            if (!flag()) return false;
            o.readRc = false;
        } else if (a == "-?" || a == "--help") {
            // Parsing goes on after help and version, so later options still take effect and a bad
            // one still fails the call.
            o.help = true;
        } else if (a == "-V" || a == "--version") {
            o.version = true;
        } else {
            // Arguments without a dash end here too, since there are no positional ones. For
            // --name=value the message shows only the name, as the value was cut off above.
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

}  // namespace qcli
