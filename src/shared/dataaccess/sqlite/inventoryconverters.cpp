/*
 * Maps vCenter, AWS entity, IP range and IP scan result records to their stored rows and back.
 * Writing goes from a domain record to a model struct; reading goes from a query Row, through a
 * Read*Row function, to the model struct and then to the domain record. Ids and names the domain
 * keeps as empty strings are stored as NULL and come back empty. Collection errors are stored as
 * text and rebuilt as errors. Statuses and failure reasons go through the fixed translations at
 * the top. No function changes any shared state.
 */
#include "shared/dataaccess/sqlite/inventoryconverters.h"

#include <memory>
#include <utility>

#include "service/internal/collectionjobs/collectionjobs.h"
#include "shared/collect/scanner/ranges/ranges.h"
#include "shared/dataaccess/sqlite/convert/convert.h"

namespace kavet::convert {

// The five known names pass through unchanged; any other value, the empty string included, is
// stored as Scheduled.
std::string ToRangeScanStatus(const ipranges::Status& s) {
  if (s == ipranges::kStatusScheduled || s == ipranges::kStatusInProgress ||
      s == ipranges::kStatusCompleted || s == ipranges::kStatusStopped ||
      s == ipranges::kStatusFailed) {
    return s;
  }
  return ipranges::kStatusScheduled;
}

// Collected is the fallback. It covers kStatusCollected itself and every status not named above.
std::string ToIPScanStatus(const scans::Status& s) {
  if (s == scans::kStatusPending) return "Pending";
  if (s == scans::kStatusDuplicate) return "Duplicate";
  if (s == scans::kStatusCredsValidationFailed) return "CredentialsValidationFailed";
  return "Collected";
}

// The inverse of ToIPScanStatus. Any unrecognised stored text, an empty one included, reads back
// as Collected.
scans::Status FromIPScanStatus(const std::string& s) {
  if (s == "Pending") return scans::kStatusPending;
  if (s == "Duplicate") return scans::kStatusDuplicate;
  if (s == "CredentialsValidationFailed") return scans::kStatusCredsValidationFailed;
  return scans::kStatusCollected;
}

// No failure and any unknown reason are both stored as the empty string.
std::string ToIPScanFailureReason(const scans::FailReason& r) {
  if (r == scans::kReasonNoMatch) return "NoMatch";
  if (r == scans::kReasonStopped) return "StoppedError";
  if (r == scans::kReasonGeneralFailure) return "ValidationGeneralError";
  if (r == scans::kReasonCollectionFailed) return "CollectionError";
  if (r == scans::kReasonPortsNotAvailable) return "PortsNotAvailable";
  return "";
}

// Empty and unknown stored reasons both read back as the empty reason.
scans::FailReason FromIPScanFailureReason(const std::string& r) {
  if (r == "NoMatch") return scans::kReasonNoMatch;
  if (r == "StoppedError") return scans::kReasonStopped;
  if (r == "ValidationGeneralError") return scans::kReasonGeneralFailure;
  if (r == "CollectionError") return scans::kReasonCollectionFailed;
  if (r == "PortsNotAvailable") return scans::kReasonPortsNotAvailable;
  return "";
}

model::VCenter ToModelVCenter(const vcenter::Out& out, const std::optional<std::string>& linux_name,
                              const std::optional<std::string>& windows_name) {
  // An Out without a VCenter yields a row of default values, such as an empty ID and host, instead
  // of failing.
  static const vcenter::VCenter kEmpty;
  const vcenter::VCenter& vc = out.VCenter ? *out.VCenter : kEmpty;
  model::VCenter row;
  row.ID = vc.ID;
  row.Host = vc.Host;
  row.InventoryPath = vc.InventoryPath;
  // Empty credential ids are stored as NULL. The Linux and Windows credential names come from the
  // caller, not from the Out.
  row.CredentialsID = NullIfEmpty(vc.CredentialsID);
  row.CredentialsName = out.CredentialsName;
  row.LinuxCredsID = NullIfEmpty(vc.LinuxCredsID);
  row.LinuxCredsName = linux_name;
  row.WindowsCredsID = NullIfEmpty(vc.WindowsCredsID);
  row.WindowsCredsName = windows_name;
  row.IncludePerformanceMetrics = vc.IncludePerformanceMetrics;
  row.Insecure = vc.Insecure;
  // CreatedAt is left unset, since the row type writes it only on insert.
  row.CollectionError = ErrorToNullString(out.CollectionError);
  row.ErrorType = FilterErrorType(out.ErrorType);
  row.CollectionWarning = ErrorToNullString(out.CollectionWarning);
  row.LastCollection = StoreTime(out.LastCollection);
  row.TotalVMs = out.TotalVMs;
  row.InProgress = out.InProgress;
  row.TotalAssetsInCurrentJob = out.TotalAssetsInCurrentJob;
  row.AssetsCollectedInCurrentJob = out.AssetsCollectedInCurrentJob;
  return row;
}

// Builds a new VCenter on each call. NULL ids and names come back as empty strings, and stored
// error texts come back as errors.
vcenter::Out ToOutputDomainVCenter(const model::VCenter& row) {
  auto vc = std::make_shared<vcenter::VCenter>();
  vc->ID = row.ID;
  vc->Host = row.Host;
  vc->InventoryPath = row.InventoryPath;
  vc->CredentialsID = EmptyIfNull(row.CredentialsID);
  vc->LinuxCredsID = EmptyIfNull(row.LinuxCredsID);
  vc->WindowsCredsID = EmptyIfNull(row.WindowsCredsID);
  vc->IncludePerformanceMetrics = row.IncludePerformanceMetrics;
  vc->Insecure = row.Insecure;
  vc->TotalAssetsInCurrentJob = row.TotalAssetsInCurrentJob;
  vc->AssetsCollectedInCurrentJob = row.AssetsCollectedInCurrentJob;
  vcenter::Out out;
  out.VCenter = std::move(vc);
  out.CreatedAt = row.CreatedAt;
  out.CredentialsName = row.CredentialsName;
  out.LinuxCredsName = EmptyIfNull(row.LinuxCredsName);
  out.WindowsCredsName = EmptyIfNull(row.WindowsCredsName);
  out.CollectionError = SQLNullStringToError(row.CollectionError);
  out.ErrorType = FilterErrorType(row.ErrorType);
  out.CollectionWarning = SQLNullStringToError(row.CollectionWarning);
  out.LastCollection = row.LastCollection;
  out.TotalVMs = row.TotalVMs;
  out.InProgress = row.InProgress;
  out.TotalAssetsInCurrentJob = row.TotalAssetsInCurrentJob;
  out.AssetsCollectedInCurrentJob = row.AssetsCollectedInCurrentJob;
  return out;
}

// Defaults like ToModelVCenter when the Out has no entity. Regions and tags each become one array
// text, and CredentialsName is left unset.
model::AWSEntity ToModelAWSEntity(const aws::Out& out) {
  static const aws::Entity kEmpty;
  const aws::Entity& e = out.AWSEntity ? *out.AWSEntity : kEmpty;
  model::AWSEntity row;
  row.ID = e.ID;
  row.Regions = StringsArrayToString(e.Regions);
  row.Tags = StringsArrayToString(e.Tags);
  row.CredentialsID = NullIfEmpty(e.CredentialsID);
  row.UseHostConfig = e.UseHostConfig;
  row.LinuxCredsID = NullIfEmpty(e.LinuxCredsID);
  row.WindowsCredsID = NullIfEmpty(e.WindowsCredsID);
  row.CollectionError = ErrorToNullString(out.CollectionError);
  row.ErrorType = FilterErrorType(out.ErrorType);
  row.CollectionWarning = ErrorToNullString(out.CollectionWarning);
  row.LastCollection = StoreTime(out.LastCollection);
  row.TotalVMs = out.TotalVMs;
  row.InProgress = out.InProgress;
  return row;
}

aws::Entity ToDomainAWSEntity(const model::AWSEntity& row) {
  aws::Entity e;
  e.ID = row.ID;
  e.CredentialsID = EmptyIfNull(row.CredentialsID);
  e.CredentialsName = EmptyIfNull(row.CredentialsName);
  e.UseHostConfig = row.UseHostConfig;
  e.LinuxCredsID = EmptyIfNull(row.LinuxCredsID);
  e.WindowsCredsID = EmptyIfNull(row.WindowsCredsID);
  e.Regions = StringToStringArray(row.Regions);
  e.Tags = StringToStringArray(row.Tags);
  return e;
}

aws::Out ToOutputDomainAWSEntity(const model::AWSEntity& row) {
  aws::Out out;
  out.AWSEntity = std::make_shared<aws::Entity>(ToDomainAWSEntity(row));
  out.CreatedAt = row.CreatedAt;
  out.CollectionError = SQLNullStringToError(row.CollectionError);
  out.ErrorType = FilterErrorType(row.ErrorType);
  out.CollectionWarning = SQLNullStringToError(row.CollectionWarning);
  out.LastCollection = row.LastCollection;
  out.TotalVMs = row.TotalVMs;
  out.InProgress = row.InProgress;
  return out;
}

// A range without a start-end span is an address list: IsAddressList is set and Start and End stay
// 0. Error is not carried here.
model::IPRange ToModelIPRange(const ipranges::ScannedRange& r) {
  model::IPRange row;
  row.ID = r.ID;
  row.Status = ToRangeScanStatus(r.Status);
  row.LastScanStart = StoreTime(r.LastScanStart);
  row.LastScanEnd = StoreTime(r.LastScanEnd);
  if (r.Range) {
    row.Start = r.Range->Start.Uint32();
    row.End = r.Range->End.Uint32();
  } else {
    row.IsAddressList = true;
  }
  return row;
}

ipranges::Out ToDomainIPRangeWithStats(const model::IPRangeWithStats& row) {
  auto sr = std::make_shared<ipranges::ScannedRange>();
  sr->ID = row.ID;
  // Address lists get no Range, matching how ToModelIPRange stored them.
  if (!row.IsAddressList) sr->Range = ranges::NewIPRangeFromInt(row.Start, row.End);
  const std::string& s = row.Status;
  // The same mapping as ToRangeScanStatus: any unknown stored status reads as Scheduled.
  sr->Status = (s == ipranges::kStatusFailed || s == ipranges::kStatusStopped ||
                s == ipranges::kStatusCompleted || s == ipranges::kStatusInProgress)
                   ? s
                   : std::string(ipranges::kStatusScheduled);
  sr->Error = row.Error;
  sr->LastScanStart = row.LastScanStart;
  sr->LastScanEnd = row.LastScanEnd;
  auto stats = std::make_shared<ipranges::Stats>();
  // Total counts every scan result of the range, whatever its status.
  stats->ResultEntriesCount = row.Total;
  stats->Successful = row.Successful;
  stats->AuthFailed = row.AuthFailed;
  stats->Duplicate = row.Duplicate;
  ipranges::Out out;
  out.Range = std::move(sr);
  out.Stats = std::move(stats);
  return out;
}

model::IPScanResult ToModelIPScanResult(const scans::Result& r) {
  model::IPScanResult row;
  row.RangeID = r.RangeID;
  row.IP = r.IP.Uint32();
  row.Status = ToIPScanStatus(r.Status);
  row.FailReason = ToIPScanFailureReason(r.FailReason);
  row.LastScannedAt = StoreTime(r.LastScannedAt);
  return row;
}

scans::Result ToDomainIPScanResult(const model::IPScanResult& row) {
  scans::Result r;
  r.RangeID = row.RangeID;
  r.IP = ip::IPv4Addr(row.IP);
  r.Status = FromIPScanStatus(row.Status);
  r.FailReason = FromIPScanFailureReason(row.FailReason);
  r.LastScannedAt = row.LastScannedAt;
  return r;
}

// Reads columns by name, so a query may select them in any order; nullable columns go through
// OptText and OptTime.
model::VCenter ReadVCenterRow(const sqlite::Row& r) {
  model::VCenter v;
  v.ID = r.Text("id");
  v.Host = r.Text("host");
  v.InventoryPath = r.Text("inventory_path");
  v.CredentialsID = r.OptText("credentials_id");
  v.CredentialsName = r.Text("credentials_name");
  v.LinuxCredsID = r.OptText("linux_credentials_id");
  v.LinuxCredsName = r.OptText("linux_credentials_name");
  v.WindowsCredsID = r.OptText("windows_credentials_id");
  v.WindowsCredsName = r.OptText("windows_credentials_name");
  v.IncludePerformanceMetrics = r.Bool("include_performance_metrics");
  v.Insecure = r.Bool("insecure");
  v.CollectionError = r.OptText("collection_error");
  v.ErrorType = r.Text("error_type");
  v.CollectionWarning = r.OptText("collection_warning");
  v.LastCollection = r.OptTime("last_collection");
  // Narrows the 64-bit column value to the 32-bit field.
  v.TotalVMs = static_cast<uint32_t>(r.Int64("total_vms"));
  v.CreatedAt = r.OptTime("created_at");
  v.InProgress = r.Bool("in_progress");
  v.TotalAssetsInCurrentJob = r.Int64("total_assets_in_current_job");
  v.AssetsCollectedInCurrentJob = r.Int64("assets_collected_in_current_job");
  return v;
}

model::AWSEntity ReadAWSEntityRow(const sqlite::Row& r) {
  model::AWSEntity e;
  e.ID = r.Text("id");
  e.Regions = r.OptText("regions");
  e.Tags = r.OptText("tags");
  e.CredentialsID = r.OptText("credentials_id");
  e.CredentialsName = r.OptText("credentials_name");
  e.UseHostConfig = r.Bool("use_host_config");
  e.LinuxCredsID = r.OptText("linux_credentials_id");
  e.WindowsCredsID = r.OptText("windows_credentials_id");
  e.CollectionError = r.OptText("collection_error");
  e.ErrorType = r.Text("error_type");
  e.CollectionWarning = r.OptText("collection_warning");
  e.LastCollection = r.OptTime("last_collection");
  e.TotalVMs = static_cast<int32_t>(r.Int64("total_vms"));
  e.CreatedAt = r.OptTime("created_at");
  e.InProgress = r.Bool("in_progress");
  return e;
}

model::IPRangeWithStats ReadIPRangeWithStatsRow(const sqlite::Row& r) {
  model::IPRangeWithStats x;
  x.ID = r.Text("id");
  // Start and end were stored from 32-bit addresses, so narrowing the 64-bit value gives the same
  // numbers back.
  x.Start = static_cast<uint32_t>(r.Int64("start"));
  x.End = static_cast<uint32_t>(r.Int64("end"));
  x.IsAddressList = r.Bool("is_address_list");
  x.Status = r.Text("status");
  x.Error = r.Text("error");
  x.LastScanStart = r.OptTime("last_scan_start");
  x.LastScanEnd = r.OptTime("last_scan_end");
  x.CreatedAt = r.OptTime("created_at");
  // The four counts come from the statistics the list query joins in; GetIPRange overwrites them
  // with its own count query.
  x.Total = r.Int64("total");
  x.Successful = r.Int64("successful");
  x.AuthFailed = r.Int64("auth_failed");
  x.Duplicate = r.Int64("duplicate");
  return x;
}

model::IPScanResult ReadIPScanResultRow(const sqlite::Row& r) {
  model::IPScanResult x;
  x.RangeID = r.Text("range_id");
  x.IP = static_cast<uint32_t>(r.Int64("ip"));
  x.Status = r.Text("status");
  x.FailReason = r.Text("fail_reason");
  x.LastScannedAt = r.OptTime("last_scanned_at");
  return x;
}

}  // namespace kavet::convert
