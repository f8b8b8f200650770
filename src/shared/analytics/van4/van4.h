// The usage-analytics collector as the jobs of the service see it: events with a name and
// named parameters (text, integer, bool or float), and categorised errors. Until the analytics
// subsystem exists the only collector that would send is NopCollector, which drops everything;
// RecordingCollector keeps the events for tests and the developer driver. Implementations
// serialise their own sends; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::van4 {

using ParamValue = std::variant<int64_t, std::string, bool, double>;

struct Event {
  std::string Name;
  std::vector<std::pair<std::string, ParamValue>> Params;  // in order
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void CollectEvent(const Context& ctx, const Event& e) = 0;
  // An "action_error" event with the category and the context's action ID.
  virtual void CollectError(const Context& ctx, const std::string& category) = 0;
  virtual Status Close() = 0;

  // "discovery_job": one vCenter collection's run time (milliseconds as given), the VMs found
  // and collected, whether it failed and whether performance data were collected; with the
  // context's action ID.
  void CollectVCenterDiscovery(const Context& ctx, int64_t durationMsec, int32_t totalVMs,
                               int32_t collectedVMs, bool isError, bool performanceCollection);
  // "aws_discovery": one AWS collection; the duration in whole milliseconds, the collected
  // count as both vms_count and assets_count; with the context's action ID.
  void CollectAWSDiscovery(const Context& ctx, const std::string& assetType, Duration duration,
                           int32_t collectedAssets, int32_t ssmErrors, int32_t ssmInfo,
                           int32_t volumesErrors, bool isError);
};

class NopCollector final : public Collector {
 public:
  void CollectEvent(const Context&, const Event&) override {}
  void CollectError(const Context&, const std::string&) override {}
  Status Close() override { return Ok(); }
};

struct InstalledModeServerStatisticsEvent {
  std::string ActionID;
  int64_t ServersCount = 0;
  int64_t LastPerformanceSuccessfulCount = 0;
  int64_t LastFullSuccessfulCount = 0;
  int64_t ActiveFullSuccessfulCount = 0;
  int64_t ActivePerformanceSuccessfulCount = 0;
  int64_t ActiveVCenterInventorySuccessfulCount = 0;
  int64_t FramesCount = 0;
  int64_t FramesSizeMiB = 0;
  Event ToEvent() const;
};

struct InstalledModeCollectionAttemptsEvent {
  std::string ActionID;
  int64_t FullGuestAttemptsSuccessCount = 0;
  int64_t FullGuestAttemptsErrorCount = 0;
  int64_t PerfGuestAttemptsSuccessCount = 0;
  int64_t PerfGuestAttemptsErrorCount = 0;
  Event ToEvent() const;
};

struct VMFeaturesStatisticsEvent {
  std::string ActionID;
  std::string FeatureID;
  std::string RawDataType;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  Event ToEvent() const;
};

struct VCenterDiscoveryEvent {
  std::string ActionID;
  int64_t Duration = 0;  // milliseconds
  bool IsError = false;
  int32_t TotalVMs = 0;
  int32_t VMsCount = 0;
  bool PerformanceCollection = false;
  Event ToEvent() const;
};

struct AWSDiscoveryEvent {
  std::string ActionID;
  int64_t Duration = 0;  // milliseconds
  bool IsError = false;
  int32_t VMsCount = 0;
  int32_t AssetsCount = 0;
  int32_t SSMErrors = 0;
  int32_t SSMInfo = 0;
  int32_t VolumesErrors = 0;
  std::string AssetType;  // left out when empty
  Event ToEvent() const;
};

// Sent after a collection script ran: "linux" from the SSH collector, "windows" from the WMI
// script transfer.
struct CollectionScriptStatsEvent {
  std::string ActionID;
  std::string TargetOS;
  int64_t Duration = 0;  // milliseconds
  int64_t ArchiveSize = 0;
  bool MonitoringEnabled = false;
  double CPUUsage = 0;
  double PeakMemory = 0;
  std::string PeakMemoryStage;
  Event ToEvent() const;
};

struct IPCredentialsMatchingEvent {
  std::string ActionID;
  int64_t CredentialsCount = 0;
  Event ToEvent() const;
};

struct VMWareToolsErrorEvent {
  std::string ActionID;
  std::string TargetOS;
  std::string Stage;
  int64_t ErrorCode = -1;  // -1: no guest-operation error code
  std::string VimError;
  Event ToEvent() const;
};

struct VMWareToolsCollectionResult {
  std::string ActionID;
  std::string TargetOS;
  bool IsError = false;
  Event ToEvent() const;
};

// Keeps every event it is given, errors as "action_error" events, in order; sends nothing.
// The optional callback sees each event as it arrives (under the collector's lock).
class RecordingCollector final : public Collector {
 public:
  using Callback = std::function<void(const Event&)>;
  RecordingCollector() = default;
  explicit RecordingCollector(Callback cb) : callback_(std::move(cb)) {}

  void CollectEvent(const Context& ctx, const Event& e) override;
  void CollectError(const Context& ctx, const std::string& category) override;
  Status Close() override { return Ok(); }

  std::vector<Event> Events() const;

 private:
  mutable std::mutex mu_;
  Callback callback_;
  std::vector<Event> events_;
};

}  // namespace kavet::van4

#include "shared/analytics/van4/scheduling_events.h"  // IWYU pragma: export
