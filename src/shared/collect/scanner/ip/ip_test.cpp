#include "shared/collect/scanner/ip/ip.h"

#include <gtest/gtest.h>

namespace kavet::ip {
namespace {

TEST(IPTest, ParseCases) {
  struct Case {
    const char* text;
    uint32_t want;   // when err is empty
    const char* err;
  };
  const Case cases[] = {
      {"10.0.0.1", 167772161u, ""},
      {"10.1.2.3", 167838211u, ""},
      {"0.0.0.0", 0u, ""},
      {"255.255.255.255", 0xffffffffu, ""},
      {"::ffff:10.0.0.1", 167772161u, ""},
      {"::ffff:a00:1", 167772161u, ""},
      {"0:0:0:0:0:FFFF:0A00:0001", 167772161u, ""},
      {"fe80::1", 0, "invalid IPV4 format: fe80::1"},
      {"::", 0, "invalid IPV4 format: ::"},
      {"2001:db8:0:0:1:0:0:1", 0, "invalid IPV4 format: 2001:db8::1:0:0:1"},
      {"10.0.0.256", 0, "invalid IPV4 format: <nil>"},
      {"010.0.0.1", 0, "invalid IPV4 format: <nil>"},
      {"10.0.0.01", 0, "invalid IPV4 format: <nil>"},
      {"host", 0, "invalid IPV4 format: <nil>"},
      {"", 0, "invalid IPV4 format: <nil>"},
      {" 10.0.0.1", 0, "invalid IPV4 format: <nil>"},
      {"10.0.0", 0, "invalid IPV4 format: <nil>"},
      {"10.0.0.1.2", 0, "invalid IPV4 format: <nil>"},
      {"10..0.1", 0, "invalid IPV4 format: <nil>"},
      {"fe80::1%eth0", 0, "invalid IPV4 format: <nil>"},
      {"1::2::3", 0, "invalid IPV4 format: <nil>"},
      {"12345::1", 0, "invalid IPV4 format: <nil>"},
      {"1:2:3:4:5:6:7:8:9", 0, "invalid IPV4 format: <nil>"},
      {"1:2:3:4:5:6:7::8", 0, "invalid IPV4 format: <nil>"},  // "::" must stand for a group
      {"::ffff:010.0.0.1", 0, "invalid IPV4 format: <nil>"},
      {"1.2.3.4:", 0, "invalid IPV4 format: <nil>"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    if (*c.err == '\0') {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(got->Uint32(), c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

TEST(IPTest, FromNetIP) {
  EXPECT_EQ(FromNetIP(net::IP{192, 168, 1, 2})->String(), "192.168.1.2");
  EXPECT_EQ(FromNetIP(net::IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})->String(),
            "1.2.3.4");
  EXPECT_EQ(FromNetIP(net::IP{1, 2, 3, 4, 5}).error().Message(),
            "invalid IPV4 format: ?0102030405");
  EXPECT_EQ(FromNetIP(net::IP()).error().Message(), "invalid IPV4 format: <nil>");
}

TEST(IPTest, StringNextToIP) {
  IPv4Addr a(167838211u);
  EXPECT_EQ(a.String(), "10.1.2.3");
  EXPECT_EQ(IPv4Addr(0).String(), "0.0.0.0");
  auto bytes = a.ToIP();
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(IPv4Addr(0x0a0000ff).Next()->String(), "10.0.1.0");
  auto last = IPv4Addr(0xffffffffu).Next();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Message(), "Reacehed Max addresses capacity (2^32)");
  EXPECT_LT(IPv4Addr(0x7fffffff), IPv4Addr(0x80000000u));  // unsigned order
}

}  // namespace
}  // namespace kavet::ip
