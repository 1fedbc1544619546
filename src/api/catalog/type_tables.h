// The constant tables of field types and index types. Row i of the field type table has the
// number 1024 + i, row i of the index type table 2048 + i.
#pragma once

#include <cstdint>
#include <span>

namespace quirn::api {

struct FieldTypeInfo {
    int32_t nSN;
    char16_t szName[16];
    int32_t nMaxLen;        // the cap or the fixed value of a field's length (see bDeclaredLen)
    uint32_t bDeclaredLen;  // bit 0 set: a field keeps its declared length, capped at nMaxLen
    int32_t nClass;
};

struct IndexTypeInfo {
    int32_t nSN;
    char16_t szName[16];
    int32_t nKind;
    int32_t nClass;
};

inline constexpr int32_t kFirstFieldTypeSN = 1024;
inline constexpr int32_t kFirstIndexTypeSN = 2048;

std::span<const FieldTypeInfo> fieldTypes();
std::span<const IndexTypeInfo> indexTypes();

}  // namespace quirn::api
