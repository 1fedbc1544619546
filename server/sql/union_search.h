// The search of union tables (sql/union_search.cpp), which the connections make for the union
// tables of the server.
#pragma once

#include <string>
#include <vector>

namespace quirnd {

// The members of a union table, from the list its row keeps ("a;b;c").
std::vector<std::string> memberNames(const std::string& list);

}  // namespace quirnd
