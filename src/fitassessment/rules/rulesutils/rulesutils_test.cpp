/*
 * Tests the ordering and filtering helpers against the catalogue in rules::All, which is
 * registered once before the suite runs. Each sort case is checked over every permutation of its
 * input, so the expected order cannot depend on the order the IDs started in. A hand-built map
 * covers IDs that parse to the same fields, and the Filter cases pin the alias returned for an
 * empty journey list and the counts for chosen journeys.
 */
#include "fitassessment/rules/rulesutils/rulesutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kavet::rulesutils {
namespace {

using rules::RuleID;

std::string Join(const std::vector<RuleID>& ids) {
  std::string out;
  // Joins the IDs with single spaces and no trailing space, so an empty vector gives an empty
  // string.
  for (const RuleID& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

class RulesUtilsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so rules::All is filled when any case reads it.
  static void SetUpTestSuite() { rules::Register(); }
};

TEST_F(RulesUtilsTest, SortRuleIDs) {
  struct Case {
    std::vector<RuleID> in;
    std::string want;
  } cases[] = {
      // Unknown IDs last, among themselves by bytes; journey as bytes, then OS, category, index.
      {{"C1W-APP-1", "C1L-APP-1", "C1N-STO-1", "C1N-HRD-1", "A5N-APP-10", "A5N-APP-2", "ZZZ-1",
        "A0N-XXX-1"},
       "A5N-APP-2 A5N-APP-10 C1N-HRD-1 C1N-STO-1 C1L-APP-1 C1W-APP-1 A0N-XXX-1 ZZZ-1"},
      {{"A5N-APP-10", "A5N-APP-9", "A5N-APP-1", "A5N-APP-11"},
       "A5N-APP-1 A5N-APP-9 A5N-APP-10 A5N-APP-11"},
      {{"A2L-APP-2", "A10N-APP-1", "A1N-FIT-1", "A9N-APP-1"},
       "A1N-FIT-1 A10N-APP-1 A2L-APP-2 A9N-APP-1"},
      {{"D1W-APP-1", "D1L-APP-1", "D1N-STO-1", "D1N-APP-1"},
       "D1N-APP-1 D1N-STO-1 D1L-APP-1 D1W-APP-1"},
      {{"b", "A", "a"}, "A a b"},
      {{}, ""},
  };
  for (Case& c : cases) {
    // Every input order gives the same result.
    std::sort(c.in.begin(), c.in.end());
    // The loop starts from the sorted order because next_permutation returns false after the
    // lexicographically last permutation, so an unsorted start would skip every order before it.
    do {
      std::vector<RuleID> ids = c.in;
      SortRuleIDs(ids, rules::All);
      ASSERT_EQ(Join(ids), c.want);
    } while (std::next_permutation(c.in.begin(), c.in.end()));
  }
}

TEST_F(RulesUtilsTest, SortRuleIDsIsTotalForIDsThatParseAlike) {
  rules::Map m;
  // The first three IDs parse to the same journey, OS, category and index 1, so only the final ID
  // comparison orders them: byte order puts "001" before "01" before "1", and index 2 comes after
  // all three.
  for (const char* id : {"A5N-APP-01", "A5N-APP-1", "A5N-APP-001", "A5N-APP-2"}) {
    auto p = rules::parseRuleID(id);
    ASSERT_TRUE(p.has_value()) << id;
    rules::Rule r;
    r.Journey = p->Journey;
    r.OS = p->OS;
    r.Category = p->Category;
    r.Index = p->Index;
    m[id] = r;
  }
  std::vector<RuleID> in = {"A5N-APP-001", "A5N-APP-01", "A5N-APP-1", "A5N-APP-2"};
  do {
    std::vector<RuleID> ids = in;
    SortRuleIDs(ids, m);
    ASSERT_EQ(Join(ids), "A5N-APP-001 A5N-APP-01 A5N-APP-1 A5N-APP-2");
  } while (std::next_permutation(in.begin(), in.end()));
}

TEST_F(RulesUtilsTest, SortedRuleIDs) {
  // The result values play no part in the order; C1N-XXX-9 is expected last, which by the sort
  // rules means it is not in rules::All.
  assess::JourneyResults results = {{"C1W-STO-1", {}},
                                    {"C1N-STO-5", {true, "", {"e"}}},
                                    {"C1L-APP-2", {}},
                                    {"C1N-HRD-1", {false, "x", {}}},
                                    {"C1N-XXX-9", {}}};
  EXPECT_EQ(Join(SortedRuleIDs(results, rules::All)),
            "C1N-HRD-1 C1N-STO-5 C1L-APP-2 C1W-STO-1 C1N-XXX-9");
  EXPECT_TRUE(SortedRuleIDs({}, rules::All).empty());
}

TEST_F(RulesUtilsTest, Filter) {
  // No journeys: the map itself, not a copy.
  auto all = Filter(rules::All, {});
  EXPECT_EQ(all.get(), &rules::All);

  const rules::Journey d1[] = {"D1"};
  auto onlyD1 = Filter(rules::All, d1);
  // The 17 and 12 are counts of rules in rules::All; because Z9 matches nothing (checked below),
  // the 12 come from A6 and C2 alone.
  EXPECT_EQ(onlyD1->size(), 17u);
  EXPECT_TRUE(onlyD1->contains("D1N-APP-1"));  // pending rules included
  for (const auto& [id, r] : *onlyD1) EXPECT_EQ(r.Journey, rules::Journey("D1")) << id;

  const rules::Journey some[] = {"A6", "Z9", "C2"};
  EXPECT_EQ(Filter(rules::All, some)->size(), 12u);
  const rules::Journey none[] = {"Z9"};
  EXPECT_TRUE(Filter(rules::All, none)->empty());
}

}  // namespace
}  // namespace kavet::rulesutils
