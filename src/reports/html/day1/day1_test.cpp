// The full HTML report's data object and page.
#include <gtest/gtest.h>

#include "cli/cmds/report/common/common.h"
#include "reports/html/day1/assessment/assessment.h"
#include "reports/html/day1/dashboard/dashboard.h"
#include "reports/html/day1/encoding/encoding.h"
#include "reports/html/day1/report/report.h"
#include "reports/testutil_test.h"

namespace kavet::day1 {
namespace {

using reporttest::Assessed;
using reporttest::Encoded;
using reporttest::Errored;
using reporttest::Matched;
using reporttest::Passed;
namespace sc = sorvicontracts;

// Registration runs once for the suite; it builds the journey codes that the expected JSON below
// depends on.
class day1 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reporttest::RegisterReports(); }
};

// Makes an asset of metadata type T whose parent is the asset with ID parent.
template <class T>
std::shared_ptr<T> child(std::string parent) {
  return reporttest::Child<T>(std::move(parent));
}

// Makes a VM whose OS family is Linux; the dashboard counts it under linux and the attributes
// write it as osType 0.
std::shared_ptr<sc::VMMetadata> linuxVM(std::string name) {
  auto vm = reporttest::VM(std::move(name));
  vm->OS.Family = features::OSFamily{"Linux"};
  return vm;
}

TEST_F(day1, EncodingDictionary) {
  // Built from the whole rule catalogue, the dictionaries map the small integers used in the data
  // object to names.
  const encoding::Encoding e = encoding::New(rules::All);
  const std::string text = Encoded(e);
  EXPECT_NE(text.find(R"("platform":{"0":"VSphere","1":"AWS","2":"VCLP"})"), std::string::npos);
  EXPECT_NE(text.find(R"("collectionTypes":{"0":"Inventory","1":"Guest"},"state":{"0":"On","1":"Off"})"),
            std::string::npos);
  // Of the eight score labels, index 7 is the one for assessment::NoInformation, the score given
  // to errored rule results.
  ASSERT_EQ(e.Scores.size(), 8u);
  EXPECT_EQ(e.Scores[7], "No information");
  ASSERT_EQ(e.Journeys.size(), 12u);
  // Journeys are listed by code, so index 0 is the lowest rank and index 11 the highest.
  EXPECT_EQ(e.Journeys[0].Name, rules::Journey("D1").Name());
  EXPECT_EQ(e.Journeys[11].Name, rules::Journey("A10").Name());
  EXPECT_FALSE(e.Journeys[11].Description.empty());
  EXPECT_EQ(e.Rules->size(), rules::All.size());
  // An empty catalogue writes an empty array, not null.
  EXPECT_NE(Encoded(encoding::New({})).find(R"("rules":[])"), std::string::npos);
}

TEST_F(day1, AssessmentAttributes) {
  auto on = linuxVM("on");
  on->PowerState = features::InstanceStatusType{"on"};
  on->Collection = {true, true};
  on->Platform = features::PlatformType{"VMware"};
  on->VSphere.VCHost = "vc.velmora.internal";
  // Storage is given here in bytes: 5 GiB plus 7 bytes reports storageGiB 5, and the remainder is
  // dropped.
  on->Resources = {2, 4096, (int64_t(5) << 30) + 7};
  auto bare = reporttest::VM("bare");
  bare->OS.Family = features::OSFamily{"Solaris"};
  bare->Platform = features::PlatformType{"AWS"};
  bare->AWS = {"123", "eu-west-1"};
  auto sw = child<sc::InstalledSoftwareMetadata>("vm-c");
  sw->Name = "nginx";
  auto apache = child<sc::ApacheServerMetadata>("vm-c");
  // The three VMs become the tree roots. vm-c holds a server with two applications, plus two more
  // children, and lost names a parent that does not exist. The number after each journey is its
  // fit score; 0 and 1 count as fit, 5 does not.
  assess::Assessments as{
      {"vm-a", Assessed(on, {{"C1", 0, 0}, {"A2", 1, 0}, {"A1", 5, 0}})},
      {"vm-b", Assessed(bare)},
      {"vm-c", Assessed(reporttest::VM("tomcat"), {{"C1", 5, 0}})},
      {"srv", Assessed(child<sc::TomcatServerMetadata>("vm-c"))},
      {"app-2", Assessed(child<sc::TomcatAppMetadata>("srv"), {{"A5", 2, 0}})},
      {"app-1", Assessed(child<sc::TomcatAppMetadata>("srv"))},
      {"sw", Assessed(sw)},
      {"apache", Assessed(apache)},
      {"lost", Assessed(child<sc::TomcatAppMetadata>("nowhere"), {{"A5", 2, 0}},
                        {{"A5", {{"A5N-APP-2", Matched({"e"})}}}})},
  };
  auto got = assessment::New(as, rules::All);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Only the three VMs are roots; components hang under them and the orphan is dropped.
  ASSERT_EQ(got->Assets.size(), 3u);
  // fitJourneys lists the codes of the fit journeys, highest first: A2 is 4 and C1 is 2, while A1
  // at score 5 is left out.
  struct {
    const assessment::Asset& asset;
    std::string want;
  } rows[] = {
      // On, both collections, fit for C1 and A2 (A2 ranks higher): shiftable and containerizable.
      {*got->Assets[0],
       R"({"id":"vm-a","name":"on","assetType":"VM","fitJourneys":[4,2],"attributes":{"cpu":2,)"
       R"("memoryMiB":4096,"storageGiB":5,"collections":[0,1],"state":0,"platformType":0,)"
       R"("platformName":"vc.velmora.internal","osType":0,"shiftable":true,"containerizable":true}})"},
      // No collections, no state, an unknown OS family.
      {*got->Assets[1],
       R"({"id":"vm-b","name":"bare","assetType":"VM","attributes":{"cpu":0,"memoryMiB":0,)"
       R"("storageGiB":0,"collections":null,"platformType":1,)"
       R"("platformName":"accountID = 123, region = eu-west-1"}})"},
  };
  // Each VM row is compared whole, so field order and omitted fields matter. vm-b has no state,
  // osType or fitJourneys, yet its collections is written as null.
  for (const auto& r : rows) EXPECT_EQ(Encoded(r.asset), r.want);

  // Fit for nothing itself but a Tomcat application fit for A5: containerizable only.
  const std::string c = Encoded(*got->Assets[2]);
  // Names are distinct and in byte order, so the lower-case name comes last; the count covers all
  // five descendants, grandchildren included.
  EXPECT_NE(c.find(R"("appComponents":["Apache","Tomcat","nginx"],"componentsCount":5,)"
                   R"("containerizable":true},"children":)"),
            std::string::npos)
      << c;
  // False flags are omitted, and a VM fit for no journey writes no fitJourneys at all.
  EXPECT_EQ(c.find("shiftable"), std::string::npos);
  EXPECT_EQ(c.find("fitJourneys\":[]"), std::string::npos);
  // Children by ID; a stopped installed software writes "running":false, Apache no "running".
  EXPECT_NE(c.find(R"("children":[{"id":"apache","name":"","assetType":"ApacheServer",)"
                   R"("parentAssetID":"vm-c","attributes":{}},{"id":"srv")"),
            std::string::npos)
      << c;
  // Children are ordered by ID at every level, so app-1 precedes app-2 under srv.
  EXPECT_NE(c.find(R"({"id":"app-1","name":"","assetType":"TomcatApp","parentAssetID":"srv",)"
                   R"("attributes":{}},{"id":"app-2")"),
            std::string::npos);
  EXPECT_NE(c.find(R"("attributes":{"running":false}})"), std::string::npos) << c;
  // The orphan is in no tree, but its rule results are written.
  EXPECT_EQ(Encoded(got->Assets).find("lost"), std::string::npos);
  // Key 6 is the code of A5, and the matched rule's evidence is kept as given.
  EXPECT_EQ(Encoded(got->RuleResults.at("lost")),
            R"({"6":{"fitScore":2,"results":[{"ruleID":"A5N-APP-2","ruleFitScore":2,"evidence":["e"]}]}})");
  // Only vm-a has resources, so the totals equal its values, while vms counts all three VMs.
  EXPECT_EQ(Encoded(got->Summary), R"({"vms":3,"cpu":2,"memoryMiB":4096,"storageGiB":5})");
}

// Covers rule results per asset and journey, and the ordering of rule IDs.
TEST_F(day1, AssessmentRuleResults) {
  // vm's C1 result passed and its A1 result errored; ten is a child asset with three matched A10
  // results.
  assess::Assessments as{
      {"vm", Assessed(reporttest::VM("v"), {{"C1", 0, 0}, {"A1", 0, 0}},
                      {{"C1", {{"C1N-HRD-1", Passed()}}},
                       {"A1", {{"A1N-FIT-1", Errored("no data")}}}})},
      {"ten", Assessed(child<sc::WebSphereAppServerMetadata>("vm"), {{"A10", 2, 0}},
                       {{"A10", {{"A10N-APP-1", Matched()}, {"A10N-APP-2", Matched()},
                                 {"A10N-STO-2", Matched({"s"})}}}})},
  };
  // The keys are journey codes: 2 is C1, 5 is A1 and 11 is A10. The errored rule gets score 7,
  // NoInformation, with its message as evidence.
  auto got = assessment::New(as, rules::All);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Only error-free unmatched results: the journey with its score and no "results".
  EXPECT_EQ(Encoded(got->RuleResults.at("vm")),
            R"({"2":{"fitScore":0},"5":{"fitScore":0,"results":[{"ruleID":"A1N-FIT-1",)"
            R"("ruleFitScore":7,"evidence":["no data"]}]}})");
  // A10: indexes come in descending order inside a category (the remainder parses negative).
  EXPECT_EQ(Encoded(got->RuleResults.at("ten")),
            R"({"11":{"fitScore":2,"results":[{"ruleID":"A10N-APP-2","ruleFitScore":2,"evidence":null},)"
            R"({"ruleID":"A10N-APP-1","ruleFitScore":2,"evidence":null},)"
            R"({"ruleID":"A10N-STO-2","ruleFitScore":3,"evidence":["s"]}]}})");

  // The first 8 characters of each A5 ID are A5N-APP-, which leaves 10, 2, x and 1 as the rest.
  std::vector<assessment::RuleResult> ids;
  for (const char* id : {"A5N-APP-10", "A5N-APP-2", "A5N-APP-x", "A1N-FIT-1", "A5N-APP-1"}) {
    ids.push_back({id, 0, {}});
  }
  // Traced through: A1N-FIT- sorts before A5N-APP-, and among the A5 rests x reads as 0, followed
  // by 1, 2 and 10. For A10N-APP-1 the prefix is A10N-APP and the rest is -1, which is why APP-2
  // (-2) came before APP-1 above.
  assessment::sortByRuleIDs(ids);
  std::vector<std::string> order;
  for (const auto& r : ids) order.push_back(r.RuleID);
  EXPECT_EQ(order, (std::vector<std::string>{"A1N-FIT-1", "A5N-APP-x", "A5N-APP-1", "A5N-APP-2",
                                             "A5N-APP-10"}));
}

// Fit scores 0 and 1 land in the Fit class, 5 in No fit and 6 in insufficient data; the test
// checks how those classes and their ties sort.
TEST_F(day1, Dashboard) {
  // One Linux VM scored for the six VM journeys and fit only for A1 and C1.
  assess::Assessments one{{"vm", Assessed(linuxVM("l"), {{"A1", 0, 0}, {"C1", 1, 0}, {"A2", 5, 0},
                                                         {"A3", 5, 0}, {"C2", 6, 0}, {"D1", 5, 0}})}};
  auto d = dashboard::New(one);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(Encoded(d->OSBreakdown), R"({"linux":1,"windows":0,"other":0})");
  // Targets with equal totals are ordered by rank; selk at rank 2 precedes wyn, which has no rank
  // and counts as 0.
  EXPECT_EQ(Encoded(d->JourneyTargetsOSBreakdown),
            R"([{"journeyGroup":"containerize","os":{"linux":1,"windows":0,"other":0}},)"
            R"({"journeyGroup":"hvx","os":{"linux":1,"windows":0,"other":0}},)"
            R"({"journeyGroup":"selk","os":{"linux":0,"windows":0,"other":0}},)"
            R"({"journeyGroup":"wyn","os":{"linux":0,"windows":0,"other":0}}])");
  // Equal counters: A1 (rank 6, code 5) before C1 (rank 3, code 2).
  EXPECT_EQ(Encoded(d->JourneysFitBreakdown),
            R"([{"journey":5,"fitScoreCounter":[1,0,0,0]},{"journey":2,"fitScoreCounter":[1,0,0,0]},)"
            R"({"journey":4,"fitScoreCounter":[0,0,1,0]},{"journey":3,"fitScoreCounter":[0,0,1,0]},)"
            R"({"journey":0,"fitScoreCounter":[0,0,1,0]},{"journey":1,"fitScoreCounter":[0,0,0,1]}])");

  // Three VMs, the first and the third with a Tomcat application: A5 counts the second, which
  // has no score for it, as insufficient data (not "No fit"), and the counters add up to the
  // VMs. A VM with an empty OS family counts as other.
  assess::Assessments two{
      {"vm-1", Assessed(linuxVM("a"))},
      {"vm-2", Assessed(reporttest::VM("b"))},
      {"vm-3", Assessed(linuxVM("c"))},
      {"app", Assessed(child<sc::TomcatAppMetadata>("vm-1"), {{"A5", 2, 0}},
                       {{"A5", {{"A5N-APP-2", Matched()}}}})},
      {"app-3", Assessed(child<sc::TomcatAppMetadata>("vm-3"), {{"A5", 5, 0}},
                         {{"A5", {{"A5N-APP-7", Matched()}}}})},  // severity 5: no fit
  };
  // vm-3's application scores 5, which is no fit, so containerize counts only vm-1. A5 is the only
  // referenced journey, so only its target gets a row.
  d = dashboard::New(two);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->VMs, 3);
  EXPECT_EQ(Encoded(d->OSBreakdown), R"({"linux":2,"windows":0,"other":1})");
  // [0,1,1,1]: vm-1's application score 2 is fit with effort, vm-3's is no fit, and vm-2 has no
  // score.
  EXPECT_EQ(Encoded(d->JourneysFitBreakdown), R"([{"journey":6,"fitScoreCounter":[0,1,1,1]}])");
  EXPECT_EQ(Encoded(d->JourneyTargetsOSBreakdown),
            R"([{"journeyGroup":"containerize","os":{"linux":1,"windows":0,"other":0}}])");
  // Folding component scores into the VMs left the caller's map as it was.
  EXPECT_TRUE(two.at("vm-1")->Scores.empty());
}

TEST_F(day1, ReportErrorsWriteNothing) {
  // It is not a VM, so even with an application under it the input has no VM.
  auto esx = std::make_shared<sc::ESXMetadata>();
  struct {
    const char* name;
    assess::Assessments as;
    std::string err;
  } cases[] = {
      {"empty", {}, "no assessments"},
      {"no VM, even with a bad rule",
       {{"esx", Assessed(esx)},
        {"app", Assessed(child<sc::TomcatAppMetadata>("esx"), {{"A5", 2, 0}},
                         {{"A5", {{"NOPE-1", Matched()}}}})}},
       "no VM assessments"},
      {"unknown journey", {{"vm", Assessed(reporttest::VM("v"), {{"Z9", 0, 0}})}},
       "undefined journey: Z9"},
      {"unknown rule",
       {{"vm", Assessed(reporttest::VM("v"), {{"A1", 0, 0}}, {{"A1", {{"A1N-XXX-9", Matched()}}}})}},
       "undefined rule ID: \"A1N-XXX-9\""},
      {"missing score",
       {{"vm", Assessed(reporttest::VM("v"), {}, {{"A1", {{"A1N-FIT-1", Matched()}}}})}},
       "missing score in assessment for journey: A1"},
  };
  const types::Formatter& f = **kavet::common::GetFormatter("html");
  for (auto& c : cases) {
    types::StringWriter out;
    types::Options opts;
    opts.Full = true;
    Status st = f.Format(Background(), c.as, rules::All, out, opts);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.err) << c.name;
    EXPECT_TRUE(out.View().empty()) << c.name;
  }
}

TEST_F(day1, PageIsTheTemplateWithTheDataInPlaceOfTheMarker) {
  const std::string_view tmpl = report::Template();
  // The marker must occur exactly once for the substitution below to be unambiguous.
  const size_t at = tmpl.find(report::kMarker);
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(tmpl.find(report::kMarker, at + 1), std::string_view::npos);

  // The VM name holds markup, a line separator, a quote, an ampersand and an invalid byte, and the
  // evidence holds a closing script tag.
  assess::Assessments as{
      {"vm-1", Assessed(reporttest::VM("</script><img src=x onerror=alert(1)>\u2028\"q&\xff"),
                        {{"A1", 6, 0}}, {{"A1", {{"A1N-FIT-1", Matched({"</script>"})}}}})}};
  types::Options opts;
  opts.Full = true;
  opts.CreatedBy = "";
  opts.TargetPlatform = "all";
  // The milliseconds .120 are written as .12: trailing zeros are dropped while the offset is kept.
  opts.CreatedAt = *ParseRFC3339("2024-03-07T14:05:09.120+01:00");
  types::StringWriter page, data;
  // Page and data come from two formatters over the same input and options, so the page must embed
  // the data text byte for byte.
  ASSERT_TRUE((**kavet::common::GetFormatter("html")).Format(Background(), as, rules::All, page, opts));
  ASSERT_TRUE(
      (**kavet::common::GetDataFormatter("html")).Format(Background(), as, rules::All, data, opts));
  const std::string& d = data.View();
  EXPECT_EQ(page.View(), std::string(tmpl.substr(0, at)) + d +
                             std::string(tmpl.substr(at + report::kMarker.size())));
  EXPECT_TRUE(d.starts_with(R"({"header":{"generatedBy":"","reportDate":"2024-03-07T14:05:09.12+01:00",)"))
      << d.substr(0, 120);
  EXPECT_NE(d.find(R"("analysisScope":"all"},"dashboard":{"vms":1,)"), std::string::npos);
  EXPECT_EQ(d.find('<'), std::string::npos);
  EXPECT_EQ(d.find('>'), std::string::npos);
  EXPECT_NE(d.find(R"(\u003c/script\u003e\u003cimg src=x onerror=alert(1)\u003e\u2028\"q\u0026\ufffd")"),
            std::string::npos);
  // The escaping still leaves the data valid JSON.
  EXPECT_TRUE(ValidateJSON(d));
}

}  // namespace
}  // namespace kavet::day1
