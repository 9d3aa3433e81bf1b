// A request's destination resolved once: the addresses checked are the addresses connected to.
#pragma once

#include <string_view>
#include <vector>

#include "platform/asyncsocket/AsyncSocket.h"

// The addresses a target host stands for: an IPv4 address in any form a browser accepts (see
// UrlHost.h), an IPv6 literal, or a name through the resolver (all its IPv4 addresses, in the
// resolver's order). False with the Windows Sockets error in the last error: WSAHOST_NOT_FOUND
// also for a host that is no valid one (`invalid` then true).
bool ResolveDestination(std::string_view host, std::vector<SocketAddress>& addresses, bool& invalid);
