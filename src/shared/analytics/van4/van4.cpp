#include "shared/analytics/van4/van4.h"

namespace kavet::van4 {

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

}  // namespace kavet::van4
