/*
 * Builds the common Event form of each usage record: the record's Name() plus its parameters in a
 * fixed key order. Keys need not match field names: RawDataType goes out as "rdi_type" and
 * ArchiveSize as "archive_bytes". Optional parameters are appended, in order, only when non-empty.
 * No context parameters are added here; the collector stamps them when the Event is sent.
 */
#include "shared/analytics/van4/events.h"

namespace kavet::van4 {

Event InstalledModeServerStatisticsEvent::ToEvent() const {
  return {Name(),
          {{"action_id", ActionID},
           {"servers_count", ServersCount},
           {"last_perf_successful_count", LastPerformanceSuccessfulCount},
           {"last_full_successful_count", LastFullSuccessfulCount},
           {"active_full_successful_count", ActiveFullSuccessfulCount},
           {"active_perf_successful_count", ActivePerformanceSuccessfulCount},
           {"active_vcenter_inventory_successful_count", ActiveVCenterInventorySuccessfulCount},
           {"frames_count", FramesCount},
           {"frames_size_mib", FramesSizeMiB}}};
}

Event InstalledModeCollectionAttemptsEvent::ToEvent() const {
  return {Name(),
          {{"action_id", ActionID},
           {"full_guest_attempts_success_count", FullGuestAttemptsSuccessCount},
           {"full_guest_attempts_error_count", FullGuestAttemptsErrorCount},
           {"perf_guest_attempts_success_count", PerfGuestAttemptsSuccessCount},
           {"perf_guest_attempts_error_count", PerfGuestAttemptsErrorCount}}};
}

Event VMFeaturesStatisticsEvent::ToEvent() const {
  return {Name(),
          {{"action_id", ActionID},
           {"feature_id", FeatureID},
           {"rdi_type", RawDataType},
           {"success_count", SuccessCount},
           {"error_count", ErrorCount}}};
}

Event VCenterDiscoveryEvent::ToEvent() const {
  return {Name(),
          {{"action_id", ActionID},
           {"duration_msec", Duration},
           {"is_error", IsError},
           {"total_vms", int64_t{TotalVMs}},
           {"vms_count", int64_t{VMsCount}},
           {"performance_collection", PerformanceCollection}}};
}

Event AWSDiscoveryEvent::ToEvent() const {
  Event e{Name(),
          {{"action_id", ActionID},
           {"duration_msec", Duration},
           {"is_error", IsError},
           {"vms_count", int64_t{VMsCount}},
           {"assets_count", int64_t{AssetsCount}},
           {"ssm_errors", int64_t{SSMErrors}},
           {"ssm_info", int64_t{SSMInfo}},
           {"volumes_errors", int64_t{VolumesErrors}}}};
  // asset_type follows volumes_errors and is added only when AssetType is set; an empty one sends
  // no key at all, not an empty string.
  if (!AssetType.empty()) e.Params.emplace_back("asset_type", AssetType);
  return e;
}

Event CollectionScriptStatsEvent::ToEvent() const {
  return {Name(),
          {{"action_id", ActionID},
           {"target_os", TargetOS},
           {"duration_msec", Duration},
           {"archive_bytes", ArchiveSize},
           {"monitoring_enabled", MonitoringEnabled},
           {"cpu_usage", CPUUsage},
           {"peak_memory", PeakMemory},
           {"peak_memory_stage", PeakMemoryStage}}};
}

Event IPCredentialsMatchingEvent::ToEvent() const {
  return {Name(), {{"action_id", ActionID}, {"credentials_count", CredentialsCount}}};
}

Event VMWareToolsErrorEvent::ToEvent() const {
  return {Name(),
          {{"action_id", ActionID},
           {"target_os", TargetOS},
           {"stage", Stage},
           {"error_code", ErrorCode},
           {"vim_error", VimError}}};
}

Event VMWareToolsCollectionResult::ToEvent() const {
  return {Name(), {{"action_id", ActionID}, {"target_os", TargetOS}, {"is_error", IsError}}};
}

Event ActionEvent::ToEvent() const {
  // action_id and params are added only when non-empty, around the always-present action. For
  // example, ActionID "", Action "scan" and Params "" give just action=scan.
  Event e{Name(), {}};
  if (!ActionID.empty()) e.Params.emplace_back("action_id", ActionID);
  e.Params.emplace_back("action", Action);
  if (!Params.empty()) e.Params.emplace_back("params", Params);
  return e;
}

Event ActionResultEvent::ToEvent() const {
  return {Name(), {{"action_id", ActionID}, {"duration_msec", Duration}, {"is_error", IsError}}};
}

Event ActionErrorEvent::ToEvent() const {
  Event e{Name(), {{"action_id", ActionID}}};
  if (!CategorizedError.empty()) e.Params.emplace_back("categorized_error", CategorizedError);
  return e;
}

// No parameters of its own; the sent event carries only the collector's context parameters.
Event ServiceStartEvent::ToEvent() const { return {Name(), {}}; }

Event ServiceStopEvent::ToEvent() const { return {Name(), {{"duration_msec", Duration}}}; }

}  // namespace kavet::van4
