// Cuts input lines into SQL statements (ended by ';' outside quotes and comments) and
// meta-commands (a line that begins with a backslash).
#pragma once

#include <string>
#include <vector>

namespace qcli {

struct ScriptItem {
    enum Kind { kSql, kMeta } kind = kSql;
    std::string text;  // a statement without its ';', or the meta-command line without '\'
    int line = 0;      // the input line it starts on, from 1
    // For the meta-commands that work on the query buffer (\g, \e, \watch): the statement
    // begun on earlier lines and not yet ended, which they take over.
    std::string buffer;
};

// Whether a meta-command takes over the query buffer.
bool takesQueryBuffer(const std::string& metaLine);

class ScriptSplitter {
  public:
    // Takes one input line (without its line feed) and returns the items it completes.
    std::vector<ScriptItem> feed(const std::string& line);
    // What is left at the end of the input: a statement without its final ';' still runs.
    std::vector<ScriptItem> finish();
    // True while a statement is pending (the prompt shows it).
    bool pending() const;

  private:
    enum State { kNormal, kSingle, kDouble, kBlockComment };
    std::string buffer_;
    State state_ = kNormal;
    int lineNo_ = 0;
    int startLine_ = 0;
};

// All items of a whole text (a -c argument or a file).
std::vector<ScriptItem> splitScript(const std::string& text);

}  // namespace qcli
