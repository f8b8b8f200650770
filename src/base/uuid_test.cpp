#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "base/format.h"

namespace kavet {
namespace {

TEST(UUID, NewRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string s = NewUUID();
    ASSERT_EQ(s.size(), 36u) << s;
    for (size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-') << s;
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4') << s;                                      // version 4
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;  // RFC 4122 variant
    EXPECT_TRUE(IsValidUUID(s));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, ParseAndString) {
  auto u = UUID::Parse("F47AC10B-58CC-4372-A567-0E02B2C3D479");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "f47ac10b-58cc-4372-a567-0e02b2c3d479");
  EXPECT_EQ(u->Version(), 4);
  EXPECT_EQ(u->Bytes()[0], 0xF4);
  EXPECT_EQ(u->Bytes()[15], 0x79);
  EXPECT_EQ(*UUID::Parse(u->String()), *u);
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Sprintf("%v", *u), "f47ac10b-58cc-4372-a567-0e02b2c3d479");
}

TEST(UUID, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"f47ac10b58cc4372a5670e02b2c3d479", "invalid UUID length: 32"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d4790", "invalid UUID length: 37"},
      {"f47ac10b-58cc-4372-a567_0e02b2c3d479", "invalid UUID format"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47g", "invalid UUID format"},
      {"f47ac10b-58cc-437-2a567-0e02b2c3d479", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = UUID::Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
    EXPECT_FALSE(IsValidUUID(c.in));
  }
}

}  // namespace
}  // namespace kavet
