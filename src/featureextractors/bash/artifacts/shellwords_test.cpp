/*
 * Table-driven and randomized tests for shellwords::Split and the textscan helpers: ParseFloat,
 * ScanLines, LineCountHint, SplitN, SplitSpaceN, Fields and FieldsN. Each table loop wraps its
 * cases in SCOPED_TRACE, so a failure reports the input that caused it. The randomized test checks
 * the fast splitters against SplitN over whitespaceSplit() and against a rune-by-rune reference
 * built in the test itself.
 */
#include "featureextractors/bash/artifacts/shellwords.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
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
    // A non-empty error marks a failing case; the whole message must match exactly, and the wanted
    // words are then not checked.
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
    // On failure the message embeds the input through Quote, so the empty input and inputs with
    // spaces are compared in their quoted form.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(),
                "strconv.ParseFloat: parsing " + Quote(c.in) + ": invalid syntax");
    }
  }
  // Spelled-out infinities and NaN parse to special values, although "+nan" and "nan(1)" are
  // rejected in the table.
  EXPECT_TRUE(std::isinf(*artifacts::textscan::ParseFloat("-Inf")));
  EXPECT_TRUE(std::isinf(*artifacts::textscan::ParseFloat("infinity")));
  EXPECT_TRUE(std::isnan(*artifacts::textscan::ParseFloat("NaN")));
  EXPECT_EQ(artifacts::textscan::ParseFloat("1e400").error().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(TextscanScanLines, LineEndsAndTheLengthLimit) {
  // Collects every line handed to the callback. The callback always returns true, so only
  // ScanLines itself can stop early; its result is passed back through complete.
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
  // Only the one carriage return right before the line feed is removed; an earlier one stays in
  // the line.
  EXPECT_EQ(lines("a\r\r\n"), (std::vector<std::string>{"a\r"})) << "one CR is dropped";
  EXPECT_EQ(lines("a\n"), (std::vector<std::string>{"a"})) << "no empty last line";
  EXPECT_TRUE(lines("").empty());

  const size_t max = artifacts::textscan::kMaxLineBytes;
  bool complete = false;
  // kMaxLineBytes - 1 bytes plus the line feed is the longest line that still passes, and the
  // following "next" is delivered too.
  std::string fits(max - 1, 'x');
  EXPECT_EQ(lines(fits + "\nnext", &complete).size(), 2u);
  EXPECT_TRUE(complete);
  EXPECT_EQ(lines(fits, &complete).size(), 1u) << "a last line without line feed";
  std::string over(max, 'x');
  // A line of kMaxLineBytes bytes stops the scan before it, so only "first" arrives, "next" is
  // never reached and ScanLines returns false.
  EXPECT_EQ(lines("first\n" + over + "\nnext", &complete), (std::vector<std::string>{"first"}));
  EXPECT_FALSE(complete);
  // The same limit applies to a last line with no line feed.
  EXPECT_EQ(lines("first\n" + over).size(), 1u);
}

// The hint reserves for every line a parser is handed, and past the parse budget for no more.
TEST(TextscanLineCountHint, CoversTheScannedLinesWithinTheBudget) {
  auto scanned = [](std::string_view content) {
    size_t n = 0;
    artifacts::textscan::ScanLines(content, [&](std::string_view) { return ++n, true; });
    return n;
  };
  for (std::string_view content : {"", "a", "a\n", "a\r\nb\n\nc", "\n\n\n"}) {
    EXPECT_EQ(artifacts::textscan::LineCountHint(content), scanned(content)) << content;
  }
  // Without a BudgetScope, 100000 blank lines give a hint of exactly 100000.
  const std::string blank(100000, '\n');
  EXPECT_EQ(artifacts::textscan::LineCountHint(blank), blank.size()) << "no budget: a fresh one";
  artifacts::ParseBudget budget(10 * artifacts::ParseBudget::kBytesPerLine + 5);
  const artifacts::BudgetScope scope(budget);
  const size_t hint = artifacts::textscan::LineCountHint(blank);
  EXPECT_EQ(hint, 10u);
  EXPECT_EQ(scanned(blank), hint);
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
  // Unlike SplitN, Fields splits at the UTF-8 no-break space, yet it keeps the invalid byte 0xff
  // as a field of its own.
  std::vector<std::string_view> f = artifacts::textscan::Fields(" a\u00a0b\tc \xff ");
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.end()),
            (std::vector<std::string>{"a", "b", "c", "\xff"}));
}

// The fast splitters against the pattern-engine forms they stand for, on random lines drawn
// from the bytes where the rules differ (the pattern's spaces, \v, UTF-8 spaces, broken UTF-8).
TEST(TextscanSplitSpaceN, SameAsThePatternAndFieldsOnRandomLines) {
  // The pieces mix ASCII separators, letters, multi-byte UTF-8 spaces, truncated sequences and
  // other invalid bytes, so that random concatenations land on the edges where the splitters could
  // disagree.
  const std::string_view pieces[] = {" ",  "\t", "\n", "\f", "\r", "\v",   "a",     "bc",
                                     "1",  "\xc2\xa0", "\xc2\x85", "\xe2\x80\x82", "\xe3\x80\x80", "\xff",
                                     "\xc2", "\xe2\x80", "  ", "\xed\xa0\x80"};
  // A fixed seed makes every run draw the same 20000 lines; next returns the high bits of each new
  // state.
  uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  std::vector<std::string_view> got;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Each line is built from 0 to 11 random pieces.
    for (size_t k = next() % 12; k > 0; --k) line += pieces[next() % std::size(pieces)];
    SCOPED_TRACE(Quote(line));
    for (int n : {-1, 0, 1, 2, 3, 7, 11}) {
      // SplitSpaceN writes its result into got, reusing the vector across calls, and must equal
      // SplitN for every n, including 0 and -1.
      artifacts::textscan::SplitSpaceN(line, n, got);
      ASSERT_EQ(got, artifacts::textscan::SplitN(artifacts::whitespaceSplit(), line, n)) << n;
    }
    // Fields as it was: every rune decoded.
    std::vector<std::string_view> all;
    // In the reference, a field starts at the first non-space rune and ends at the next space
    // rune. A failed decode (r < 0) counts as non-space, so broken bytes stay inside fields.
    const char* start = nullptr;
    for (const char* p = line.data(); p < line.data() + line.size();) {
      auto [r, len] = utf8::DecodeRune(p, line.data() + line.size());
      const bool space = r >= 0 && IsSpaceRune(r);
      if (space && start != nullptr) {
        all.emplace_back(start, static_cast<size_t>(p - start));
        start = nullptr;
      } else if (!space && start == nullptr) {
        start = p;
      }
      p += len;
    }
    // Closes a field that runs to the end of the line.
    if (start != nullptr) all.emplace_back(start, static_cast<size_t>(line.data() + line.size() - start));
    ASSERT_EQ(artifacts::textscan::Fields(line), all);
    for (size_t max : {1, 3, 5}) {
      // FieldsN must give exactly the first max fields of the reference, or all of them when there
      // are fewer.
      artifacts::textscan::FieldsN(line, max, got);
      ASSERT_EQ(got, std::vector<std::string_view>(all.begin(),
                                                   all.begin() + std::min(max, all.size())));
    }
  }
}

}  // namespace
}  // namespace kavet
