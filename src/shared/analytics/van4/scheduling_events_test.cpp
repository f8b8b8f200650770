/*
 * Checks each scheduling record's ToEvent output. Every record is filled by position, turned into
 * text by Describe, and compared with the expected name, keys, value types and values in order.
 * Because filling is positional, each case is tied to the field order, so a reordered field shows
 * up as a mismatch.
 */
#include "shared/analytics/van4/scheduling_events.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace kavet::van4 {
namespace {

// "name key:type=value ..." with type s, i or b.
std::string Describe(const Event& e) {
  std::string out = e.Name;
  // Parameters are appended in Params order, each as a space, its key and its typed value, so any
  // change of order changes the text.
  for (const auto& [key, value] : e.Params) {
    out += " " + key;
    // std::visit calls the lambda with the alternative the value holds; each if constexpr matches
    // one of the four types.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) out += ":s=" + v;
          if constexpr (std::is_same_v<T, int64_t>) out += ":i=" + std::to_string(v);
          if constexpr (std::is_same_v<T, bool>) out += v ? ":b=true" : ":b=false";
          // A double adds ":f" with no value; none of the scheduling records sends one.
          if constexpr (std::is_same_v<T, double>) out += ":f";
        },
        value);
  }
  return out;
}

// For example, GuestDispatchEvent{"perf", 12, 10, 3400} must read "guest_dispatch
// collection_mode:s=perf collectable_servers_count:i=12 collected_servers_count:i=10
// duration_msec:i=3400".
TEST(van4, SchedulingEventRecordsKeepTheirNamesKeysTypesAndOrder) {
  struct Case {
    Event event;
    std::string want;
  } cases[] = {
      {AbandonedCollectionJob{"", "SSH_Full"}.ToEvent(),
       "abandoned_collection_job action_id:s= type:s=SSH_Full"},
      {GuestDispatchEvent{"perf", 12, 10, 3400}.ToEvent(),
       "guest_dispatch collection_mode:s=perf collectable_servers_count:i=12 "
       "collected_servers_count:i=10 duration_msec:i=3400"},
      {IPRangeScanCompletedEvent{"a1", 256, 9000, "Completed", 7, 2, 1, 4}.ToEvent(),
       "ip_range_scan_completed action_id:s=a1 range_size:i=256 duration_msec:i=9000 "
       "status:s=Completed responsive_ips:i=7 auth_failed:i=2 duplicates:i=1 "
       "credentials_matched:i=4"},
      {IPPingScanEvent{"a2", 256, 6000, true, false, 7}.ToEvent(),
       "ip_pings_scan action_id:s=a2 range_size:i=256 duration_msec:i=6000 stopped:b=true "
       "is_error:b=false responsive_ips:i=7"},
      {InstalledModeIPCredentialsMatchingEvent{"a3", 5, 1200, "AuthFailed", "no credential"}
           .ToEvent(),
       "installed_mode_ip_credentials_matching action_id:s=a3 credentials_count:i=5 "
       "duration_msec:i=1200 status:s=AuthFailed fail_reason:s=no credential"},
      {ExportTRVEvent{"a4", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}.ToEvent(),
       "export_trv action_id:s=a4 sent_frames:i=1 failed_frames:i=2 unsupported_frames:i=3 "
       "sent_requests:i=4 requests_tries:i=5 failed_requests_tries:i=6 sent_mib:i=7 "
       "average_frame_size:i=8 p50_frame_size:i=9 p90_frame_size:i=10 "
       "average_frames_per_request:i=11 average_request_size:i=12 duration_msec:i=13"},
      {ExportTRVStatusCodes{"a5", 1, 2, 3, 4, 5, 6, 7, 418}.ToEvent(),
       "export_trv_status_codes action_id:s=a5 status_200:i=1 status_500:i=2 status_429:i=3 "
       "status_403:i=4 status_400:i=5 status_503:i=6 other_statuses:i=7 top_other_status:i=418"},
      {FrameSizeExceedsLimitEvent{2000000, "GUEST", 1, 2, 3, 4, 5, 6, 7, 8}.ToEvent(),
       "frame_size_exceeds_limit total_size_bytes:i=2000000 frame_type:s=GUEST "
       "connections_bytes:i=1 disks_bytes:i=2 fstab_bytes:i=3 hosts_bytes:i=4 apps_bytes:i=5 "
       "open_files_bytes:i=6 processes_bytes:i=7 services_bytes:i=8"},
  };
  // EXPECT_EQ lets the loop continue after a mismatch, so every failing record is reported in one
  // run.
  for (const Case& c : cases) EXPECT_EQ(Describe(c.event), c.want);
}

}  // namespace
}  // namespace kavet::van4
