/*
 * Turns a target host into addresses by the kind ParseUrlHost finds: an IPv4 result is copied
 * octet by octet, and only a name gets the full resolver list.
 */
#include "net/Destination.h"

#include <cstring>

#include "net/UrlHost.h"
#include "platform/asyncsocket/HostAddresses.h"
#include "platform/msgloop/WsaErrors.h"

bool ResolveDestination(std::string_view host, std::vector<SocketAddress>& addresses, bool& invalid) {
  addresses.clear();
  invalid = false;
  const UrlHost parsed = ParseUrlHost(host);
  switch (parsed.kind) {
    case UrlHost::Kind::kInvalid:
      invalid = true;
      WSASetLastError(WSAHOST_NOT_FOUND);
      return false;
    case UrlHost::Kind::kIPv4: {
      SocketAddress address;
      std::memcpy(address.octets, parsed.ipv4.data(), 4);
      addresses.push_back(address);
      return true;
    }
    case UrlHost::Kind::kIPv6: {
      SocketAddress address;
      // ParseUrlHost marks any unbracketed text with a colon as IPv6 without checking it, so a
      // malformed literal is caught here and reported as invalid.
      if (!ResolveHostAddress(parsed.text, address) || !address.ipv6) {
        invalid = true;
        WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
      }
      addresses.push_back(address);
      return true;
    }
    case UrlHost::Kind::kName: return ResolveHostAddresses(parsed.text, addresses);
  }
  return false;
}
