// quirn's page and its README list every meta-command and every option the program has: a new
// one that misses them fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "client/args.h"
#include "client/shell.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kPage = QUIRN_SOURCE_DIR "/docs/man/quirn.1.md";
const std::string kReadme = QUIRN_SOURCE_DIR "/tools/README.md";

TEST(ClientPages, EveryMetaCommandIsOnThePageAndInTheReadme) {
    const std::string page = slurp(kPage), readme = slurp(kReadme);
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(readme.empty());
    for (const char* name : qcli::metaCommands()) {
        SCOPED_TRACE(name);
        // The page's markdown doubles the backslash; a variant with + may be written after its
        // base command (\dt[+]).
        std::string base(name);
        const bool plus = base.size() > 1 && base.back() == '+';
        if (plus) base.pop_back();
        EXPECT_TRUE(page.find("**\\\\" + std::string(name) + "**") != std::string::npos ||
                    (plus && page.find("**\\\\" + base + "**[**+**]") != std::string::npos))
            << "quirn.1.md does not list \\" << name;
        EXPECT_TRUE(readme.find("`\\" + std::string(name)) != std::string::npos ||
                    readme.find(", \\" + std::string(name)) != std::string::npos ||
                    (plus && readme.find("`\\" + base + "[+]") != std::string::npos))
            << "tools/README.md does not list \\" << name;
    }
}

TEST(ClientPages, EveryOptionIsOnThePage) {
    const std::string page = slurp(kPage);
    const std::string usage = qcli::usageText();
    const std::regex option("--([a-z][a-z-]*)");
    int seen = 0;
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it) {
        const std::string name = (*it)[1];
        ++seen;
        EXPECT_NE(page.find("**--" + name + "**"), std::string::npos)
            << "quirn.1.md does not list --" << name;
    }
    EXPECT_GT(seen, 10);
}

}  // namespace
