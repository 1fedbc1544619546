// What the commands of the external search platform share: the platform is another quirnd,
// reached through the client library as remote tables reach theirs, and the content of its
// URLs is fetched from this machine unless the operator opens others.
#pragma once

#include <string>

namespace quirnd::platform {

// Whether a URL's or a platform's host is one of this machine's loopback addresses (written
// as an address, or localhost), which is all the server reaches unless --remote-any-host.
bool isLoopbackHost(const std::string& host);

}  // namespace quirnd::platform
