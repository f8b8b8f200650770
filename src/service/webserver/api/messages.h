// The management API's messages, generated from service.proto, under the C++ name of their
// package, kavet::api (`kavet::api::VCenter` is cloud::onboarding::kavet::service::api::VCenter),
// and what the generated code leaves out: the text form of enumeration values and one-of
// cases, and builders for the records the handlers assemble in one step.
// Messages carry no lock: one task builds, fills and reads a message at a time.
// Heavy: include it only in the web server's own units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/webserver/api/service.pb.h"

namespace cloud::onboarding::kavet::service::api {

// The name of an enumeration value; the number in decimal digits when the enumeration
// declares no value with it (such numbers are kept by decoding, and protoc's _Name gives "").
template <class E>
  requires google::protobuf::is_proto_enum<E>::value
std::string String(E value);

// The text of a one-of case: "not set" for 0, else the name of the message's field with that
// number ("certificate"), else the number in decimal digits.
std::string String(Credentials::AuthCase c);
std::string String(IPRange::RangeCase c);
std::string String(CreateIPRangesRequest::RangeCase c);
std::string String(CompleteTRVRegistrationRequest::RegisterAuthorityCase c);
std::string String(AWSEntity::AuthCase c);

}  // namespace cloud::onboarding::kavet::service::api

namespace kavet::api {

using namespace ::cloud::onboarding::kavet::service::api;  // NOLINT: the package's own name
using Empty = ::google::protobuf::Empty;
using Timestamp = ::google::protobuf::Timestamp;

std::string EnumValueText(const google::protobuf::EnumDescriptor* type, int number);
std::string OneofCaseText(const google::protobuf::Descriptor* message, int number);

// Builders: one member per field in field order (a value or nothing for a field with
// presence, a sub-message or nothing for a message field, one member per one-of member).
// Build() copies the members into a new message in field-number order, so of two members of
// one one-of the one with the higher number is the one held; a member given as nothing leaves
// its field absent.
//   VCenter v = VCenter_builder{.Id = id, .Host = host, .Status = VCenter::SCHEDULED}.Build();

struct VCenter_builder {
  std::string Id{};
  std::string Host{};
  std::optional<std::string> InventoryPath{};
  std::optional<CredentialsDescriptor> Credentials{};
  bool IncludePerformanceMetrics = false;
  std::optional<VCenter::Status> Status{};
  std::optional<CollectionError> Error{};
  std::optional<Timestamp> CollectionTime{};
  std::optional<uint32_t> TotalVmScanned{};
  bool Insecure = false;
  std::optional<CredentialsDescriptor> DefaultLinuxCredentials{};
  std::optional<CredentialsDescriptor> DefaultWindowsCredentials{};
  std::optional<int32_t> TotalAssetsInCurrentJob{};
  std::optional<int32_t> AssetsCollectedInCurrentJob{};

  VCenter Build() &&;
  VCenter Build() const& { return VCenter_builder(*this).Build(); }
};

struct Asset_builder {
  std::string Id{};
  std::string Name{};
  std::string Ip{};
  std::optional<Asset::Type> Type{};
  std::optional<CredentialsDescriptor> Credentials{};
  std::optional<OptOutScheduleDescriptor> OptOutSchedule{};
  std::optional<api::LastCollectionResult> LastCollectionResult{};
  std::optional<Timestamp> CreateTime{};
  std::optional<Asset::Source> Source{};
  std::optional<Asset::GuestCollectionMethod> GuestCollectionMethod{};
  std::optional<bool> UseVmwaretools{};
  std::optional<Asset::VMwareToolsStatus> VmwaretoolsStatus{};

  Asset Build() &&;
  Asset Build() const& { return Asset_builder(*this).Build(); }
};

struct Credentials_builder {
  std::string Id{};
  std::string Name{};
  // One-of auth: UserAndPassword is applied first, then Certificate.
  std::optional<api::UserAndPassword> UserAndPassword{};
  std::optional<api::Certificate> Certificate{};
  CredentialsTargetType TargetType = CredentialsTargetType::UNSPECIFIED;
  int32_t ServerCount = 0;
  int32_t ErrorCount = 0;
  std::optional<Timestamp> CreateTime{};

  Credentials Build() &&;
  Credentials Build() const& { return Credentials_builder(*this).Build(); }
};

struct IPRange_builder {
  std::string Id{};
  // One-of range: RangePair is applied first, then ListOfIps.
  std::optional<Range> RangePair{};
  std::optional<IPsList> ListOfIps{};
  int32_t Size = 0;
  IPRange::ScanStatus ScanStatus = IPRange::UNSPECIFIED;
  std::string ErrorMessage{};
  std::optional<IPRangeScanStats> ScanStats{};
  std::optional<api::ScanDuration> ScanDuration{};

  IPRange Build() &&;
  IPRange Build() const& { return IPRange_builder(*this).Build(); }
};

struct AWSEntity_builder {
  std::string Id{};
  AWSEntity::Status Status = AWSEntity::UNSPECIFIED;
  std::optional<CollectionError> Error{};
  std::optional<CollectionWarning> Warning{};
  std::optional<Timestamp> CollectionTime{};
  int32_t TotalVmScanned = 0;
  // One-of auth: Credentials is applied first, then UseHostConfig (false selects it too).
  std::optional<CredentialsDescriptor> Credentials{};
  std::optional<bool> UseHostConfig{};
  std::vector<std::string> Regions{};
  std::vector<std::string> Tags{};
  std::optional<CredentialsDescriptor> DefaultLinuxCredentials{};
  std::optional<CredentialsDescriptor> DefaultWindowsCredentials{};

  AWSEntity Build() &&;
  AWSEntity Build() const& { return AWSEntity_builder(*this).Build(); }
};

struct SettingsOverview_builder {
  std::string Version{};
  bool KavetUpgradeAvailable = false;
  std::string LatestVersion{};
  std::string ClientName{};
  std::string ClientStatus{};
  std::optional<Timestamp> ExpiriationDate{};
  std::string TrvProjectId{};

  SettingsOverview Build() &&;
  SettingsOverview Build() const& { return SettingsOverview_builder(*this).Build(); }
};

struct OverviewResponse_builder {
  OverviewResponse::TRVCredentialsStatus TrvCredentialsStatus = OverviewResponse::UNKNOWN;
  bool KavetUpgradeAvailable = false;
  std::string KavetVersion{};
  std::string KavetLatestVersion{};

  OverviewResponse Build() &&;
  OverviewResponse Build() const& { return OverviewResponse_builder(*this).Build(); }
};

struct Report_builder {
  std::string Id{};
  std::string ReportName{};
  Report::ReportType ReportType = Report::DEFAULT;
  Report::ReportStatus ReportStatus = Report::UNKNOWN;
  std::string ReportCreationError{};
  std::optional<std::string> DownloadLink{};
  std::optional<Timestamp> CreateTime{};
  std::optional<api::FramesExportReportData> FramesExportReportData{};

  Report Build() &&;
  Report Build() const& { return Report_builder(*this).Build(); }
};

struct ListAssetsResponse_builder {
  std::vector<Asset> Items{};
  std::optional<std::string> NextPageToken{};
  std::optional<std::string> PrevPageToken{};
  int32_t TotalAssetsCount = 0;

  ListAssetsResponse Build() &&;
  ListAssetsResponse Build() const& { return ListAssetsResponse_builder(*this).Build(); }
};

struct OptOutSchedule_builder {
  std::string Id{};
  std::string Name{};
  std::vector<DaySchedule> DaySchedules{};

  OptOutSchedule Build() &&;
  OptOutSchedule Build() const& { return OptOutSchedule_builder(*this).Build(); }
};

}  // namespace kavet::api

template <class E>
  requires google::protobuf::is_proto_enum<E>::value
std::string cloud::onboarding::kavet::service::api::String(E value) {
  return ::kavet::api::EnumValueText(google::protobuf::GetEnumDescriptor<E>(),
                                     static_cast<int>(value));
}
