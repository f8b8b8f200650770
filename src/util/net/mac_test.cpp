#include "util/net/mac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavet::net {
namespace {

TEST(ParseMACTest, AcceptedForms) {
  struct Case {
    std::string text;
    std::string want;  // lower-case colon form
  };
  const std::vector<Case> cases = {
      {"00:00:5e:00:53:01", "00:00:5e:00:53:01"},
      {"02:00:5E:10:00:AB", "02:00:5e:10:00:ab"},
      {"00-00-5e-00-53-01", "00:00:5e:00:53:01"},
      {"0000.5e00.5301", "00:00:5e:00:53:01"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"02-00-5e-10-00-00-00-01", "02:00:5e:10:00:00:00:01"},
      {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"00-00-00-00-fe-80-00-00-00-00-00-00-02-00-5e-10-00-00-00-01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
  };
  for (const Case& c : cases) {
    Result<HardwareAddr> hw = ParseMAC(c.text);
    ASSERT_TRUE(hw) << c.text << ": " << hw.error().Message();
    EXPECT_EQ(hw->String(), c.want) << c.text;
  }
}

TEST(ParseMACTest, RejectedTexts) {
  const std::vector<std::string> cases = {
      "00:00:5e:00:53",                 // five octets
      "00:00:5e:00:53:01:02",           // seven octets
      "00:00:5e:00:53:01:",             // trailing separator
      "00:00-5e:00:53:01",              // mixed separators
      "00:00:5e:00:53:0g",              // not hex
      "00:00:5e:00:5:301",              // a group of one digit
      "0:0:0:0:0:0:0:0:0",              // short groups
      "0000.5e00.530",                  // short last group
      "0000.5e00:5301",                 // dot form with another separator
      "0000:5e00:5301",                 // four-digit groups with colons
      "00.00.5e.00.53.01",              // dots between pairs
      "000005e005301aa",                // no separator at all
      "00:00:5e:00:53:01:00:00:00:00",  // ten octets
  };
  for (const std::string& text : cases) {
    Result<HardwareAddr> hw = ParseMAC(text);
    EXPECT_FALSE(hw) << text << " gave " << hw->String();
    if (!hw) {
      EXPECT_EQ(hw.error().Message(), "address " + text + ": invalid MAC address");
    }
  }
  // An empty text (an interface without a link-layer address) names no address in the error.
  Result<HardwareAddr> empty = ParseMAC("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid MAC address");
}

}  // namespace
}  // namespace kavet::net
