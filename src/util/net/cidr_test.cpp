/*
 * Table test of ParseCIDR. Each accepted text must give a 16-byte address, the expected network
 * address and prefix length, and a network and mask of 4 bytes for IPv4 text or 16 for IPv6 text.
 * Each refused text must give the error that names the whole input.
 */
#include "util/net/cidr.h"

#include <gtest/gtest.h>

namespace kavet::net {
namespace {

TEST(ParseCIDRTest, AddressNetworkAndErrors) {
  struct Case {
    const char* in;
    const char* ip;   // nullptr: the text is refused
    const char* net;  // network address and prefix length
    size_t net_bytes;
  };
  const Case cases[] = {
      {"192.0.2.7/24", "192.0.2.7", "192.0.2.0/24", 4},
      {"127.0.0.1/8", "127.0.0.1", "127.0.0.0/8", 4},
      {"10.1.2.3/0", "10.1.2.3", "0.0.0.0/0", 4},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.3/32", 4},
      {"10.1.2.3/31", "10.1.2.3", "10.1.2.2/31", 4},
      {"10.1.2.3/024", "10.1.2.3", "10.1.2.0/24", 4},  // leading zeros in the length are read
      {"fe80::fc:ff:fe00:1/64", "fe80::fc:ff:fe00:1", "fe80::/64", 16},
      {"::1/128", "::1", "::1/128", 16},
      {"2001:db8:a0b:12f0::1/32", "2001:db8:a0b:12f0::1", "2001:db8::/32", 16},
      // IPv4-mapped text is an IPv6 address: 128 bits wide.
      {"::ffff:192.0.2.1/120", "192.0.2.1", "192.0.2.0/120", 16},
      {"10.1.2.3/33", nullptr, nullptr, 0},
      {"::1/129", nullptr, nullptr, 0},
      {"10.1.2.3", nullptr, nullptr, 0},
      {"10.1.2.3/", nullptr, nullptr, 0},
      {"10.1.2.3/-1", nullptr, nullptr, 0},
      {"10.1.2.3/24 ", nullptr, nullptr, 0},
      {"10.1.2.3/99999999", nullptr, nullptr, 0},
      {"fe80::1%eth0/64", nullptr, nullptr, 0},
      {"010.1.2.3/8", nullptr, nullptr, 0},
      {"/8", nullptr, nullptr, 0},
      {"", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    Result<CIDR> r = ParseCIDR(c.in);
    if (c.ip == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), std::string("invalid CIDR address: ") + c.in);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->IP.size(), 16u) << c.in;
    EXPECT_EQ(r->IP.String(), c.ip) << c.in;
    const auto& mask = r->Net.Mask.bytes();
    int ones = 0;
    for (uint8_t b : mask) ones += __builtin_popcount(b);
    EXPECT_EQ(r->Net.IP.String() + "/" + std::to_string(ones), c.net) << c.in;
    EXPECT_EQ(r->Net.IP.size(), c.net_bytes) << c.in;
    EXPECT_EQ(r->Net.Mask.size(), c.net_bytes) << c.in;
  }
}

}  // namespace
}  // namespace kavet::net
