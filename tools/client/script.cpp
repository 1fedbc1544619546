/*
 * Gathers input lines into SQL statements and backslash commands. The text collected so far and
 * the quote or comment state live on between calls of feed(), so a statement or a literal may span
 * lines. finish() has to follow the last line, as it hands out a statement that never got its
 * semicolon and resets the state. splitScript() runs that sequence over a text held in memory.
 */
#include "script.h"

namespace qcli {

namespace {

bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string trim(const std::string& s) {
    const size_t from = s.find_first_not_of(" \t\r\n");
    if (from == std::string::npos) return {};
    const size_t to = s.find_last_not_of(" \t\r\n");
    return s.substr(from, to - from + 1);
}

}  // namespace

bool takesQueryBuffer(const std::string& metaLine) {
    const std::string word = metaLine.substr(0, metaLine.find_first_of(" \t"));
    return word == "g" || word == "e" || word == "edit" || word == "watch";
}

bool ScriptSplitter::pending() const {
    return !blank(buffer_) || state_ != kNormal;
}

std::vector<ScriptItem> ScriptSplitter::feed(const std::string& rawLine) {
    ++lineNo_;
    std::vector<ScriptItem> items;
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A leading backslash counts only outside quotes and block comments; within them the line is
    // data.
    if (state_ == kNormal) {
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '\\') {
            ScriptItem item{ScriptItem::kMeta, trim(line.substr(first + 1)), lineNo_, {}};
            // Other commands leave a statement begun on earlier lines in the buffer, so it can go
            // on after them.
            if (takesQueryBuffer(item.text)) {
                item.buffer = trim(buffer_);
                buffer_.clear();
            }
            items.push_back(std::move(item));
            return items;
        }
    }
    // With nothing pending the statement is counted from this line. Otherwise the line feed the
    // caller cut off goes back in, which keeps line breaks inside literals.
    if (!pending()) {
        buffer_.clear();
        startLine_ = lineNo_;
    } else {
        buffer_ += '\n';
    }
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        switch (state_) {
            case kNormal:
                if (c == ';') {
                    const std::string statement = trim(buffer_);
                    if (!statement.empty())
                        items.push_back({ScriptItem::kSql, statement, startLine_, {}});
                    buffer_.clear();
                    startLine_ = lineNo_;
                    continue;
                }
                if (c == '-' && next == '-') {
                    // A comment runs to the end of the line and is not sent.
                    i = line.size();
                    continue;
                }
                if (c == '/' && next == '*') {
                    state_ = kBlockComment;
                    buffer_ += "/*";
                    ++i;
                    continue;
                }
                if (c == '\'') state_ = kSingle;
                if (c == '"') state_ = kDouble;
                break;
            case kSingle:
                // '' inside a literal is a quote and keeps the literal open.
                if (c == '\'') state_ = kNormal;
                break;
            case kDouble:
                if (c == '"') state_ = kNormal;
                break;
            case kBlockComment:
                if (c == '*' && next == '/') {
                    state_ = kNormal;
                    buffer_ += "*/";
                    ++i;
                    continue;
                }
                break;
        }
        buffer_ += c;
    }
    // Blanks, or what a dropped comment leaves, must not count as the start of a statement.
    if (!pending()) buffer_.clear();
    return items;
}

std::vector<ScriptItem> ScriptSplitter::finish() {
    std::vector<ScriptItem> items;
    const std::string statement = trim(buffer_);
    if (!statement.empty()) items.push_back({ScriptItem::kSql, statement, startLine_, {}});
    buffer_.clear();
    state_ = kNormal;
    return items;
}

std::vector<ScriptItem> splitScript(const std::string& text) {
    ScriptSplitter splitter;
    std::vector<ScriptItem> all;
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        // No empty line is fed after a final line feed: "a\n" gives one line. A text without that
        // line feed still has its last line fed.
        if (to == text.size() && from == to) break;
        for (auto& item : splitter.feed(text.substr(from, to - from))) all.push_back(item);
        from = to + 1;
    }
    for (auto& item : splitter.finish()) all.push_back(item);
    return all;
}

}  // namespace qcli
