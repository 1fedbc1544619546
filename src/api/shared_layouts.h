// Wire layouts of the records that several families of exports share.
#pragma once

#include <cstddef>

#include "api/marshal.h"
#include "quirn/tov_recordset.h"

namespace quirn::api {

inline constexpr int32_t kRecordSetHandleSize = 24;
inline constexpr int32_t kQueryKeySize = 12;

// ReadParams: caller form 72 bytes, wire form 37 bytes.
inline constexpr Member kReadParamsMembers[] = {
    u32(offsetof(ReadParams, dwParam), 0),
    u8(offsetof(ReadParams, byParam), 4),
    text(offsetof(ReadParams, szParam1), 5, 16),
    text(offsetof(ReadParams, szParam2), 21, 16),
};
inline constexpr Layout kReadParams{kReadParamsMembers, sizeof(ReadParams), 37};
static_assert(kReadParams.fits());

}  // namespace quirn::api
