// The evaluators of the VM-migration journeys' platform rules: the vSphere disk configuration,
// the vCenter and ESX version windows, and for the tool-based migration also the Linux release,
// the source platform, the usage of very large machines and the guest's VirtIO drivers. Every
// evaluator reports its failures in the result; none throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/assess/helpers.h"
#include "fitassessment/assess/machine_evaluators.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"
#include "util/semver/version.h"

namespace kavet::assess {
namespace {

using features::DiskInfo;
using features::FeatureGetter;
using semver::Version;

// A value of only whitespace counts as absent, so the disk tests report it as missing data instead
// of comparing it.
bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// ---- Disks ----

// Whether the disk shows the problem, or why that cannot be told.
struct DiskOutcome {
  // Meaningful only when err is empty; a disk that could not be judged reports through err and
  // never counts as matched.
  bool matches = false;
  // Set when a field needed to decide this disk is blank; evalAllDisks collects it instead of
  // stopping the walk.
  Error err;
};
using DiskTest = DiskOutcome (*)(const DiskInfo&);

// Builds the missing-data error that names the Disks feature and the blank field; the tests show
// its text as "missing data in field X for feature Disks".
Error MissingDiskField(std::string_view field) {
  return features::NewErrorFeatureDataMissing(features::kDisks, field);
}

// One line per matching disk; the test errors count only when no disk matched.
RuleResult evalAllDisks(const Context& ctx, const FeatureGetter& getter, DiskTest test,
                        std::string_view format) {
  // A collection that cannot be read, such as an absent Disks feature, fails the whole rule with
  // that error before any disk is tested.
  auto disks = features::TypedValue<features::DiskInfosCollection>(ctx, getter, features::kDisks);
  if (!disks) return FailedResult(disks.error());
  std::vector<std::string> matched;
  std::vector<Error> errs;
  for (const std::optional<DiskInfo>& disk : *disks) {
    // A null entry names no disk and has no configuration to judge.
    if (!disk) continue;
    DiskOutcome out = test(*disk);
    // An error on one disk is only recorded, so the loop goes on and every remaining disk is still
    // judged.
    if (out.err) {
      errs.push_back(out.err);
    } else if (out.matches) {
      // The format's %q puts the disk name in quotes and escapes quotes inside it, as the tests
      // show for a name like data "1".
      matched.push_back(Sprintf(format, disk->Name));
    }
  }
  RuleResult r;
  // Matches outrank errors: with disk A matched and disk B missing its mode, the result is matched
  // with A's line only and B's error is dropped. With no matches and no errors, including an empty
  // collection, the result is unmatched with no evidence.
  if (!matched.empty() || errs.empty()) {
    r.IsMatched = !matched.empty();
    r.Evidence = std::move(matched);
    return r;
  }
  // Reached only when no disk matched and at least one could not be judged; the tests show the
  // messages joined with ", ".
  r.Error = features::FormatMultierror(errs);
  return r;
}

// Reads only the flag, so this test can never report missing data.
DiskOutcome isDiskShared(const DiskInfo& d) { return {d.IsShared, {}}; }

// The mode is compared untrimmed and exactly, so "independent_persistent", "nonpersistent" and
// even " persistent" all match.
DiskOutcome isDiskIndependentDiskMode(const DiskInfo& d) {
  if (IsBlank(d.DiskMode)) return {false, MissingDiskField("DiskMode")};
  return {d.DiskMode != "persistent", {}};
}

// A set compatibility mode decides alone, whatever the backing: anything but "virtualMode"
// matches. Without one, a blank backing is missing data, an "rdm-v1" backing needs the mode and
// reports it missing, and any other backing, such as "flat-v2", passes unmatched.
DiskOutcome isDiskNonVirtCompatibilityMode(const DiskInfo& d) {
  if (!IsBlank(d.CompatibilityMode)) return {d.CompatibilityMode != "virtualMode", {}};
  if (IsBlank(d.BackingType.String())) return {false, MissingDiskField("BackingType")};
  if (d.BackingType == "rdm-v1") return {false, MissingDiskField("CompatibilityMode")};
  return {false, {}};
}

// A function-local static, built once on the first call and then shared by every later call.
const std::vector<std::string_view>& cbtSupportedDiskBackingTypes() {
  static const std::vector<std::string_view> kTypes = {"flat-v2", "rdm-v1", "rdm-v2",
                                                       "sesparse-v2"};
  return kTypes;
}

// The backing must equal one listed type exactly; any other non-blank backing, such as "flat-v1",
// "sesparse" or "pmem", matches.
DiskOutcome isDiskCBTUnsupported(const DiskInfo& d) {
  if (IsBlank(d.BackingType.String())) return {false, MissingDiskField("BackingType")};
  for (std::string_view t : cbtSupportedDiskBackingTypes()) {
    if (d.BackingType == t) return {false, {}};
  }
  return {true, {}};
}

// The format is held as a string_view, so its text must outlive the evaluator; the string literals
// passed below have static storage.
ruleEvaluator DiskEvaluator(DiskTest test, std::string_view format) {
  return [test, format](const Context& ctx, const FeatureGetter& getter) {
    return evalAllDisks(ctx, getter, test, format);
  };
}

// ---- Versions ----

ruleEvaluator VersionEvaluator(std::string_view id, Version from, Version to) {
  // The window is captured by value, so every call compares against the same bounds. Per the
  // tests, a version outside [from, to) matches, and the match carries the feature's own evidence
  // text.
  return [id, from = std::move(from), to = std::move(to)](const Context& ctx,
                                                          const FeatureGetter& getter) {
    return evalVersion(ctx, getter, id, from, to);
  };
}

// ---- Source platform, usage, drivers ----

RuleResult reSourceIsVMWare(const Context& ctx, const FeatureGetter& getter) {
  // Matches when the platform is anything but VMware. The tests show that a string "vmware" does
  // not count as VMware.
  auto p = features::TypedValue<features::PlatformType>(ctx, getter, features::kPlatform);
  if (!p) return FailedResult(p.error());
  // The evidence names the platform even when the rule does not match.
  return RuleResult{*p != features::kPlatformVMware, "", {Sprintf("platform = %s", p->String())}};
}

// A machine with this many logical CPUs or fewer passes without its usage being read.
constexpr int32_t kLWYHMaxCPUCount = 77;                   // the whole part of 77.4
// A machine with this much RAM or less passes without its usage being read.
constexpr int64_t kLWYHMaxRAMSizeBytes = 989'560'464'998;  // 0.9 TiB, rounded down
constexpr int32_t kLWYHUsageDays = 7;
// The usage check looks at this percentile of the samples from the last kLWYHUsageDays days.
constexpr double kLWYHUsagePercentile = 0.95;

RuleResult reLWYHHighCPUUsage(const Context& ctx, const FeatureGetter& getter) {
  auto count = features::TypedValue<int32_t>(ctx, getter, features::kLogicalCPUCount);
  if (!count) return FailedResult(count.error());
  // At or below the limit, the default unmatched result is returned and no samples are read, so a
  // missing sample feature cannot fail the rule.
  if (*count <= kLWYHMaxCPUCount) return {};
  // The share of the machine that the largest target's CPUs represent.
  const double accepted = static_cast<double>(kLWYHMaxCPUCount) / static_cast<double>(*count) * 100;
  RuleResult r = evalVSphereResourceUsage(ctx, getter, kLWYHUsageDays, kCPUUtilizationMetric,
                                          accepted, kLWYHUsagePercentile);
  // The CPU count line is put first, ahead of the usage evidence, and only on a match.
  if (r.IsMatched) r.Evidence.insert(r.Evidence.begin(), Sprintf("CPU Count is %d", *count));
  return r;
}

RuleResult reLWYHHighRAMUsage(const Context& ctx, const FeatureGetter& getter) {
  auto size = features::TypedValue<int64_t>(ctx, getter, features::kRAMSize);
  if (!size) return FailedResult(size.error());
  if (*size <= kLWYHMaxRAMSizeBytes) return {};
  // For 1 TiB (1099511627776 bytes) this is just under 90%, so a p95 of 95% matches and 89.9% does
  // not.
  const double accepted =
      static_cast<double>(kLWYHMaxRAMSizeBytes) / static_cast<double>(*size) * 100;
  RuleResult r = evalVSphereResourceUsage(ctx, getter, kLWYHUsageDays, kMemoryUtilizationMetric,
                                          accepted, kLWYHUsagePercentile);
  // As with the CPU rule, the size line goes first, and only on a match.
  if (r.IsMatched) {
    r.Evidence.insert(r.Evidence.begin(),
                      Sprintf("RAM Size Bytes is %s", features::HumanReadableBinarySize(*size)));
  }
  return r;
}

RuleResult reLWYHVirtIODrivers(const Context& ctx, const FeatureGetter& getter) {
  // The three drivers the guest must have; the tests show each one reported under its name.
  static const std::vector<features::DriverID> kExpected = {features::DriverID("VirtIO-NET"),
                                                            features::DriverID("VirtIO-SCSI"),
                                                            features::DriverID("VirtIO-BLK")};
  // Only these statuses count as present; the tests show that a driver whose module file is merely
  // present is inconclusive.
  static const std::vector<features::DriverStatus> kAccepted = {kDriverBuiltIn,
                                                                kDriverInInitialRAMDisk};
  return evalDrivers(ctx, getter, kExpected, kAccepted);
}

}  // namespace

void addPlatformEvaluators(EvaluatorTable& table) {
  // Binds the table once, so each rule ID below is one short call.
  auto add = [&table](const char* id, ruleEvaluator e) { table.emplace(id, std::move(e)); };

  // Each disk evaluator is built once and copied under two rule IDs, one C1N and one C2N, so both
  // rules give the same result for the same disks.
  const ruleEvaluator shared = DiskEvaluator(isDiskShared, "Disk %q is shared.");
  const ruleEvaluator independent =
      DiskEvaluator(isDiskIndependentDiskMode, "Disk %q has independent disk mode.");
  const ruleEvaluator rdm = DiskEvaluator(isDiskNonVirtCompatibilityMode,
                                          "RDM disk %q is in physical compatibility mode.");
  const ruleEvaluator cbt = DiskEvaluator(isDiskCBTUnsupported, "Disk %q does not support CBT.");
  add("C1N-STO-1", shared);
  add("C2N-STO-2", shared);
  add("C1N-STO-2", independent);
  add("C2N-STO-3", independent);
  add("C1N-STO-3", rdm);
  add("C2N-STO-1", rdm);
  add("C1N-STO-5", cbt);
  add("C2N-STO-4", cbt);

  // Version windows [from, to).
  const Version minSupportedVCVersionShiftHVX = mv("5.5");
  const Version minSupportedVCVersionShiftSELK = mv("5.5");
  const Version maxNonInclusiveSupportedVCVersion = mv("8.1");
  const Version minSupportedESXVersionShiftHVX = mv("5.5");
  const Version minSupportedESXVersionShiftSELK = mv("6.5");
  const Version maxNonInclusiveSupportedESXVersion = mv("8.1");
  const Version minSupportedVCVersionLWYH = mv("6.0");
  const Version maxNonInclusiveSupportedVCVersionLWYH = mv("8.1");
  const Version minSupportedESXVersionLWYH = mv("6.0");
  const Version maxNonInclusiveSupportedESXVersionLWYH = mv("8.1");
  add("C1N-HRD-2", VersionEvaluator(features::kESXVersion, minSupportedESXVersionShiftHVX,
                                    maxNonInclusiveSupportedESXVersion));
  add("C1N-HRD-3", VersionEvaluator(features::kVCVersion, minSupportedVCVersionShiftHVX,
                                    maxNonInclusiveSupportedVCVersion));
  add("C2N-HRD-1", VersionEvaluator(features::kESXVersion, minSupportedESXVersionShiftSELK,
                                    maxNonInclusiveSupportedESXVersion));
  add("C2N-HRD-2", VersionEvaluator(features::kVCVersion, minSupportedVCVersionShiftSELK,
                                    maxNonInclusiveSupportedVCVersion));
  add("D1N-HRD-2", VersionEvaluator(features::kVCVersion, minSupportedVCVersionLWYH,
                                    maxNonInclusiveSupportedVCVersionLWYH));
  add("D1N-HRD-3", VersionEvaluator(features::kESXVersion, minSupportedESXVersionLWYH,
                                    maxNonInclusiveSupportedESXVersionLWYH));

  // A shared pointer to const lets both closures read one table without copying it. Per the tests,
  // kMajor matches a release whose major is not listed, such as RedHat 9.2 or CentOS 7.9, and
  // kMinor matches a listed major below its minor, such as Ubuntu 22.01 against 22.04.
  auto supportedLWYHLinuxVersions = std::make_shared<const SupportedLinuxVersions>(
      SupportedLinuxVersions{{features::kOSIDRedHat, {mv("8.0")}},
                             {features::kOSIDRockyLinux, {mv("8.0")}},
                             {features::kOSIDUbuntu, {mv("22.04")}}});
  add("D1L-APP-1", [supportedLWYHLinuxVersions](const Context& ctx, const FeatureGetter& g) {
    return evaluateLinuxVersion(ctx, g, *supportedLWYHLinuxVersions,
                                LinuxVersionComparison::kMajor);
  });
  add("D1L-APP-2", [supportedLWYHLinuxVersions](const Context& ctx, const FeatureGetter& g) {
    return evaluateLinuxVersion(ctx, g, *supportedLWYHLinuxVersions,
                                LinuxVersionComparison::kMinor);
  });
  // Plain functions convert to ruleEvaluator directly, with no capture needed.
  add("D1L-APP-3", reLWYHVirtIODrivers);
  add("D1N-APP-2", reLWYHHighCPUUsage);
  add("D1N-APP-3", reLWYHHighRAMUsage);
  add("D1N-HRD-1", reSourceIsVMWare);
}

}  // namespace kavet::assess
