// The session's own commands: its logout, the checks that it is alive, and the command words
// that tell its last error, the version and the statistics.
#include "commands/handlers.h"
#include "core/observe.h"
#include "core/service.h"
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
    } else if (word == "stats") {
        if (!isAdmin(s.role)) return kNoRight;
        text = observer().statsText(rq.service.facts());
    } else {
        // The command itself is served; the word it carries is the client's mistake.
        s.lastError = "unknown command word; known: lasterror, version, stats";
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
