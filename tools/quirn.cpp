// quirn: the command-line client of the Quirn database server.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/args.h"
#include "client/connection.h"
#include "client/login.h"
#include "client/shell.h"
#include "client/text.h"
#include "proto/codepage.h"
#include "quirn/version.h"

#ifdef QUIRN_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitLogin = 2;

// Reads a secret from the terminal without echo, after the prompt text. False when there is
// no terminal. It never passes through the line editor, so it never reaches the history.
bool promptSecret(const std::string& prompt, std::string& password) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) return false;
    const int fd = fileno(tty);
    termios saved{};
    const bool isTerm = tcgetattr(fd, &saved) == 0;
    if (isTerm) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), tty);
    std::fflush(tty);
    char buf[256];
    const bool got = std::fgets(buf, sizeof buf, tty) != nullptr;
    if (isTerm) tcsetattr(fd, TCSAFLUSH, &saved);
    std::fputc('\n', tty);
    std::fclose(tty);
    if (!got) return false;
    password = buf;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    std::memset(buf, 0, sizeof buf);
    return true;
}

void onInterrupt(int) {
    qcli::interruptFlag().store(true);
}

// Ctrl-C neither ends the program nor restarts the read it interrupts: the prompt clears its
// line, and a running statement is given up (Shell::runSql watches the flag).
void catchInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a read at the prompt returns
    sigaction(SIGINT, &sa, nullptr);
}

#ifdef QUIRN_HAVE_LIBEDIT
// The line editor's key reader. A Ctrl-C that comes while the editor is between two reads
// (drawing the prompt, handling the last key) interrupts no system call, so a plain blocking
// read would sit on the flag until the next key: the wait looks at the flag every 100 ms.
// A key is one character of the terminal's code page, decoded here as the editor takes it.
int readKey(FILE*) {
    std::mbstate_t state{};
    while (true) {
        if (qcli::interruptFlag().load()) return EOF;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return EOF;
        if (ready <= 0) continue;
        char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0) return EOF;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return EOF;
        }
        wchar_t wide = 0;
        // The state is our own, so this use shares nothing between threads.
        const size_t used = std::mbrtowc(&wide, &byte, 1, &state);  // NOLINT(concurrency-mt-unsafe)
        if (used == static_cast<size_t>(-2)) continue;              // more bytes of this character
        if (used == static_cast<size_t>(-1)) {
            state = std::mbstate_t{};
            return static_cast<unsigned char>(byte);  // not in the code page: the byte itself
        }
        return static_cast<int>(wide);
    }
}

qcli::Shell* g_completionShell = nullptr;
std::vector<std::string> g_candidates;

char* nextCandidate(const char*, int state) {
    static size_t index = 0;
    if (state == 0) index = 0;
    if (index >= g_candidates.size()) return nullptr;
    return strdup(g_candidates[index++].c_str());
}

bool startsWithNoCase(const std::string& word, const std::string& prefix) {
    if (prefix.size() > word.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(word[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Whether the word that begins at `start` follows a word after which only a table name fits.
bool afterTableWord(const std::string& line, size_t start) {
    size_t end = std::min(start, line.size());
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    size_t from = end;
    while (from > 0 && line[from - 1] != ' ' && line[from - 1] != '\t') --from;
    if (from == end) return false;
    std::string word = line.substr(from, end - from);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const kWords[] = {"FROM", "JOIN",   "INTO",    "UPDATE", "TABLE",  "\\D",
                                         "\\D+", "\\DROP", "\\CLEAR", "\\ADD",  "\\LOAD", "\\COPY"};
    for (const char* w : kWords)
        if (word == w) return true;
    return false;
}

// Completion: meta-commands after a backslash at the start of the line, else SQL keywords,
// the catalog's table names and the fields of the tables the line names.
char** complete(const char* text, int start, int) {
    rl_attempted_completion_over = 1;  // never file names for SQL
    const std::string prefix = text;
    const std::string line = rl_line_buffer != nullptr ? rl_line_buffer : "";
    g_candidates.clear();
    const size_t first = line.find_first_not_of(" \t");
    const bool meta = first != std::string::npos && line[first] == '\\' &&
                      static_cast<size_t>(start) <= first + 1;
    if (meta) {
        const std::string word = prefix.rfind('\\', 0) == 0 ? prefix.substr(1) : prefix;
        for (const char* m : qcli::metaCommands())
            if (startsWithNoCase(m, word))
                g_candidates.push_back((prefix.rfind('\\', 0) == 0 ? "\\" : "") + std::string(m));
    } else if (g_completionShell != nullptr && afterTableWord(line, static_cast<size_t>(start))) {
        // After FROM, JOIN, INTO, UPDATE or TABLE (and the commands that take a table) only a
        // table name fits.
        for (const auto& t : g_completionShell->tableNamesForCompletion())
            if (startsWithNoCase(t, prefix)) g_candidates.push_back(t);
    } else if (g_completionShell != nullptr) {
        const bool lowerCase =
            !prefix.empty() && std::islower(static_cast<unsigned char>(prefix[0]));
        for (const char* k : qcli::sqlKeywords()) {
            if (std::strchr(k, ' ') != nullptr || !startsWithNoCase(k, prefix)) continue;
            std::string word = k;
            if (lowerCase)
                for (char& c : word)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            g_candidates.push_back(word);
        }
        const auto& tables = g_completionShell->tableNamesForCompletion();
        for (const auto& t : tables)
            if (startsWithNoCase(t, prefix)) g_candidates.push_back(t);
        // Fields of the tables this line names.
        for (const auto& t : tables) {
            if (line.find(t) == std::string::npos) continue;
            for (const auto& f : g_completionShell->fieldNamesForCompletion(t))
                if (startsWithNoCase(f, prefix)) g_candidates.push_back(f);
        }
    }
    std::sort(g_candidates.begin(), g_candidates.end());
    g_candidates.erase(std::unique(g_candidates.begin(), g_candidates.end()), g_candidates.end());
    if (g_candidates.empty()) return nullptr;
    return rl_completion_matches(text, nextCandidate);
}
#endif

// Reads one input line; false at the end of the input.
class LineReader {
  public:
    explicit LineReader(bool interactive) : interactive_(interactive) {
#ifdef QUIRN_HAVE_LIBEDIT
        if (interactive_) {
            if (const char* home = std::getenv("HOME"))
                history_ = std::string(home) + "/.quirn_history";
            if (const char* file = std::getenv("QUIRN_HISTORY"); file != nullptr && *file != 0)
                history_ = file;
            rl_catch_signals = 0;
            rl_getc_function = readKey;
            rl_readline_name = "quirn";
            rl_attempted_completion_function = complete;
            rl_basic_word_break_characters = " \t\n\"'`@$><=;|&{(,";
            using_history();
            stifle_history(1000);
            if (!history_.empty()) read_history(history_.c_str());
        }
#endif
    }

    // False at the end of the input; `interrupted` tells a Ctrl-C apart from the end.
    bool read(const std::string& prompt, std::string& line, bool& interrupted) {
        interrupted = false;
#ifdef QUIRN_HAVE_LIBEDIT
        if (interactive_) {
            char* text = readline(prompt.c_str());
            if (qcli::interruptFlag().exchange(false)) {
                std::free(text);
                interrupted = true;
                return true;
            }
            if (text == nullptr) return false;
            line = text;
            std::free(text);
            if (line.find_first_not_of(" \t") != std::string::npos) {
                add_history(line.c_str());
                // Written at once, so that a crash or a kill loses no line.
                if (!history_.empty()) write_history(history_.c_str());
            }
            return true;
        }
#endif
        if (interactive_) std::cout << prompt << std::flush;
        std::cin.clear();
        if (std::getline(std::cin, line)) return true;
        if (qcli::interruptFlag().exchange(false)) {
            interrupted = true;
            std::cin.clear();
            return true;
        }
        return false;
    }

  private:
    bool interactive_;
    std::string history_;
};

// Codes of a server that does not answer at all (nothing listens, no route, no reply).
bool isUnreachable(int32_t rc) {
    return rc == -1203 || rc == -1201 || rc == -1204;
}

// ~/.quirnrc runs at the start (unless -X), as a script whose failures are said but stop
// nothing.
void runStartFile(qcli::Shell& shell, const qcli::Options& options) {
    if (!options.readRc) return;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == 0) return;
    const std::string path = std::string(home) + "/.quirnrc";
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::ostringstream all;
    all << in.rdbuf();
    shell.runScript(all.str(), path);
}

int interactive(qcli::Shell& shell, const qcli::Options& options, const std::string& user) {
    const bool tty = isatty(STDIN_FILENO) != 0;
    if (tty && !options.quiet)
        std::cout << "quirn " QUIRN_VERSION_TEXT ": connected to " << options.host << ':'
                  << options.port << " as " << user
                  << ". Type \\? for help, \\h for SQL, \\q to quit.\n";
    if (!tty) shell.setSource("<stdin>");
#ifdef QUIRN_HAVE_LIBEDIT
    g_completionShell = &shell;
#endif
    LineReader reader(tty);
    qcli::ScriptSplitter splitter;
    std::string line;
    while (!shell.quitRequested()) {
        const std::string prompt = std::string("quirn") + (splitter.pending() ? "-> " : "=> ");
        bool interrupted = false;
        if (!reader.read(prompt, line, interrupted)) break;
        if (interrupted) {
            // Ctrl-C at the prompt drops the line and any statement begun on earlier lines.
            splitter = qcli::ScriptSplitter();
            if (tty) std::cout << std::endl;
            continue;
        }
        for (const auto& item : splitter.feed(line)) {
            const bool ok = shell.run(item);
            // Read from a pipe, the input is a script and stops at its first failure.
            if (!ok && !tty && options.stopOnError) return kExitFailed;
            if (shell.quitRequested()) break;
        }
    }
#ifdef QUIRN_HAVE_LIBEDIT
    g_completionShell = nullptr;
#endif
    for (const auto& item : splitter.finish())
        if (!shell.quitRequested()) shell.run(item);
    if (tty) std::cout << '\n';
    return shell.failed() && !tty ? kExitFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, as setlocale requires.
    std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
    // The client judges what the ANSI code page keeps by the code page the library uses.
    quirn::codepage::reloadAnsiCodePage();
    qcli::Options options;
    std::string error;
    if (!qcli::applyEnvironment(options, error) || !qcli::parseArgs(argc, argv, options, error)) {
        std::cerr << "quirn: " << error << "\n(quirn --help shows the options)\n";
        return kExitLogin;
    }
    if (options.help) {
        std::cout << qcli::usageText();
        return 0;
    }
    if (options.version) {
        std::cout << "quirn " QUIRN_VERSION_TEXT "\n";
        return 0;
    }
    // The library reads its trace settings at its first call, which is still to come.
    if (!options.trace.empty()) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread exists yet
        setenv("QUIRN_TRACE", options.trace.c_str(), 1);
        const char* level = options.traceLevel.empty() ? nullptr : options.traceLevel.c_str();
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread exists yet
        if (level != nullptr) setenv("QUIRN_TRACE_LEVEL", level, 1);
    }
    // The library takes dotted addresses; names are resolved here.
    std::string address;
    if (!qcli::resolveHost(options.host, address, error)) {
        std::cerr << "quirn: " << error << '\n';
        return kExitLogin;
    }

    const std::string where = options.host + ":" + std::to_string(options.port);
    std::string password, warning;
    if (const char* env = std::getenv("QUIRN_PASSWORD")) {
        password = env;
    } else if (qcli::passwordFromFile(qcli::passwordFilePath(), options.host, options.port,
                                      options.user, password, warning)) {
        // from the password file
    } else {
        if (!warning.empty()) std::cerr << "quirn: " << warning << '\n';
        // A password typed for a server that is not there is typed in vain: ask first.
        if (const int32_t rc = TOV_CheckServer(qcli::toUtf16(address).c_str(), options.port);
            isUnreachable(rc)) {
            std::cerr << "quirn: cannot reach " << where << ": ERROR " << rc << ": "
                      << qcli::errorText(rc) << "; is quirnd running on " << where << "?\n";
            return kExitLogin;
        }
        if (!promptSecret("Password for " + options.user + ": ", password)) {
            std::cerr << "quirn: no password: set QUIRN_PASSWORD, use ~/.quirnpass or run quirn "
                         "on a terminal\n";
            return kExitLogin;
        }
    }

    // The login record carries 31 bytes of a password: a longer one would be cut, or refused
    // with no more than -1100.
    if (const size_t bytes = qcli::passwordBytes(password); bytes > qcli::kMaxPasswordBytes) {
        password.assign(password.size(), '\0');
        std::cerr << "quirn: the password is " << bytes << " bytes; at most "
                  << qcli::kMaxPasswordBytes << " bytes of a password reach the server\n";
        return kExitLogin;
    }
    qcli::Connection conn;
    const int32_t rc = conn.open(address, options.port, options.user, password);
    password.assign(password.size(), '\0');
    if (rc < 0) {
        std::cerr << "quirn: cannot log in to " << where << " as " << options.user << ": ERROR "
                  << rc << ": " << qcli::errorText(rc)
                  << (isUnreachable(rc) ? "; is quirnd running on " + where + "?" : "") << '\n';
        return kExitLogin;
    }
    catchInterrupt();

    qcli::Shell shell(conn, options, std::cout, std::cerr);
    shell.setPasswordPrompt(promptSecret);
    shell.setTerminal(isatty(STDOUT_FILENO) != 0);
    shell.checkCodePage();
    runStartFile(shell, options);
    int status = 0;
    if (options.scripts.empty()) {
        status = interactive(shell, options, options.user);
    } else {
        for (const auto& script : options.scripts) {
            bool ok;
            if (script.isFile) {
                std::string text;
                std::ifstream in;
                if (script.text == "-") {
                    std::ostringstream all;
                    all << std::cin.rdbuf();
                    text = all.str();
                } else {
                    in.open(script.text, std::ios::binary);
                    if (!in) {
                        std::cerr << "quirn: cannot read " << script.text << '\n';
                        status = kExitFailed;
                        if (options.stopOnError) break;
                        continue;
                    }
                    std::ostringstream all;
                    all << in.rdbuf();
                    text = all.str();
                }
                ok = shell.runScript(text, script.text == "-" ? "<stdin>" : script.text);
            } else {
                ok = shell.runScript(script.text, "-");
            }
            if (!ok) status = kExitFailed;
            if ((!ok && options.stopOnError) || shell.quitRequested()) break;
        }
        if (shell.failed()) status = kExitFailed;
    }
    std::cout.flush();
    if (qcli::backgroundCalls().load() > 0) {
        // A call given up still runs inside the library: leave without tearing the library
        // down under it (the server ends the session when the connection goes).
        std::cerr.flush();
        std::_Exit(status);
    }
    conn.close();
    return status;
}
