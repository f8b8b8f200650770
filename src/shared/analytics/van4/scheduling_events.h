// The event records the collection scheduling, the IP range scan and the frame upload send
// through Collector::CollectEvent: one record per kind, its parameters in their fixed order and
// types (the collector adds its context parameters). Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "shared/analytics/van4/van4.h"

namespace kavet::van4 {

// A queued job still running after its timeout and grace.
struct AbandonedCollectionJob {
  // May be empty; an empty ID is still sent as an empty action_id string, not left out.
  std::string ActionID;
  // The job's type text, such as "SSH_Full".
  std::string Type;
  Event ToEvent() const {
    return {"abandoned_collection_job", {{"action_id", ActionID}, {"type", Type}}};
  }
};

// The end of a guest dispatch loop that had a collectable server.
struct GuestDispatchEvent {
  std::string CollectionMode;
  // Both counts are sent as given; nothing here checks that the collected count is at most the
  // collectable count.
  int64_t CollectableServersCount = 0;
  int64_t CollectedServersCount = 0;
  int64_t DurationMsec = 0;
  // Unlike most records here, it carries no action_id.
  Event ToEvent() const {
    return {"guest_dispatch",
            {{"collection_mode", CollectionMode},
             {"collectable_servers_count", CollectableServersCount},
             {"collected_servers_count", CollectedServersCount},
             {"duration_msec", DurationMsec}}};
  }
};

struct IPRangeScanCompletedEvent {
  std::string ActionID;
  int64_t RangeSize = 0;
  int64_t DurationMsec = 0;
  // Status text as given, such as "Completed"; no fixed set of values is checked here.
  std::string Status;
  int64_t ResponsiveIPs = 0;
  int64_t AuthFailed = 0;
  int64_t Duplicates = 0;
  int64_t CredentialsMatched = 0;
  // Keys follow the field order exactly. The test fills these records by position, so moving a
  // field shifts which value each key receives.
  Event ToEvent() const {
    return {"ip_range_scan_completed",
            {{"action_id", ActionID},
             {"range_size", RangeSize},
             {"duration_msec", DurationMsec},
             {"status", Status},
             {"responsive_ips", ResponsiveIPs},
             {"auth_failed", AuthFailed},
             {"duplicates", Duplicates},
             {"credentials_matched", CredentialsMatched}}};
  }
};

struct IPPingScanEvent {
  std::string ActionID;
  int64_t RangeSize = 0;
  int64_t DurationMsec = 0;
  // Stopped and IsError are sent independently, so both may be true.
  bool Stopped = false;
  bool IsError = false;
  int64_t ResponsiveIPs = 0;
  Event ToEvent() const {
    return {"ip_pings_scan",
            {{"action_id", ActionID},
             {"range_size", RangeSize},
             {"duration_msec", DurationMsec},
             {"stopped", Stopped},
             {"is_error", IsError},
             {"responsive_ips", ResponsiveIPs}}};
  }
};

// The installed-mode counterpart of IPCredentialsMatchingEvent, adding duration, status and fail
// reason.
struct InstalledModeIPCredentialsMatchingEvent {
  std::string ActionID;
  int64_t CredentialsCount = 0;
  int64_t DurationMsec = 0;
  std::string Status;
  // fail_reason is sent even when empty, unlike the optional keys of ActionEvent and
  // ActionErrorEvent.
  std::string FailReason;
  Event ToEvent() const {
    return {"installed_mode_ip_credentials_matching",
            {{"action_id", ActionID},
             {"credentials_count", CredentialsCount},
             {"duration_msec", DurationMsec},
             {"status", Status},
             {"fail_reason", FailReason}}};
  }
};

// One frame upload run.
struct ExportTRVEvent {
  std::string ActionID;
  int64_t SentFrames = 0;
  int64_t FailedFrames = 0;
  int64_t UnsupportedFrames = 0;
  int64_t SentRequests = 0;
  int64_t RequestsTries = 0;
  int64_t FailedRequestsTries = 0;
  int64_t SentMiB = 0;
  // Averages and percentiles are whole int64_t values; any rounding happens in the sender.
  int64_t AverageFrameSize = 0;
  int64_t P50FrameSize = 0;
  int64_t P90FrameSize = 0;
  int64_t AverageFramesPerRequest = 0;
  int64_t AverageRequestSize = 0;
  int64_t DurationMsec = 0;
  // The test's values 1 to 13 map, in declaration order, to sent_frames through duration_msec, so
  // this list and the field order must stay aligned.
  Event ToEvent() const {
    return {"export_trv",
            {{"action_id", ActionID},
             {"sent_frames", SentFrames},
             {"failed_frames", FailedFrames},
             {"unsupported_frames", UnsupportedFrames},
             {"sent_requests", SentRequests},
             {"requests_tries", RequestsTries},
             {"failed_requests_tries", FailedRequestsTries},
             {"sent_mib", SentMiB},
             {"average_frame_size", AverageFrameSize},
             {"p50_frame_size", P50FrameSize},
             {"p90_frame_size", P90FrameSize},
             {"average_frames_per_request", AverageFramesPerRequest},
             {"average_request_size", AverageRequestSize},
             {"duration_msec", DurationMsec}}};
  }
};

// The HTTP statuses of one frame upload run's responses.
struct ExportTRVStatusCodes {
  std::string ActionID;
  int64_t Status200 = 0;
  int64_t Status500 = 0;
  int64_t Status429 = 0;
  int64_t Status403 = 0;
  int64_t Status400 = 0;
  int64_t Status503 = 0;
  // The test fills TopOtherStatus with 418, a status code value, while the other fields hold
  // counts.
  int64_t OtherStatuses = 0;
  int64_t TopOtherStatus = 0;
  Event ToEvent() const {
    return {"export_trv_status_codes",
            {{"action_id", ActionID},
             {"status_200", Status200},
             {"status_500", Status500},
             {"status_429", Status429},
             {"status_403", Status403},
             {"status_400", Status400},
             {"status_503", Status503},
             {"other_statuses", OtherStatuses},
             {"top_other_status", TopOtherStatus}}};
  }
};

// A frame left out of the upload for its size, with the sizes of its larger parts.
struct FrameSizeExceedsLimitEvent {
  // Size of the whole frame in bytes, such as 2000000.
  int64_t TotalSizeBytes = 0;
  // Frame type text, such as "GUEST", sent second after the total.
  std::string FrameType;
  int64_t ConnectionsBytes = 0;
  int64_t DisksBytes = 0;
  int64_t FstabBytes = 0;
  int64_t HostsBytes = 0;
  int64_t AppsBytes = 0;
  int64_t OpenFilesBytes = 0;
  int64_t ProcessesBytes = 0;
  int64_t ServicesBytes = 0;
  // The eight part sizes follow the total and the type in field order. Nothing here makes them add
  // up to total_size_bytes.
  Event ToEvent() const {
    return {"frame_size_exceeds_limit",
            {{"total_size_bytes", TotalSizeBytes},
             {"frame_type", FrameType},
             {"connections_bytes", ConnectionsBytes},
             {"disks_bytes", DisksBytes},
             {"fstab_bytes", FstabBytes},
             {"hosts_bytes", HostsBytes},
             {"apps_bytes", AppsBytes},
             {"open_files_bytes", OpenFilesBytes},
             {"processes_bytes", ProcessesBytes},
             {"services_bytes", ServicesBytes}}};
  }
};

}  // namespace kavet::van4
