/*
 * Finds a non-loopback IPv4 address of this machine as dotted text, trying what the host name
 * resolves to before the network interfaces; empty when neither gives one.
 */
#include "platform/nameservice/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace {

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

std::string Dotted(const in_addr& address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  return inet_ntop(AF_INET, &address, text.data(), text.size()) != nullptr ? text.data() : std::string();
}

std::string FromHostName() {
  std::array<char, 256> name{};
  // The last byte is held back and stays zero, so a name cut to fit is still terminated.
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.data(), nullptr, &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (a->ai_family == AF_INET && !IsLoopback(in->sin_addr)) return Dotted(in->sin_addr);
  }
  return {};
}

std::string FromInterfaces() {
  ifaddrs* found = nullptr;
  if (getifaddrs(&found) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(found, freeifaddrs);
  for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is checked before the family.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!IsLoopback(in->sin_addr)) return Dotted(in->sin_addr);
  }
  return {};
}

}  // namespace

std::string LookupLocalAddress() {
  std::string address = FromHostName();
  return address.empty() ? FromInterfaces() : address;
}
