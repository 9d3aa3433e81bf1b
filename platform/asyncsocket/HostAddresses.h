// Where a connection would go, before it is made: a host resolved as Connect resolves it, and
// whether an address is this machine's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/asyncsocket/AsyncSocket.h"

// An IPv6 literal ("::1", also in brackets) as IPv6, dotted IPv4 text, or a name through the
// resolver (its first IPv4 address, as Connect takes names), into address (its port is left
// alone). False with the Windows Sockets error in the last error.
bool ResolveHostAddress(std::string_view host, SocketAddress& address);

// Every IPv4 address the resolver gives for a name (numeric text included), in its order, each
// once. False with the Windows Sockets error in the last error.
bool ResolveHostAddresses(std::string_view name, std::vector<SocketAddress>& addresses);

// The address as Connect takes it: dotted IPv4, or IPv6 text without brackets.
std::string FormatHostAddress(const SocketAddress& address);

// Loopback (127.0.0.0/8, ::1) or an unspecified address (0.0.0.0, ::), which all reach this
// machine; an IPv4-mapped IPv6 address (::ffff:127.0.0.1) counts as the IPv4 address it carries.
bool IsLoopbackAddress(const SocketAddress& address);

// Loopback, an unspecified address, or an address of one of this machine's interfaces (an
// IPv4-mapped address reaches the IPv4 address it carries).
bool IsThisMachineAddress(const SocketAddress& address);
