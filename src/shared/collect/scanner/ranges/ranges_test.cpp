/*
 * Tests the range functions on worked values. It covers parsing with trimmed ASCII and Unicode
 * white space and its error texts, and counts for empty, backward and whole-space lists. It also
 * checks membership for IPv4, IPv4-mapped and IPv6 addresses, walk order across ranges, and
 * stopping on a context cancelled before or during a walk.
 */
#include "shared/collect/scanner/ranges/ranges.h"

#include <gtest/gtest.h>

namespace kavet::ranges {
namespace {

std::vector<std::string> Walk(const Context& ctx, const std::vector<IPRange>& rs) {
  std::vector<std::string> seen;
  // Collects each visited address as text, so a whole walk compares as one list.
  IterateRanges(ctx, rs, [&](ip::IPv4Addr a) { seen.push_back(a.String()); });
  return seen;
}

TEST(RangesTest, NewIPRangeCases) {
  struct Case {
    const char* start;
    const char* end;
    const char* err;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", ""},
      {" 10.0.0.1\t", "\n10.0.0.9 ", ""},
      {" 10.0.0.9 ", "10.0.0.1",
       "cannot create IP range, start IPv4 (10.0.0.9) is greater than end IPv4 (10.0.0.1)"},
      {" bad ", "also bad", "cannot create IP range, invalid start IPv4 bad"},
      {"10.0.0.1", " 10.0.0.300 ", "cannot create IP range, invalid end IPv4 10.0.0.300"},
      // Unicode white space (no-break, ideographic, line separator, NEL, en quad ... hair space,
      // narrow no-break, medium mathematical, ogham) is trimmed as well.
      {"\u00a010.0.0.1\u00a0", "\u300010.0.0.9\u2028", ""},
      {"\u0085\u1680\u200010.0.0.1\u200a\u202f\u205f", "\u202910.0.0.2\u3000", ""},
      {"\u00a010.0.0.9", "10.0.0.1\u3000",
       "cannot create IP range, start IPv4 (10.0.0.9) is greater than end IPv4 (10.0.0.1)"},
      // Not white space: the zero-width space and a lone byte that is no UTF-8.
      {"\u200b10.0.0.1", "10.0.0.2", "cannot create IP range, invalid start IPv4 \u200b10.0.0.1"},
      {"10.0.0.1", "10.0.0.2\xa0", "cannot create IP range, invalid end IPv4 10.0.0.2\xa0"},
  };
  for (const Case& c : cases) {
    auto r = NewIPRange(c.start, c.end);
    // An empty expected error marks a case that must parse.
    if (*c.err == '\0') {
      ASSERT_TRUE(r.has_value()) << c.start;
      EXPECT_LE(r->Start, r->End);
    } else {
      ASSERT_FALSE(r.has_value()) << c.start;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  auto one = NewIPRange("10.0.0.1", "10.0.0.1");
  EXPECT_EQ(AddressesSize({*one}), 1u);
}

TEST(RangesTest, AddressesSize) {
  EXPECT_EQ(AddressesSize({*NewIPRange("10.0.0.0", "10.0.0.255"),
                           *NewIPRange("10.0.1.0", "10.0.1.0")}),
            257u);
  EXPECT_EQ(AddressesSize({NewIPRangeFromInt(10, 5)}), 0u);  // stored backwards
  // The whole IPv4 space, which only a 64-bit count can hold.
  EXPECT_EQ(AddressesSize({NewIPRangeFromInt(0, 0xffffffffu)}), 4294967296ull);
  EXPECT_EQ(AddressesSize({}), 0u);
}

TEST(RangesTest, InRanges) {
  std::vector<IPRange> rs = {*NewIPRange("10.0.0.1", "10.0.0.5"),
                             *NewIPRange("192.168.0.0", "192.168.0.0")};
  EXPECT_TRUE(InRanges(net::IP{10, 0, 0, 5}, rs));
  EXPECT_FALSE(InRanges(net::IP{10, 0, 0, 6}, rs));
  EXPECT_TRUE(InRanges(net::IP{192, 168, 0, 0}, rs));
  // An IPv4-mapped IPv6 address counts as its IPv4 form, 10.0.0.3.
  EXPECT_TRUE(InRanges(net::ParseIP("::ffff:10.0.0.3"), rs));
  EXPECT_FALSE(InRanges(net::ParseIP("fe80::1"), rs));
  // An empty IP is not IPv4, so it lies in no range.
  EXPECT_FALSE(InRanges(net::IP(), rs));
}

TEST(RangesTest, IterateVisitsInOrderAndWrapsToNextRange) {
  std::vector<IPRange> rs = {*NewIPRange("255.255.255.254", "255.255.255.255"),
                             *NewIPRange("10.0.0.1", "10.0.0.2"),
                             *NewIPRange("10.0.0.2", "10.0.0.2"),
                             NewIPRangeFromInt(5, 1)};
  EXPECT_EQ(Walk(Background(), rs),
            (std::vector<std::string>{"255.255.255.254", "255.255.255.255", "10.0.0.1",
                                      "10.0.0.2", "10.0.0.2"}));
}

TEST(RangesTest, IterateStopsOnEndedContext) {
  std::vector<IPRange> rs = {*NewIPRange("10.0.0.1", "10.0.0.200"),
                             *NewIPRange("10.0.1.1", "10.0.1.9")};
  auto [done, cancel_done] = WithCancel(Background());
  // Cancelled before the walk: the check before the first address already stops it.
  cancel_done();
  EXPECT_TRUE(Walk(done, rs).empty());

  // Cancelled during the walk: no further address of any range.
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<uint32_t> seen;
  IterateRanges(ctx, rs, [&](ip::IPv4Addr a) {
    seen.push_back(a.Uint32());
    if (seen.size() == 3) cancel();
  });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(ip::IPv4Addr(seen.back()).String(), "10.0.0.3");
}

}  // namespace
}  // namespace kavet::ranges
