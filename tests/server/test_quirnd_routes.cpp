// Every command of the command table is either served by quirnd or named, with the reason it is
// not, under "## Commands not served" in server/README.md; nothing is both. An export that gets
// -1102 from quirnd is then always a documented decision, never an oversight.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "core/service.h"
#include "proto/commands.h"

#ifndef QUIRN_SOURCE_DIR
#define QUIRN_SOURCE_DIR "."
#endif

namespace {

// The README's list: "- `main:sub` ...: why" lines of the section.
std::map<std::pair<int, int>, std::string> notServed() {
    std::ifstream in(QUIRN_SOURCE_DIR "/server/README.md");
    std::map<std::pair<int, int>, std::string> listed;
    std::string line;
    bool inSection = false;
    const std::regex item(R"(^- `(\d+):(\d+)`[^:]*: *(.*)$)");
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Commands not served";
        std::smatch m;
        if (inSection && std::regex_match(line, m, item))
            listed[{std::stoi(m[1]), std::stoi(m[2])}] = m[3];
    }
    return listed;
}

TEST(QuirndRoutes, EveryCommandIsServedOrItsAbsenceExplained) {
    const auto listed = notServed();
    int count = 0;
    const quirn::proto::CommandInfo* rows = quirn::proto::commandTable(&count);
    std::ostringstream missing;
    int served = 0;
    for (int i = 0; i < count; ++i) {
        const auto& row = rows[i];
        // The login and the check of the server are answered before any session is looked up.
        const bool beforeSession = (row.main == quirn::proto::cmd::kOpenConn.main &&
                                    row.sub == quirn::proto::cmd::kOpenConn.sub) ||
                                   (row.main == quirn::proto::cmd::kCheckServer.main &&
                                    row.sub == quirn::proto::cmd::kCheckServer.sub);
        const bool routed =
            beforeSession || quirnd::Service::handlerFor(row.main, row.sub) != nullptr;
        const auto it = listed.find({row.main, row.sub});
        served += routed ? 1 : 0;
        if (routed && it != listed.end())
            ADD_FAILURE() << row.main << ":" << row.sub << " (" << row.name
                          << ") is served but listed as not served";
        if (!routed && (it == listed.end() || it->second.empty()))
            missing << "- `" << row.main << ":" << row.sub << "` " << row.name << ": \n";
    }
    EXPECT_TRUE(missing.str().empty())
        << "not served and not explained under \"## Commands not served\":\n"
        << missing.str();
    std::printf("%d of %d commands served\n", served, count);
}

}  // namespace
