// Runs statements and meta-commands on a connection and prints what they give.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "connection.h"
#include "load.h"
#include "script.h"

namespace qcli {

// Splits a meta-command's arguments: words separated by blanks; '...' (with '' for a quote)
// and "..." (with \n, \t, \\ and \" escapes) keep blanks and are taken literally.
bool splitArguments(const std::string& text, std::vector<std::string>& words, std::string& error);

// Parses the field list of \create: "name TYPE[(length)], name TYPE, ...".
bool parseFieldList(const std::string& text, std::vector<FieldDef>& fields, std::string& error);

// Set from the SIGINT handler: the running statement is given up, a pending line dropped.
std::atomic<bool>& interruptFlag();
// Calls given up that still run on threads of their own; the program leaves without running
// the library's teardown under them.
std::atomic<int>& backgroundCalls();

// The statements of the server's SQL dialect, for \h and for completion.
struct StatementHelp {
    const char* name;
    const char* synopsis;
};
const std::vector<StatementHelp>& sqlStatements();
// The SQL keywords completion offers.
const std::vector<const char*>& sqlKeywords();
// The meta-commands, without their backslash.
const std::vector<const char*>& metaCommands();

// Reads CSV (RFC 4180: quoted fields with "" for a quote, line breaks inside quotes, CR LF or
// LF line ends) into records; an unquoted field that equals nullText (by default: an unquoted
// empty field) is null, a quoted one never is. An empty line is a record where the first
// record has one field, else it is skipped. lines (when given) gets the file line each record
// begins on, from 1. False with a message when a quote is not closed.
bool parseCsv(const std::string& text, char separator, std::vector<std::vector<Cell>>& records,
              std::string& error, const std::string& nullText = {},
              std::vector<size_t>* lines = nullptr);

class Shell {
  public:
    Shell(Connection& connection, Options& options, std::ostream& out, std::ostream& err);

    // Runs one item; false when it failed (the error is printed).
    bool run(const ScriptItem& item);
    // Runs every item of a script text; stops at the first failure when options say so.
    bool runScript(const std::string& text, const std::string& source);
    bool quitRequested() const { return quit_; }
    // Asks for a secret on the terminal without echo, showing the prompt text given (for \c to
    // another account, \password, \createuser); unset: no prompt.
    void setPasswordPrompt(std::function<bool(const std::string&, std::string&)> prompt) {
        passwordPrompt_ = std::move(prompt);
    }
    // Whether results go to a terminal, where a pager may show the long ones.
    void setTerminal(bool terminal) { terminal_ = terminal; }
    // The value of a \set variable (nullptr: not set).
    const std::string* variable(const std::string& name) const;
    // Where items come from, for the location in error lines ("-": none is shown).
    void setSource(const std::string& source) { source_ = source; }
    // Table names for completion, fetched once and again after a table changes.
    const std::vector<std::string>& tableNamesForCompletion();
    // Field names of a table for completion (cached).
    const std::vector<std::string>& fieldNamesForCompletion(const std::string& table);
    // Asks the server whether its ANSI code page is the client's, and warns when it is not.
    void checkCodePage();
    // Whether anything run so far failed.
    bool failed() const { return failed_; }

  private:
    bool runSql(const std::string& sql);
    bool runMeta(const std::string& line);
    // detail: the server's words when they are known already (else askServer fetches them).
    bool reportError(int32_t code, const std::string& what, bool askServer = false,
                     const std::string& detail = {});
    bool usage(const std::string& text);
    bool needSet();
    // A field of the last record set by number (from 0) or by column name.
    bool fieldNumber(const std::string& word, uint32_t& field);
    bool recordNumber(const std::string& word, uint32_t& rec);
    void printResult(const ResultTable& table);
    void status(const std::string& text);
    std::ostream& out() { return file_ ? *file_ : out_; }
    // Logs in again after a lost session or connection, with a notice; true when it worked.
    bool reconnect(const char* why);
    // Whether the connection was given up and must log in again before the next command.
    bool ensureConnected();

    bool listTables(const std::vector<std::string>& args);
    bool describe(const std::vector<std::string>& args);
    bool listUsers(const std::vector<std::string>& args);
    bool listGroups(const std::vector<std::string>& args);
    bool create(const std::string& rest);
    bool addRecord(const std::vector<std::string>& args);
    bool load(const std::vector<std::string>& args);
    bool blob(const std::vector<std::string>& args);
    bool update(const std::vector<std::string>& args);
    bool remove(const std::vector<std::string>& args);
    bool include(const std::vector<std::string>& args);
    bool connect(const std::vector<std::string>& args);
    // The word after a load's file: none (all or nothing) or "batches".
    bool loadMode(const std::vector<std::string>& args, size_t at, bool& allOrNothing);
    // Checks the records and stores them; false (with the message printed) when the check
    // refused them and nothing was sent.
    bool storeRecords(const std::string& table, const std::vector<std::string>& names,
                      const std::vector<LoadRecord>& records, bool allOrNothing,
                      const std::string& file, LoadResult& result);
    // Prints how a load that stopped ended: the server's reason, the line, what was stored.
    bool loadReport(const LoadResult& r, const std::string& table, const std::string& file,
                    bool allOrNothing);
    bool output(const std::vector<std::string>& args);
    bool toggle(const std::vector<std::string>& args, bool& value, const char* name);
    // psql's query buffer commands and settings.
    bool setVariable(const std::vector<std::string>& args);
    bool go(const std::string& buffer, const std::vector<std::string>& args);
    bool edit(const std::string& buffer, const std::vector<std::string>& args);
    bool shellCommand(const std::string& command);
    bool watch(const std::string& buffer, const std::vector<std::string>& args);
    bool pset(const std::vector<std::string>& args);
    bool psetOne(const std::string& name, const std::string* value);
    bool password(const std::vector<std::string>& args);
    bool createUser(const std::vector<std::string>& args);
    // Asks twice for a new password of user and checks it; false with the message printed.
    bool newPassword(const std::string& user, std::string& password);
    bool listTablesWithSizes();
    bool listTypes();
    // A full-text search of the table, best first: the words as words, or (raw) the index's
    // query syntax.
    bool search(const std::string& table, const std::vector<std::string>& words, bool raw);
    bool copyCommand(const std::string& rest);
    bool copyQueryTo(const std::string& select, const std::string& table,
                     const std::string& target);
    bool copyRowsFrom(const std::string& table, const std::vector<std::string>& columns,
                      const std::string& source, bool allOrNothing);
    // Reads copy data from standard input: lines up to one that is "\." or the end.
    bool readCopyInput(std::string& text);
    // Where \copy ... to writes: a file, standard output ("stdout": the results' channel,
    // "pstdout": the program's own).
    bool writeCopyOutput(const std::string& target, const std::string& text);
    // How a variable's value goes into a text: SQL (a statement), a meta-command's words, or
    // the raw text of a shell command.
    enum class Quoting { kSql, kMeta, kShell };
    // Replaces :name, :'name' and :"name" outside quotes (and, in SQL, comments) by the
    // variables: :name as it is (in a meta-command quoted as one word where it would not stay
    // one), :'name' as a quoted text, :"name" as a quoted name.
    std::string interpolate(const std::string& text, Quoting quoting) const;
    // Shows the text through the pager when it is taller or wider than the terminal.
    bool page(const std::string& text);
    // Why \update of a field failed with -3025 when the field is the query's, not the table's.
    std::string computedFieldReason(uint32_t rec, uint32_t field);
    void statementHelp(const std::string& topic);
    void help();

    Connection& conn_;
    Options& options_;
    std::ostream& out_;
    std::ostream& err_;
    std::optional<QueryResult> last_;  // the last query's record set, still open
    bool quit_ = false;
    bool failed_ = false;
    std::string source_ = "-";  // where the items come from, for error lines
    int line_ = 0;
    int depth_ = 0;  // \i nesting
    std::function<bool(const std::string&, std::string&)> passwordPrompt_;
    std::unique_ptr<std::ofstream> file_;      // \o FILE
    bool timing_ = false;                      // \timing
    bool reconnectPending_ = false;            // a cancelled statement gave up the connection
    bool terminal_ = false;                    // results go to a terminal (the pager may show them)
    std::map<std::string, std::string> vars_;  // \set
    std::string lastSql_;                      // the last statement run (\g, \e, \watch)
    std::string queryBuffer_;                  // what the running \g, \e or \watch took over
    std::optional<std::vector<std::string>> tables_;  // completion cache
    std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
};

// Escapes one value for the server's record text.
std::string recordField(const std::string& value);

}  // namespace qcli
