// The checks of the commands that read or write records with statements the server builds for
// them (16:110, 87:0, 200:3, 52:0, ...). Where the work can be a statement of the account's own,
// it is one: the server writes its SQL (names quoted, values bound) and prepares it under the
// session's principal, so that exactly the checks of the account's SQL decide (the authorizer
// against the session's Rights snapshot, and whatever else Database::prepare holds a client
// statement to). Where the work is no such statement (a table made anew, values copied into the
// server's own tables), the command checks the same snapshot itself, with these helpers, and
// says why at the place.
#pragma once

#include <cstdint>

#include "proto/results.h"
#include "sql/rights.h"

namespace quirnd {

// The code of the first right of `wanted` that `have` lacks, in the order read, add, update,
// delete (-3210, -3211, -3213, -3212); kOk when none is missing.
inline int32_t firstMissingRight(int have, int wanted) {
    static constexpr struct {
        int bit;
        int32_t code;
    } kOrder[] = {{kRightRead, quirn::kNoReadRight},
                  {kRightAdd, quirn::kNoAddRight},
                  {kRightUpdate, quirn::kNoUpdateRight},
                  {kRightDelete, quirn::kNoDeleteRight}};
    for (const auto& r : kOrder)
        if ((wanted & r.bit) != 0 && (have & r.bit) == 0) return r.code;
    return quirn::kOk;
}

// Whether a code is a refusal by the account's grants or role (rather than a failure).
inline bool isRefusal(int32_t code) {
    return code == quirn::kNoReadRight || code == quirn::kNoAddRight ||
           code == quirn::kNoUpdateRight || code == quirn::kNoDeleteRight ||
           code == quirn::kSystemTable;
}

}  // namespace quirnd
