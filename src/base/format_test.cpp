/*
 * Table-driven tests that compare Sprintf and Quote output with fixed expected strings. They cover
 * verbs, flags, width and precision, the "%!" forms for bad verbs and wrong argument counts,
 * containers, float rendering and escaping. Color and Point exercise the two custom routes: a free
 * String found by argument lookup for an enumeration, and a member String with a kGoTypeName
 * override.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/time.h"

namespace kavet {
namespace {

// The enumerators have explicit numbers so that %d visibly prints 5 and not a position, telling
// the number path apart from the text path.
enum class Color { kRed = 2, kBlue = 5 };
// Because Color is an enumeration with a free String, MakeArg builds a kCustom argument with
// has_int set: %v and %s print "Red"/"Blue" while %d prints the stored number.
std::string String(Color c) { return c == Color::kRed ? "Red" : "Blue"; }

struct Point {
  // Overrides the Go-style name that %T prints, so Point formats as "geo.Point" instead of a
  // demangled C++ name.
  static constexpr const char* kGoTypeName = "geo.Point";
  int x = 1, y = 2;
  // Formatting a Point calls Sprintf again from inside FormatStringer, so these cases also
  // exercise nested, reentrant formatting.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Every Sprintf runs while the array is built, and the loop below only compares the results.
  const Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d|%02d", 42, 42, 42, -42, 7, 3), "42|   42|42   |-0042|+7|03"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%v %s %q", "a", "b", "c\"d"), "a b \"c\\\"d\""},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%10s|%-4s|", "right", "l"), "     right|l   |"},
      {Sprintf("%.2s", "héllo"), "hé"},
      {Sprintf("%x %X", std::string("hi"), std::string("\xff")), "6869 FF"},
      {Sprintf("%d %s", "text", 5), "%!d(string=text) %!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %s", Error(), Error()), "<nil> %!s(<nil>)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v %d %s", Color::kRed, Color::kBlue, Color::kBlue), "Red 5 Blue"},
      {Sprintf("%v %s %T", Point{}, Point{}, Point{}), "(1,2) (1,2) geo.Point"},
      {Sprintf("%T %T %T %T %T", 1, int64_t{1}, std::string(), std::vector<std::string>{},
               std::map<std::string, std::string>{}),
       "int int64 string []string map[string]string"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", Bytes{1, 2}), "[1 2]"},
      {Sprintf("%v|%v", std::optional<int>(), std::optional<int>(3)), "<nil>|3"},
      {Sprintf("%c %q", 0x4E16, 'x'), "世 'x'"},
      {Sprintf("%d", Duration(5)), "5"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%!"), "%!!(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, Floats) {
  struct Case {
    double v;
    const char* format;
    const char* want;
  };
  // %v switches to exponent form once the decimal exponent reaches 6 or drops below -4: 100000
  // stays plain but 1e6 prints "1e+06", and 0.0001 stays plain but 0.00001 prints "1e-05".
  const Case cases[] = {
      {3.0, "%v", "3"},
      {0.1, "%v", "0.1"},
      {100000, "%v", "100000"},
      {1e6, "%v", "1e+06"},
      {1234567, "%v", "1.234567e+06"},
      {0.0001, "%v", "0.0001"},
      {0.00001, "%v", "1e-05"},
      {1e21, "%v", "1e+21"},
      {-2.5, "%v", "-2.5"},
      {3.14159, "%.2f", "3.14"},
      {2.5, "%f", "2.500000"},
      {1.5, "%6.1f", "   1.5"},
      {-1.5, "%07.2f", "-001.50"},
      {1234.5678, "%e", "1.234568e+03"},
      {0, "%v", "0"},
      {std::numeric_limits<double>::infinity(), "%v", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "%v", "-Inf"},
      {std::nan(""), "%v", "NaN"},
      {5e-324, "%v", "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.v), c.want) << c.format << " " << c.v;
  // A float goes through the kFloat32 kind, so the shortest text is chosen at float precision and
  // prints "0.1" rather than the longer digits of its widened double.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
}

TEST(Quote, MatchesStrconv) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"héllo 世界 🙂", "\"héllo 世界 🙂\""},
      {"\u00a0\u200b\u2028", "\"\\u00a0\\u200b\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kavet
