// The vSphere platform evaluators, through the rule IDs they are registered under.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/assess/helpers.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
#include "fitassessment/rules/rules.h"
#include "util/semver/version.h"

namespace kavet::assess {
namespace {

using features::AnyValue;
using features::DiskInfo;
using features::FakeValueMapFeatureGetter;
using Values = std::map<features::FeatureID, AnyValue, std::less<>>;
using Lines = std::vector<std::string>;

// The table is built on first use and shared by every test, so each test sees the same
// registrations.
const EvaluatorTable& Platform() {
  static const EvaluatorTable table = [] {
    EvaluatorTable t;
    addPlatformEvaluators(t);
    return t;
  }();
  return table;
}

RuleResult Eval(const std::string& rule, const features::FeatureGetter& getter) {
  // at() throws std::out_of_range for an ID that was never registered, so a misspelt rule fails
  // loudly.
  return Platform().at(rule)(Background(), getter);
}

RuleResult Eval(const std::string& rule, Values values) {
  // The values are moved into a fake getter that serves each feature by its ID.
  return Eval(rule, FakeValueMapFeatureGetter(std::move(values)));
}

// Field order is IsMatched, Error, Evidence, as the aggregate initialisers here rely on.
RuleResult Matched(Lines lines) { return RuleResult{true, "", std::move(lines)}; }
RuleResult Failed(std::string text) { return RuleResult{false, std::move(text), {}}; }

features::VersionRef V(const char* text) { return semver::NewVersion(text).value(); }

TEST(PlatformEvaluatorsTest, RegistersTheImplementedPlatformRules) {
  // Fills rules::All; it must run before the loop looks IDs up in it.
  rules::Register();
  const std::set<std::string> want = {
      "C1N-STO-1", "C2N-STO-2", "C1N-STO-2", "C2N-STO-3", "C1N-STO-3", "C2N-STO-1", "C1N-STO-5",
      "C2N-STO-4", "C1N-HRD-2", "C1N-HRD-3", "C2N-HRD-1", "C2N-HRD-2", "D1L-APP-1", "D1L-APP-2",
      "D1L-APP-3", "D1N-APP-2", "D1N-APP-3", "D1N-HRD-1", "D1N-HRD-2", "D1N-HRD-3"};
  std::set<std::string> got;
  for (const auto& [id, e] : Platform()) {
    got.insert(id);
    // An empty evaluator would throw when called, so each one must hold a target.
    EXPECT_TRUE(e) << id;
    // ASSERT stops the test here, before at() on the next line could throw for an unknown ID.
    ASSERT_TRUE(rules::All.contains(id)) << id;
    EXPECT_EQ(rules::All.at(id).Status, rules::kStatusImplemented) << id;
  }
  EXPECT_EQ(got, want);
}

// The defaults give a persistent, non-shared disk with no compatibility mode, which none of the
// disk tests matches on mode or sharing.
DiskInfo Disk(std::string name, std::string backing, std::string mode = "persistent",
              std::string compat = "", bool shared = false) {
  DiskInfo d;
  d.Name = std::move(name);
  d.BackingType = features::DiskBackingType(std::move(backing));
  d.DiskMode = std::move(mode);
  d.CompatibilityMode = std::move(compat);
  d.IsShared = shared;
  return d;
}

Values Disks(std::vector<DiskInfo> disks) {
  features::DiskInfosCollection c;
  for (DiskInfo& d : disks) c.push_back(std::move(d));
  c.SetFilled();
  // Stored under the literal ID "Disks", which the evaluators read through features::kDisks.
  return {{"Disks", AnyValue(std::move(c))}};
}

TEST(PlatformEvaluatorsTest, DiskWalk) {
  // The expected texts of the missing-data errors that the disk tests build.
  const std::string missingMode = "missing data in field DiskMode for feature Disks";
  const std::string missingBacking = "missing data in field BackingType for feature Disks";
  const std::string missingCompat = "missing data in field CompatibilityMode for feature Disks";
  struct Case {
    const char* name;
    std::vector<const char*> rules;
    Values features;
    RuleResult want;
  } cases[] = {
      {"no disks",
       {"C1N-STO-1", "C1N-STO-2", "C1N-STO-3", "C1N-STO-5", "C2N-STO-4"},
       Disks({}),
       {}},
      {"disks unreadable",
       {"C1N-STO-1", "C2N-STO-3", "C2N-STO-1", "C1N-STO-5"},
       {},
       Failed("missing data for feature Disks")},
      {"one shared disk of two",
       {"C1N-STO-1", "C2N-STO-2"},
       Disks({Disk("A", "flat-v2", "persistent", "", true), Disk("B", "flat-v2")}),
       Matched({R"(Disk "A" is shared.)"})},
      {"a quote in the name is escaped",
       {"C1N-STO-1"},
       Disks({Disk(R"(data "1")", "flat-v2", "persistent", "", true)}),
       Matched({R"(Disk "data \"1\"" is shared.)"})},
      {"persistent", {"C1N-STO-2", "C2N-STO-3"}, Disks({Disk("A", "flat-v2", "persistent")}), {}},
      {"independent modes",
       {"C1N-STO-2", "C2N-STO-3"},
       Disks({Disk("A", "flat-v2", "independent_persistent"), Disk("B", "flat-v2", "nonpersistent"),
              Disk("C", "flat-v2", "persistent")}),
       Matched(
           {R"(Disk "A" has independent disk mode.)", R"(Disk "B" has independent disk mode.)"})},
      {"a mode compares untrimmed",
       {"C1N-STO-2"},
       Disks({Disk("A", "flat-v2", " persistent")}),
       Matched({R"(Disk "A" has independent disk mode.)"})},
      {"empty mode", {"C1N-STO-2"}, Disks({Disk("A", "flat-v2", "")}), Failed(missingMode)},
      {"blank mode", {"C2N-STO-3"}, Disks({Disk("A", "flat-v2", " \t")}), Failed(missingMode)},
      {"a match hides the other disk's error",
       {"C1N-STO-2"},
       Disks({Disk("A", "flat-v2", "independent_persistent"), Disk("B", "flat-v2", "")}),
       Matched({R"(Disk "A" has independent disk mode.)"})},
      {"errors of several disks are joined",
       {"C1N-STO-2"},
       Disks({Disk("A", "flat-v2", ""), Disk("B", "flat-v2", "persistent"),
              Disk("C", "flat-v2", "")}),
       Failed(missingMode + ", " + missingMode)},
      {"virtual compatibility",
       {"C1N-STO-3", "C2N-STO-1"},
       Disks({Disk("A", "rdm-v1", "persistent", "virtualMode")}),
       {}},
      {"physical compatibility",
       {"C1N-STO-3", "C2N-STO-1"},
       Disks({Disk("A", "rdm-v1", "persistent", "physicalMode"),
              Disk("B", "rdm-v1", "persistent", "virtualMode")}),
       Matched({R"(RDM disk "A" is in physical compatibility mode.)"})},
      {"no compatibility mode on an RDM disk",
       {"C1N-STO-3"},
       Disks({Disk("A", "rdm-v1")}),
       Failed(missingCompat)},
      {"no compatibility mode on a flat disk", {"C2N-STO-1"}, Disks({Disk("A", "flat-v2")}), {}},
      {"no compatibility mode and no backing",
       {"C1N-STO-3"},
       Disks({Disk("A", "  ")}),
       Failed(missingBacking)},
      {"CBT supported",
       {"C1N-STO-5", "C2N-STO-4"},
       Disks({Disk("A", "flat-v2"), Disk("B", "rdm-v1"), Disk("C", "rdm-v2"),
              Disk("D", "sesparse-v2")}),
       {}},
      {"CBT unsupported",
       {"C1N-STO-5", "C2N-STO-4"},
       Disks({Disk("A", "flat-v1"), Disk("B", "sesparse-v1"), Disk("C", "flat-v2"),
              Disk("D", "sesparse"), Disk("E", "pmem")}),
       Matched({R"(Disk "A" does not support CBT.)", R"(Disk "B" does not support CBT.)",
                R"(Disk "D" does not support CBT.)", R"(Disk "E" does not support CBT.)"})},
      {"no backing", {"C1N-STO-5"}, Disks({Disk("A", "")}), Failed(missingBacking)},
  };
  // Each case runs against every rule it lists; paired C1N and C2N IDs share one evaluator, so
  // they must give equal results.
  for (const Case& c : cases) {
    for (const char* rule : c.rules) {
      EXPECT_EQ(Eval(rule, c.features), c.want) << c.name << " / " << rule;
    }
  }

  // A null entry in the stored list (JSON null) names no disk: it is passed over, not read.
  features::DiskInfosCollection withNull;
  withNull.push_back(std::nullopt);
  // This disk matches all four tests, so each rule below shows that the null entries around it are
  // skipped without error.
  withNull.push_back(Disk("A", "flat-v1", "nonpersistent", "physicalMode", true));
  withNull.push_back(std::nullopt);
  const Values nulls = {{"Disks", AnyValue(withNull)}};
  EXPECT_EQ(Eval("C1N-STO-1", nulls), Matched({R"(Disk "A" is shared.)"}));
  EXPECT_EQ(Eval("C1N-STO-2", nulls), Matched({R"(Disk "A" has independent disk mode.)"}));
  EXPECT_EQ(Eval("C1N-STO-3", nulls),
            Matched({R"(RDM disk "A" is in physical compatibility mode.)"}));
  EXPECT_EQ(Eval("C1N-STO-5", nulls), Matched({R"(Disk "A" does not support CBT.)"}));
  features::DiskInfosCollection onlyNull;
  onlyNull.push_back(std::nullopt);
  // A list that holds only nulls gives the same unmatched, error-free result as an empty list.
  EXPECT_EQ(Eval("C2N-STO-3", {{"Disks", AnyValue(onlyNull)}}), RuleResult{});
}

// A getter that gives each feature the evidence text its source wrote.
class EvidenceGetter : public features::FeatureGetter {
 public:
  // Setting an ID again replaces its earlier feature.
  void Set(std::string id, AnyValue v, std::string evidence) {
    auto f = std::make_shared<features::Feature>();
    f->Value = std::move(v);
    f->Evidence = std::move(evidence);
    features_[std::move(id)] = std::move(f);
  }
  // IDs come back in the map's sorted order.
  std::vector<features::FeatureID> FeatureIDs() const override {
    std::vector<features::FeatureID> ids;
    for (const auto& [id, f] : features_) ids.push_back(id);
    return ids;
  }
  // An unknown ID gives the same missing-data error as an absent feature, which the version tests
  // rely on.
  Result<features::FeaturePtr> Get(const Context&, std::string_view id) const override {
    auto it = features_.find(id);
    if (it == features_.end()) return features::NewErrorFeatureDataMissing(id);
    return features::FeaturePtr(it->second);
  }

 private:
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<features::FeatureID, features::FeaturePtr, std::less<>> features_;
};

TEST(PlatformEvaluatorsTest, VersionWindows) {
  // Each window is [from, to); a match carries the feature's evidence, not the version.
  struct Case {
    const char* rule;
    const char* feature;
    const char* version;
    bool matched;
  } cases[] = {
      {"C1N-HRD-2", "ESXVersion", "5.4.9", true},
      {"C1N-HRD-2", "ESXVersion", "5.5", false},
      {"C1N-HRD-2", "ESXVersion", "8.0.2", false},
      {"C1N-HRD-2", "ESXVersion", "8.1", true},
      {"C1N-HRD-3", "VCVersion", "5.5.0", false},
      {"C1N-HRD-3", "VCVersion", "5.4", true},
      {"C1N-HRD-3", "VCVersion", "8.0.3", false},
      {"C1N-HRD-3", "VCVersion", "8.1", true},
      {"C2N-HRD-1", "ESXVersion", "6.0", true},
      {"C2N-HRD-1", "ESXVersion", "6.4.99", true},
      {"C2N-HRD-1", "ESXVersion", "6.5", false},
      {"C2N-HRD-1", "ESXVersion", "8.1.0", true},
      {"C2N-HRD-2", "VCVersion", "5.5", false},
      {"C2N-HRD-2", "VCVersion", "8.1", true},
      {"D1N-HRD-2", "VCVersion", "5.5", true},
      {"D1N-HRD-2", "VCVersion", "6.0", false},
      {"D1N-HRD-2", "VCVersion", "8.0.99", false},
      {"D1N-HRD-2", "VCVersion", "8.1", true},
      {"D1N-HRD-3", "ESXVersion", "5.9", true},
      {"D1N-HRD-3", "ESXVersion", "7.0.3", false},
      {"D1N-HRD-3", "ESXVersion", "8.1", true},
      {"D1N-HRD-3", "ESXVersion", "9.0", true},
      // Plain comparison: a pre-release sorts before its release, so it is inside the window.
      {"C1N-HRD-2", "ESXVersion", "8.1.0-beta", false},
      {"D1N-HRD-2", "VCVersion", "6.0.0-rc1", true},
  };
  for (const Case& c : cases) {
    EvidenceGetter g;
    // The evidence includes the version, so a matched result can be told apart case by case.
    const std::string evidence = std::string(c.feature) + " from inventory: " + c.version;
    g.Set(c.feature, AnyValue(V(c.version)), evidence);
    // A version inside the window gives the plain unmatched result, with no evidence at all.
    const RuleResult want = c.matched ? Matched({evidence}) : RuleResult{};
    EXPECT_EQ(Eval(c.rule, g), want) << c.rule << " " << c.version;
  }

  // The rule reads only its own feature.
  EvidenceGetter esxOnly;
  esxOnly.Set("ESXVersion", AnyValue(V("7.0")), "ESX Version = 7.0");
  // C1N-HRD-3 reads VCVersion, so a present ESXVersion does not help it.
  EXPECT_EQ(Eval("C1N-HRD-3", esxOnly), Failed("missing data for feature VCVersion"));

  // A present feature without a version is not decided, and nothing crashes.
  EvidenceGetter empty;
  // A present feature holding a null version is treated like an absent one and reported as missing
  // data.
  empty.Set("VCVersion", AnyValue(features::VersionRef()), "");
  empty.Set("ESXVersion", AnyValue(features::VersionRef()), "");
  EXPECT_EQ(Eval("C1N-HRD-2", empty), Failed("missing data for feature ESXVersion"));
  EXPECT_EQ(Eval("C2N-HRD-2", empty), Failed("missing data for feature VCVersion"));
  EXPECT_EQ(Eval("D1N-HRD-3", empty), Failed("missing data for feature ESXVersion"));
}

// The guest is always in the Linux family; leaving the version out leaves the Version field unset,
// which the rules report as missing.
Values Guest(const char* id, std::optional<const char*> version) {
  features::GuestOSType os;
  os.Family = features::OSFamily("Linux");
  os.ID = features::OSID(id);
  os.Name = std::string(id) + " guest";
  if (version) os.Version = V(*version);
  return {{"GuestOS", AnyValue(os)}};
}

// Evidence is the OS ID followed by the version in normalised form, so "20.04" shows as "20.4.0".
// Ubuntu 22.10 passes both rules: its major is listed, and its minor 10 is not below 4.
TEST(PlatformEvaluatorsTest, LinuxRelease) {
  struct Case {
    const char* id;
    std::optional<const char*> version;
    RuleResult major;  // D1L-APP-1
    RuleResult minor;  // D1L-APP-2
  } cases[] = {
      {"CentOS", "7.9", Matched({"CentOS", "7.9.0"}), {}},
      {"Debian", "12", Matched({"Debian", "12.0.0"}), {}},
      {"Ubuntu", "22.04", {}, {}},
      {"Ubuntu", "22.10", {}, {}},
      {"Ubuntu", "20.04", Matched({"Ubuntu", "20.4.0"}), {}},
      {"Ubuntu", "22.01", {}, Matched({"Ubuntu", "22.1.0"})},
      {"RedHat", "8.0", {}, {}},
      {"RedHat", "8.6", {}, {}},
      {"RedHat", "9.2", Matched({"RedHat", "9.2.0"}), {}},
      {"RockyLinux", "8.9", {}, {}},
      {"RockyLinux", "7.9", Matched({"RockyLinux", "7.9.0"}), {}},
      {"", "8.0", Failed("missing data in field ID for feature GuestOS"),
       Failed("missing data in field ID for feature GuestOS")},
      {"RedHat", std::nullopt, Failed("missing data in field Version for feature GuestOS"),
       Failed("missing data in field Version for feature GuestOS")},
  };
  for (const Case& c : cases) {
    // Labels each failure with the ID and version, or "(none)" when the version is left out.
    const std::string name = std::string(c.id) + " " + c.version.value_or("(none)");
    EXPECT_EQ(Eval("D1L-APP-1", Guest(c.id, c.version)), c.major) << name;
    EXPECT_EQ(Eval("D1L-APP-2", Guest(c.id, c.version)), c.minor) << name;
  }
  // An absent GuestOS fails before the release is looked at.
  EXPECT_EQ(Eval("D1L-APP-1", Values{}), Failed("missing data for feature GuestOS"));
}

TEST(PlatformEvaluatorsTest, SourcePlatform) {
  struct Case {
    Values features;
    RuleResult want;
  } cases[] = {
      {{{"Platform", AnyValue(features::kPlatformVMware)}}, {false, "", {"platform = VMware"}}},
      {{{"Platform", AnyValue(features::kPlatformAWS)}}, Matched({"platform = AWS"})},
      {{{"Platform", AnyValue(std::string("vmware"))}}, Matched({"platform = vmware"})},
      {{}, Failed("missing data for feature Platform")},
  };
  // The first case shows that evidence is given even when the platform does not match.
  for (const Case& c : cases) EXPECT_EQ(Eval("D1N-HRD-1", c.features), c.want);
}

// Samples of one metric, one per hour back from 10 March 2024 12:00 UTC, with these values.
AnyValue Samples(features::PerformanceMetric metric, const std::vector<double>& values) {
  features::ListOf<features::InventoryPerfSample> out;
  // A fixed latest time keeps the samples, and so the results, the same on every run.
  const Time latest = Time::FromDate(2024, 3, 10, 12, 0, 0, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    features::InventoryPerfSample s;
    // Sample i is i hours older than the latest, so the 20 samples of WithP95 span under a day,
    // well inside the 7-day window.
    s.Timestamp = latest.Add(-std::chrono::hours(static_cast<int>(i)));
    s.Metrics[metric] = values[i];
    out.push_back(std::move(s));
  }
  out.SetFilled();
  return AnyValue(std::move(out));
}

// 20 samples whose 95th percentile (the 19th smallest) is p95.
std::vector<double> WithP95(double p95) {
  std::vector<double> v(18, 10.0);
  v.push_back(p95);
  v.push_back(100.0);
  return v;
}

TEST(PlatformEvaluatorsTest, LargeMachineUsage) {
  const std::string noSamples = "no InventoryPerfSamples found from the last 7 days";
  struct Case {
    const char* name;
    const char* rule;
    Values features;
    RuleResult want;
  } cases[] = {
      // At or below the limits the samples are not even read.
      {"64 CPUs", "D1N-APP-2", {{"LogicalCPUCount", AnyValue(int32_t{64})}}, {}},
      {"77 CPUs", "D1N-APP-2", {{"LogicalCPUCount", AnyValue(int32_t{77})}}, {}},
      {"78 CPUs read the samples",
       "D1N-APP-2",
       {{"LogicalCPUCount", AnyValue(int32_t{78})}},
       Failed("missing data for feature InventoryPerfSamples")},
      {"96 CPUs at 85%",
       "D1N-APP-2",
       {{"LogicalCPUCount", AnyValue(int32_t{96})},
        {"InventoryPerfSamples", Samples(kCPUUtilizationMetric, WithP95(85))}},
       Matched({"CPU Count is 96", "The resource reached 85.00%, in the past 7 days"})},
      // 77 of 96 CPUs is 80.2083...%.
      {"96 CPUs at 80.20%",
       "D1N-APP-2",
       {{"LogicalCPUCount", AnyValue(int32_t{96})},
        {"InventoryPerfSamples", Samples(kCPUUtilizationMetric, WithP95(80.20))}},
       {}},
      {"96 CPUs at 80.21%",
       "D1N-APP-2",
       {{"LogicalCPUCount", AnyValue(int32_t{96})},
        {"InventoryPerfSamples", Samples(kCPUUtilizationMetric, WithP95(80.21))}},
       Matched({"CPU Count is 96", "The resource reached 80.21%, in the past 7 days"})},
      {"96 CPUs with only memory samples",
       "D1N-APP-2",
       {{"LogicalCPUCount", AnyValue(int32_t{96})},
        {"InventoryPerfSamples", Samples(kMemoryUtilizationMetric, WithP95(99))}},
       Failed(noSamples)},
      {"no CPU count", "D1N-APP-2", {}, Failed("missing data for feature LogicalCPUCount")},
      {"RAM at the limit", "D1N-APP-3", {{"RAMSize", AnyValue(int64_t{989'560'464'998})}}, {}},
      {"RAM one byte above reads the samples",
       "D1N-APP-3",
       {{"RAMSize", AnyValue(int64_t{989'560'464'999})}},
       Failed("missing data for feature InventoryPerfSamples")},
      {"1 TiB at 95%",
       "D1N-APP-3",
       {{"RAMSize", AnyValue(int64_t{1} << 40)},
        {"InventoryPerfSamples", Samples(kMemoryUtilizationMetric, WithP95(95))}},
       Matched({"RAM Size Bytes is 1.0 TiB", "The resource reached 95.00%, in the past 7 days"})},
      {"1 TiB at 89.9%",
       "D1N-APP-3",
       {{"RAMSize", AnyValue(int64_t{1} << 40)},
        {"InventoryPerfSamples", Samples(kMemoryUtilizationMetric, WithP95(89.9))}},
       {}},
      {"1 TiB with only CPU samples",
       "D1N-APP-3",
       {{"RAMSize", AnyValue(int64_t{1} << 40)},
        {"InventoryPerfSamples", Samples(kCPUUtilizationMetric, WithP95(99))}},
       Failed(noSamples)},
      {"no RAM size", "D1N-APP-3", {}, Failed("missing data for feature RAMSize")},
  };
  // Cases at or below a limit show that the samples are not read: no sample feature is given, yet
  // they pass without error.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.rule, c.features), c.want) << c.name;
}

// Each pair is a driver ID and its raw status; a repeated ID adds a second entry.
Values Drivers(std::vector<std::pair<const char*, int64_t>> drivers) {
  features::DriversCollection c;
  for (const auto& [id, status] : drivers) {
    c.push_back(features::Driver{features::DriverID(id), features::DriverStatus{status}});
  }
  c.SetFilled();
  return {{"Drivers", AnyValue(std::move(c))}};
}

// A missing driver outranks an inconclusive one: the first case matches while VirtIO-SCSI is
// inconclusive, but the second fails once nothing is missing. When a driver appears twice, an
// accepted entry settles it, as in the fourth case.
TEST(PlatformEvaluatorsTest, VirtIODrivers) {
  struct Case {
    Values features;
    RuleResult want;
  } cases[] = {
      {Drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 1}}),
       Matched({"Driver VirtIO-BLK - Missing", "Driver VirtIO-NET - OK",
                "Driver VirtIO-SCSI - Inconclusive data"})},
      {Drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 1}, {"VirtIO-BLK", 4}}),
       Failed("inconclusive data for drivers: VirtIO-SCSI")},
      // Status 2 (module file present) is not enough here.
      {Drivers({{"VirtIO-BLK", 2}, {"VirtIO-SCSI", 3}, {"VirtIO-NET", 2}}),
       Failed("inconclusive data for drivers: VirtIO-NET, VirtIO-BLK")},
      {Drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 3}, {"VirtIO-BLK", 1}, {"VirtIO-BLK", 4}}), {}},
      {Drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 3}, {"VirtIO-BLK", 0}}),
       Matched(
           {"Driver VirtIO-BLK - Missing", "Driver VirtIO-NET - OK", "Driver VirtIO-SCSI - OK"})},
      {{}, Failed("missing data for feature Drivers")},
  };
  // Match evidence lists the three drivers sorted by name, while the inconclusive error keeps the
  // expected order, NET before BLK.
  for (const Case& c : cases) EXPECT_EQ(Eval("D1L-APP-3", c.features), c.want);
}

}  // namespace
}  // namespace kavet::assess
