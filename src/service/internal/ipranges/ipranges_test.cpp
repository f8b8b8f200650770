/*
 * Checks Out::Size for a single address, a /24, a reversed range, the whole address space and an
 * address list. Also checks the accessors on an Out with no range.
 */
#include "service/internal/ipranges/ipranges.h"

#include <gtest/gtest.h>

namespace kavet::ipranges {
namespace {

// Builds a Completed entry "r1" with the given range and stored result count, so each case shows
// which of the two Size uses.
Out RangeOut(std::optional<ranges::IPRange> r, int64_t results) {
  Out o;
  o.Range = std::make_shared<ScannedRange>();
  o.Range->ID = "r1";
  o.Range->Status = kStatusCompleted;
  o.Range->Range = r;
  o.Stats = std::make_shared<Stats>();
  o.Stats->ResultEntriesCount = results;
  return o;
}

TEST(IPRangesTest, Size) {
  struct Case {
    std::optional<ranges::IPRange> range;
    int64_t results;
    int64_t want;
  };
  const Case cases[] = {
      {*ranges::NewIPRange("10.0.0.1", "10.0.0.1"), 3, 1},
      {*ranges::NewIPRange("10.0.0.0", "10.0.0.255"), 0, 256},
      {std::nullopt, 7, 7},  // an address list counts its stored results
      {ranges::NewIPRangeFromInt(9, 2), 5, 0},
      {ranges::NewIPRangeFromInt(0, 0xffffffffu), 0, 4294967296},
  };
  for (const Case& c : cases) EXPECT_EQ(RangeOut(c.range, c.results).Size(), c.want);

  Out o = RangeOut(std::nullopt, 2);
  EXPECT_EQ(o.ID(), "r1");
  EXPECT_EQ(o.Status(), kStatusCompleted);
  EXPECT_FALSE(o.IPRange().has_value());
  // A default Out has neither record, so Size falls through to 0.
  EXPECT_EQ(Out{}.Size(), 0);
}

}  // namespace
}  // namespace kavet::ipranges
