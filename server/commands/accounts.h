// The commands of accounts and groups (main command 17): make, change and delete them, put
// accounts into groups, and read them back.
#pragma once

#include "core/service.h"

namespace quirnd::accounts {

Reply addUser(Request& r);      // 17:4, 17:5
Reply deleteUser(Request& r);   // 17:6
Reply addGroup(Request& r);     // 17:1, 17:2
Reply deleteGroup(Request& r);  // 17:3
Reply membership(Request& r);   // 17:7, 17:8
Reply getUsers(Request& r);     // 17:15
Reply getGroups(Request& r);    // 17:16
Reply nameList(Request& r);     // 17:17, 17:18

}  // namespace quirnd::accounts
