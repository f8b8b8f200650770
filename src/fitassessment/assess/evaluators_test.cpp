#include "fitassessment/assess/evaluators.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fitassessment/features/getter.h"
#include "fitassessment/rules/rules.h"

namespace kavet::assess {
namespace {

// The three families together decide exactly the catalogue's implemented rules, one entry each.
// Built into a table of its own: the engine tests need the shared table empty.
TEST(EvaluatorTableTest, CoversExactlyTheImplementedRules) {
  rules::Register();
  EvaluatorTable table;
  addPlatformEvaluators(table);
  addWorkloadEvaluators(table);
  addMachineEvaluators(table);

  std::set<rules::RuleID> implemented;
  for (const auto& [id, rule] : rules::All) {
    if (rule.Status == rules::kStatusImplemented) implemented.insert(id);
  }
  ASSERT_EQ(implemented.size(), 125u);
  std::set<rules::RuleID> keys;
  for (const auto& [id, fn] : table) {
    keys.insert(id);
    EXPECT_TRUE(static_cast<bool>(fn)) << id << " has an empty evaluator";
  }
  EXPECT_EQ(table.size(), 125u);
  EXPECT_EQ(keys, implemented);
  for (const char* pending : {"A1L-APP-4", "A5N-APP-6", "C1N-STO-4"}) {
    EXPECT_FALSE(table.contains(pending)) << pending;
  }

  // Over no features at all every evaluator answers (the failed form, mostly) and none throws.
  const features::FakeValueMapFeatureGetter none;
  for (const auto& [id, fn] : table) {
    RuleResult r;
    EXPECT_NO_THROW(r = fn(Background(), none)) << id;
  }
}

}  // namespace
}  // namespace kavet::assess
