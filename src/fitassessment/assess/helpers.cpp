/*
 * Implements the shared evaluator helpers. Each evaluator reads its feature through the typed
 * accessors with the caller's context and getter, and turns a read failure into FailedResult.
 * Otherwise it builds a RuleResult that is matched only when its limit or test is crossed. The
 * resource-usage path runs in three steps: filterVSpherePerfSamples picks a window ending at the
 * latest sample that carries the metric, the metric values are gathered, and calcPercentile ranks
 * them. The two error helpers give the typed errors that calcPercentile returns and that callers
 * compare with IsErr.
 */
#include "fitassessment/assess/helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/format.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/typed.h"

namespace kavet::assess {

std::string outOfRangePercentileError::Message() const {
  return Sprintf("percentile must be between 0 and 1, got %.2f", percentile);
}

// Equal only for the same class and the exact same double, so an error for 0.5 does not match one
// for 0.75.
bool outOfRangePercentileError::Matches(const ErrorNode& target) const {
  const auto* other = dynamic_cast<const outOfRangePercentileError*>(&target);
  return other != nullptr && other->percentile == percentile;
}

Error NewOutOfRangePercentileError(double percentile) {
  return MakeError<outOfRangePercentileError>(percentile);
}

// Built once, on the first call; every later call returns the same Error object.
const Error& errNoSamples() {
  static const Error err = NewError("no samples found");
  return err;
}

semver::Version mv(std::string_view text) {
  auto v = semver::NewVersion(text);
  if (!v) {
    // Only constants of the start-up tables come here: a bad one is a build fault.
    std::fprintf(stderr, "invalid version constant %s: %s\n", std::string(text).c_str(),
                 v.error().Message().c_str());
    std::abort();
  }
  return *v;
}

RuleResult FailedResult(const Error& err) {
  RuleResult r;
  r.Error = err.Message();
  return r;
}

// Strictly above: a count equal to the limit is not matched, so 8 CPUs against a limit of 8 gives
// the empty result.
RuleResult evalMaxCPUCount(const Context& ctx, const features::FeatureGetter& getter,
                           int32_t limit) {
  auto count = features::TypedValue<int32_t>(ctx, getter, features::kLogicalCPUCount);
  if (!count) return FailedResult(count.error());
  RuleResult r;
  if (*count > limit) {
    r.IsMatched = true;
    r.Evidence = {Sprintf("%d CPUs detected.", *count)};
  }
  return r;
}

RuleResult evalMaxMemorySize(const Context& ctx, const features::FeatureGetter& getter,
                             int64_t limit) {
  auto size = features::TypedValue<int64_t>(ctx, getter, features::kRAMSize);
  if (!size) return FailedResult(size.error());
  RuleResult r;
  if (*size > limit) {
    r.IsMatched = true;
    r.Evidence = {Sprintf("Memory size is %s", features::HumanReadableBinarySize(*size))};
  }
  return r;
}

std::optional<Time> getLatestPerfSampleTimestamp(const PerfSamples& samples,
                                                 features::PerformanceMetric metric) {
  std::optional<Time> latest;
  for (const features::InventoryPerfSample& s : samples) {
    if (!s.Metrics.contains(metric)) continue;
    if (!latest || s.Timestamp.After(*latest)) latest = s.Timestamp;
  }
  return latest;
}

PerfSamples filterVSpherePerfSamples(const PerfSamples& samples, int32_t days,
                                     features::PerformanceMetric metric) {
  PerfSamples out;
  const std::optional<Time> latest = getLatestPerfSampleTimestamp(samples, metric);
  if (!latest) return out;
  // Calendar days in the latest sample's own zone: FromDate normalises the day field.
  const Time cutoff = Time::FromDate(
      latest->Year(), latest->Month(), latest->Day() - days, latest->Hour(), latest->Minute(),
      latest->Second(), latest->Nanosecond(), latest->OffsetSeconds(), latest->ZoneName());
  // Strictly after the cutoff. With the latest sample at 10 March 12:00 and 7 days, the cutoff is
  // 3 March 12:00, so a sample at that moment is dropped and one at 13:00 is kept.
  for (const features::InventoryPerfSample& s : samples) {
    if (s.Metrics.contains(metric) && s.Timestamp.After(cutoff)) out.push_back(s);
  }
  return out;
}

Result<double> calcPercentile(std::vector<double>& values, double percentile) {
  // Emptiness is checked first, so an empty list reports errNoSamples even when the percentile is
  // also out of range.
  if (values.empty()) return errNoSamples();
  // Written so that NaN is out of range too.
  if (!(percentile > 0 && percentile <= 1)) return NewOutOfRangePercentileError(percentile);
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  // Nearest rank: 20 values at 0.95 give ceil(19.0) = 19, the 19th smallest; 3 values at 0.34 give
  // ceil(1.02) = 2.
  size_t rank = static_cast<size_t>(std::ceil(n * percentile));
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

RuleResult evalVSphereResourceUsage(const Context& ctx, const features::FeatureGetter& getter,
                                    int32_t days, features::PerformanceMetric metric,
                                    double maxUsage, double percentile) {
  // Read in place: a week of samples is large.
  auto samples = features::TypedValueRef<features::ListOf<features::InventoryPerfSample>>(
      ctx, getter, features::kInventoryPerfSamples);
  if (!samples) return FailedResult(samples.error());
  const PerfSamples window = filterVSpherePerfSamples(**samples, days, metric);
  // A metric that no sample carries and an empty sample list both end here, with the same message.
  if (window.empty()) {
    return FailedResult(Errorf("no InventoryPerfSamples found from the last %d days", days));
  }
  std::vector<double> values;
  values.reserve(window.size());
  // The window holds only samples that carry the metric, so at() finds it.
  for (const features::InventoryPerfSample& s : window) values.push_back(s.Metrics.at(metric));
  auto value = calcPercentile(values, percentile);
  if (!value) return FailedResult(value.error());
  RuleResult r;
  if (*value > maxUsage) {
    r.IsMatched = true;
    r.Evidence = {Sprintf("The resource reached %.2f%%, in the past %d days", *value, days)};
  }
  return r;
}

RuleResult evalDrivers(const Context& ctx, const features::FeatureGetter& getter,
                       const std::vector<features::DriverID>& expected,
                       const std::vector<features::DriverStatus>& accepted) {
  auto drivers =
      features::TypedValueRef<features::DriversCollection>(ctx, getter, features::kDrivers);
  if (!drivers) return FailedResult(drivers.error());
  // One status per driver ID; when an ID is listed more than once, the highest status wins.
  std::map<std::string, features::DriverStatus> status;
  for (const features::Driver& d : **drivers) {
    auto [it, inserted] = status.emplace(d.ID.String(), d.Status);
    if (!inserted && d.Status > it->second) it->second = d.Status;
  }
  std::vector<std::string> lines;
  std::vector<std::string> inconclusive;
  bool missing = false;
  for (const features::DriverID& id : expected) {
    auto it = status.find(id.String());
    // An ID absent from the list and an ID present only with status 0 both count as missing.
    if (it == status.end() || it->second == kDriverNoStatus) {
      lines.push_back(Sprintf("Driver %s - Missing", id.String()));
      missing = true;
    } else if (std::find(accepted.begin(), accepted.end(), it->second) != accepted.end()) {
      lines.push_back(Sprintf("Driver %s - OK", id.String()));
    } else {
      lines.push_back(Sprintf("Driver %s - Inconclusive data", id.String()));
      inconclusive.push_back(id.String());
    }
  }
  RuleResult r;
  // Missing outranks inconclusive: one missing driver gives a matched result with a line for every
  // expected driver.
  if (missing) {
    // Every line begins with "Driver ", so sorting orders the lines by driver ID rather than by
    // the order of expected.
    std::sort(lines.begin(), lines.end());
    r.IsMatched = true;
    r.Evidence = std::move(lines);
  } else if (!inconclusive.empty()) {
    std::string joined;
    for (const std::string& id : inconclusive) {
      if (!joined.empty()) joined += ", ";
      joined += id;
    }
    r.Error = Sprintf("inconclusive data for drivers: %s", joined);
  }
  return r;
}

}  // namespace kavet::assess
