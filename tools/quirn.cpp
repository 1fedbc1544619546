// quirn: the command-line client of the Quirn database server.
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "client/args.h"
#include "client/connection.h"
#include "client/shell.h"
#include "client/text.h"
#include "quirn/version.h"

#ifdef QUIRN_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitLogin = 2;

// Reads the password from the terminal without echo. False when there is no terminal.
bool promptPassword(const std::string& user, std::string& password) {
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
    std::fprintf(tty, "Password for %s: ", user.c_str());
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

// Reads one input line; false at the end of the input.
class LineReader {
  public:
    explicit LineReader(bool interactive) : interactive_(interactive) {
#ifdef QUIRN_HAVE_LIBEDIT
        if (interactive_) {
            if (const char* home = std::getenv("HOME"))
                history_ = std::string(home) + "/.quirn_history";
            using_history();
            stifle_history(1000);
            if (!history_.empty()) read_history(history_.c_str());
        }
#endif
    }
    ~LineReader() {
#ifdef QUIRN_HAVE_LIBEDIT
        if (interactive_ && !history_.empty()) write_history(history_.c_str());
#endif
    }

    bool read(const std::string& prompt, std::string& line) {
#ifdef QUIRN_HAVE_LIBEDIT
        if (interactive_) {
            char* text = readline(prompt.c_str());
            if (text == nullptr) return false;
            line = text;
            std::free(text);
            if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
            return true;
        }
#endif
        if (interactive_) {
            std::cout << prompt << std::flush;
        }
        return static_cast<bool>(std::getline(std::cin, line));
    }

  private:
    bool interactive_;
    std::string history_;
};

int interactive(qcli::Shell& shell, const qcli::Options& options, const std::string& user) {
    const bool tty = isatty(STDIN_FILENO) != 0;
    if (tty && !options.quiet)
        std::cout << "quirn: connected to " << options.host << ':' << options.port << " as " << user
                  << ". Type \\? for help, \\q to quit.\n";
    LineReader reader(tty);
    qcli::ScriptSplitter splitter;
    std::string line;
    while (!shell.quitRequested()) {
        const std::string prompt = std::string("quirn") + (splitter.pending() ? "-> " : "=> ");
        if (!reader.read(prompt, line)) break;
        for (const auto& item : splitter.feed(line)) {
            const bool ok = shell.run(item);
            // Read from a pipe, the input is a script and stops at its first failure.
            if (!ok && !tty && options.stopOnError) return kExitFailed;
            if (shell.quitRequested()) break;
        }
    }
    for (const auto& item : splitter.finish())
        if (!shell.quitRequested()) shell.run(item);
    if (tty) std::cout << '\n';
    return shell.failed() && !tty ? kExitFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, as setlocale requires.
    std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
    qcli::Options options;
    std::string error;
    if (!qcli::parseArgs(argc, argv, options, error)) {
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

    std::string password;
    if (const char* env = std::getenv("QUIRN_PASSWORD")) {
        password = env;
    } else if (!promptPassword(options.user, password)) {
        std::cerr << "quirn: no password: set QUIRN_PASSWORD or run quirn on a terminal\n";
        return kExitLogin;
    }

    qcli::Connection conn;
    const int32_t rc = conn.open(options.host, options.port, options.user, password);
    password.assign(password.size(), '\0');
    if (rc < 0) {
        std::cerr << "quirn: cannot log in to " << options.host << ':' << options.port << " as "
                  << options.user << ": ERROR " << rc << ": " << qcli::errorText(rc) << '\n';
        return kExitLogin;
    }

    qcli::Shell shell(conn, options, std::cout, std::cerr);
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
                ok = shell.runScript(text, script.text);
            } else {
                ok = shell.runScript(script.text, "-");
            }
            if (!ok) status = kExitFailed;
            if ((!ok && options.stopOnError) || shell.quitRequested()) break;
        }
        if (shell.failed()) status = kExitFailed;
    }
    std::cout.flush();
    conn.close();
    return status;
}
