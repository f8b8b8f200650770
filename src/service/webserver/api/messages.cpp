/*
 * Gives enumeration values and one-of cases a readable text form by looking numbers up in protobuf
 * descriptors, and defines the rvalue Build() bodies that turn builder structs into messages. The
 * String overloads for one-of cases pass the owning message's descriptor to OneofCaseText; the
 * enum String template in the header does the same with EnumValueText. Each Build() moves strings
 * and sub-messages out of the builder, sets optional members only when they hold a value, and sets
 * plain members always.
 */
#include "service/webserver/api/messages.h"

#include <utility>

namespace kavet::api {

// A null descriptor or a number with no declared value falls back to decimal digits, so 7 with no
// value 7 gives "7" rather than an empty string.
std::string EnumValueText(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* v = type->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

std::string OneofCaseText(const google::protobuf::Descriptor* message, int number) {
  // Case 0 is checked first because it means no member is set, and protobuf field numbers start at
  // 1, so 0 never names a field.
  if (number == 0) return "not set";
  if (message != nullptr) {
    if (const auto* f = message->FindFieldByNumber(number)) return f->name();
  }
  return std::to_string(number);
}

// Called on an rvalue, Build() moves out of Id, Host and the engaged optionals, leaving the
// builder's strings and messages in moved-from states; the const& overload in the header copies
// the builder first so the caller's one is untouched.
VCenter VCenter_builder::Build() && {
  VCenter m;
  m.set_id(std::move(Id));
  m.set_host(std::move(Host));
  if (InventoryPath) m.set_inventory_path(std::move(*InventoryPath));
  if (Credentials) *m.mutable_credentials() = std::move(*Credentials);
  m.set_include_performance_metrics(IncludePerformanceMetrics);
  // Status is set only when given, so an absent Status leaves the field absent instead of storing
  // the enum's zero value.
  if (Status) m.set_status(*Status);
  if (Error) *m.mutable_error() = std::move(*Error);
  if (CollectionTime) *m.mutable_collection_time() = std::move(*CollectionTime);
  if (TotalVmScanned) m.set_total_vm_scanned(*TotalVmScanned);
  // Insecure is a plain bool and is always written, false included.
  m.set_insecure(Insecure);
  if (DefaultLinuxCredentials) *m.mutable_default_linux_credentials() = std::move(*DefaultLinuxCredentials);
  if (DefaultWindowsCredentials) *m.mutable_default_windows_credentials() = std::move(*DefaultWindowsCredentials);
  if (TotalAssetsInCurrentJob) m.set_total_assets_in_current_job(*TotalAssetsInCurrentJob);
  if (AssetsCollectedInCurrentJob) {
    m.set_assets_collected_in_current_job(*AssetsCollectedInCurrentJob);
  }
  return m;
}

Asset Asset_builder::Build() && {
  Asset m;
  m.set_id(std::move(Id));
  m.set_name(std::move(Name));
  m.set_ip(std::move(Ip));
  if (Type) m.set_type(*Type);
  if (Credentials) *m.mutable_credentials() = std::move(*Credentials);
  if (OptOutSchedule) *m.mutable_opt_out_schedule() = std::move(*OptOutSchedule);
  if (LastCollectionResult) *m.mutable_last_collection_result() = std::move(*LastCollectionResult);
  if (CreateTime) *m.mutable_create_time() = std::move(*CreateTime);
  if (Source) m.set_source(*Source);
  if (GuestCollectionMethod) m.set_guest_collection_method(*GuestCollectionMethod);
  if (UseVmwaretools) m.set_use_vmwaretools(*UseVmwaretools);
  if (VmwaretoolsStatus) m.set_vmwaretools_status(*VmwaretoolsStatus);
  return m;
}

Credentials Credentials_builder::Build() && {
  Credentials m;
  m.set_id(std::move(Id));
  m.set_name(std::move(Name));
  // Setting Certificate after UserAndPassword clears the earlier member of the one-of, so with
  // both given the message holds the certificate.
  if (UserAndPassword) *m.mutable_user_and_password() = std::move(*UserAndPassword);
  if (Certificate) *m.mutable_certificate() = std::move(*Certificate);
  m.set_target_type(TargetType);
  m.set_server_count(ServerCount);
  m.set_error_count(ErrorCount);
  if (CreateTime) *m.mutable_create_time() = std::move(*CreateTime);
  return m;
}

IPRange IPRange_builder::Build() && {
  IPRange m;
  m.set_id(std::move(Id));
  // Both range members share one one-of: when both are given, ListOfIps, set second, replaces
  // RangePair.
  if (RangePair) *m.mutable_range_pair() = std::move(*RangePair);
  if (ListOfIps) *m.mutable_list_of_ips() = std::move(*ListOfIps);
  m.set_size(Size);
  m.set_scan_status(ScanStatus);
  m.set_error_message(std::move(ErrorMessage));
  if (ScanStats) *m.mutable_scan_stats() = std::move(*ScanStats);
  if (ScanDuration) *m.mutable_scan_duration() = std::move(*ScanDuration);
  return m;
}

AWSEntity AWSEntity_builder::Build() && {
  AWSEntity m;
  m.set_id(std::move(Id));
  m.set_status(Status);
  if (Error) *m.mutable_error() = std::move(*Error);
  if (Warning) *m.mutable_warning() = std::move(*Warning);
  if (CollectionTime) *m.mutable_collection_time() = std::move(*CollectionTime);
  m.set_total_vm_scanned(TotalVmScanned);
  if (Credentials) *m.mutable_credentials() = std::move(*Credentials);
  // An engaged UseHostConfig selects the auth one-of even when false, and since it is set after
  // Credentials it replaces them.
  if (UseHostConfig) m.set_use_host_config(*UseHostConfig);
  // Regions and tags are appended in vector order; duplicates are kept.
  for (auto& r : Regions) m.add_regions(std::move(r));
  for (auto& t : Tags) m.add_tags(std::move(t));
  if (DefaultLinuxCredentials) *m.mutable_default_linux_credentials() = std::move(*DefaultLinuxCredentials);
  if (DefaultWindowsCredentials) *m.mutable_default_windows_credentials() = std::move(*DefaultWindowsCredentials);
  return m;
}

SettingsOverview SettingsOverview_builder::Build() && {
  SettingsOverview m;
  m.set_version(std::move(Version));
  m.set_kavet_upgrade_available(KavetUpgradeAvailable);
  m.set_latest_version(std::move(LatestVersion));
  m.set_client_name(std::move(ClientName));
  m.set_client_status(std::move(ClientStatus));
  if (ExpiriationDate) *m.mutable_expiriation_date() = std::move(*ExpiriationDate);
  m.set_trv_project_id(std::move(TrvProjectId));
  return m;
}

OverviewResponse OverviewResponse_builder::Build() && {
  OverviewResponse m;
  m.set_trv_credentials_status(TrvCredentialsStatus);
  m.set_kavet_upgrade_available(KavetUpgradeAvailable);
  m.set_kavet_version(std::move(KavetVersion));
  m.set_kavet_latest_version(std::move(KavetLatestVersion));
  return m;
}

Report Report_builder::Build() && {
  Report m;
  m.set_id(std::move(Id));
  m.set_report_name(std::move(ReportName));
  m.set_report_type(ReportType);
  m.set_report_status(ReportStatus);
  m.set_report_creation_error(std::move(ReportCreationError));
  if (DownloadLink) m.set_download_link(std::move(*DownloadLink));
  if (CreateTime) *m.mutable_create_time() = std::move(*CreateTime);
  if (FramesExportReportData) *m.mutable_frames_export_report_data() = std::move(*FramesExportReportData);
  return m;
}

ListAssetsResponse ListAssetsResponse_builder::Build() && {
  ListAssetsResponse m;
  // Items are moved into the repeated field in order, so the response lists assets as the builder
  // held them.
  for (auto& a : Items) *m.add_items() = std::move(a);
  if (NextPageToken) m.set_next_page_token(std::move(*NextPageToken));
  if (PrevPageToken) m.set_prev_page_token(std::move(*PrevPageToken));
  m.set_total_assets_count(TotalAssetsCount);
  return m;
}

OptOutSchedule OptOutSchedule_builder::Build() && {
  OptOutSchedule m;
  m.set_id(std::move(Id));
  m.set_name(std::move(Name));
  for (auto& d : DaySchedules) *m.add_day_schedules() = std::move(d);
  return m;
}

}  // namespace kavet::api

namespace cloud::onboarding::kavet::service::api {

// Each overload passes the owning message's descriptor so the case number resolves to that
// message's field name.
std::string String(Credentials::AuthCase c) {
  return ::kavet::api::OneofCaseText(Credentials::descriptor(), c);
}
std::string String(IPRange::RangeCase c) {
  return ::kavet::api::OneofCaseText(IPRange::descriptor(), c);
}
std::string String(CreateIPRangesRequest::RangeCase c) {
  return ::kavet::api::OneofCaseText(CreateIPRangesRequest::descriptor(), c);
}
std::string String(CompleteTRVRegistrationRequest::RegisterAuthorityCase c) {
  return ::kavet::api::OneofCaseText(CompleteTRVRegistrationRequest::descriptor(), c);
}
std::string String(AWSEntity::AuthCase c) {
  return ::kavet::api::OneofCaseText(AWSEntity::descriptor(), c);
}

}  // namespace cloud::onboarding::kavet::service::api
