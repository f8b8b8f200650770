// Helpers that several rule evaluators share: limit tests on the CPU count and the memory size,
// a percentile test over the recent inventory performance samples, a driver-presence test, the
// combination of an entry test over a map-valued feature, and `mv` for the version constants of
// the start-up tables. Every helper reports failures only as the failed form of a RuleResult
// (IsMatched false, Error set); none throws. Stateless apart from their arguments: safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/features/types.h"
#include "util/semver/version.h"

namespace kavet::features {
class FeatureGetter;
}  // namespace kavet::features

namespace kavet::assess {

// The metrics of the inventory performance samples that the evaluators read.
inline constexpr features::PerformanceMetric kCPUUtilizationMetric{0};     // percent
inline constexpr features::PerformanceMetric kMemoryUtilizationMetric{1};  // percent

// The driver statuses the Linux extraction sets.
inline constexpr features::DriverStatus kDriverNoStatus{0};
inline constexpr features::DriverStatus kDriverConfiguredAsModule{1};
inline constexpr features::DriverStatus kDriverModuleFilePresent{2};
inline constexpr features::DriverStatus kDriverInInitialRAMDisk{3};
inline constexpr features::DriverStatus kDriverBuiltIn{4};

// "percentile must be between 0 and 1, got %.2f"; two are equal (IsErr) when their percentiles
// are.
class outOfRangePercentileError : public ErrorNode {
 public:
  explicit outOfRangePercentileError(double p) : percentile(p) {}
  std::string Message() const override;
  bool Matches(const ErrorNode& target) const override;
  const double percentile;
};
Error NewOutOfRangePercentileError(double percentile);

// "no samples found" (compare with IsErr).
const Error& errNoSamples();

// A version constant of a start-up table; a text that does not parse stops the program (only
// constants are passed).
semver::Version mv(std::string_view text);

// The failed form of a result: not matched, the error's text in Error.
RuleResult FailedResult(const Error& err);

// Matched when "LogicalCPUCount" is above limit: "%d CPUs detected.".
RuleResult evalMaxCPUCount(const Context& ctx, const features::FeatureGetter& getter,
                           int32_t limit);
// Matched when "RAMSize" is above limit (bytes): "Memory size is %s", in binary units.
RuleResult evalMaxMemorySize(const Context& ctx, const features::FeatureGetter& getter,
                             int64_t limit);

using PerfSamples = std::vector<features::InventoryPerfSample>;

// The latest Timestamp among the samples that carry the metric (a strictly later one replaces,
// the first of equal ones stays); nullopt when none carries it.
std::optional<Time> getLatestPerfSampleTimestamp(const PerfSamples& samples,
                                                 features::PerformanceMetric metric);

// The samples, in input order, that carry the metric and lie strictly after the latest one's
// timestamp moved back by `days` calendar days in that timestamp's own zone.
PerfSamples filterVSpherePerfSamples(const PerfSamples& samples, int32_t days,
                                     features::PerformanceMetric metric);

// Nearest rank: sorts values in place and returns the value at 1-based position
// ceil(n * percentile). errNoSamples for no values; outOfRangePercentileError unless
// 0 < percentile <= 1.
Result<double> calcPercentile(std::vector<double>& values, double percentile);

// Matched when the percentile of the metric over the last `days` days of "InventoryPerfSamples"
// is above maxUsage (percent): "The resource reached %.2f%%, in the past %d days".
RuleResult evalVSphereResourceUsage(const Context& ctx, const features::FeatureGetter& getter,
                                    int32_t days, features::PerformanceMetric metric,
                                    double maxUsage, double percentile);

// Matched when one of the expected drivers of "Drivers" is missing (status 0 or absent), with a
// line per expected driver, sorted; failed when none is missing but one has a status outside
// `accepted`; else not matched.
RuleResult evalDrivers(const Context& ctx, const features::FeatureGetter& getter,
                       const std::vector<features::DriverID>& expected,
                       const std::vector<features::DriverStatus>& accepted);

// What an entry test gives: an evidence line (empty: none) or an error.
struct EntryOutcome {
  std::string evidence;
  Error err;
};

// Applies test to every entry in map order. Any evidence: matched with all evidence lines (Error
// left as it was); else the last error met becomes Error; else result is left untouched.
template <class MapT, class Test>
void matchRuleOnMapEntries(RuleResult& result, const MapT& entries, Test&& test) {
  std::vector<std::string> evidence;
  Error last;
  for (const auto& [key, entry] : entries) {
    EntryOutcome out = test(key, entry);
    if (out.err) {
      last = out.err;
    } else if (!out.evidence.empty()) {
      evidence.push_back(std::move(out.evidence));
    }
  }
  if (!evidence.empty()) {
    result.IsMatched = true;
    result.Evidence = std::move(evidence);
  } else if (last) {
    result.Error = last.Message();
  }
}

}  // namespace kavet::assess
