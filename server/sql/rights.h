// Rights of accounts and groups on the database, its tables and their fields, and the client
// addresses an account may log in from. The grants are kept in the server's own tables; what
// one account may do is resolved from them into a Rights snapshot when its request starts, and
// the authorizer checks every statement of the request against that snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/names.h"

namespace quirnd {

// The bits of a rights value.
inline constexpr int kRightRead = 1;
inline constexpr int kRightAdd = 2;
inline constexpr int kRightUpdate = 4;
inline constexpr int kRightDelete = 8;
inline constexpr int kRightsAll = kRightRead | kRightAdd | kRightUpdate | kRightDelete;

// Whom a grant names (value1 of the request's record).
inline constexpr int kGranteeAccount = 0;
inline constexpr int kGranteeGroup = 1;

// What one account or group may do with the records of the tables.
struct Rights {
    bool unbound = false;       // an administrator: no grant limits it
    bool complete = true;       // false: the grants could not all be read
    int database = kRightsAll;  // on every table without a grant of its own
    // Tables with a grant of their own, by name in ASCII lower case.
    std::map<std::string, int> tables;
    // Tables with a field grant: the fields that may be read and changed (lower case).
    std::map<std::string, std::set<std::string>> fields;
    // What the snapshot was made from, so that a request sees when it is out of date.
    uint64_t generation = 0;
    uint64_t schema = 0;
    int role = -1;

    // The rights value on a table (the full-text index of a table counts as the table).
    int on(std::string_view table) const;
    // Whether the column may be read; an empty column is a table read without one (count(*)).
    bool mayRead(std::string_view table, const char* column) const;
    // Whether a change of the table (and of the column, for an update) is allowed.
    bool mayWrite(std::string_view table, const char* column, int right) const;
    // The fields a field grant leaves, or null when none limits the table.
    const std::set<std::string>* fieldsOf(std::string_view table) const;
};

// The server's tables of grants and views, and the triggers that keep grants with the accounts,
// groups and tables they name.
extern const char* const kRightsSchema;

// The table whose rights cover a table name: the full-text index of a table ("t$fts") and the
// index's own tables ("t$fts_data" and so on) are part of the table.
std::string_view baseTable(std::string_view name);

}  // namespace quirnd
