// Whether the gateway may open a connection to a destination, decided on the addresses its host
// resolved to, before anything is connected or sent. The same rule holds for every route: a
// request to the origin server, one passed on to the upstream proxy, a tunnel and the FTP gateway.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/asyncsocket/AsyncSocket.h"

enum class DestinationVerdict {
  kAllowed,
  kInvalidHost,  // a host a browser would not accept as one ("1.2.3.256")
  kLoopback,     // this computer's loopback, while local targets are not allowed
  kOwnPort,      // one of the gateway's own listening ports on an address of this computer
};

// What the gateway's check of a browser's target, and the connect behind it, come to.
enum class TargetResult {
  kOk,         // permitted (for a connect: connected)
  kForbidden,  // refused by the rules above, or a setting that guards them could not be read
  kFailed,     // no server named, a name that does not resolve here, or a connection that failed
};

struct DestinationRules {
  bool allowLocalTargets = false;
  // The upstream proxy the operator configured may live on loopback.
  bool exemptFromLoopback = false;
  std::span<const unsigned> ownPorts;  // the gateway's listening ports (0 entries are ignored)
  // Whether an address belongs to this computer (loopback, unspecified, an interface's).
  std::function<bool(const SocketAddress&)> isThisMachine;
};

// Every address is checked, not only the first: the resolver's order may change between the check
// and a later lookup, and a name that holds one public and one loopback address is refused. An
// empty list is a host that cannot be reached: allowed here, its connection fails by itself.
DestinationVerdict CheckDestination(const std::vector<SocketAddress>& addresses, unsigned port,
                                    const DestinationRules& rules);

const char* DescribeVerdict(DestinationVerdict verdict);
