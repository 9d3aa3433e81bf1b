#include "net/DestinationCheck.h"

#include <algorithm>

#include "platform/asyncsocket/HostAddresses.h"

DestinationVerdict CheckDestination(const std::vector<SocketAddress>& addresses, unsigned port,
                                    const DestinationRules& rules) {
  port &= 0xFFFFu;
  const bool ownPort =
      port != 0 && std::find(rules.ownPorts.begin(), rules.ownPorts.end(), port) != rules.ownPorts.end();
  for (const SocketAddress& address : addresses) {
    // A request there would come back in as a browser (a loop) or as a trusted administration
    // client.
    if (ownPort && (IsLoopbackAddress(address) || (rules.isThisMachine && rules.isThisMachine(address))))
      return DestinationVerdict::kOwnPort;
  }
  if (rules.allowLocalTargets || rules.exemptFromLoopback) return DestinationVerdict::kAllowed;
  // Loopback reaches the services this computer keeps to itself.
  const bool loopback = std::any_of(addresses.begin(), addresses.end(), IsLoopbackAddress);
  return loopback ? DestinationVerdict::kLoopback : DestinationVerdict::kAllowed;
}

const char* DescribeVerdict(DestinationVerdict verdict) {
  switch (verdict) {
    case DestinationVerdict::kAllowed: return "allowed";
    case DestinationVerdict::kInvalidHost: return "no valid host";
    case DestinationVerdict::kLoopback: return "this computer's loopback";
    case DestinationVerdict::kOwnPort: return "the gateway's own port";
  }
  return "";
}
