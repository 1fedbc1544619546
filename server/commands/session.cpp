// The session's own commands: its logout, the checks that it is alive, and the command words
// that tell its last error, the version and the statistics.
#include <charconv>

#include "commands/handlers.h"
#include "core/observe.h"
#include "core/service.h"
#include "proto/codepage.h"
#include "proto/results.h"
#include "quirn/version.h"

namespace quirnd {

using namespace quirn;

namespace session {

Reply logout(Request& rq) {
    rq.service.endSession(rq.session);
    return Reply{};
}

Reply sessionCheck(Request&) {
    return Reply{};  // the session is valid
}

int32_t commandText(Request& rq, const std::string& word, std::string& text) {
    Session& s = rq.session;
    if (word == "lasterror") {
        text = s.lastError;
    } else if (word == "version") {
        text = "quirnd " QUIRN_VERSION_TEXT;
    } else if (word == "codepage") {
        // The code page the server's narrow texts are in, so that a client can tell whether
        // it converts to the same one.
        text = quirn::codepage::ansiCodePageName();
    } else if (word == "stats") {
        if (!isAdmin(s.role)) return kNoRight;
        text = observer().statsText(rq.service.facts());
    } else if (word.starts_with("columns ")) {
        // The declared types of a record set's fields, one per field and TAB between them:
        // the record text carries none, and a client that types its values asks for them.
        int32_t id = 0;
        const std::string number = word.substr(8);
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
        if (ec != std::errc() || end != number.data() + number.size()) return kBadArgument;
        const auto it = s.sets.find(id);
        if (it == s.sets.end()) return kBadQueryId;
        for (size_t c = 0; c < it->second->fields(); ++c) {
            if (c > 0) text += '\t';
            if (c < it->second->declared.size()) text += it->second->declared[c];
        }
    } else {
        // The command itself is served; the word it carries is the client's mistake.
        s.lastError = "unknown command word; known: lasterror, version, codepage, stats, columns N";
        return kBadArgument;
    }
    return kOk;
}

Reply command(Request& rq) {
    std::string text;
    const int32_t rc = commandText(rq, std::string(rq.msg.body.begin(), rq.msg.body.end()), text);
    if (rc != kOk) return result(rc);
    return textReply(text);
}

}  // namespace session

}  // namespace quirnd
