// The result census of a test build (QUIRN_RESULT_CENSUS): which result codes the exports have
// returned in this process, written at its end to a file in $QUIRN_RESULT_CENSUS_DIR, so that
// the suite can tell whether every code the library produces is reached by some test.
#pragma once

#include <cstdint>

namespace quirn::api::census {

// Notes a result an export returns (codes that are not in the list of results are ignored).
void note(int32_t result) noexcept;

}  // namespace quirn::api::census
