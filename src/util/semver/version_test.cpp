/*
 * Tests that parsing accepts the lenient forms and normalises them, rejects text that is not
 * exactly one version, orders versions in both directions, and that constraints parse, check and
 * print as the header describes.
 */
#include "util/semver/version.h"

#include <gtest/gtest.h>

namespace kavet::semver {
namespace {

TEST(VersionTest, ParseAndNormalise) {
  struct Case {
    const char* in;
    const char* normalised;
    const char* pre;
    const char* meta;
  };
  // Each case also checks that Original returns the input untouched while String is rebuilt:
  // "22.04" loses its leading zero and "1.0beta" gains a dash.
  const Case cases[] = {
      {"1.2", "1.2.0", "", ""},
      {"22.04", "22.4.0", "", ""},
      {"v6.3.14", "6.3.14", "", ""},
      {"6.3.14-alpha+42", "6.3.14-alpha+42", "alpha", "42"},
      {"1.0beta", "1.0.0-beta", "beta", ""},
      {"1.2.3-4.x", "1.2.3-4.x", "4.x", ""},
      {"1.2.3.4", "1.2.3.4", "", ""},
      {"7", "7.0.0", "", ""},
      {"1.0+build.5", "1.0.0+build.5", "", "build.5"},
  };
  for (const Case& c : cases) {
    auto v = NewVersion(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.normalised) << c.in;
    EXPECT_EQ(v->Original(), c.in);
    EXPECT_EQ(v->Prerelease(), c.pre) << c.in;
    EXPECT_EQ(v->Metadata(), c.meta) << c.in;
  }
}

TEST(VersionTest, RejectsWhatIsNotAWholeVersion) {
  // Blanks or a newline around the version fail because the whole text must match; "1..2" and
  // "1.2." fail because every segment needs a digit.
  for (const char* in : {"", "6.3.14\n", " 1.2", "1.2 ", "abc", "1..2", "1.2.", "x1.2",
                        }) {
    auto v = NewVersion(in);
    EXPECT_FALSE(v.has_value()) << in;
  }
  EXPECT_EQ(NewVersion("abc").error().Message(), "Malformed version: abc");
  // Twenty digits pass the regular expression but overflow int64, so the failure comes from
  // ParseInt64 and its message is kept inside NewVersion's.
  auto big = NewVersion("99999999999999999999.1");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(),
            "Error parsing version: strconv.ParseInt: parsing \"99999999999999999999\": value "
            "out of range");
}

TEST(VersionTest, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},       {"1.2.0", "1.10.0", -1},  {"2.0", "1.9.9", 1},
      {"1.0-alpha", "1.0", -1},  {"1.0-alpha", "1.0-beta", -1},
      {"1.0-alpha.2", "1.0-alpha.10", -1},                {"1.0+a", "1.0+b", 0},
      {"1.2.3.0", "1.2.3", 0},   {"1.2.3.1", "1.2.3", 1},
  };
  for (const Case& c : cases) {
    auto a = NewVersion(c.a), b = NewVersion(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Compare(*b), c.want) << c.a << " vs " << c.b;
    // Comparing in reverse must give the opposite sign.
    EXPECT_EQ(b->Compare(*a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ConstraintTest, Check) {
  struct Case {
    const char* constraint;
    const char* version;
    bool want;
  } cases[] = {
      {">= 2.4, < 2.5", "2.4", true},
      {">= 2.4, < 2.5", "2.4.57", true},
      {">= 2.4, < 2.5", "2.5.0", false},
      {">= 2.4, < 2.5", "2.3.9", false},
      // A pre-release satisfies no ordering comparison against a plain version, so it fails
      // both the supported and the unsupported range.
      {">= 2.4, < 2.5", "2.4.1-beta", false},
      {"< 2.4", "2.4.1-beta", false},
      {">= 2.5", "2.4.1-beta", false},
      {"<=2.4.1", "2.4.1", true},
      {">2.4.1", "2.4.1", false},
      {"2.4", "2.4.0", true},
      {"= 2.4", "2.4.1", false},
      {"!= 2.4", "2.4.1", true},
      {">= 2.4.1-alpha", "2.4.1-beta", true},
      {">= 2.4.1-alpha", "2.4.1", true},
  };
  for (const Case& c : cases) {
    auto con = NewConstraint(c.constraint);
    ASSERT_TRUE(con.has_value()) << c.constraint << ": " << con.error().Message();
    auto v = NewVersion(c.version);
    ASSERT_TRUE(v.has_value()) << c.version;
    EXPECT_EQ(con->Check(*v), c.want) << c.constraint << " on " << c.version;
  }
  // Blanks around operators and terms are dropped, and versions are normalised when printed.
  auto con = NewConstraint(">=2.4 , <  2.5");
  ASSERT_TRUE(con.has_value());
  EXPECT_EQ(con->String(), ">= 2.4.0, < 2.5.0");
}

TEST(ConstraintTest, Malformed) {
  // "" and ">= 2.4," fail on an empty term; "~" is no operator, so "~ 2.4" is read as a version
  // and fails; "=>" leaves "> 2.4" as the version.
  for (const char* text : {"", ">=", ">= 2.4,", "~ 2.4", ">= two", "=> 2.4"}) {
    auto con = NewConstraint(text);
    EXPECT_FALSE(con.has_value()) << text;
  }
  EXPECT_EQ(NewConstraint(">= 2.4, <<2.5").error().Message(), "Malformed constraint: <<2.5");
}

}  // namespace
}  // namespace kavet::semver
