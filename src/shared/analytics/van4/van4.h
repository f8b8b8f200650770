// The usage-analytics collector as the jobs of the service see it: events with a name and
// named parameters, and categorised errors. Until the analytics subsystem exists the only
// collector is NopCollector, which drops everything. Implementations serialise their own
// sends; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::van4 {

using ParamValue = std::variant<int64_t, std::string>;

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

}  // namespace kavet::van4
