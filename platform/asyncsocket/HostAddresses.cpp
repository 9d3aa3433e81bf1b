#include "platform/asyncsocket/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "platform/msgloop/WsaErrors.h"

bool ResolveHostAddress(std::string_view host, SocketAddress& address) {
  if (host.empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  const std::string name(host);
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
    found = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
  }
  std::memcpy(address.octets, &found.s_addr, 4);
  return true;
}

bool IsLoopbackAddress(const SocketAddress& address) {
  const BYTE* o = address.octets;
  return o[0] == 127 || (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0);
}

bool IsThisMachineAddress(const SocketAddress& address) {
  if (IsLoopbackAddress(address)) return true;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool mine = false;
  for (const ifaddrs* i = interfaces; i != nullptr && !mine; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    mine = std::memcmp(&in->sin_addr.s_addr, address.octets, 4) == 0;
  }
  freeifaddrs(interfaces);
  return mine;
}
