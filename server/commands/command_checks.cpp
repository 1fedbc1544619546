// A statement the server builds for a command, prepared as the account's own (command_checks.h).
#include "commands/command_checks.h"

#include "core/service.h"
#include "wire/record_format.h"

namespace quirnd {

using namespace quirn;

int32_t Service::prepareAsAccount(Session& s, const std::string& sql, Stmt& out) {
    out = Stmt();
    // A request always carries the snapshot of its account's grants; without one nothing is
    // known to be allowed.
    if (s.rights == nullptr) {
        s.lastError = "not allowed: the account's grants could not be read";
        return kNoReadRight;
    }
    PrincipalScope guard(db(), s.role, s.rights);
    return prepareClient(s, sql, guard.p, out);
}

}  // namespace quirnd
