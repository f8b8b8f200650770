/*
 * Checks ParseIP against accepted and refused texts: every accepted address must come back in
 * 16-byte form with its canonical String. Also covers the text forms of empty and odd-length
 * addresses, hardware addresses and a /24 network.
 */
#include "util/net/ip.h"

#include <gtest/gtest.h>

namespace kavet::net {
namespace {

TEST(IPTest, ParseAndString) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"010.0.0.1", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"", nullptr},
      {"*", nullptr},
  };
  for (const Case& c : cases) {
    IP ip = ParseIP(c.in);
    if (!c.out) {
      EXPECT_TRUE(ip.empty()) << c.in << " gave " << ip.String();
      continue;
    }
    ASSERT_FALSE(ip.empty()) << c.in;
    EXPECT_EQ(ip.size(), 16u) << c.in;
    EXPECT_EQ(ip.String(), c.out) << c.in;
  }
}

TEST(IPTest, TextForms) {
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_EQ(IP().MarshalText().value(), "");
  EXPECT_EQ(IP({10, 1, 2, 3}).MarshalText().value(), "10.1.2.3");
  // A 3-byte address has no text form, so MarshalText fails.
  EXPECT_FALSE(IP({1, 2, 3}).MarshalText().has_value());
  EXPECT_TRUE(IP::UnmarshalText("").value().empty());
  EXPECT_EQ(IP::UnmarshalText("x").error().Message(), "invalid IP address: x");
  // Equal widens the 4-byte address to compare it with the 16-byte form that ParseIP returns.
  EXPECT_TRUE(IP({10, 1, 2, 3}).Equal(ParseIP("10.1.2.3")));
  EXPECT_EQ(HardwareAddr({0x00, 0x50, 0x56, 0x01, 0x02, 0x03}).String(), "00:50:56:01:02:03");
  IPNet net{ParseIP("10.0.0.0").To4(), IPMask({255, 255, 255, 0})};
  EXPECT_EQ(net.String(), "10.0.0.0/24");
}

}  // namespace
}  // namespace kavet::net
