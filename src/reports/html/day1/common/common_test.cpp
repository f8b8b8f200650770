/*
 * Checks the journey codes that report registration builds: the order of the shared list, codes
 * against ranks and names, the error for unknown names, and the set semantics of JourneyTargets.
 */
#include "reports/html/day1/common/common.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "reports/testutil_test.h"

namespace kavet::day1::common {
namespace {

class JourneyCodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reporttest::RegisterReports(); }
};

TEST_F(JourneyCodes, StartUpSortsTheSharedListAndNumbersByRank) {
  std::vector<std::string> all;
  for (const rules::Journey& j : rules::AllJourneys) all.push_back(j.String());
  EXPECT_EQ(all, (std::vector<std::string>{"A10", "A9", "A8", "A7", "A6", "A5", "A1", "A2", "A3",
                                           "C1", "C2", "D1"}));
  // The target platform "all" hands out the same, now sorted, list.
  auto listed = rules::TargetPlatformJourneys("all");
  ASSERT_TRUE(listed.has_value());
  // The pointers are compared, so this checks for the same storage and not an equal copy; sorting
  // AllJourneys also reorders what the platform lookup returns.
  EXPECT_EQ(listed->data(), rules::AllJourneys.data());

  ASSERT_EQ(JourneyByCodeIndex.size(), 12u);
  for (size_t code = 0; code < JourneyByCodeIndex.size(); ++code) {
    const rules::Journey& j = JourneyByCodeIndex[code];
    // Ranks here run 1 to 12 with no gaps, so each code plus one equals its journey's rank.
    EXPECT_EQ(j.Rank(), static_cast<int>(code) + 1) << j.String();
    EXPECT_EQ(*Code(j), static_cast<JourneyCode>(code));
  }
  EXPECT_EQ(*Code("A10"), 11);
  EXPECT_EQ(*Code("D1"), 0);
  // Lookup is exact: a name outside the catalogue, the empty name and a lower-case name all fail.
  for (const char* unknown : {"A4", "", "a1"}) {
    auto c = Code(unknown);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), std::string("undefined journey: ") + unknown);
  }
}

TEST_F(JourneyCodes, JourneyTargetsIsASetOfCatalogueTargets) {
  auto sorted = [](std::vector<rules::JourneyTarget> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_TRUE(JourneyTargets({}).empty());
  // A4 is no catalogue journey and A1 appears twice; neither adds a target.
  const rules::Journey some[] = {"A1", "A5", "C1", "A4", "A1"};
  EXPECT_EQ(sorted(JourneyTargets(some)), (std::vector<rules::JourneyTarget>{"containerize", "hvx"}));
  const rules::Journey unknown[] = {"Z9"};
  EXPECT_TRUE(JourneyTargets(unknown).empty());
}

}  // namespace
}  // namespace kavet::day1::common
