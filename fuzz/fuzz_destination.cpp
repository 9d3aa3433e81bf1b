// The host of a request target read as a browser reads it, and the destination check on what it
// gives: a numeric host is read as the resolver reads it, an address the parser gives formats and
// parses back to itself, and the check decides every address list without fault.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/DestinationCheck.h"
#include "net/UrlHost.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const unsigned port = static_cast<unsigned>(data[1]) << 8 | data[2];
  const std::string_view host(reinterpret_cast<const char*>(data) + 3, size - 3);

  const UrlHost parsed = ParseUrlHost(host);
  std::vector<SocketAddress> addresses;
  if (parsed.kind == UrlHost::Kind::kIPv4) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, parsed.ipv4.data(), text, sizeof text);
    const UrlHost again = ParseUrlHost(text);
    Check(again.kind == UrlHost::Kind::kIPv4 && again.ipv4 == parsed.ipv4);
    // Where the system's own reading takes the whole text for an address, it is the same one.
    const std::string terminated(host);
    in_addr system{};
    if (terminated.find_first_of(" \t\n\r\v\f") == std::string::npos && terminated.find('\0') == std::string::npos &&
        !terminated.ends_with('.') && inet_aton(terminated.c_str(), &system) == 1) {
      Check(std::memcmp(&system.s_addr, parsed.ipv4.data(), 4) == 0);
    }
    SocketAddress address;
    std::memcpy(address.octets, parsed.ipv4.data(), 4);
    addresses.push_back(address);
  } else if (parsed.kind == UrlHost::Kind::kName) {
    Check(!parsed.text.empty());
    for (const char c : parsed.text) Check(!(c >= 'A' && c <= 'Z'));
  }
  // A second address from the bytes, IPv6 when asked, so lists of several mix both families.
  if ((flags & 1) != 0 && size >= 19) {
    SocketAddress address;
    address.ipv6 = true;
    std::memcpy(address.octets6, data + 3, 16);
    addresses.push_back(address);
  }

  DestinationRules rules;
  rules.allowLocalTargets = (flags & 2) != 0;
  rules.exemptFromLoopback = (flags & 4) != 0;
  const unsigned ownPorts[] = {port, 8080};
  rules.ownPorts = ownPorts;
  rules.isThisMachine = [flags](const SocketAddress& a) { return (flags & 8) != 0 && !a.ipv6; };
  const DestinationVerdict verdict = CheckDestination(addresses, port, rules);
  // The gateway's own port on this computer is refused whatever else is allowed.
  if (port != 0 && (flags & 8) != 0) {
    for (const SocketAddress& a : addresses) {
      if (!a.ipv6) Check(verdict == DestinationVerdict::kOwnPort);
    }
  }
  if (addresses.empty()) Check(verdict == DestinationVerdict::kAllowed);
  Check(DescribeVerdict(verdict)[0] != '\0');
  return 0;
}
