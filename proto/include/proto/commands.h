// The command table (commands.def) as named constants and a lookup by number.
#pragma once

#include <cstdint>

namespace quirn::proto {

// One row of the command table: main command and sub-command (16 bits each on the wire), the
// client's time limit in seconds, and the exports that send it.
struct CommandInfo {
    uint16_t main;
    uint16_t sub;
    int32_t timeout;
    const char* name;
};

namespace cmd {
#define QUIRN_COMMAND(id, m, s, t, text) inline constexpr CommandInfo id{m, s, t, text};
#include "proto/commands.def"
#undef QUIRN_COMMAND
}  // namespace cmd

// Every row, in the order of the table.
const CommandInfo* commandTable(int* count);

// The row of a command, or nullptr for a command the table does not hold (TOV_CommandEx and
// TOV_Command can send any number).
const CommandInfo* findCommand(uint32_t main, uint32_t sub);

}  // namespace quirn::proto
