/*
 * Builds API messages for scanned IP ranges and for per-address scan results. Three private
 * mappers turn stored status and reason values into API enums, each ending in a default for any
 * value it does not list. setTime copies seconds and nanoseconds into a timestamp. ToAPIRange
 * reads the range and its statistics through static defaults when either is absent, so a message
 * is always produced.
 */
#include "service/webserver/api/convert/ipranges.h"

namespace kavet::convert {
namespace {

void setTime(api::Timestamp* ts, const Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

api::IPRange::ScanStatus toAPIScanStatus(const ipranges::Status& s) {
  if (s == ipranges::kStatusFailed) return api::IPRange::FAILED;
  if (s == ipranges::kStatusStopped) return api::IPRange::STOPPED;
  if (s == ipranges::kStatusCompleted) return api::IPRange::COMPLETED;
  if (s == ipranges::kStatusInProgress) return api::IPRange::IN_PROGRESS;
  // Any status not listed above, an empty one included, reads as SCHEDULED.
  return api::IPRange::SCHEDULED;
}

api::RangeScanResult::ScanResult toAPIScanResult(const scans::Status& s) {
  if (s == scans::kStatusPending) return api::RangeScanResult::PENDING_VALIDATION;
  if (s == scans::kStatusCredsValidationFailed) {
    return api::RangeScanResult::CREDENTIALS_VALIDATION_FAILED;
  }
  if (s == scans::kStatusDuplicate) return api::RangeScanResult::ALREADY_LISTED;
  if (s == scans::kStatusCollected) return api::RangeScanResult::SUCCESS;
  // Statuses not listed above read as UNSPECIFIED_SCAN_RESULT.
  return api::RangeScanResult::UNSPECIFIED_SCAN_RESULT;
}

api::RangeScanResult::ValidationFailureReason toAPIFailReason(const scans::FailReason& r) {
  if (r == scans::kReasonPortsNotAvailable) return api::RangeScanResult::PORTS_NOT_AVAILABLE;
  if (r == scans::kReasonCollectionFailed) return api::RangeScanResult::COLLECTION_FAILED;
  if (r == scans::kReasonNoMatch) return api::RangeScanResult::NO_MATCHING_CREDENTIALS;
  if (r == scans::kReasonStopped) return api::RangeScanResult::STOPPED;
  if (r == scans::kReasonGeneralFailure) return api::RangeScanResult::GENERAL_ERROR;
  return api::RangeScanResult::UNSPECIFIED_VALIDATION_FAILURE_REASON;
}

}  // namespace

api::IPRange ToAPIRange(const ipranges::Out& out) {
  // These statics let an absent range or absent statistics read as empty values.
  static const ipranges::ScannedRange kNone;
  static const ipranges::Stats kNoStats;
  const ipranges::ScannedRange& r = out.Range ? *out.Range : kNone;
  const ipranges::Stats& st = out.Stats ? *out.Stats : kNoStats;
  api::IPRange m;
  m.set_id(r.ID);
  // Only a range with an address pair reports the result count as total_scanned; without a pair
  // the value is set to 0.
  if (r.Range) {
    m.mutable_range_pair()->set_start(r.Range->Start.String());
    m.mutable_range_pair()->set_end(r.Range->End.String());
    m.mutable_scan_stats()->set_total_scanned(static_cast<int32_t>(st.ResultEntriesCount));
  } else {
    m.mutable_scan_stats()->set_total_scanned(0);
  }
  // The size comes from out.Size() and is narrowed to int32 like the counts below.
  m.set_size(static_cast<int32_t>(out.Size()));
  m.set_scan_status(toAPIScanStatus(r.Status));
  m.set_error_message(r.Error);
  // These counts are filled from the stats whether or not the range has a pair.
  m.mutable_scan_stats()->set_successful(static_cast<int32_t>(st.Successful));
  m.mutable_scan_stats()->set_authentication_failed(static_cast<int32_t>(st.AuthFailed));
  m.mutable_scan_stats()->set_duplicate(static_cast<int32_t>(st.Duplicate));
  // Asking for the mutable duration creates it, which is why it appears even when both times are
  // unset.
  api::ScanDuration* d = m.mutable_scan_duration();
  if (r.LastScanStart) setTime(d->mutable_start_time(), *r.LastScanStart);
  if (r.LastScanEnd) setTime(d->mutable_end_time(), *r.LastScanEnd);
  return m;
}

api::RangeScanResult ToAPIRangeScanResult(const scans::Result& result) {
  api::RangeScanResult m;
  m.set_ip_address(result.IP.String());
  if (result.LastScannedAt) setTime(m.mutable_last_scan_time(), *result.LastScannedAt);
  m.set_last_scan_result(toAPIScanResult(result.Status));
  // The reason is always set, falling back to the unspecified value for a reason not listed.
  m.set_validation_failure_reason(toAPIFailReason(result.FailReason));
  return m;
}

}  // namespace kavet::convert
