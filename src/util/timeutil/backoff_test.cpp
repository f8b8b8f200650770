/*
 * Checks backoff's growth, cap and random reduction over many draws, and its floor and its
 * overflow handling at the extremes.
 */
#include "util/timeutil/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace kavet::timeutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(BackoffTest, GrowsCapsAndStaysInRange) {
  struct Case {
    uint64_t retries;
    Duration lo, hi;
  };
  // With base 100 ms, factor 1.3 and range 0.4: no retries gives 100 ms, since any cut falls under
  // base; 2 retries give 169 ms, cut to as little as 169 × 0.6 = 101.4 ms; 9 retries give 1060 ms,
  // capped to 1000 and cut to no less than 600.
  const Case cases[] = {
      {0, milliseconds(100), milliseconds(100)},
      {1, milliseconds(100), milliseconds(130)},
      {2, nanoseconds(101'400'000), milliseconds(169)},
      {8, milliseconds(489), milliseconds(816)},  // 1.3^8 = 8.16, still below the maximum
      {9, milliseconds(600), milliseconds(1000)},
      {50, milliseconds(600), milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    std::set<int64_t> seen;
    for (int i = 0; i < 500; ++i) {
      const Duration d = backoff(milliseconds(100), milliseconds(1000), c.retries, 1.3, 0.4);
      ASSERT_GE(d, c.lo);
      // 1.3^k is computed in floating point; allow a nanosecond of rounding at the top.
      ASSERT_LE(d, c.hi + nanoseconds(1));
      seen.insert(d.count());
    }
    if (c.lo != c.hi) {
      EXPECT_GT(seen.size(), 100u) << "the delay is not randomised";
    }
  }
}

TEST(BackoffTest, NeverBelowBaseAndNoOverflowAtHugeMaximum) {
  EXPECT_EQ(backoff(nanoseconds(1), nanoseconds(1), 7, 1.3, 0.4), nanoseconds(1));
  const Duration huge = Duration::max();
  for (int i = 0; i < 100; ++i) {
    // The grown value passes the maximum and is capped to it, and range 0 leaves no random cut.
    const Duration d = backoff(huge / 2, huge, 10, 1.3, 0.0);
    EXPECT_EQ(d, huge);
  }
}

}  // namespace
}  // namespace kavet::timeutil
