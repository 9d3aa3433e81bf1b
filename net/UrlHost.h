// The host of an http:, ftp: or CONNECT target read as a browser reads it: a name, an IPv6
// literal, or an IPv4 address in any of the forms the URL standard accepts ("127.0.0.1",
// "0x7f000001", "017700000001", "2130706433", "127.1", each with a trailing dot and in any case).
// The resolver accepts the same numeric forms, so a host is never taken for a name here and for
// an address there.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct UrlHost {
  enum class Kind { kName, kIPv4, kIPv6, kInvalid };
  Kind kind = Kind::kInvalid;
  // kName: the name in lower case, without a trailing dot; kIPv6: the literal without brackets.
  std::string text;
  std::array<std::uint8_t, 4> ipv4{};  // kIPv4, in network order
};

// kInvalid for an empty host and for one whose last label is a number that is no valid IPv4
// address ("1.2.3.256", "1.2.3.4.5", "0x1g"), which a browser refuses as a URL.
UrlHost ParseUrlHost(std::string_view host);
