// The data folder is the server's alone: the database holds every account's password hash and
// every record, so no other local user may read anything in it.
#pragma once

#include <string>

namespace quirnd {

// Takes the group's and others' bits from the modes of the folder and of everything in it,
// folders within folders too (the file area included), so that a folder an older version left
// 0755 with its files 0644 becomes 0700 with files 0600. Links are never followed, not even to
// look at what they point to. False with a message when the folder cannot be opened.
bool makeDataFolderPrivate(const std::string& folder, std::string& error);

}  // namespace quirnd
