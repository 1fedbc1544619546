// The command table: lookups by number find the row, numbers outside 16 bits or not in the
// table find nothing.
#include <gtest/gtest.h>

#include "proto/commands.h"

using quirn::proto::CommandInfo;
using quirn::proto::findCommand;
namespace cmd = quirn::proto::cmd;

TEST(CommandTable, EveryRowIsFoundByItsNumbers) {
    int count = 0;
    const CommandInfo* rows = quirn::proto::commandTable(&count);
    ASSERT_GT(count, 200);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(findCommand(rows[i].main, rows[i].sub), &rows[i]) << rows[i].name;
        EXPECT_GE(rows[i].timeout, 0) << rows[i].name;
    }
}

TEST(CommandTable, KnownRowsAndMisses) {
    EXPECT_STREQ(findCommand(17, 6)->name, "TOV_DeleteUser");
    EXPECT_EQ(cmd::kOpenConn.timeout, 9);
    EXPECT_EQ(cmd::kCloseConn.timeout, 3);
    EXPECT_EQ(findCommand(17, 999), nullptr);
    EXPECT_EQ(findCommand(17 + 0x10000, 6), nullptr);  // not the same command on the wire
    EXPECT_EQ(findCommand(0, 0), nullptr);
}
