// The usage event records: each has its event name and its own parameters in their order and
// types, and ToEvent() gives the common Event form that the collector stamps with the context
// parameters. Senders fill a record and hand ToEvent() to CollectEvent; the collector's own
// methods build theirs. Records that carry "action_id" take it from the sender's context.
#pragma once

#include <cstdint>
#include <string>

#include "shared/analytics/van4/van4.h"

namespace kavet::van4 {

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
  std::string Name() const { return "installed_mode_server_statistics"; }
  Event ToEvent() const;
};

struct InstalledModeCollectionAttemptsEvent {
  std::string ActionID;
  int64_t FullGuestAttemptsSuccessCount = 0;
  int64_t FullGuestAttemptsErrorCount = 0;
  int64_t PerfGuestAttemptsSuccessCount = 0;
  int64_t PerfGuestAttemptsErrorCount = 0;
  std::string Name() const { return "installed_mode_collection_attempts_statistics"; }
  Event ToEvent() const;
};

struct VMFeaturesStatisticsEvent {
  std::string ActionID;
  std::string FeatureID;
  std::string RawDataType;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  std::string Name() const { return "features"; }
  Event ToEvent() const;
};

struct VCenterDiscoveryEvent {
  std::string ActionID;
  int64_t Duration = 0;  // milliseconds
  bool IsError = false;
  int32_t TotalVMs = 0;
  int32_t VMsCount = 0;
  bool PerformanceCollection = false;
  std::string Name() const { return "discovery_job"; }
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
  std::string Name() const { return "aws_discovery"; }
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
  std::string Name() const { return "collection_script_stats"; }
  Event ToEvent() const;
};

struct IPCredentialsMatchingEvent {
  std::string ActionID;
  int64_t CredentialsCount = 0;
  std::string Name() const { return "ip_credentials_matching"; }
  Event ToEvent() const;
};

struct VMWareToolsErrorEvent {
  std::string ActionID;
  std::string TargetOS;
  std::string Stage;
  int64_t ErrorCode = -1;  // -1: no guest-operation error code
  std::string VimError;
  std::string Name() const { return "vmware_tools_error"; }
  Event ToEvent() const;
};

struct VMWareToolsCollectionResult {
  std::string ActionID;
  std::string TargetOS;
  bool IsError = false;
  std::string Name() const { return "vmware_tools_collection_result"; }
  Event ToEvent() const;
};

// A command of a command-line front end; action_id and params are left out when empty.
struct ActionEvent {
  std::string ActionID;
  std::string Action;
  std::string Params;
  std::string Name() const { return "action"; }
  Event ToEvent() const;
};

struct ActionResultEvent {
  std::string ActionID;
  int64_t Duration = 0;  // milliseconds
  bool IsError = false;
  std::string Name() const { return "action_result"; }
  Event ToEvent() const;
};

// categorized_error is left out when empty (every category is a non-empty text).
struct ActionErrorEvent {
  std::string ActionID;
  van4::CategorizedError CategorizedError;
  std::string Name() const { return "action_error"; }
  Event ToEvent() const;
};

struct ServiceStartEvent {
  std::string Name() const { return "service_start"; }
  Event ToEvent() const;
};

// The service's running time in whole milliseconds.
struct ServiceStopEvent {
  int64_t Duration = 0;
  std::string Name() const { return "service_stop"; }
  Event ToEvent() const;
};

}  // namespace kavet::van4
