/*
 * Builds the machine-level rule evaluators and registers them by rule ID in addMachineEvaluators.
 * Each evaluator reads features through the getter with the caller's context and returns a
 * RuleResult: read failures become the failed form, and crossed limits or found issues become
 * matched results with evidence lines. Evaluators that run a bash issue collector over a feature,
 * or that sum disk usage, go through memoized. That reuses a result across the rules of one asset
 * when the context carries an evaluationMemo from withEvaluationMemo. The version tables are
 * parsed once, and registration forces that parse.
 */
#include "fitassessment/assess/machine_evaluators.h"

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "fitassessment/assess/bash/issues.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/assess/helpers.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/registry.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"

namespace kavet::assess {
namespace {

using bash::Issue;
using bash::IssueType;
using features::FeatureGetter;
using features::GuestOSType;
using semver::Version;

// Nivora (journey A2) and Fenrow (journey A3) container limits.
constexpr int32_t kNivoraMaxCPUCount = 30;
constexpr int64_t kNivoraMaxMemorySize = 118'111'600'640;  // 110 GiB
constexpr int32_t kFenrowMaxCPUCount = 8;
constexpr int64_t kFenrowMaxMemorySize = 34'359'738'368;  // 32 GiB
// Journey D1's largest disk.
constexpr uint64_t kLWYHMaxDiskSize = 5'497'558'138'880;  // 5 TiB

// Above this many 1 KiB blocks in use the guest's data is too large for a plain container move.
constexpr int64_t kDiskUsageThreshold = 10'485'760;  // 10 GiB
constexpr std::string_view kSkippedMountPrefixes[] = {"/boot", "/run", "/dev"};

// The failure text for a GuestOS record with no version, shared by the Windows version rules.
constexpr std::string_view kGuestOSVersionNil = "guestOS version was nil";

struct VersionRange {
  Version start;
  Version end;  // excluded
};

// The start-up tables of the LDST rules; versions parsed once from their constant texts.
struct Tables {
  std::vector<VersionRange> supportedWindowsVersions;
  std::map<features::OSID, VersionRange> supportedOSVersionRanges;
};

// Built once, on the first call, by a static initialiser; mv aborts the program if any constant
// does not parse.
const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    out.supportedWindowsVersions = {{mv("6.0"), mv("6.4")}, {mv("10.0"), mv("10.1")}};
    // Each range excludes its end, so CentOS 8.5 itself falls outside [6.0, 8.5).
    const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> ranges[] = {
        {"CentOS", {"6.0", "8.5"}},      {"Debian", {"8.0", "11.7"}},
        {"OracleLinux", {"6.0", "8.5"}}, {"RedHat", {"6.0", "9.2"}},
        {"Ubuntu", {"14.0.4", "22.1"}},  {"SUSE", {"11.0", "16.0"}},
        {"RockyLinux", {"8.4", "8.6"}}};
    for (const auto& [id, range] : ranges) {
      out.supportedOSVersionRanges.emplace(features::OSID(id),
                                           VersionRange{mv(range.first), mv(range.second)});
    }
    return out;
  }();
  return t;
}

// A feature as the getter gives it, for evaluators that ask it directly and may need its
// evidence; a feature without a value reads as "has no value".
struct Direct {
  features::AnyValue value;
  features::FeaturePtr feature;  // null when the getter gave none

  // The feature's evidence, read in place.
  const std::string& evidence() const {
    static const std::string kNone;
    // Without a feature this returns a static empty string, so the reference outlives the Direct.
    return feature ? feature->Evidence : kNone;
  }
};

// Three outcomes: the getter's error is passed on; a null feature gives a Direct with a default
// value and no feature; otherwise the value is copied out and the pointer is kept for evidence().
Result<Direct> getDirect(const Context& ctx, const FeatureGetter& getter, std::string_view id) {
  Result<features::FeaturePtr> f = getter.Get(ctx, id);
  if (!f) return f.error();
  if (!*f) return Direct{};
  features::AnyValue value = (*f)->Value;
  return Direct{std::move(value), std::move(*f)};
}

// The value of a directly read feature when it has the registry's type T, read in place; the
// typed accessor's mismatch text otherwise (a getter that does not convert).
template <class T>
Result<features::TypedRef<T>> directAs(const Context& ctx, const FeatureGetter& getter,
                                       std::string_view id) {
  return features::TypedValueRef<T>(ctx, getter, id);
}

template <class T>
Result<T> typedAs(const Direct& d) {
  // Succeeds only when the value holds exactly T; the error text names the value, its held type
  // and the expected type.
  if (const T* v = d.value.Get<T>()) return *v;
  return Errorf("expected '%s' of type '%s' to be assignable to '%s', but was not",
                d.value.String(), d.value.TypeName(), features::GoTypeName<T>());
}

RuleResult matched(std::vector<std::string> evidence) {
  RuleResult r;
  r.IsMatched = true;
  r.Evidence = std::move(evidence);
  return r;
}

// The failed form built from plain text rather than from an Error.
RuleResult failed(std::string_view text) {
  RuleResult r;
  r.Error = std::string(text);
  return r;
}

// Case-insensitive substring search with the project's ASCII comparison.
bool containsFold(std::string_view haystack, std::string_view needle) {
  // A needle longer than the haystack cannot match. Otherwise each start position is tried with an
  // ASCII case-insensitive compare, so "ARM64" contains "arm".
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualFoldASCII(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// ---- One asset's memo ----

// The results of pure computations over feature values, for the rules of one asset (see
// withEvaluationMemo). An entry is keyed by what was computed and by the identity (type and
// data) of the values it was computed from, and holds those values: values never change once
// built, so an entry answers only for that very data, and a value the getter builds anew is
// computed again. Safe from several threads.
class evaluationMemo {
 public:
  static constexpr size_t kMaxInputs = 2;
  using Inputs = std::initializer_list<std::pair<std::string_view, const features::AnyValue*>>;

  // What make() gives for the inputs (at most kMaxInputs); made on the first request. `what`
  // names the computation, which always gives a T.
  template <class T, class Make>
  std::shared_ptr<const T> get(uintptr_t what, Inputs inputs, Make&& make) {
    // With more inputs than the key can hold, the value is computed on every call and not stored.
    if (inputs.size() > kMaxInputs) return std::make_shared<const T>(make());
    Key key{what, {}, {}};
    size_t i = 0;
    for (const auto& [id, value] : inputs) {
      key.ids[i] = id;
      // The type and data pointers together identify the exact value; the same data seen as
      // another type gives another key.
      key.values[2 * i] = reinterpret_cast<uintptr_t>(value->Type());
      key.values[2 * i + 1] = reinterpret_cast<uintptr_t>(value->Data());
      ++i;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // On a hit the stored pointer is cast back to T, which relies on a given `what` always
      // making the same T.
      if (auto it = entries_.find(key); it != entries_.end()) {
        return std::static_pointer_cast<const T>(it->second.value);
      }
    }
    // make() runs outside the lock, so a slow computation does not block other lookups; two
    // threads that miss together both compute.
    Entry entry{{}, std::make_shared<const T>(make())};
    i = 0;
    // Copies of the inputs are pinned in the entry, keeping the keyed data alive for as long as
    // the entry exists.
    for (const auto& input : inputs) entry.pinned[i++] = *input.second;
    std::lock_guard<std::mutex> lock(mu_);
    // try_emplace keeps an entry that another thread stored in the meantime, and both callers then
    // return that first value.
    auto it = entries_.try_emplace(std::move(key), std::move(entry)).first;
    return std::static_pointer_cast<const T>(it->second.value);
  }

 private:
  struct Key {
    uintptr_t what;
    std::array<uintptr_t, 2 * kMaxInputs> values;  // type and data of each input
    std::array<std::string_view, kMaxInputs> ids;  // feature IDs: constants of the evaluators
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    std::array<features::AnyValue, kMaxInputs> pinned;  // keeps the keyed data alive, unchanged
    std::shared_ptr<const void> value;
  };

  std::mutex mu_;
  std::map<Key, Entry> entries_;
};

struct evaluationMemoKey {
  using Type = std::shared_ptr<evaluationMemo>;
};

// make() for the inputs, through the asset's memo when the context has one.
template <class T, class Make>
std::shared_ptr<const T> memoized(const Context& ctx, uintptr_t what, evaluationMemo::Inputs inputs,
                                  Make&& make) {
  // Without a memo in the context, or with a null one, make() runs on every call.
  if (const auto* memo = ctx.Value<evaluationMemoKey>(); memo && *memo) {
    return (*memo)->get<T>(what, inputs, std::forward<Make>(make));
  }
  return std::make_shared<const T>(make());
}

// The collector's function address tags its results, so different collectors over the same feature
// keep separate entries.
uintptr_t memoTag(bash::Collector c) { return reinterpret_cast<uintptr_t>(c); }

// ---- Container readiness of Linux guests ----

struct collectorAndFeature {
  bash::Collector collector;
  std::string_view featureID;
};

// The causes of the issues of the target type, in order, as evidence lines.
void addCauses(RuleResult& r, const std::vector<Issue>& issues, IssueType target) {
  // Keeps the issues' order and ignores issues of other types.
  for (const Issue& i : issues) {
    if (i.IssueType == target) r.Evidence.push_back(i.Cause);
  }
}

// Matched exactly when at least one issue of the target type was found.
RuleResult issuesToRuleResult(const std::vector<Issue>& issues, IssueType target) {
  RuleResult r;
  addCauses(r, issues, target);
  r.IsMatched = !r.Evidence.empty();
  return r;
}

bash::Artifacts artifactOf(std::string_view id, features::AnyValue value) {
  // Wraps the value as the single parsed artifact the collectors take, typed by its feature ID.
  return {features::NewParsedArtifact(features::ToLDTInputType(id), std::move(value))};
}

// The collectors are pure functions of the values, so the rules that share a collector and a
// feature (nine share NetStat, six ProcessList) collect once per asset.
ruleEvaluator ldtBasedRuleEvaluator(std::vector<collectorAndFeature> pairs, IssueType target) {
  // Each pair is read and collected on its own; evidence from all pairs accumulates in pair order.
  return [pairs = std::move(pairs), target](const Context& ctx, const FeatureGetter& getter) {
    RuleResult r;
    std::vector<Error> errs;
    bool anyRead = false;
    for (const collectorAndFeature& p : pairs) {
      Result<Direct> d = getDirect(ctx, getter, p.featureID);
      // A read failure is recorded and its pair skipped, so the remaining pairs still count.
      if (!d) {
        errs.push_back(d.error());
        continue;
      }
      anyRead = true;
      const features::AnyValue& value = d->value;
      // Keyed by the collector, the feature ID and the value, so the rules that share all three
      // reuse one collection.
      auto issues =
          memoized<std::vector<Issue>>(ctx, memoTag(p.collector), {{p.featureID, &value}},
                                       [&] { return p.collector(artifactOf(p.featureID, value)); });
      addCauses(r, *issues, target);
    }
    // Fails only when no feature at all was read, joining every read error. If any feature was
    // read, the other errors are dropped and the result rests on what was read.
    if (!anyRead && !errs.empty()) return failed(features::FormatMultierror(errs));
    r.IsMatched = !r.Evidence.empty();
    return r;
  };
}

ruleEvaluator createStaticHostsRuleEvaluator(IssueType target) {
  return [target](const Context& ctx, const FeatureGetter& getter) {
    // getHosts: the hosts file, then the machine name; the first failure decides.
    Result<Direct> hosts = getDirect(ctx, getter, features::kHostsFile);
    if (!hosts) return FailedResult(hosts.error());
    Result<Direct> name = getDirect(ctx, getter, features::kMachineName);
    if (!name) return FailedResult(name.error());
    // Both values key the memo, so a change in either one gives a fresh collection.
    auto issues = memoized<std::vector<Issue>>(
        ctx, reinterpret_cast<uintptr_t>(&bash::CollectHostsFileIssues),
        {{features::kHostsFile, &hosts->value}, {features::kMachineName, &name->value}}, [&] {
          return bash::CollectHostsFileIssues(artifactOf(features::kHostsFile, hosts->value),
                                              artifactOf(features::kMachineName, name->value));
        });
    return issuesToRuleResult(*issues, target);
  };
}

ruleEvaluator createNfsMountRuleEvaluator() {
  return [](const Context& ctx, const FeatureGetter& getter) {
    // getNFSExportInfo: without an exports file there is nothing exported. One shared empty
    // value, so that the rules of an asset without one share their answer too.
    static const features::AnyValue kNoExports = features::NFSExports();
    features::AnyValue exports = kNoExports;
    // Any failure to read the exports file falls back to the shared empty value; only the kernel
    // modules are required.
    if (Result<Direct> e = getDirect(ctx, getter, features::kExports)) exports = e->value;
    Result<Direct> modules = getDirect(ctx, getter, features::kKernelModules);
    if (!modules) return FailedResult(modules.error());
    auto issues = memoized<std::vector<Issue>>(
        ctx, reinterpret_cast<uintptr_t>(&bash::CollectNFSIssues),
        {{features::kExports, &exports}, {features::kKernelModules, &modules->value}}, [&] {
          return bash::CollectNFSIssues(artifactOf(features::kExports, exports),
                                        artifactOf(features::kKernelModules, modules->value));
        });
    return issuesToRuleResult(*issues, IssueType::NFSExported);
  };
}

RuleResult reHaveGuestLevelData(const Context& ctx, const FeatureGetter& getter) {
  auto types = features::TypedValue<features::ListOf<std::string>>(
      ctx, getter, features::kAvailableRawDataTypes);
  if (!types) return FailedResult(types.error());
  for (const std::string& t : *types) {
    for (const std::string& guest : features::GuestRawDataTypes()) {
      // One available type that is also a guest raw data type clears the rule.
      if (t == guest) return {};
    }
  }
  // Otherwise matched, with every available type as evidence; an empty list is matched with no
  // evidence lines.
  return matched(std::vector<std::string>(types->begin(), types->end()));
}

// Sums Used over the mounts that pass both filters. 8 GiB on / and 3 GiB on /home are 8,388,608 +
// 3,145,728 = 11,534,336 blocks, above 10,485,760, so the rule matches with the kept list as one
// line. A sum exactly at the threshold is not matched.
RuleResult diskUsageResult(const features::DiskUsageInfoCollection& usage) {
  features::DiskUsageInfoCollection kept;
  int64_t used = 0;
  for (const features::DiskUsageInfo& u : usage) {
    if (bash::IsSkippedFS(u.Filesystem)) continue;
    bool skipped = false;
    for (std::string_view prefix : kSkippedMountPrefixes) {
      if (u.MountedOn.starts_with(prefix)) skipped = true;  // "/devices" and "/running" too
    }
    if (skipped) continue;
    used += u.Used;
    kept.push_back(u);
  }
  if (used <= kDiskUsageThreshold) return {};
  return matched({features::String(kept)});
}

// Only its address is used, as a memo tag distinct from every collector's.
constexpr char kDiskUsageTag = 0;

// Three rules read the same usage list: it is summed and written once per asset.
RuleResult reDiskUsage(const Context& ctx, const FeatureGetter& getter) {
  auto usage = directAs<features::DiskUsageInfoCollection>(ctx, getter, features::kDiskUsage);
  if (!usage) return FailedResult(usage.error());
  // The memo holds the whole RuleResult, keyed by the feature value; each rule returns its own
  // copy of it.
  return *memoized<RuleResult>(ctx, reinterpret_cast<uintptr_t>(&kDiskUsageTag),
                               {{features::kDiskUsage, &usage->feature->Value}},
                               [&] { return diskUsageResult(**usage); });
}

template <bool (*Test)(std::string_view, int64_t)>
RuleResult connectionsTo(const Context& ctx, const FeatureGetter& getter) {
  auto conns = directAs<features::ConnectionsCollection>(ctx, getter, features::kNetStat);
  if (!conns) return FailedResult(conns.error());
  std::vector<std::string> lines;
  for (const features::ConnectionInfo& c : **conns) {
    Result<features::IPAndPort> foreign = features::SplitIPAndPort(c.ForeignAddress);
    // A foreign address that does not split into IP and port is tested with port 0.
    const int64_t port = foreign ? foreign->Port : 0;
    // Each connection the test accepts becomes one evidence line.
    if (Test(c.Protocol, port)) lines.push_back(c.String());
  }
  if (lines.empty()) return {};
  return matched(std::move(lines));
}

// ---- Container limits ----

RuleResult reNivoraMaxCPUCount(const Context& ctx, const FeatureGetter& getter) {
  return evalMaxCPUCount(ctx, getter, kNivoraMaxCPUCount);
}
RuleResult reNivoraMaxMemorySize(const Context& ctx, const FeatureGetter& getter) {
  return evalMaxMemorySize(ctx, getter, kNivoraMaxMemorySize);
}
RuleResult reFenrowMaxCPUCount(const Context& ctx, const FeatureGetter& getter) {
  return evalMaxCPUCount(ctx, getter, kFenrowMaxCPUCount);
}
RuleResult reFenrowMaxMemorySize(const Context& ctx, const FeatureGetter& getter) {
  return evalMaxMemorySize(ctx, getter, kFenrowMaxMemorySize);
}

// ---- Hardware ----

RuleResult reARM(const Context& ctx, const FeatureGetter& getter) {
  auto osRef = features::TypedValueRef<GuestOSType>(ctx, getter, features::kGuestOS);
  // A failed GuestOS read is not final yet, since CPUArchitecture may still name the architecture.
  const GuestOSType* os = osRef ? osRef->value : nullptr;
  std::string arch = os ? os->Architecture : std::string();
  // Sources whose OS record leaves the architecture out still name it in CPUArchitecture.
  if (arch.empty()) {
    // Fails only when neither GuestOS nor CPUArchitecture can be read. A readable GuestOS without
    // an architecture and an unreadable CPUArchitecture leave arch empty, which is not matched.
    if (auto cpu = features::TypedValue<std::string>(ctx, getter, features::kCPUArchitecture)) {
      arch = *cpu;
    } else if (!os) {
      return FailedResult(osRef.error());
    }
  }
  // Linux calls 64-bit ARM "aarch64", which holds no "arm".
  if (containsFold(arch, "arm") || containsFold(arch, "aarch64")) return matched({arch});
  return {};
}

RuleResult reNicCount(const Context& ctx, const FeatureGetter& getter) {
  auto nics = directAs<features::NICsCollection>(ctx, getter, features::kNICs);
  if (!nics) return FailedResult(nics.error());
  std::vector<std::string> macs;
  for (const features::NIC& n : **nics) {
    // Only interfaces that are both up and hardware count, and their MAC addresses are the
    // evidence.
    if (n.IsUp && n.IsHardware) macs.push_back(n.MACAddress.String());
  }
  // A single such NIC passes; two or more match.
  if (macs.size() < 2) return {};
  return matched(std::move(macs));
}

RuleResult reNUMAEnabled(const Context& ctx, const FeatureGetter& getter) {
  auto count = features::TypedValue<uint32_t>(ctx, getter, features::kNUMANodeCount);
  if (!count) return FailedResult(count.error());
  if (*count == 0) return failed("Found 0 NUMA nodes, which suggest a collection error");
  // One node passes; two or more match, with the count as evidence.
  if (*count == 1) return {};
  return matched({Sprintf("NUMANodeCount = %d", *count)});
}

RuleResult reMediaDevices(const Context& ctx, const FeatureGetter& getter) {
  auto devices = features::TypedValueOrDefault<features::MediaDevicesCollection>(
      ctx, getter, features::kMediaDevices, {});
  // An empty device list is not matched.
  if (devices.empty()) return {};
  // Devices are listed in input order, space-separated, in one bracketed line.
  std::string list = "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i) list += ' ';
    list += Sprintf("{ID:%s Name:%s Type:%s}", devices[i].ID, devices[i].Name,
                    devices[i].Type.String());
  }
  list += ']';
  return matched({Sprintf("MediaDevices = %s", list)});
}

RuleResult reNonSCSIDisks(const Context& ctx, const FeatureGetter& getter) {
  auto disks =
      features::TypedValueRef<features::DiskInfosCollection>(ctx, getter, features::kDisks);
  if (!disks) return FailedResult(disks.error());
  std::vector<std::string> lines;
  for (const auto& d : **disks) {
    // Null entries and disks without an interface type are skipped; only a non-empty type other
    // than "scsi" is reported.
    if (!d || d->InterfaceType.empty() || d->InterfaceType == "scsi") continue;
    lines.push_back(Sprintf("Disk %q has type: %q", d->Name, d->InterfaceType.String()));
  }
  if (lines.empty()) return {};
  return matched(std::move(lines));
}

ruleEvaluator createMaxDiskSizeRuleEvaluator(uint64_t maxSize) {
  return [maxSize](const Context& ctx, const FeatureGetter& getter) {
    auto disks =
        features::TypedValueRef<features::DiskInfosCollection>(ctx, getter, features::kDisks);
    if (!disks) return FailedResult(disks.error());
    std::vector<std::string> lines;
    for (const auto& d : **disks) {
      if (!d) continue;
      // A disk with a size of zero or less fails the whole rule at once, even when earlier disks
      // were already listed.
      if (d->SizeBytes <= 0) {
        return failed(Sprintf("Disk %q has invalid size: %v", d->Name, d->SizeBytes));
      }
      // The cast to unsigned comes after the positive check, so it cannot wrap.
      if (static_cast<uint64_t>(d->SizeBytes) > maxSize) {
        lines.push_back(
            Sprintf("Disk %q size=%q", d->Name, features::HumanReadableBinarySize(d->SizeBytes)));
      }
    }
    if (lines.empty()) return RuleResult{};
    return matched(std::move(lines));
  };
}

// ---- Operating systems of the VM-migration journeys ----

// matchesSupportedLinuxVersion: (major matches, minor matches).
Result<std::pair<bool, bool>> matchesSupportedLinuxVersion(const SupportedLinuxVersions& table,
                                                           const GuestOSType& os) {
  // ID and Version are both required; a distribution absent from the table gives (false, false).
  if (os.ID.empty()) return features::NewErrorFeatureDataMissing(features::kGuestOS, "ID");
  if (!os.Version) return features::NewErrorFeatureDataMissing(features::kGuestOS, "Version");
  auto it = table.find(os.ID);
  if (it == table.end()) return std::pair{false, false};
  const std::vector<int64_t>& segs = os.Version->Segments();
  // Missing segments count as 0, so "8" compares as 8.0.
  const int64_t major = segs.empty() ? 0 : segs[0];
  const int64_t minor = segs.size() < 2 ? 0 : segs[1];
  bool majorMatched = false;
  for (const Version& v : it->second) {
    const std::vector<int64_t>& s = v.Segments();
    const int64_t vMajor = s.empty() ? 0 : s[0];
    const int64_t vMinor = s.size() < 2 ? 0 : s[1];
    if (vMajor != major) continue;
    // Any entry with the same major and a minor no greater than the guest's gives (true, true).
    // With an entry 8.2, guest 8.4 gives (true, true), 8.1 gives (true, false) and 9.0 gives
    // (false, false).
    if (vMinor <= minor) return std::pair{true, true};
    majorMatched = true;
  }
  return std::pair{majorMatched, false};
}

RuleResult reLDSTSupportedWindowsVersion(const Context& ctx, const FeatureGetter& getter) {
  auto osRef = features::TypedValueRef<GuestOSType>(ctx, getter, features::kGuestOS);
  if (!osRef) return FailedResult(osRef.error());
  const GuestOSType* os = osRef->value;
  if (!os->Version) return failed(kGuestOSVersionNil);
  // Passes when the version lies in any listed range, start included and end excluded: 6.3 passes,
  // while 6.4 and 10.1 do not.
  for (const VersionRange& r : tables().supportedWindowsVersions) {
    if (isOSVersionInRange(*os->Version, r.start, r.end)) return {};
  }
  return matched(
      {Sprintf("Guest OS %q version %v is not supported", os->Name, os->Version->String())});
}

RuleResult reLDSTSupportedLinuxVersion(const Context& ctx, const FeatureGetter& getter) {
  auto osRef = features::TypedValueRef<GuestOSType>(ctx, getter, features::kGuestOS);
  if (!osRef) return FailedResult(osRef.error());
  const GuestOSType* os = osRef->value;
  if (os->ID.empty()) {
    return FailedResult(features::NewErrorFeatureDataMissing(features::kGuestOS, "ID"));
  }
  if (!os->Version) {
    return FailedResult(features::NewErrorFeatureDataMissing(features::kGuestOS, "Version"));
  }
  const auto& ranges = tables().supportedOSVersionRanges;
  auto it = ranges.find(os->ID);
  // A distribution outside the table is matched as unsupported, with no version check.
  if (it == ranges.end()) return matched({Sprintf("Guest OS %q is not supported", os->Name)});
  // RedHat 9.1 lies in [6.0, 9.2) and passes, while 9.2 itself is matched.
  if (isOSVersionInRange(*os->Version, it->second.start, it->second.end)) return {};
  return matched(
      {Sprintf("Guest OS %q version %v is not supported", os->Name, os->Version->String())});
}

RuleResult reLDSTVirtIODrivers(const Context& ctx, const FeatureGetter& getter) {
  // A module file on disk is accepted here as well. Only a missing driver matches; any other
  // unaccepted status fails the rule.
  return evalDrivers(ctx, getter,
                     {features::DriverID("VirtIO-NET"), features::DriverID("VirtIO-SCSI")},
                     {kDriverBuiltIn, kDriverInInitialRAMDisk, kDriverModuleFilePresent});
}

RuleResult reUnsupportedHRBLWindowsVersion(const Context& ctx, const FeatureGetter& getter) {
  // Read directly, so that a matched result can carry the feature's own evidence text.
  Result<Direct> d = getDirect(ctx, getter, features::kGuestOS);
  if (!d) return FailedResult(d.error());
  Result<GuestOSType> os = typedAs<GuestOSType>(*d);
  if (!os) return FailedResult(os.error());
  if (!os->Version) return failed(kGuestOSVersionNil);
  // Versions 6.1 and above pass; anything lower matches.
  if (!os->Version->LessThan(mv("6.1"))) return {};
  return matched({d->evidence()});
}

RuleResult reLWYHWindowsVersion(const Context& ctx, const FeatureGetter& getter) {
  auto osRef = features::TypedValueRef<GuestOSType>(ctx, getter, features::kGuestOS);
  if (!osRef) return FailedResult(osRef.error());
  const GuestOSType* os = osRef->value;
  if (!os->Version) return failed(kGuestOSVersionNil);
  // Only exactly 10.0.17763 passes; every other version, higher or lower, matches and is reported.
  if (os->Version->Equal(mv("10.0.17763"))) return {};
  return matched({os->Version->String()});
}

// ---- Storage ----

RuleResult reSystemDriveBitLocker(const Context& ctx, const FeatureGetter& getter) {
  auto drive = features::TypedValue<std::string>(ctx, getter, features::kSystemDrive);
  // The system drive is required; an unreadable or empty BitLocker list leaves nothing to report.
  if (!drive) return FailedResult(drive.error());
  auto volumes = features::TypedValue<features::BitLockerVolumesCollection>(
      ctx, getter, features::kBitLockerVolumes);
  if (!volumes || volumes->empty()) return {};
  for (const features::BitLockerVolume& v : *volumes) {
    // The first volume mounted at the system drive decides: FullyDecrypted passes, and any other
    // status matches.
    if (v.MountPoint != *drive) continue;
    if (v.VolumeStatus == "FullyDecrypted") return {};
    return matched({Sprintf("System drive %q is encrypted with BitLocker, status: %q", *drive,
                            v.VolumeStatus)});
  }
  // When no volume sits at the system drive, the rule fails and lists every volume.
  std::string list = "[";
  for (size_t i = 0; i < volumes->size(); ++i) {
    if (i) list += ' ';
    list += Sprintf("{MountPoint:%s VolumeStatus:%s}", (*volumes)[i].MountPoint,
                    (*volumes)[i].VolumeStatus);
  }
  list += ']';
  return failed(Sprintf("system drive %q is missing from BitLockerVolumes list: %s", *drive, list));
}

void add(EvaluatorTable& table, std::initializer_list<std::string_view> ids,
         const ruleEvaluator& eval) {
  // Every ID gets a copy of the same evaluator, and an ID already in the table is overwritten.
  for (std::string_view id : ids) table[rules::RuleID(id)] = eval;
}

// A fresh closure per rule ID: rows that share parameters share nothing at run time.
template <class Make>
void addEach(EvaluatorTable& table, const std::vector<std::string_view>& ids, Make make) {
  for (std::string_view id : ids) table[rules::RuleID(id)] = make();
}

}  // namespace

Context withEvaluationMemo(const Context& ctx) {
  // Each call makes a new, empty memo, and only evaluations under the returned context share it;
  // one call per asset scopes the reuse to that asset.
  return WithValue<evaluationMemoKey>(ctx, std::make_shared<evaluationMemo>());
}

bool isOSVersionInRange(const Version& v, const Version& start, const Version& end) {
  // Half-open: the start is included and the end excluded.
  return v.Compare(start) >= 0 && v.Compare(end) < 0;
}

RuleResult evalVersion(const Context& ctx, const FeatureGetter& getter, std::string_view featureID,
                       const Version& lowest, const Version& firstUnsupported) {
  Result<Direct> d = getDirect(ctx, getter, featureID);
  if (!d) return FailedResult(d.error());
  Result<features::VersionRef> v = typedAs<features::VersionRef>(*d);
  if (!v) return FailedResult(v.error());
  // A present feature without a version cannot be judged.
  if (!*v) return FailedResult(features::NewErrorFeatureDataMissing(featureID));
  // A version in range passes; one outside matches with the feature's evidence text.
  if (isOSVersionInRange(**v, lowest, firstUnsupported)) return {};
  return matched({d->evidence()});
}

RuleResult evaluateLinuxVersion(const Context& ctx, const FeatureGetter& getter,
                                const SupportedLinuxVersions& table, LinuxVersionComparison kind) {
  auto osRef = features::TypedValueRef<GuestOSType>(ctx, getter, features::kGuestOS);
  if (!osRef) return FailedResult(osRef.error());
  const GuestOSType* os = osRef->value;
  Result<std::pair<bool, bool>> m = matchesSupportedLinuxVersion(table, *os);
  if (!m) return FailedResult(m.error());
  const auto [major, minor] = *m;
  // kMajor matches when no table entry shares the major. The other kind matches when the major is
  // found but every entry with that major has a minor above the guest's.
  const bool isMatched = kind == LinuxVersionComparison::kMajor ? !major : (major && !minor);
  if (!isMatched) return {};
  // Version is set here, because matchesSupportedLinuxVersion already failed on a missing one.
  return matched({os->ID.String(), os->Version->String()});
}

void addMachineEvaluators(EvaluatorTable& table) {
  (void)tables();  // the version tables are parsed now, at start-up

  add(table, {"A1N-FIT-1", "A2L-FIT-1", "A3L-FIT-1"}, reHaveGuestLevelData);

  addEach(table, {"A1L-APP-2", "A2L-APP-2", "A3L-APP-2"}, [] {
    return ldtBasedRuleEvaluator({{bash::CollectRunningProcessesIssues, features::kProcessList},
                                  {bash::CollectRunningServicesIssues, features::kServiceList}},
                                 IssueType::DatabaseDetected);
  });
  addEach(table, {"A1L-APP-3", "A2L-APP-3", "A3L-APP-3"}, [] {
    return ldtBasedRuleEvaluator({{bash::CollectRunningProcessesIssues, features::kProcessList}},
                                 IssueType::ContainerRuntimeDetected);
  });
  // One row per issue type; all nine rules run the same collector over NetStat, so one asset's
  // connections are collected once.
  const std::pair<std::vector<std::string_view>, IssueType> netRows[] = {
      {{"A1L-NET-1", "A2L-NET-1", "A3L-NET-1"}, IssueType::IPSpecificListener},
      {{"A1L-NET-2", "A2L-NET-2", "A3L-NET-2"}, IssueType::ListenersOnMultipleIPs},
      {{"A1L-NET-3", "A2L-NET-3", "A3L-NET-3"}, IssueType::MultipleIPsOnSamePort},
  };
  for (const auto& [ids, type] : netRows) {
    addEach(table, ids, [type] {
      return ldtBasedRuleEvaluator({{bash::CollectConnectionsIssues, features::kNetStat}}, type);
    });
  }
  addEach(table,
          {"A1L-STO-1", "A2L-STO-1", "A3L-STO-1", "A5N-STO-1", "A7N-STO-1", "A8N-STO-1",
           "A9N-STO-1", "A10N-STO-1"},
          [] {
            return ldtBasedRuleEvaluator({{bash::CollectBadFSIssues, features::kFSTab}},
                                         IssueType::NetworkFileSystemMount);
          });
  addEach(table, {"A1L-STO-3", "A2L-STO-3", "A3L-STO-3"}, [] {
    return ldtBasedRuleEvaluator({{bash::CollectSELinuxIssues, features::kSeStatus}},
                                 IssueType::SELinuxEnforced);
  });
  addEach(table, {"A1L-STO-7", "A2L-STO-7", "A3L-STO-7"}, [] {
    return ldtBasedRuleEvaluator({{bash::CollectOpenFilesIssues, features::kLsOf}},
                                 IssueType::OpenBlockDevice);
  });
  addEach(table, {"A1L-NET-5", "A2L-NET-5", "A3L-NET-5"},
          [] { return createStaticHostsRuleEvaluator(IssueType::StaticHostsEntries); });
  addEach(table,
          {"A1L-STO-5", "A2L-STO-5", "A3L-STO-5", "A5N-STO-2", "A7N-STO-2", "A8N-STO-2",
           "A9N-STO-2", "A10N-STO-2"},
          [] { return createNfsMountRuleEvaluator(); });

  // The three IDs share reDiskUsage's single memo entry for an asset.
  add(table, {"A1L-APP-5", "A2L-APP-7", "A3L-APP-7"}, reDiskUsage);
  add(table, {"A5N-APP-10", "A7N-APP-9", "A8N-APP-5", "A9N-APP-2", "A10N-APP-1"},
      connectionsTo<bash::IsDatabaseConnection>);
  add(table, {"A5N-APP-11", "A7N-APP-10", "A8N-APP-6", "A10N-APP-2"},
      connectionsTo<bash::IsWebServerConnection>);

  add(table, {"A2L-APP-5"}, reNivoraMaxCPUCount);
  add(table, {"A2L-APP-6"}, reNivoraMaxMemorySize);
  add(table, {"A3L-APP-5"}, reFenrowMaxCPUCount);
  add(table, {"A3L-APP-6"}, reFenrowMaxMemorySize);

  add(table, {"A1L-HRD-3", "A2L-HRD-3", "A3L-HRD-3", "C1N-HRD-4", "C2N-HRD-3", "D1N-HRD-5"}, reARM);
  add(table, {"A1L-NET-4", "A2L-NET-4", "A3L-NET-4", "D1N-NET-1"}, reNicCount);
  add(table, {"D1N-HRD-6"}, reNUMAEnabled);
  add(table, {"C1N-HRD-1", "D1N-HRD-7"}, reMediaDevices);
  add(table, {"D1N-HRD-4"}, reNonSCSIDisks);
  add(table, {"D1N-STO-1"}, createMaxDiskSizeRuleEvaluator(kLWYHMaxDiskSize));

  add(table, {"C1W-APP-1"}, reLDSTSupportedWindowsVersion);
  add(table, {"C1L-APP-1"}, reLDSTSupportedLinuxVersion);
  add(table, {"C1L-APP-2"}, reLDSTVirtIODrivers);
  add(table, {"C1W-STO-1", "D1W-STO-1"}, reSystemDriveBitLocker);
  add(table, {"A6N-APP-1"}, reUnsupportedHRBLWindowsVersion);
  add(table, {"D1W-APP-1"}, reLWYHWindowsVersion);
}

}  // namespace kavet::assess
