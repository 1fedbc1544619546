// Runs statements and meta-commands on a connection and prints what they give.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "connection.h"
#include "script.h"

namespace qcli {

// Splits a meta-command's arguments: words separated by blanks; '...' (with '' for a quote)
// and "..." (with \n, \t, \\ and \" escapes) keep blanks and are taken literally.
bool splitArguments(const std::string& text, std::vector<std::string>& words, std::string& error);

// Parses the field list of \create: "name TYPE[(length)], name TYPE, ...".
bool parseFieldList(const std::string& text, std::vector<FieldDef>& fields, std::string& error);

class Shell {
  public:
    Shell(Connection& connection, Options& options, std::ostream& out, std::ostream& err);

    // Runs one item; false when it failed (the error is printed).
    bool run(const ScriptItem& item);
    // Runs every item of a script text; stops at the first failure when options say so.
    bool runScript(const std::string& text, const std::string& source);
    bool quitRequested() const { return quit_; }
    // Whether anything run so far failed.
    bool failed() const { return failed_; }

  private:
    bool runSql(const std::string& sql);
    bool runMeta(const std::string& line);
    bool reportError(int32_t code, const std::string& what, bool askServer = false);
    bool usage(const std::string& text);
    bool needSet();
    // A field of the last record set by number (from 0) or by column name.
    bool fieldNumber(const std::string& word, uint32_t& field);
    bool recordNumber(const std::string& word, uint32_t& rec);
    void printResult(const ResultTable& table);
    void status(const std::string& text);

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
};

// Escapes one value for the server's record text.
std::string recordField(const std::string& value);

}  // namespace qcli
