// Where a connection would go, before it is made: a host resolved as Connect resolves it, and
// whether an address is this machine's own.
#pragma once

#include <string_view>

#include "platform/asyncsocket/AsyncSocket.h"

// Dotted IPv4 text, or a name through the resolver (its first IPv4 address), into the octets of
// address (its port is left alone). False with the Windows Sockets error in the last error.
bool ResolveHostAddress(std::string_view host, SocketAddress& address);

// Loopback (127.0.0.0/8) or the unspecified address 0.0.0.0, which both reach this machine.
bool IsLoopbackAddress(const SocketAddress& address);

// Loopback, the unspecified address, or an address of one of this machine's interfaces.
bool IsThisMachineAddress(const SocketAddress& address);
