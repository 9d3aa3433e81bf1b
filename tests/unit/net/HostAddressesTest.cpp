#include "platform/asyncsocket/HostAddresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <string>

#include "platform/msgloop/WsaErrors.h"

namespace {

// How each way of writing a target resolves, and whether it reaches this machine: IPv6 literals
// (bare or in brackets) stay IPv6, IPv4-mapped ones count as the IPv4 address they carry.
TEST(HostAddressesTest, ResolvesAndClassifiesTargets) {
  const struct {
    const char* host;
    bool ipv6;
    const char* formatted;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", false, "127.0.0.1", true},
      {"127.9.9.9", false, "127.9.9.9", true},
      {"0.0.0.0", false, "0.0.0.0", true},
      {"localhost", false, "127.0.0.1", true},
      {"192.0.2.1", false, "192.0.2.1", false},
      {"::1", true, "::1", true},
      {"[::1]", true, "::1", true},
      {"::", true, "::", true},
      {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1", true},
      {"[::ffff:127.3.4.5]", true, "::ffff:127.3.4.5", true},
      {"::ffff:0.0.0.0", true, "::ffff:0.0.0.0", true},
      {"::ffff:192.0.2.1", true, "::ffff:192.0.2.1", false},
      {"::127.0.0.1", true, "::127.0.0.1", false},  // IPv4-compatible, not mapped: not routed here
      {"2001:db8::1", true, "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SocketAddress address;
    address.port = 8080;
    ASSERT_TRUE(ResolveHostAddress(c.host, address)) << c.host;
    EXPECT_EQ(address.ipv6, c.ipv6) << c.host;
    EXPECT_EQ(FormatHostAddress(address), c.formatted) << c.host;
    EXPECT_EQ(address.port, 8080u) << c.host;
    EXPECT_EQ(IsLoopbackAddress(address), c.loopback) << c.host;
    EXPECT_EQ(IsThisMachineAddress(address), c.loopback) << c.host;
  }
}

// A resolved address replaces the one before, of either family.
TEST(HostAddressesTest, ResolvingAgainLeavesNothingOfTheOtherFamily) {
  SocketAddress address;
  ASSERT_TRUE(ResolveHostAddress("::ffff:10.1.2.3", address));
  ASSERT_TRUE(ResolveHostAddress("10.1.2.3", address));
  EXPECT_FALSE(address.ipv6);
  EXPECT_EQ(FormatHostAddress(address), "10.1.2.3");
  ASSERT_TRUE(ResolveHostAddress("::1", address));
  EXPECT_EQ(FormatHostAddress(address), "::1");
  EXPECT_EQ(address.octets[0], 0);
}

TEST(HostAddressesTest, EmptyHostIsNotFound) {
  SocketAddress address;
  for (const char* host : {"", "[]"}) {
    WSASetLastError(0);
    EXPECT_FALSE(ResolveHostAddress(host, address)) << host;
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND) << host;
  }
}

// An address of one of this machine's interfaces is its own, written as IPv4 or IPv4-mapped,
// and so is every IPv6 interface address (where the machine has such interfaces).
TEST(HostAddressesTest, InterfaceAddressesAreThisMachines) {
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  int checked = 0;
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = "";
    std::string forms[2];
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      forms[0] = text;
      forms[1] = std::string("::ffff:") + text;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      forms[0] = text;
    }
    for (const std::string& form : forms) {
      if (form.empty()) continue;
      SocketAddress address;
      ASSERT_TRUE(ResolveHostAddress(form, address)) << form;
      EXPECT_TRUE(IsThisMachineAddress(address)) << form;
      ++checked;
    }
  }
  freeifaddrs(interfaces);
  EXPECT_GT(checked, 0);
}

}  // namespace
