/*
 * Tests the folding of software-component rule results into their VMs. The checks cover four
 * things: the caller's map stays as it was, each VM in the result is a new assessment while
 * components stay shared, only VMs reached through a component's parent chain gain journeys, and
 * preferredRuleResult picks between a component's result and a VM's in a fixed order. The suite
 * runs the start-up registration once, so scoring runs against the whole catalogue.
 */
#include "reports/swc/swc.h"

#include <gtest/gtest.h>

#include "reports/testutil_test.h"

namespace kavet::swc {
namespace {

using reporttest::Assessed;
using reporttest::Errored;
using reporttest::Matched;
using reporttest::Passed;

class swc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reporttest::RegisterReports(); }
};

// A metadata record of type T whose parent asset ID is `parent`. The merge follows that ID to find
// a component's VM, directly or through a server.
template <class T>
std::shared_ptr<T> child(std::string parent) {
  auto m = std::make_shared<T>();
  m->ParentAssetIDField = std::move(parent);
  return m;
}

const assess::JourneyScore* scoreOf(const assess::Assessment& a, const char* journey) {
  for (const auto& s : a.Scores) {
    if (s.Journey == rules::Journey(journey)) return &s;
  }
  return nullptr;
}

// The parts of an assessment a merge could change. Metadata compares by pointer, so equal
// snapshots also show that no record was swapped for another.
struct snapshot {
  std::shared_ptr<const sorvicontracts::Metadata> md;
  assess::JourneyScores scores;
  assess::RulesResults results;
  friend bool operator==(const snapshot&, const snapshot&) = default;
};
std::map<std::string, snapshot> snap(const assess::Assessments& as) {
  std::map<std::string, snapshot> out;
  for (const auto& [id, a] : as) out[id] = {a->Metadata, a->Scores, a->Results};
  return out;
}

TEST_F(swc, VMGetsTheWorstComponentScoreAndCallerStaysUnchanged) {
  // Two Tomcat applications of one server share the journey A5.
  assess::Assessments as{
      {"vm-1", Assessed(reporttest::VM("one"), {{"C1", 1, 0}},
                        {{"C1", {{"C1N-HRD-1", Matched({"vm"})}}}})},
      {"srv", Assessed(child<sorvicontracts::TomcatServerMetadata>("vm-1"))},
      {"app-1", Assessed(child<sorvicontracts::TomcatAppMetadata>("srv"), {{"A5", 2, 0}},
                         {{"A5", {{"A5N-APP-2", Matched({"x"})}, {"A5N-APP-1", Passed()}}}})},
      {"app-2", Assessed(child<sorvicontracts::TomcatAppMetadata>("srv"), {{"A5", 3, 0}},
                         {{"A5", {{"A5N-APP-1", Matched({"y"})}}}})},
  };
  const auto before = snap(as);
  const assess::Assessments merged = AddComponentJourneysToVMs(as);
  // The merge must leave every caller assessment as it was.
  EXPECT_EQ(snap(as), before);

  ASSERT_EQ(merged.size(), 4u);
  const assess::Assessment& vm = *merged.at("vm-1");
  EXPECT_NE(&vm, as.at("vm-1").get());
  EXPECT_EQ(merged.at("app-1"), as.at("app-1"));  // components are shared
  ASSERT_NE(scoreOf(vm, "A5"), nullptr);
  EXPECT_EQ(scoreOf(vm, "A5")->Fit, assess::NeedsModerateEffort);  // A5N-APP-1, severity 3
  ASSERT_NE(scoreOf(vm, "C1"), nullptr);
  // A5N-APP-1 is Passed in app-1 and Matched in app-2. The matched one wins, so the VM holds
  // app-2's evidence.
  EXPECT_EQ(vm.Results.at("A5").at("A5N-APP-1"), Matched({"y"}));
  // A5N-APP-2 is found only in app-1 and is carried over as it is.
  EXPECT_EQ(vm.Results.at("A5").at("A5N-APP-2"), Matched({"x"}));
}

TEST_F(swc, OnlyVMsWithComponentsGainJourneys) {
  auto esx = std::make_shared<sorvicontracts::ESXMetadata>();
  assess::Assessments as{
      {"vm-1", Assessed(reporttest::VM("iis"))},
      {"vm-2", Assessed(reporttest::VM("bare"), {{"C1", 1, 0}},
                        {{"C1", {{"C1N-HRD-1", Matched()}}}})},
      {"esx", Assessed(esx)},
      {"iis", Assessed(child<sorvicontracts::IISAppMetadata>("vm-1"), {{"A6", 2, 0}},
                       {{"A6", {{"A6N-APP-2", Matched()}}}})},
      // Parent missing, and a parent chain that ends at an ESX host: no VM changes.
      {"orphan", Assessed(child<sorvicontracts::IISAppMetadata>("gone"), {{"A6", 5, 0}},
                          {{"A6", {{"A6N-APP-1", Matched()}}}})},
      {"on-esx", Assessed(child<sorvicontracts::IISAppMetadata>("esx"), {{"A6", 5, 0}},
                          {{"A6", {{"A6N-APP-1", Matched()}}}})},
  };
  const assess::Assessments merged = AddComponentJourneysToVMs(as);
  const assess::Assessment& vm1 = *merged.at("vm-1");
  // vm-1 had no scores of its own, so its only score is the A6 one from its IIS component. orphan
  // and on-esx reach no VM and add nothing to any.
  ASSERT_EQ(vm1.Scores.size(), 1u);
  EXPECT_EQ(vm1.Scores[0].Journey, rules::Journey("A6"));
  EXPECT_EQ(vm1.Scores[0].Fit, assess::NeedsMinimalEffort);
  const assess::Assessment& vm2 = *merged.at("vm-2");
  ASSERT_EQ(vm2.Scores.size(), 1u);
  EXPECT_EQ(vm2.Scores[0].Journey, rules::Journey("C1"));
  // vm-2 has no components, so its one journey of results is left alone.
  EXPECT_EQ(vm2.Results.size(), 1u);
}

TEST_F(swc, PreferredRuleResult) {
  struct {
    const char* name;
    assess::RuleResult component, vm;
    bool componentWins;
  } cases[] = {
      {"matched beats unmatched", Matched(), Errored("e"), true},
      {"vm matched beats component error", Errored("e"), Matched(), false},
      {"both matched: lower evidence", Matched({"b"}), Matched({"a"}), false},
      {"both matched: lower evidence, component", Matched({"a", "b"}), Matched({"ac"}), true},
      {"both matched, equal evidence: the vm's", Matched({"a"}), Matched({"a"}), false},
      {"error beats plain", Errored("x"), Passed(), true},
      {"plain loses to vm error", Passed(), Errored("x"), false},
      {"both errors: lower text", Errored("a"), Errored("b"), true},
      {"both errors equal: the vm's", Errored("a"), Errored("a"), false},
      {"neither: the component's", Passed(), Passed(), true},
  };
  // Evidence vectors compare element by element: for {"a","b"} against {"ac"}, "a" is lower than
  // "ac", so the component's wins although its list is longer.
  for (const auto& c : cases) {
    const assess::RuleResult& got = preferredRuleResult(c.component, c.vm);
    // Compares addresses: the function returns a reference to one of its two arguments, not a new
    // result.
    EXPECT_EQ(&got, c.componentWins ? &c.component : &c.vm) << c.name;
  }

  // Through the merge: the component's error replaces the VM's plain result.
  assess::Assessments as{
      {"vm", Assessed(reporttest::VM("v"), {{"A6", 0, 0}}, {{"A6", {{"A6N-APP-1", Passed()}}}})},
      {"iis", Assessed(child<sorvicontracts::IISAppMetadata>("vm"), {{"A6", 6, 0}},
                       {{"A6", {{"A6N-APP-1", Errored("x")}}}})},
  };
  const assess::Assessments merged = AddComponentJourneysToVMs(as);
  // The component's error replaces the VM's Passed in the merged VM, while the caller's VM still
  // holds Passed.
  EXPECT_EQ(merged.at("vm")->Results.at("A6").at("A6N-APP-1"), Errored("x"));
  EXPECT_EQ(as.at("vm")->Results.at("A6").at("A6N-APP-1"), Passed());
}

}  // namespace
}  // namespace kavet::swc
