#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/Destination.h"
#include "net/DestinationCheck.h"
#include "net/UrlHost.h"
#include "platform/asyncsocket/HostAddresses.h"

namespace {

std::string Dotted(const UrlHost& host) {
  return std::to_string(host.ipv4[0]) + "." + std::to_string(host.ipv4[1]) + "." + std::to_string(host.ipv4[2]) + "." +
         std::to_string(host.ipv4[3]);
}

// Every spelling of an IPv4 address a browser accepts gives that address; a host whose last label
// is a number but no valid address is refused; anything else is a name.
TEST(UrlHostTest, ReadsHostsAsABrowserDoes) {
  const struct {
    const char* host;
    UrlHost::Kind kind;
    const char* result;  // dotted address, name or IPv6 text
  } cases[] = {
      {"127.0.0.1", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"0x7f000001", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"0X7F000001", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"017700000001", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"2130706433", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"127.1", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"127.0.1", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"127.0.0.1.", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"0x7f.1", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"0177.0.0.01", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"0x7f.0x0.0x0.0x1", UrlHost::Kind::kIPv4, "127.0.0.1"},
      {"0", UrlHost::Kind::kIPv4, "0.0.0.0"},
      {"0x", UrlHost::Kind::kIPv4, "0.0.0.0"},
      {"00", UrlHost::Kind::kIPv4, "0.0.0.0"},
      {"4294967295", UrlHost::Kind::kIPv4, "255.255.255.255"},
      {"1.2.65535", UrlHost::Kind::kIPv4, "1.2.255.255"},
      {"example.org.1", UrlHost::Kind::kInvalid, ""},  // ends in a number, yet no address
      {"4294967296", UrlHost::Kind::kInvalid, ""},
      {"1.2.3.256", UrlHost::Kind::kInvalid, ""},
      {"256.1", UrlHost::Kind::kInvalid, ""},
      {"1.2.3.4.5", UrlHost::Kind::kInvalid, ""},
      {"1.2.3.4.", UrlHost::Kind::kIPv4, "1.2.3.4"},
      {"1.2.3.4.5.", UrlHost::Kind::kInvalid, ""},
      {"1.2.3.4..", UrlHost::Kind::kName, "1.2.3.4."},
      {"08", UrlHost::Kind::kInvalid, ""},
      {"1..1", UrlHost::Kind::kInvalid, ""},
      {"99999999999999999999999", UrlHost::Kind::kInvalid, ""},
      {"", UrlHost::Kind::kInvalid, ""},
      {".", UrlHost::Kind::kInvalid, ""},
      {"LocalHost.", UrlHost::Kind::kName, "localhost"},
      {"lo.test", UrlHost::Kind::kName, "lo.test"},
      {"0x7g000001", UrlHost::Kind::kName, "0x7g000001"},  // not hexadecimal: a name
      {"1.2.3.0x", UrlHost::Kind::kIPv4, "1.2.3.0"},
      {"a.0xz", UrlHost::Kind::kName, "a.0xz"},
      {"::1", UrlHost::Kind::kIPv6, "::1"},
      {"[::FFFF:7F00:1]", UrlHost::Kind::kIPv6, "::ffff:7f00:1"},
  };
  for (const auto& c : cases) {
    const UrlHost parsed = ParseUrlHost(c.host);
    EXPECT_EQ(parsed.kind, c.kind) << c.host;
    if (parsed.kind != c.kind) continue;
    EXPECT_EQ(parsed.kind == UrlHost::Kind::kIPv4 ? Dotted(parsed) : parsed.text,
              c.kind == UrlHost::Kind::kInvalid ? "" : c.result)
        << c.host;
  }
}

// The resolver reads numeric text as inet_aton does; wherever it takes a host for an address, the
// parser takes it for the same one, so no spelling is checked as a name and connected as loopback.
TEST(UrlHostTest, AgreesWithTheSystemsNumericForms) {
  for (const char* host : {"0x7f000001", "017700000001", "2130706433", "127.1", "0x7f.1", "0177.0.0.01", "1.2.65535"}) {
    in_addr system{};
    ASSERT_EQ(inet_aton(host, &system), 1) << host;
    const UrlHost parsed = ParseUrlHost(host);
    ASSERT_EQ(parsed.kind, UrlHost::Kind::kIPv4) << host;
    EXPECT_EQ(0, std::memcmp(parsed.ipv4.data(), &system.s_addr, 4)) << host;
  }
}

SocketAddress V4(const char* text) {
  SocketAddress address;
  EXPECT_TRUE(ResolveHostAddress(text, address)) << text;
  return address;
}

TEST(DestinationCheckTest, RefusesLoopbackAndTheGatewaysOwnPorts) {
  const SocketAddress lan = V4("10.0.0.5");  // this computer's LAN address in these cases
  const SocketAddress other = V4("192.0.2.7");
  const auto thisMachine = [&](const SocketAddress& a) {
    return IsLoopbackAddress(a) || std::memcmp(a.octets, lan.octets, 4) == 0;
  };
  const struct {
    std::vector<SocketAddress> addresses;
    unsigned port;
    bool allowLocal;
    bool proxy;
    DestinationVerdict verdict;
  } cases[] = {
      {{other}, 80, false, false, DestinationVerdict::kAllowed},
      {{V4("127.0.0.1")}, 80, false, false, DestinationVerdict::kLoopback},
      {{V4("127.3.2.1")}, 80, false, false, DestinationVerdict::kLoopback},
      {{V4("0.0.0.0")}, 80, false, false, DestinationVerdict::kLoopback},
      {{V4("::ffff:127.0.0.1")}, 80, false, false, DestinationVerdict::kLoopback},
      {{V4("::1")}, 80, false, false, DestinationVerdict::kLoopback},
      {{other, V4("127.0.0.1")}, 80, false, false, DestinationVerdict::kLoopback},  // any address counts
      {{V4("127.0.0.1")}, 80, true, false, DestinationVerdict::kAllowed},
      {{V4("127.0.0.1")}, 3128, false, true, DestinationVerdict::kAllowed},  // the configured proxy
      {{V4("127.0.0.1")}, 4, true, false, DestinationVerdict::kOwnPort},
      {{V4("127.0.0.1")}, 4, false, true, DestinationVerdict::kOwnPort},
      {{lan}, 8080, true, false, DestinationVerdict::kOwnPort},
      {{lan}, 80, false, false, DestinationVerdict::kAllowed},  // the LAN address is no loopback
      {{other}, 8080, false, false, DestinationVerdict::kAllowed},
      {{other, lan}, 4, false, false, DestinationVerdict::kOwnPort},
      {{}, 80, false, false, DestinationVerdict::kAllowed},  // nothing to reach
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    DestinationRules rules;
    rules.allowLocalTargets = c.allowLocal;
    rules.exemptFromLoopback = c.proxy;
    static constexpr unsigned kOwnPorts[] = {8080, 4, 0};
    rules.ownPorts = kOwnPorts;
    rules.isThisMachine = thisMachine;
    EXPECT_EQ(CheckDestination(c.addresses, c.port, rules), c.verdict) << "case " << i;
  }
}

// The check's input: numeric spellings become their address without the resolver, names go to it.
TEST(DestinationTest, ResolvesEachSpellingOnce) {
  for (const char* host : {"0x7f000001", "017700000001", "2130706433", "127.1", "127.0.0.1.", "LOCALHOST", "[::1]"}) {
    std::vector<SocketAddress> addresses;
    bool invalid = true;
    ASSERT_TRUE(ResolveDestination(host, addresses, invalid)) << host;
    EXPECT_FALSE(invalid);
    ASSERT_FALSE(addresses.empty()) << host;
    for (const SocketAddress& a : addresses) EXPECT_TRUE(IsLoopbackAddress(a)) << host;
  }
  std::vector<SocketAddress> addresses;
  bool invalid = false;
  EXPECT_FALSE(ResolveDestination("1.2.3.256", addresses, invalid));
  EXPECT_TRUE(invalid);
  EXPECT_FALSE(ResolveDestination("[::zz]", addresses, invalid));
  EXPECT_TRUE(invalid);
}

}  // namespace
