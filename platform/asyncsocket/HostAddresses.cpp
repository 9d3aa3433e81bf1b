/*
 * Turns host text into a SocketAddress, turns one back into text, and judges whether an address
 * leads back to this machine. Both resolving functions report failure by returning false with a
 * Windows Sockets code in the thread's last error, and a name lookup blocks the calling thread
 * until the resolver answers. The machine test tries the loopback rules first and lists the
 * network interfaces only when those do not match. Ports play no part in the comparisons.
 */
#include "platform/asyncsocket/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/msgloop/WsaErrors.h"

namespace {

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries: an IPv6 socket
// connected to it reaches the IPv4 address.
bool MappedIPv4(const SocketAddress& address, BYTE (&octets)[4]) {
  static constexpr BYTE kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!address.ipv6 || std::memcmp(address.octets6, kPrefix, sizeof kPrefix) != 0) return false;
  std::memcpy(octets, address.octets6 + 12, 4);
  return true;
}

bool IsLoopbackIPv4(const BYTE (&o)[4]) { return o[0] == 127 || (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0); }

}  // namespace

bool ResolveHostAddress(std::string_view host, SocketAddress& address) {
  // Brackets go only as a pair: "[::1]" becomes "::1", while "[]" becomes empty and fails just
  // below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  // inet_pton and getaddrinfo need a terminating zero, which a string_view does not promise.
  const std::string name(host);
  in6_addr found6{};
  // IPv6 text must be recognised here, because the lookup further down asks for IPv4 only.
  if (inet_pton(AF_INET6, name.c_str(), &found6) == 1) {
    address.ipv6 = true;
    // The caller may reuse an address, so the octets of the other family are cleared in both
    // outcomes.
    std::memset(address.octets, 0, sizeof address.octets);
    std::memcpy(address.octets6, &found6, sizeof address.octets6);
    return true;
  }
  in_addr found{};
  if (inet_pton(AF_INET, name.c_str(), &found) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (result != 0 || list == nullptr) {
      WSASetLastError(result != 0 ? WsaErrorFromResolver(result) : WSAHOST_NOT_FOUND);
      return false;
    }
    // The address is copied out before freeaddrinfo releases the list it lies in.
    found = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
  }
  address.ipv6 = false;
  std::memset(address.octets6, 0, sizeof address.octets6);
  std::memcpy(address.octets, &found.s_addr, 4);
  return true;
}

bool ResolveHostAddresses(std::string_view name, std::vector<SocketAddress>& addresses) {
  addresses.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int result = getaddrinfo(std::string(name).c_str(), nullptr, &hints, &list);
  if (result != 0 || list == nullptr) {
    WSASetLastError(result != 0 ? WsaErrorFromResolver(result) : WSAHOST_NOT_FOUND);
    return false;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    SocketAddress address;
    std::memcpy(address.octets, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr, 4);
    const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const SocketAddress& known) {
      return std::memcmp(known.octets, address.octets, 4) == 0;
    });
    if (!seen) addresses.push_back(address);
  }
  freeaddrinfo(list);
  if (addresses.empty()) WSASetLastError(WSAHOST_NOT_FOUND);
  return !addresses.empty();
}

std::string FormatHostAddress(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ipv6) {
    inet_ntop(AF_INET6, address.octets6, text, sizeof text);
    return text;
  }
  // Every connection's address is formatted: by hand, as inet_ntop's printf costs more than the
  // rest of it.
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, address.octets[i]).ptr;
  }
  return std::string(text, end);
}

bool IsLoopbackAddress(const SocketAddress& address) {
  if (!address.ipv6) return IsLoopbackIPv4(address.octets);
  BYTE mapped[4];
  if (MappedIPv4(address, mapped)) return IsLoopbackIPv4(mapped);
  static constexpr BYTE kUnspecified[16] = {};
  static constexpr BYTE kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address.octets6, kUnspecified, 16) == 0 || std::memcmp(address.octets6, kLoopback, 16) == 0;
}

bool IsThisMachineAddress(const SocketAddress& address) {
  if (IsLoopbackAddress(address)) return true;
  BYTE mapped[4];
  const bool v4 = !address.ipv6 || MappedIPv4(address, mapped);
  const BYTE* wanted = !address.ipv6 ? address.octets : v4 ? mapped : address.octets6;
  ifaddrs* interfaces = nullptr;
  // When the interfaces cannot be listed the answer is false, so false does not prove that the
  // address is remote.
  if (getifaddrs(&interfaces) != 0) return false;
  bool mine = false;
  for (const ifaddrs* i = interfaces; i != nullptr && !mine; i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      mine = std::memcmp(&in->sin_addr.s_addr, wanted, 4) == 0;
    } else if (!v4 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      mine = std::memcmp(&in6->sin6_addr, wanted, 16) == 0;
    }
  }
  freeifaddrs(interfaces);
  return mine;
}
