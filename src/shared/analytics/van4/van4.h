// The usage-analytics collector: every subsystem takes it from its context and hands it events
// without waiting. The collector stamps each event with the parameters of this run (session,
// version, environment, entrypoint, OS, connection mode) and gives it to its sender (the
// Tallyline client, or the no-op one while analytics are off), which queues and posts it from a
// task of its own. The consent switch replaces the sender (UpdateClient, Disable), registration
// sets the mode. Event records are built in the common Event form (a name and ordered own
// parameters; events.h). RecordingCollector keeps events for tests and the developer driver.
// Thread safety: every method may be called from any thread; one lock guards the sender and
// the parameters, and no method waits on the network except Close and UpdateClient, which wait
// for the old sender's task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "migration_shared/env_metadata/env_metadata.h"
#include "migration_shared/tallyline/tallyline.h"

namespace kavet::cmdutils {
class Command;
}  // namespace kavet::cmdutils
namespace kavet::analytics {
class MetadataDBWithTransaction;
}  // namespace kavet::analytics
namespace kavet::assess {
struct Assessment;
}  // namespace kavet::assess

namespace kavet::van4 {

using ParamValue = std::variant<int64_t, std::string, bool, double>;

// The common form of an event record: its name and its own parameters, in order (records
// leave out what their table marks as omitted when empty).
struct Event {
  std::string Name;
  std::vector<std::pair<std::string, ParamValue>> Params;  // in order
};

// "service" for the running service's collector, "internal" for a stand-by one.
using Entrypoint = std::string;
inline constexpr char kEntrypointService[] = "service";
inline constexpr char kEntrypointInternal[] = "internal";

// "online" (registered with Trevanta), "offline", or empty until set.
using Mode = std::string;
inline constexpr char kModeOnline[] = "online";
inline constexpr char kModeOffline[] = "offline";

// The parameters sent first in every event's params object.
struct ContextParams {
  std::string SessionID;                // "session_id"
  std::string EnagagementTime = "0";    // "engagement_time_msec", always the text "0"
  std::string Version;                  // "version"
  envmetadata::Environment Environment; // "environment", left out when empty
  bool Interactive = false;             // "interactive", left out when false
  van4::Entrypoint Entrypoint;          // "entrypoint"
  envmetadata::OS OS;                   // "os"
  van4::Mode Mode;                      // "mode", left out when empty
};

// A new session ID, the program version, the detected environment and terminal flag, the
// entrypoint, the build's OS and no mode; every call asks afresh.
ContextParams NewContextParams(const Entrypoint& entrypoint);

// The category of an "action_error" event.
using CategorizedError = std::string;
inline constexpr char kAWSJobExecuterPanic[] = "AWSJobExecuterPanic";
inline constexpr char kAssessmentFailure[] = "AssessmentFailure";
inline constexpr char kDBVersionHistoryError[] = "DBVersionHistoryError";
inline constexpr char kFeaturesStatistics[] = "FeaturesStatistics";
inline constexpr char kFramesStatisticsError[] = "FramesStatisticsError";
inline constexpr char kNoAssetsToAssess[] = "NoAssetsToAssess";
inline constexpr char kNoDataSentToTrevanta[] = "NoDataSentToTrevanta";
inline constexpr char kPeriodicCollectorPanic[] = "PeriodicCollectorPanic";
inline constexpr char kPeriodicCollectorResultPanic[] = "PeriodicCollectorResultPanic";
inline constexpr char kReportGenerationFailure[] = "ReportGenerationFailure";
inline constexpr char kSSHFingerprintError[] = "SSHFingerprintError";
inline constexpr char kSSHGuestCollectError[] = "SSHGuestCollectError";
inline constexpr char kScannerPanic[] = "ScannerPanic";
inline constexpr char kServersStatisticsError[] = "ServersStatisticsError";
inline constexpr char kVCenterJobExecuterPanic[] = "VCenterJobExecuterPanic";
inline constexpr char kVCenterPartialPerformanceCollection[] =
    "VCenterPartialPerformanceCollection";
inline constexpr char kVSphereServerUnsupportedTLSError[] = "VSphereServerUnsupportedTLSError";

// An event the collector stamps with its parameters before handing it to the sender.
class KavetCustomEvent : public tallyline::CustomEvent {
 public:
  virtual void SetContextParams(const ContextParams& params) = 0;
};

// An Event record as a KavetCustomEvent: the context keys first, then the record's own.
class StampedEvent final : public KavetCustomEvent {
 public:
  explicit StampedEvent(Event e) : event_(std::move(e)) {}
  std::string Name() const override { return event_.Name; }
  void SetContextParams(const ContextParams& params) override { params_ = params; }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
  const Event& event() const { return event_; }
  const ContextParams& contextParams() const { return params_; }

 private:
  ContextParams params_;
  Event event_;
};

class Collector {
 public:
  Collector(applogger::Logger log, tallyline::ClientPtr mpClient, ContextParams params);
  virtual ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // An event record in the common form, stamped and handed over.
  virtual void CollectEvent(const Context& ctx, const Event& e);
  // A ready-made event; none logs "Event is nil". The event must not change afterwards.
  void CollectEvent(const Context& ctx, std::shared_ptr<KavetCustomEvent> e);
  // "action_error" with the category and the context's action ID.
  virtual void CollectError(const Context& ctx, const CategorizedError& err);
  // "discovery_job": one vCenter collection's run time (milliseconds as given), the VMs found
  // and collected, whether it failed and whether performance data were collected.
  void CollectVCenterDiscovery(const Context& ctx, int64_t durationMsec, int32_t totalVMs,
                               int32_t collectedVMs, bool isError, bool performanceCollection);
  // "aws_discovery": the duration in whole milliseconds, the collected count as both vms_count
  // and assets_count.
  void CollectAWSDiscovery(const Context& ctx, const std::string& assetType, Duration duration,
                           int32_t collectedAssets, int32_t ssmErrors, int32_t ssmInfo,
                           int32_t volumesErrors, bool isError);
  // "action": the command path the arguments select (joined with "_") and the flags given.
  void CollectCommand(const Context& ctx, const cmdutils::Command& cmd,
                      std::span<const std::string> args);
  // "action_result": the duration as given and whether the command failed.
  void CollectCommandResult(const Context& ctx, const Error& commandErr, int64_t durationMsec);
  // "vms" and "framework": what the assessments (asset ID to assessment) add to what was
  // reported before, remembered in db. Failures are only logged. Defined in assets.cpp
  // (library kavet_van4_assets).
  void CollectAssets(const Context& ctx, analytics::MetadataDBWithTransaction& db,
                     const std::map<std::string, std::shared_ptr<assess::Assessment>>& assessments);

  // Posts what is queued and ends the sender; later events are dropped ("Event after close").
  virtual Status Close();
  // Switches to the no-op sender; what the old one holds is dropped.
  Status Disable();
  // Switches to `mpClient`; what the old sender holds is dropped.
  Status UpdateClient(tallyline::ClientPtr mpClient);
  // The mode of every later event.
  void SetMode(const Mode& mode);

  ContextParams contextParams() const;
  std::string clientString() const;

 protected:
  // For test doubles that override the sending methods: the no-op sender, empty parameters.
  Collector();

 private:
  void send(const Context& ctx, Event e);

  const applogger::Logger log_;
  mutable std::mutex mu_;
  tallyline::ClientPtr mpClient_;
  ContextParams contextParams_;
  bool closed_ = false;
};
using CollectorPtr = std::shared_ptr<Collector>;

CollectorPtr NewCollector(const applogger::Logger& log, tallyline::ClientPtr mpClient,
                          ContextParams params);
// The no-op sender and NewContextParams of the entrypoint.
CollectorPtr NewNopCollector(const applogger::Logger& log, const Entrypoint& entrypoint);

// KAVET_OVERRIDE_ANALYTICS_TIMEOUT_SECONDS as whole seconds (an optional sign, then digits).
std::pair<Duration, bool> GetRequestTimeout();
// KAVET_OVERRIDE_ANALYTICS_MEASUREMENT_ID / _API_SECRET and whether each is set (also empty).
std::pair<std::string, bool> GetMeasurementID();
std::pair<std::string, bool> GetAPISecret();

// A collector over a sender that keeps every event it is given, in order (errors as
// "action_error" events), and sends nothing. The optional callback sees each event as it
// arrives (under the collector's lock).
class RecordingCollector final : public Collector {
 public:
  using Callback = std::function<void(const Event&)>;
  RecordingCollector();
  explicit RecordingCollector(Callback cb);

  std::vector<Event> Events() const;
  // The stamped events as the sender received them.
  std::vector<std::shared_ptr<const StampedEvent>> Stamped() const;

 private:
  class recordingClient;
  explicit RecordingCollector(std::shared_ptr<recordingClient> client);
  std::shared_ptr<recordingClient> client_;
};

}  // namespace kavet::van4

// The event records.
#include "shared/analytics/van4/events.h"
#include "shared/analytics/van4/scheduling_events.h"  // IWYU pragma: export
