// The route table of the commands quirnd serves (commands/routes.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "core/service.h"
#include "proto/commands.h"

namespace quirnd {

// The families of commands: the handlers of one family share its state and its files.
enum class Family : uint8_t {
    kSession,
    kAccounts,
    kRights,
    kViews,
    kCatalog,
    kTables,
    kStatements,
    kRecords,
    kOutput,
    kFiles,
    kControl,
    kMaintenance,
    kEvents,
    kCluster,
    kWords,
    kRemote,
};

// The least role a command asks of the session's account.
enum class Need : uint8_t { kAnyone, kWriter, kManager, kAdmin };
bool meets(int role, Need need);

// One served command: its row of commands.def, the bits of its sub-command that carry options
// of the request rather than choose another command, its handler and family, the role it needs
// and the code a weaker account gets, with the last error it is told (null: none).
struct Route {
    const quirn::proto::CommandInfo& row;
    uint16_t subFlags;
    Service::Handler handler;
    Family family;
    Need need;
    int32_t refused;
    const char* why = nullptr;
};

// A family that keeps something of its own opens it when the service opens and closes it when
// the service closes.
struct FamilyRow {
    Family family;
    Service::FamilyOpener open;
    Service::FamilyCloser close;
};

// The route of a command (null: not served). The table of routes and the table of families
// stand with the families (commands/routes.cpp), whose handlers they name.
const Route* findRoute(uint16_t main, uint16_t sub);
std::span<const Route> routes();

}  // namespace quirnd
