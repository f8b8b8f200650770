#include "featureextractors/bash/artifacts/shellwords.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/artifacts/textscan.h"

namespace kavet {
namespace {

TEST(ShellwordsSplit, Rules) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a  b\tc\r\nd", {"a", "b", "c", "d"}, ""},
      {"", {}, ""},
      {" \t\n", {}, ""},
      {R"("a b" 'c d')", {"a b", "c d"}, ""},
      {R"(x"y z"w)", {"xy zw"}, ""},
      {R"("" '')", {"", ""}, ""},
      {R"("a\"b\\c\d")", {"a\"b\\cd"}, "" /* escapes inside double quotes */},
      {R"('a\"b')", {"a\\\"b"}, "" /* single quotes are literal */},
      {R"(a\ b \'c)", {"a b", "'c"}, ""},
      {"one # a comment\ntwo", {"one", "two"}, ""},
      {"#only", {}, ""},
      {"a#b", {"a#b"}, "" /* "#" inside a word is literal */},
      {"\\#x", {"#x"}, ""},
      {"caf\xc3\xa9 \xff\xfe", {"caf\xc3\xa9", "\xff\xfe"}, "" /* bytes kept */},
      {"a\\", {}, "EOF found after escape character"},
      {"\"a\\", {}, "EOF found after escape character"},
      {"'open", {}, "EOF found when expecting closing quote"},
      {"\"open", {}, "EOF found when expecting closing quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::vector<std::string>> got = shellwords::Split(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TextscanParseFloat, GoSyntax) {
  struct Case {
    std::string in;
    double want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.5", 1.5, true}, {"+2", 2, true},     {"-0.25", -0.25, true}, {".5", 0.5, true},
      {"5.", 5, true},    {"1e3", 1000, true}, {"1E-2", 0.01, true},   {"1e-400", 0, true},
      {"", 0, false},     {".", 0, false},     {"1e", 0, false},       {"0x10", 0, false},
      {" 1", 0, false},   {"1_0", 0, false},   {"+nan", 0, false},     {"nan(1)", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<double> got = artifacts::textscan::ParseFloat(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(),
                "strconv.ParseFloat: parsing " + Quote(c.in) + ": invalid syntax");
    }
  }
  EXPECT_TRUE(std::isinf(*artifacts::textscan::ParseFloat("-Inf")));
  EXPECT_TRUE(std::isinf(*artifacts::textscan::ParseFloat("infinity")));
  EXPECT_TRUE(std::isnan(*artifacts::textscan::ParseFloat("NaN")));
  EXPECT_EQ(artifacts::textscan::ParseFloat("1e400").error().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(TextscanScanLines, LineEndsAndTheLengthLimit) {
  auto lines = [](std::string_view content, bool* complete = nullptr) {
    std::vector<std::string> out;
    bool ok = artifacts::textscan::ScanLines(content, [&](std::string_view l) {
      out.emplace_back(l);
      return true;
    });
    if (complete != nullptr) *complete = ok;
    return out;
  };
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(lines("a\r\r\n"), (std::vector<std::string>{"a\r"})) << "one CR is dropped";
  EXPECT_EQ(lines("a\n"), (std::vector<std::string>{"a"})) << "no empty last line";
  EXPECT_TRUE(lines("").empty());

  const size_t max = artifacts::textscan::kMaxLineBytes;
  bool complete = false;
  std::string fits(max - 1, 'x');
  EXPECT_EQ(lines(fits + "\nnext", &complete).size(), 2u);
  EXPECT_TRUE(complete);
  EXPECT_EQ(lines(fits, &complete).size(), 1u) << "a last line without line feed";
  std::string over(max, 'x');
  EXPECT_EQ(lines("first\n" + over + "\nnext", &complete), (std::vector<std::string>{"first"}));
  EXPECT_FALSE(complete);
  EXPECT_EQ(lines("first\n" + over).size(), 1u);
}

TEST(TextscanSplitN, AtMostNParts) {
  struct Case {
    std::string in;
    int n;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a b  c", -1, {"a", "b", "c"}},
      {"a b  c d", 2, {"a", "b  c d"}},
      {"a b", 5, {"a", "b"}},
      {"a b", 1, {"a b"}},
      {"a b", 0, {}},
      {"", -1, {""}},
      {" a", -1, {"", "a"}},
      {"a ", -1, {"a", ""}},
      {"a\tb\fc\vd", -1, {"a", "b", "c\vd"}},  // \s is [\t\n\f\r ]
      {"x\xa0y \xffz", -1, {"x\xa0y", "\xffz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string_view> got =
        artifacts::textscan::SplitN(artifacts::whitespaceSplit(), c.in, c.n);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
  std::vector<std::string_view> f = artifacts::textscan::Fields(" a\u00a0b\tc \xff ");
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.end()),
            (std::vector<std::string>{"a", "b", "c", "\xff"}));
}

}  // namespace
}  // namespace kavet
