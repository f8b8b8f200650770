// The summary HTML report's data object and page.
#include "reports/html/day0/day0.h"

#include <functional>

#include <gtest/gtest.h>

#include "cli/cmds/report/common/common.h"
#include "reports/html/common/page.h"
#include "reports/testutil_test.h"

namespace kavet::day0 {
namespace {

using reporttest::Assessed;
using reporttest::Encoded;
using reporttest::Child;
using reporttest::Matched;
using reporttest::Passed;
namespace sc = sorvicontracts;

// Bytes in a GiB, for the storage argument of vm().
constexpr int64_t GiB = int64_t(1) << 30;

class day0 : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so registration is not repeated per
  // test.
  static void SetUpTestSuite() { reporttest::RegisterReports(); }
};

// Resources are given in the order vCPUs, MiB of memory, bytes of storage. The zero defaults make
// a VM with no shape and nothing added to the totals, which the scope and guidance cases rely on.
std::shared_ptr<sc::VMMetadata> vm(std::string family, int32_t cpus = 0, int32_t mib = 0,
                                   int64_t bytes = 0) {
  auto m = reporttest::VM("v");
  m->OS.Family = features::OSFamily{std::move(family)};
  m->Resources = {cpus, mib, bytes};
  return m;
}

// The options' target platform says "wyn": the scope must not come from it.
utils::ReportMetadata metadata() {
  return {*ParseRFC3339("2024-03-07T14:05:09.120+01:00"), "", "1.2.3", "wyn"};
}

reportData build(const assess::Assessments& as, const rules::Map& ruleMap = rules::All) {
  // Calls generateReportData directly rather than through the formatter, so each test sees the
  // data object and not the page.
  auto d = generateReportData(as, ruleMap, metadata());
  // gtest streams the message only in its failure branch, so d.error() is called only when there
  // is an error. On failure an empty reportData is returned, so the comparisons that follow fail
  // instead of reading a missing value.
  EXPECT_TRUE(d.has_value()) << d.error().Message();
  return d ? *d : reportData{};
}

// Restores a start-up table when the test ends.
template <class T>
struct Swapped {
  T& table;
  // A copy taken at construction, which the error test also reads to reset the table between
  // cases.
  T saved;
  explicit Swapped(T& t) : table(t), saved(t) {}
  // The global is put back even when an ASSERT returns early, so edits made in one test don't
  // reach later ones.
  ~Swapped() { table = saved; }
};

// Across these tables a journey passes with scores 0 to 4 and fails with 5 or 6, so C1 at 0 is a
// pass and C1 at 5 is not.
TEST_F(day0, ScopeComesFromTheAssessedJourneys) {
  // The scope depends on which journeys appear, whatever their scores. "C2 alone" gives vclp
  // although the metadata says wyn. C1 at 6 next to a passing A1 still gives vclp. Only when A
  // journeys are the sole ones is the scope containers.
  struct {
    const char* name;
    assess::Assessments as;
    std::string want;
  } cases[] = {
      {"C1 and D1", {{"a", Assessed(vm("Linux"), {{"C1", 0, 0}})}, {"b", Assessed(vm("Linux"), {{"D1", 5, 0}})}}, "all"},
      {"C2 alone", {{"a", Assessed(vm("Linux"), {{"C2", 5, 0}})}}, "vclp"},
      {"C1 with A1", {{"a", Assessed(vm("Linux"), {{"A1", 0, 0}, {"C1", 6, 0}})}}, "vclp"},
      {"D1 alone", {{"a", Assessed(vm("Linux"), {{"D1", 6, 0}})}}, "wyn"},
      {"A journeys only, on a component",
       {{"vm", Assessed(vm("Linux"))}, {"app", Assessed(Child<sc::TomcatAppMetadata>("vm"), {{"A5", 0, 0}})}},
       "containers"},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.as).TargetPlatform, c.want) << c.name;
}

TEST_F(day0, Summary) {
  // Passed by value to case "b"; the Tomcat server finds it by the ID "b", not through this
  // pointer.
  auto tomcatVM = vm("Linux");
  // In the first case the GiB-per-vCPU ratios noted on each row put 2.0 and 6.0 in standard, 1.0
  // below and 8.0 and 18433/1024/3 above. The vCPUs add up to 4+8+2+4+2+3+0 = 23 and the memory to
  // 83969 MiB, which truncates to 82 GiB. Only the exact family names match, so "linux" and "" are
  // both unknown.
  struct {
    const char* name;
    assess::Assessments as;
    std::string want;
  } cases[] = {
      {"shapes and OS families",
       {{"a", Assessed(vm("Linux", 4, 16384), {{"C1", 5, 0}})},     // 4.0: standard
        {"b", Assessed(vm("Windows", 8, 8192), {{"C1", 5, 0}})},    // 1.0: high CPU
        {"c", Assessed(vm("Other", 2, 16384), {{"C1", 5, 0}})},     // 8.0: high memory
        {"d", Assessed(vm("linux", 4, 8192), {{"C1", 5, 0}})},      // 2.0: standard; unknown OS
        {"e", Assessed(vm("", 2, 12288), {{"C1", 5, 0}})},          // 6.0: standard; unknown OS
        {"f", Assessed(vm("Linux", 3, 18433), {{"C1", 5, 0}})},     // just over 6.0: high memory
        {"g", Assessed(vm("Linux", 0, 4096), {{"C1", 5, 0}})}},     // no vCPU: no shape
       R"({"totalVms":7,"os":{"linux":3,"windows":1,"other":1,"unknown":2},)"
       R"("resources":{"cpus":23,"memoryGb":82,"storageGb":0},)"
       R"("shape":{"highCpu":1,"highMemory":2,"standard":3},)"
       R"("guidance":{"highModernizationPercent":0,"lowEffortPercent":0}})"},
      {"GiB of the sums, truncated once (not per VM)",
       {{"a", Assessed(vm("Linux", 1, 1536, GiB + GiB / 2), {{"C1", 5, 0}})},
        {"b", Assessed(vm("Linux", 1, 512, GiB + GiB / 2), {{"C1", 5, 0}})}},
       R"({"totalVms":2,"os":{"linux":2,"windows":0,"other":0,"unknown":0},)"
       R"("resources":{"cpus":2,"memoryGb":2,"storageGb":3},)"
       R"("shape":{"highCpu":2,"highMemory":0,"standard":0},)"
       R"("guidance":{"highModernizationPercent":0,"lowEffortPercent":0}})"},
      {"one of three VMs passes C1; one has a Tomcat application passing A5",
       {{"a", Assessed(vm("Linux"), {{"C1", 0, 0}})},
        {"b", Assessed(tomcatVM, {{"C1", 5, 0}})},
        {"c", Assessed(vm("Linux"), {{"C1", 6, 0}})},
        {"srv", Assessed(Child<sc::TomcatServerMetadata>("b"))},
        {"app", Assessed(Child<sc::TomcatAppMetadata>("srv"), {{"A5", 4, 0}})}},
       R"({"totalVms":3,"os":{"linux":3,"windows":0,"other":0,"unknown":0},)"
       R"("resources":{"cpus":0,"memoryGb":0,"storageGb":0},)"
       R"("shape":{"highCpu":0,"highMemory":0,"standard":0},)"
       R"("guidance":{"highModernizationPercent":33,"lowEffortPercent":33}})"},
      {"scope all: the effort journeys are the shift journeys",
       {{"a", Assessed(vm("Linux"), {{"C1", 0, 0}, {"D1", 0, 0}})},
        {"b", Assessed(vm("Linux"), {{"C1", 5, 0}, {"D1", 0, 0}})},
        {"c", Assessed(vm("Linux"), {{"C2", 5, 0}, {"D1", 1, 0}})},
        {"d", Assessed(vm("Linux"), {{"C1", 5, 0}})}},
       R"({"totalVms":4,"os":{"linux":4,"windows":0,"other":0,"unknown":0},)"
       R"("resources":{"cpus":0,"memoryGb":0,"storageGb":0},)"
       R"("shape":{"highCpu":0,"highMemory":0,"standard":0},)"
       R"("guidance":{"highModernizationPercent":0,"lowEffortPercent":25}})"},
      {"scope wyn: the effort journey is D1",
       {{"a", Assessed(vm("Linux"), {{"D1", 2, 0}})}, {"b", Assessed(vm("Linux"), {{"D1", 5, 0}})}},
       R"({"totalVms":2,"os":{"linux":2,"windows":0,"other":0,"unknown":0},)"
       R"("resources":{"cpus":0,"memoryGb":0,"storageGb":0},)"
       R"("shape":{"highCpu":0,"highMemory":0,"standard":0},)"
       R"("guidance":{"highModernizationPercent":0,"lowEffortPercent":50}})"},
      {"scope containers: no guidance",
       {{"a", Assessed(vm("Linux"), {{"A1", 0, 0}})}},
       R"({"totalVms":1,"os":{"linux":1,"windows":0,"other":0,"unknown":0},)"
       R"("resources":{"cpus":0,"memoryGb":0,"storageGb":0},)"
       R"("shape":{"highCpu":0,"highMemory":0,"standard":0},)"
       R"("guidance":{"highModernizationPercent":0,"lowEffortPercent":0}})"},
      {"no VM, an orphan component with a shift score",
       {{"app", Assessed(Child<sc::TomcatAppMetadata>("gone"), {{"C1", 0, 0}})}},
       R"({"totalVms":0,"os":{"linux":0,"windows":0,"other":0,"unknown":0},)"
       R"("resources":{"cpus":0,"memoryGb":0,"storageGb":0},)"
       R"("shape":{"highCpu":0,"highMemory":0,"standard":0},)"
       R"("guidance":{"highModernizationPercent":0,"lowEffortPercent":0}})"},
  };
  // Second case: 1536 + 512 MiB is 2 GiB and 1.5 + 1.5 GiB is 3 GiB, where truncating per VM would
  // give 1 and 2; both VMs have under 2 GiB per vCPU. Third: one VM of three passes C1 and one has
  // a Tomcat application passing A5 through its server, so 1 of 3 gives 33 for each. Fourth: only
  // a passes C1 or C2, so 1 of 4 gives 25, though b and c pass D1. Fifth: D1 passes at 2 and fails
  // at 5, giving 50. Last: no VM gives zeros, not a division error.
  for (const auto& c : cases) EXPECT_EQ(Encoded(build(c.as).Summary), c.want) << c.name;
}

TEST_F(day0, VMMigrationsAndBlockers) {
  // C1N-STO-1 and ZZ9-NOT-1 are left out of this map to check the blank description and zero
  // severity. C1N-STO-2's text checks that angle brackets are escaped in the JSON.
  rules::Map ruleMap;
  ruleMap["C1N-HRD-1"].Summary = "Media devices";
  ruleMap["C1N-HRD-1"].Severity = 1;
  ruleMap["C1N-STO-2"].Summary = "</script><b>independent</b>";
  ruleMap["C1N-STO-2"].Severity = 6;
  ruleMap["C1N-HRD-2"].Summary = "ESXi";
  ruleMap["C1N-HRD-2"].Severity = 5;
  assess::Assessments as{
      // Fit, with blockers of its own all the same.
      {"vm-a", Assessed(vm("Linux", 2, 4096, 20 * GiB), {{"C1", 0, 0}},
                        {{"C1", {{"C1N-HRD-1", Matched()}, {"C1N-STO-2", Matched()}, {"C1N-APP-3", Passed()}}}})},
      {"vm-b", Assessed(vm("Linux", 8, 8192, 80 * GiB), {{"C1", 5, 0}},
                        {{"C1", {{"C1N-STO-2", Matched()}, {"C1N-HRD-1", Matched()},
                                 {"C1N-HRD-2", Matched()}, {"ZZ9-NOT-1", Matched()}}}})},
      // No C1 score: not fit, its matched results still count.
      {"vm-c", Assessed(vm("Linux", 1, 1024), {}, {{"C1", {{"C1N-STO-1", Matched()}}}})},
      {"vm-d", Assessed(vm("Linux", 1, 1024), {{"C1", 6, 0}})},
      // A component's own C1 results are not the VM's.
      {"app", Assessed(Child<sc::TomcatAppMetadata>("vm-a"), {{"C1", 0, 0}},
                       {{"C1", {{"C1N-HRD-2", Matched()}}}})},
  };
  // Only vm-a fits, so the resources are its 2 vCPUs, 4096 MiB = 4 GiB and 20 GiB. Blockers count
  // the matched results of all four VMs, fit or not: HRD-1 and STO-2 appear twice, the rest once.
  // vm-a's passed APP-3 and the app's HRD-2 are left out. Severity plays no part in the order:
  // STO-2 at 6 follows HRD-1 at 1.
  const reportData d = build(as, ruleMap);
  // Equal counts in rule-ID order; a rule missing from the map has no text and severity 0.
  EXPECT_EQ(Encoded(d.Migrations.LiftAndShift.HVX),
            R"({"assessmentSummary":{"total":4,"fit":1,"nonFit":3},)"
            R"("resources":{"cpus":2,"memoryGb":4,"storageGb":20},"blockers":[)"
            R"({"id":"C1N-HRD-1","description":"Media devices","severity":1,"count":2},)"
            R"({"id":"C1N-STO-2","description":"\u003c/script\u003e\u003cb\u003eindependent\u003c/b\u003e","severity":6,"count":2},)"
            R"({"id":"C1N-HRD-2","description":"ESXi","severity":5,"count":1},)"
            R"({"id":"C1N-STO-1","description":"","severity":0,"count":1},)"
            R"({"id":"ZZ9-NOT-1","description":"","severity":0,"count":1}]})");
  // Targets with no fit VM still report all four VMs and an empty blockers array, not null.
  const std::string none =
      R"({"assessmentSummary":{"total":4,"fit":0,"nonFit":4},)"
      R"("resources":{"cpus":0,"memoryGb":0,"storageGb":0},"blockers":[]})";
  EXPECT_EQ(Encoded(d.Migrations.LiftAndShift.SELK), none);
  EXPECT_EQ(Encoded(d.Migrations.OnPrem.WYN), none);
}

TEST_F(day0, Containerize) {
  auto iis = [](std::string parent, assess::FitScore a6) {
    return Assessed(Child<sc::IISAppMetadata>(std::move(parent)), {{"A6", a6, 0}});
  };
  auto tomcat = [](std::string parent, assess::FitScore a5) {
    return Assessed(Child<sc::TomcatAppMetadata>(std::move(parent)), {{"A5", a5, 0}});
  };
  // IIS rows carry null for the last two counts where the other rows carry 0.
  const std::string zeros = R"({"candidates":0,"qvn":0,"nivora":0,"fenrow":0})";
  const std::string iisNone = R"({"candidates":0,"qvn":0,"nivora":null,"fenrow":null})";
  // The section is null when no candidate is found at all, as in the first, sixth and seventh
  // cases. total counts the distribution entries and fit the candidates. In the third case the
  // Windows VM is no system container and both Tomcat applications under the server enter the
  // distribution, but only t1 at 3 passes; the JBoss application passing A5 counts nowhere. In
  // scope wyn every nivora is null. The fifth case counts a VM passing both A1 and A3 once.
  struct {
    const char* name;
    assess::Assessments as;
    std::string want;
  } cases[] = {
      {"an IIS application scoring 5 on A6 is no candidate: null",
       {{"vm", Assessed(vm("Windows"), {{"C1", 5, 0}})}, {"iis", iis("vm", 5)}}, "null"},
      {"a Linux VM passing nothing adds to the distribution; an IIS application passes A6",
       {{"vm", Assessed(vm("Linux"), {{"C1", 5, 0}, {"A1", 5, 0}})}, {"iis", iis("vm", 0)}},
       R"({"assessmentSummary":{"total":2,"fit":1,"nonFit":1},)"
       R"("distribution":{"systemContainers":1,"tomcat":0,"iis":1},)"
       R"("apps":{"systemContainers":)" + zeros + R"(,"tomcat":)" + zeros +
           R"(,"iis":{"candidates":1,"qvn":1,"nivora":null,"fenrow":null}}})"},
      {"a Tomcat application passing A5 under a server, and one failing",
       {{"vm", Assessed(vm("Windows"), {{"C2", 5, 0}})},
        {"srv", Assessed(Child<sc::TomcatServerMetadata>("vm"))},
        {"t1", tomcat("srv", 3)}, {"t2", tomcat("srv", 6)},
        {"jboss", Assessed(Child<sc::JBossAppMetadata>("vm"), {{"A5", 0, 0}})}},
       R"({"assessmentSummary":{"total":2,"fit":1,"nonFit":1},)"
       R"("distribution":{"systemContainers":0,"tomcat":2,"iis":0},)"
       R"("apps":{"systemContainers":)" + zeros +
           R"(,"tomcat":{"candidates":1,"qvn":1,"nivora":1,"fenrow":1},"iis":)" + iisNone + "}}"},
      {"the same in scope wyn: no Nivora",
       {{"vm", Assessed(vm("Windows"), {{"D1", 5, 0}})}, {"t1", tomcat("vm", 3)}},
       R"({"assessmentSummary":{"total":1,"fit":1,"nonFit":0},)"
       R"("distribution":{"systemContainers":0,"tomcat":1,"iis":0},)"
       R"("apps":{"systemContainers":{"candidates":0,"qvn":0,"nivora":null,"fenrow":0},)"
       R"("tomcat":{"candidates":1,"qvn":1,"nivora":null,"fenrow":1},"iis":)" + iisNone + "}}"},
      {"a Linux VM passing A1 and A3 is one candidate",
       {{"vm", Assessed(vm("Linux"), {{"C1", 5, 0}, {"A1", 0, 0}, {"A2", 5, 0}, {"A3", 2, 0}})}},
       R"({"assessmentSummary":{"total":1,"fit":1,"nonFit":0},)"
       R"("distribution":{"systemContainers":1,"tomcat":0,"iis":0},)"
       R"("apps":{"systemContainers":{"candidates":1,"qvn":1,"nivora":0,"fenrow":1},"tomcat":)" +
           zeros + R"(,"iis":)" + iisNone + "}}"},
      {"scope wyn: A2 alone counts nowhere",
       {{"vm", Assessed(vm("Linux"), {{"D1", 0, 0}, {"A2", 0, 0}})}}, "null"},
      {"a Linux family in lower case is no system container",
       {{"vm", Assessed(vm("linux"), {{"C1", 5, 0}, {"A1", 0, 0}})}}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(build(c.as).Migrations.Containerize), c.want) << c.name;
}

TEST_F(day0, Strategies) {
  // Costs follow the rule traced in CostExample. v1 costs 2*16 + 4*3 + trunc(10*0.2) = 46 before
  // its target's factor and v3 costs 16 + 6 + 6 = 28; selk's 64 and containerize's 22 are those
  // after the factor, truncated. v2 passes neither C1 nor C2 and lands in none at zero cost. Under
  // modernization v1 moves to hvx and v3, whose Tomcat application passes A5, to containerize.
  // Averages divide by the VMs outside none: 92/2 = 46 and 68/2 = 34.
  struct {
    const char* name;
    assess::Assessments as;
    std::string want;
  } cases[] = {
      {"scope all: C1 and C2 go to selk, neither to none, a Tomcat application to containerize",
       {{"v1", Assessed(vm("Linux", 2, 4096, 10 * GiB), {{"C1", 0, 0}, {"C2", 0, 0}})},
        {"v2", Assessed(vm("Linux", 4, 8192, 20 * GiB), {{"C1", 5, 0}, {"C2", 5, 0}, {"D1", 0, 0}})},
        {"v3", Assessed(vm("Windows", 1, 2048, 30 * GiB), {{"C1", 0, 0}})},
        {"app", Assessed(Child<sc::TomcatAppMetadata>("v3"), {{"A5", 1, 0}})}},
       R"({"effort":{"targets":[)"
       R"({"target":"selk","vms":1,"totalCost":64,"averageCost":64,"cpus":2,"memoryGb":4,"storageGb":10},)"
       R"({"target":"hvx","vms":1,"totalCost":28,"averageCost":28,"cpus":1,"memoryGb":2,"storageGb":30},)"
       R"({"target":"none","vms":1,"totalCost":0,"averageCost":0,"cpus":4,"memoryGb":8,"storageGb":20}],)"
       R"("totalCost":92,"averageCost":46},)"
       R"("modernization":{"targets":[)"
       R"({"target":"containerize","vms":1,"totalCost":22,"averageCost":22,"cpus":1,"memoryGb":2,"storageGb":30},)"
       R"({"target":"hvx","vms":1,"totalCost":46,"averageCost":46,"cpus":2,"memoryGb":4,"storageGb":10},)"
       R"({"target":"none","vms":1,"totalCost":0,"averageCost":0,"cpus":4,"memoryGb":8,"storageGb":20}],)"
       R"("totalCost":68,"averageCost":34}})"},
      {"scope wyn: the wyn target costs nothing",
       {{"v", Assessed(vm("Linux", 4, 8192, 100 * GiB), {{"D1", 0, 0}})}},
       R"({"effort":{"targets":[)"
       R"({"target":"wyn","vms":1,"totalCost":0,"averageCost":0,"cpus":4,"memoryGb":8,"storageGb":100}],)"
       R"("totalCost":0,"averageCost":0},"modernization":{"targets":[)"
       R"({"target":"wyn","vms":1,"totalCost":0,"averageCost":0,"cpus":4,"memoryGb":8,"storageGb":100}],)"
       R"("totalCost":0,"averageCost":0}})"},
      {"only none",
       {{"v", Assessed(vm("Linux", 1, 1024), {{"C2", 5, 0}})}},
       R"({"effort":{"targets":[{"target":"none","vms":1,"totalCost":0,"averageCost":0,"cpus":1,"memoryGb":1,"storageGb":0}],)"
       R"("totalCost":0,"averageCost":0},"modernization":{"targets":[)"
       R"({"target":"none","vms":1,"totalCost":0,"averageCost":0,"cpus":1,"memoryGb":1,"storageGb":0}],)"
       R"("totalCost":0,"averageCost":0}})"},
      {"scope containers: no strategy",
       {{"v", Assessed(vm("Linux", 1, 1024), {{"A1", 0, 0}})}},
       R"({"effort":{"targets":null,"totalCost":0,"averageCost":0},)"
       R"("modernization":{"targets":null,"totalCost":0,"averageCost":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(build(c.as).Strategies), c.want) << c.name;
}

// Two VMs with 6 vCPUs, 24 GiB and 150 GiB in total: base 198, 99 per VM, then the factor in
// single precision.
TEST_F(day0, CostExample) {
  auto two = [](assess::JourneyScores scores) {
    return assess::Assessments{
        {"vm-0", Assessed(vm("Linux", 2, 8192, 50 * GiB), scores)},
        {"vm-1", Assessed(vm("Linux", 4, 16384, 100 * GiB), scores)},
    };
  };
  struct {
    const char* target;
    assess::Assessments as;
    bool modernization;
    std::string want;
  } cases[] = {
      {"selk", two({{"C2", 0, 0}}), false,
       R"({"target":"selk","vms":2,"totalCost":277,"averageCost":138,"cpus":6,"memoryGb":24,"storageGb":150})"},
      {"hvx", two({{"C1", 0, 0}}), false,
       R"({"target":"hvx","vms":2,"totalCost":198,"averageCost":99,"cpus":6,"memoryGb":24,"storageGb":150})"},
      {"containerize", two({{"C1", 5, 0}, {"A1", 0, 0}}), true,
       R"({"target":"containerize","vms":2,"totalCost":158,"averageCost":79,"cpus":6,"memoryGb":24,"storageGb":150})"},
  };
  // hvx keeps the base of 198. The selk and containerize totals are that base after each target's
  // factor, truncated. Each average is the total halved and truncated, e.g. 277/2 = 138.
  for (const auto& c : cases) {
    const reportData d = build(c.as);
    // Containerize appears only under modernization and the shift targets only under effort, so
    // each case reads the strategy it lands in.
    const strategy& s = c.modernization ? d.Strategies.Modernization : d.Strategies.Effort;
    ASSERT_EQ(s.Targets.size(), 1u) << c.target;
    EXPECT_EQ(Encoded(s.Targets[0]), c.want) << c.target;
    // With a single target the strategy's totals equal that target's.
    EXPECT_EQ(s.Costs.Total, s.Targets[0].Costs.Total) << c.target;
    EXPECT_EQ(s.Costs.Average, s.Targets[0].Costs.Total / 2) << c.target;
  }
}

// 2,000 VMs of 32 MiB and 100 MiB of storage each: 62,500 MiB (62 GiB) and 195 GiB in all, where
// a truncation per VM read 0 GiB; the costs are figured from those totals.
TEST_F(day0, SmallVMsAddUpInTheTotalsAndCosts) {
  assess::Assessments as;
  // The zero-padded IDs keep the 2000 keys distinct.
  for (int i = 0; i < 2000; ++i) {
    as.emplace(Sprintf("vm-%04d", i),
               Assessed(vm("Linux", 1, 32, 100 * (int64_t(1) << 20)), {{"C1", 0, 0}}));
  }
  const reportData d = build(as);
  // 2000 * 32 MiB is 64000 MiB, or 62.5 GiB, and 2000 * 100 MiB is 200000 MiB, or 195.3 GiB. Both
  // are truncated once, after summing.
  EXPECT_EQ(Encoded(d.Summary.Resources), R"({"cpus":2000,"memoryGb":62,"storageGb":195})");
  ASSERT_EQ(d.Strategies.Effort.Targets.size(), 1u);
  // 2000 * 16 + 62 * 3 + trunc(195 * 0.2) = 32225, an average of 16 per VM.
  EXPECT_EQ(Encoded(d.Strategies.Effort.Targets[0]),
            R"({"target":"hvx","vms":2000,"totalCost":32225,"averageCost":16,"cpus":2000,)"
            R"("memoryGb":62,"storageGb":195})");
}

TEST_F(day0, BadInputAndTableErrorsWriteNothing) {
  // C2 alone sets the scope to vclp, the key that the table edits below change.
  const assess::Assessments vclp{{"v", Assessed(vm("Linux", 1, 1024), {{"C2", 0, 0}})}};
  // Both tables are globals; the guards restore them when the test ends.
  Swapped strategiesTable(targetPlatformToStrategyTargets);
  Swapped factorsTable(targetFactors);
  // The first two cases fail on scope: there is no assessment, or only journeys that decide none.
  // The others break the tables. bogus has no journeys, and removing the selk factor fails because
  // vclp's effort strategy uses selk.
  struct {
    const char* name;
    assess::Assessments as;
    std::function<void()> swap;
    std::string err;
  } cases[] = {
      {"no assessment", {}, [] {}, "assessments missing required journeys"},
      {"only other journeys", {{"v", Assessed(vm("Linux"), {{"X9", 0, 0}, {"B1", 5, 0}})}}, [] {},
       "assessments missing required journeys"},
      {"no strategy targets", vclp, [] { targetPlatformToStrategyTargets.erase("vclp"); },
       "target platform \"vclp\" doesn't have strategy targets"},
      {"a strategy target without journeys", vclp,
       [] { targetPlatformToStrategyTargets["vclp"].modernize = {"hvx", "bogus"}; },
       "target bogus does not have journeys specified"},
      {"no cost factor", vclp, [] { targetFactors.erase("selk"); },
       "target \"selk\" does not have a cost analysis factor specified"},
  };
  const types::Formatter& f = **kavet::common::GetFormatter("html");
  for (auto& c : cases) {
    // Each case starts from the saved tables, since the previous case's edit is still in place.
    targetPlatformToStrategyTargets = strategiesTable.saved;
    targetFactors = factorsTable.saved;
    c.swap();
    types::StringWriter out;
    // Goes through the registered HTML formatter, so the check covers what reaches the writer:
    // nothing on any of these errors.
    Status st = f.Format(Background(), c.as, rules::All, out, types::Options{});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.err) << c.name;
    EXPECT_TRUE(out.View().empty()) << c.name;
  }
}

TEST_F(day0, PageIsTheTemplateWithTheDataInPlaceOfTheMarker) {
  // The marker must occur exactly once for the splice checked below to be unambiguous.
  const std::string_view tmpl = Template();
  const size_t at = tmpl.find(html::kMarker);
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(tmpl.find(html::kMarker, at + 1), std::string_view::npos);

  rules::Map ruleMap;
  // The text mixes markup, U+2028, an ampersand and a byte that is not valid UTF-8, to check each
  // escape in the data.
  ruleMap["C2N-STO-3"].Summary = "</script><img src=x onerror=alert(1)>\u2028&\xff";
  ruleMap["C2N-STO-3"].Severity = 3;
  const assess::Assessments as{
      {"vm-0", Assessed(vm("Linux", 2, 8192, 50 * GiB), {{"C2", 0, 0}},
                        {{"C2", {{"C2N-STO-3", Matched()}}}})}};
  types::Options opts;
  opts.CreatedBy = "Alex <admin>";
  opts.ToolVersion = "1.2.3";
  // Set to wyn, yet the data reports vclp, since C2 alone decides the scope.
  opts.TargetPlatform = "wyn";
  opts.CreatedAt = *ParseRFC3339("2024-03-07T14:05:09.120+01:00");
  types::StringWriter page, data;
  // The data formatter writes the JSON alone. The page must be the template with exactly that JSON
  // in place of the marker.
  ASSERT_TRUE((**kavet::common::GetFormatter("html")).Format(Background(), as, ruleMap, page, opts));
  ASSERT_TRUE(
      (**kavet::common::GetDataFormatter("html")).Format(Background(), as, ruleMap, data, opts));
  const std::string& d = data.View();
  EXPECT_EQ(page.View(), std::string(tmpl.substr(0, at)) + d +
                             std::string(tmpl.substr(at + html::kMarker.size())));
  // The creation time is printed with its trailing zero trimmed (.120 as .12) and its offset kept.
  // The user's angle brackets are escaped.
  EXPECT_TRUE(d.starts_with(R"({"type":"vclp","metadata":{"user":"Alex \u003cadmin\u003e",)"
                            R"("creationTime":"2024-03-07T14:05:09.12+01:00","toolVersion":"1.2.3"},)"
                            R"("summary":{"totalVms":1,)"))
      << d.substr(0, 200);
  EXPECT_NE(d.find(R"("migrations":{"liftAndShift":{"hvx":{)"), std::string::npos);
  // containerize is null since no A journey is present, while onPrem.wyn is still an object.
  EXPECT_NE(d.find(R"(},"containerize":null,"onPrem":{"wyn":{)"), std::string::npos);
  EXPECT_NE(d.find(R"(},"strategies":{"effort":{"targets":[{"target":"selk",)"), std::string::npos);
  EXPECT_NE(d.find(R"("description":"\u003c/script\u003e\u003cimg src=x onerror=alert(1)\u003e\u2028\u0026\ufffd")"),
            std::string::npos);
  EXPECT_EQ(d.find('<'), std::string::npos);
  EXPECT_EQ(d.find('>'), std::string::npos);
  EXPECT_TRUE(ValidateJSON(d));
  // No trailing newline, so the splice adds nothing after the data.
  EXPECT_FALSE(d.ends_with("\n"));
}

}  // namespace
}  // namespace kavet::day0
