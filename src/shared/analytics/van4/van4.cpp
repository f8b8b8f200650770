#include "shared/analytics/van4/van4.h"

#include <chrono>

#include "util/uuidctx/uuidctx.h"

namespace kavet::van4 {

void Collector::CollectVCenterDiscovery(const Context& ctx, int64_t durationMsec,
                                        int32_t totalVMs, int32_t collectedVMs, bool isError,
                                        bool performanceCollection) {
  CollectEvent(ctx, VCenterDiscoveryEvent{.ActionID = uuidctx::FromContextOrEmpty(ctx),
                                          .Duration = durationMsec,
                                          .IsError = isError,
                                          .TotalVMs = totalVMs,
                                          .VMsCount = collectedVMs,
                                          .PerformanceCollection = performanceCollection}
                        .ToEvent());
}

void Collector::CollectAWSDiscovery(const Context& ctx, const std::string& assetType,
                                    Duration duration, int32_t collectedAssets, int32_t ssmErrors,
                                    int32_t ssmInfo, int32_t volumesErrors, bool isError) {
  CollectEvent(
      ctx,
      AWSDiscoveryEvent{
          .ActionID = uuidctx::FromContextOrEmpty(ctx),
          .Duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(),
          .IsError = isError,
          .VMsCount = collectedAssets,
          .AssetsCount = collectedAssets,
          .SSMErrors = ssmErrors,
          .SSMInfo = ssmInfo,
          .VolumesErrors = volumesErrors,
          .AssetType = assetType}
          .ToEvent());
}

Event InstalledModeServerStatisticsEvent::ToEvent() const {
  return {"installed_mode_server_statistics",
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
  return {"installed_mode_collection_attempts_statistics",
          {{"action_id", ActionID},
           {"full_guest_attempts_success_count", FullGuestAttemptsSuccessCount},
           {"full_guest_attempts_error_count", FullGuestAttemptsErrorCount},
           {"perf_guest_attempts_success_count", PerfGuestAttemptsSuccessCount},
           {"perf_guest_attempts_error_count", PerfGuestAttemptsErrorCount}}};
}

Event VMFeaturesStatisticsEvent::ToEvent() const {
  return {"features",
          {{"action_id", ActionID},
           {"feature_id", FeatureID},
           {"rdi_type", RawDataType},
           {"success_count", SuccessCount},
           {"error_count", ErrorCount}}};
}

Event VCenterDiscoveryEvent::ToEvent() const {
  return {"discovery_job",
          {{"action_id", ActionID},
           {"duration_msec", Duration},
           {"is_error", IsError},
           {"total_vms", int64_t{TotalVMs}},
           {"vms_count", int64_t{VMsCount}},
           {"performance_collection", PerformanceCollection}}};
}

Event AWSDiscoveryEvent::ToEvent() const {
  Event e{"aws_discovery",
          {{"action_id", ActionID},
           {"duration_msec", Duration},
           {"is_error", IsError},
           {"vms_count", int64_t{VMsCount}},
           {"assets_count", int64_t{AssetsCount}},
           {"ssm_errors", int64_t{SSMErrors}},
           {"ssm_info", int64_t{SSMInfo}},
           {"volumes_errors", int64_t{VolumesErrors}}}};
  if (!AssetType.empty()) e.Params.emplace_back("asset_type", AssetType);
  return e;
}

Event CollectionScriptStatsEvent::ToEvent() const {
  return {"collection_script_stats",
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
  return {"ip_credentials_matching",
          {{"action_id", ActionID}, {"credentials_count", CredentialsCount}}};
}

Event VMWareToolsErrorEvent::ToEvent() const {
  return {"vmware_tools_error",
          {{"action_id", ActionID},
           {"target_os", TargetOS},
           {"stage", Stage},
           {"error_code", ErrorCode},
           {"vim_error", VimError}}};
}

Event VMWareToolsCollectionResult::ToEvent() const {
  return {"vmware_tools_collection_result",
          {{"action_id", ActionID}, {"target_os", TargetOS}, {"is_error", IsError}}};
}

void RecordingCollector::CollectEvent(const Context&, const Event& e) {
  std::lock_guard lock(mu_);
  events_.push_back(e);
  if (callback_) callback_(e);
}

void RecordingCollector::CollectError(const Context& ctx, const std::string& category) {
  Event e{"action_error", {{"action_id", uuidctx::FromContextOrEmpty(ctx)}}};
  if (!category.empty()) e.Params.emplace_back("categorized_error", category);
  CollectEvent(ctx, e);
}

std::vector<Event> RecordingCollector::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace kavet::van4
