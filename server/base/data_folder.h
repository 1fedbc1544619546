// The data folder is the server's alone: the database holds every account's password hash and
// every record, so no other local user may read anything in it.
#pragma once

#include <string>

namespace quirnd {

// Makes the folder when it is missing (made tells) and takes its lock: DATA/quirnd.lock, held
// with flock for as long as the returned descriptor is open, with the holder's pid in it. -1 with
// the reason when the folder is held by another quirnd (its pid when the file tells it), is on a
// read-only file system, may not be written by this user, or cannot be used for another reason.
int takeDataFolder(const std::string& folder, bool& made, std::string& error);

// Takes the group's and others' bits from the modes of the folder and of everything in it,
// folders within folders too (the file area included), so that a folder an older version left
// 0755 with its files 0644 becomes 0700 with files 0600. Links are never followed, not even to
// look at what they point to. False with a message when the folder cannot be opened;
// *tightened receives how many modes were changed.
bool makeDataFolderPrivate(const std::string& folder, std::string& error, int* tightened = nullptr);

}  // namespace quirnd
