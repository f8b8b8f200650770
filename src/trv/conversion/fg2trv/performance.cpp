// Performance samples: one sample of a guest collection, or the recent timed samples of an
// inventory source up to a cap.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "logging/applogger/applogger.h"
#include "trv/conversion/fg2trv/fg2trv.h"
#include "trv/conversion/fg2trv/internal.h"

namespace kavet::fg2trv {

namespace {

using trevanta::PerformanceSample;

// The value, or nothing: silently when missing, with an error line when mistyped.
template <class T>
std::optional<T> convertFeature(const Context& ctx, const features::FeatureGetter& fg,
                                std::string_view id) {
  // Shared by Guest for the optional metrics, so a missing metric is quiet while a wrong type
  // still leaves a log line.
  auto v = features::TypedValue<T>(ctx, fg, id);
  if (v) return std::move(*v);
  if (!Is<features::ErrorFeatureDataMissing>(v.error())) {
    applogger::FromContextOrDiscard(ctx).Error(v.error(), Sprintf("Getting %q from feature getter", id));
  }
  return std::nullopt;
}

// Both bounds are inclusive, so 0 and 100 are kept; NaN fails both comparisons and is rejected.
bool InPercentRange(double v) { return v >= 0 && v <= 100; }

void SetCPU(const applogger::Logger& log, PerformanceSample& s, double v) {
  // An out-of-range value only leaves Cpu unset; the rest of the sample is still filled and kept.
  if (!InPercentRange(v)) {
    log.Warning(Sprintf("CPU utilization should be between 0 and 100, got: %f, dropping the sample", v));
    return;
  }
  s.Cpu = trevanta::CpuUsageSample{v, {}, {}};
}

void SetMemory(const applogger::Logger& log, PerformanceSample& s, double v) {
  if (!InPercentRange(v)) {
    log.Warning(
        Sprintf("Memory utilization should be between 0 and 100, got: %f, dropping the sample", v));
    return;
  }
  s.Memory = trevanta::MemoryUsageSample{v, {}, {}};
}

std::optional<std::vector<PerformanceSample>> Guest(const Context& ctx,
                                                    const features::FeatureGetter& fg) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto ts = features::TypedValue<Time>(ctx, fg, features::kTimestamp);
  // Unlike the metrics, the timestamp is required: without it the whole guest sample is dropped
  // and even a plain missing value is logged as an error.
  if (!ts) {
    log.Error(ts.error(), "Getting Timestamp from feature getter");
    return std::nullopt;
  }
  PerformanceSample s;
  s.SampleTime = internal::TimeText(*ts);
  if (auto cpu = convertFeature<double>(ctx, fg, features::kCPUUtilization)) SetCPU(log, s, *cpu);
  if (auto mem = convertFeature<double>(ctx, fg, features::kMemoryUtilization)) {
    SetMemory(log, s, *mem);
  }
  if (auto iops = convertFeature<double>(ctx, fg, features::kDiskIOPS)) {
    // Disk IOPS fill only the average; read and write IOPS stay unset in guest samples.
    s.Disk = trevanta::DiskUsageSample{};
    s.Disk->AverageIops = *iops;
  }
  if (auto net = convertFeature<features::NetworkUsageSample>(ctx, fg, features::kNetworkUsage)) {
    s.Network = trevanta::NetworkUsageSample{net->EgressBPS, net->IgressBPS, {}, {}};
  }
  // A sample with only a time is not reported, e.g. when both utilizations were out of range and
  // no disk or network data was present.
  if (!s.Cpu && !s.Memory && !s.Disk && !s.Network) return std::nullopt;
  return std::vector<PerformanceSample>{std::move(s)};
}

std::optional<std::vector<PerformanceSample>> Inventory(const Context& ctx,
                                                        const features::FeatureGetter& fg,
                                                        int cap, const Clock& clock) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("InventoryPerfSamples");
  auto samples = features::TypedValueRef<features::ListOf<features::InventoryPerfSample>>(
      ctx, fg, features::kInventoryPerfSamples);
  if (!samples) {
    if (!Is<features::ErrorFeatureDataMissing>(samples.error())) {
      log.Error(samples.error(), "Getting InventoryPerfSamples from feature getter");
    }
    return std::nullopt;
  }
  std::vector<PerformanceSample> out;
  const Time now = clock.Now();
  for (const features::InventoryPerfSample& in : **samples) {
    // The cap is checked before the age filter, so it limits kept samples, not samples read; a cap
    // of 0 or below returns an empty list rather than nothing.
    if (int64_t(out.size()) >= cap) break;
    // Samples older than MaxSampleAge relative to the injected clock are skipped, so tests can fix
    // now.
    if (now.Sub(in.Timestamp) > MaxSampleAge) continue;
    PerformanceSample s;
    s.SampleTime = internal::TimeText(in.Timestamp);
    // Looks up one metric by its index; absent ones give nothing instead of a default of 0.
    auto metric = [&](int64_t m) -> std::optional<double> {
      auto it = in.Metrics.find(features::PerformanceMetric(m));
      if (it == in.Metrics.end()) return std::nullopt;
      return it->second;
    };
    // Indices 0 and 1 feed CPU and memory and get the same 0–100 check as the guest path.
    if (auto v = metric(0)) SetCPU(log, s, *v);
    if (auto v = metric(1)) SetMemory(log, s, *v);
    // Network needs both indices 4 and 5; with only one present no network member is set, and the
    // order is egress then ingress.
    if (auto ingress = metric(4), egress = metric(5); ingress && egress) {
      s.Network = trevanta::NetworkUsageSample{*egress, *ingress, {}, {}};
    }
    if (auto read = metric(2), write = metric(3); read && write) {
      s.Disk = trevanta::DiskUsageSample{};
      s.Disk->AverageReadIops = *read;
      s.Disk->AverageWriteIops = *write;
    }
    // Unlike Guest, an inventory sample with no metric at all is still kept, holding only its
    // time.
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::optional<std::vector<PerformanceSample>> ConvertPerformanceSamples(
    const Context& ctx, const features::FeatureGetter& fg, std::string_view sourceType, int cap,
    const Clock& clock) {
  // cap and clock matter only for inventory sources; any unknown source type gives nothing.
  if (sourceType == kSourceGuest) return Guest(ctx, fg);
  if (sourceType == kSourceInventory) return Inventory(ctx, fg, cap, clock);
  return std::nullopt;
}

}  // namespace kavet::fg2trv
