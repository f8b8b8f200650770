/*
 * Checks the generated message behaviour the service relies on: field presence and what reaches
 * the wire, how undeclared enumeration numbers and one-of cases print through String and Sprintf,
 * the order in which the generated builders apply their members, and the schema's field names,
 * JSON names and exact counts. Each test builds messages directly and compares sizes, serialized
 * bytes or descriptor data. A schema change that alters presence, numbering or spelling therefore
 * fails here.
 */
#include "service/webserver/api/messages.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kavet::api {
namespace {

using google::protobuf::FieldDescriptor;

// An optional scalar set to its zero value is present and encoded; cleared it is neither.
TEST(Presence, OptionalAtZeroIsPresentAndEncoded) {
  // A freshly made request has no page size and serializes to nothing at all.
  ListAssetsRequest req;
  EXPECT_FALSE(req.has_page_size());
  EXPECT_EQ(req.ByteSizeLong(), 0u);
  // Setting the explicit zero makes the field present, so it is written as two bytes.
  req.set_page_size(0);
  EXPECT_TRUE(req.has_page_size());
  EXPECT_EQ(req.SerializeAsString(), std::string("\x08\x00", 2));
  // After clearing, the getter still reads zero; only has_page_size tells the two cases apart.
  req.clear_page_size();
  EXPECT_FALSE(req.has_page_size());
  EXPECT_EQ(req.page_size(), 0);

  Asset a;
  // false is a bool's zero value, but an optional bool keeps it as present and costs two bytes.
  a.set_use_vmwaretools(false);
  EXPECT_TRUE(a.has_use_vmwaretools());
  EXPECT_EQ(a.ByteSizeLong(), 2u);

  // Enumeration fields with presence: set to UNSPECIFIED differs from never set.
  VCenter v;
  EXPECT_FALSE(v.has_status());
  v.set_status(VCenter::UNSPECIFIED);
  EXPECT_TRUE(v.has_status());
  EXPECT_EQ(v.ByteSizeLong(), 2u);

  CollectionsScanReport r;
  // An empty text in an optional string field is still present and written as two bytes.
  r.set_send_error("");
  EXPECT_TRUE(r.has_send_error());
  EXPECT_EQ(r.ByteSizeLong(), 2u);
}

// A plain field at its zero value is not encoded, and decodes back to that zero value.
TEST(Presence, PlainZeroValuesAreNotEncoded) {
  // Each of these is set to its enumeration's zero value, which a field without presence does not
  // write, so every size checked below is zero.
  DaySchedule monday;
  monday.set_day(DaySchedule::MONDAY);
  Report report;
  report.set_report_type(Report::DEFAULT);
  CredentialsSortOrder sort;
  sort.set_column(CredentialsSortOrder::CREATE_TIME);
  LastCollectionResult last;
  last.set_status(CollectionStatus::UNKNOWN);
  for (const google::protobuf::Message* m :
       std::initializer_list<const google::protobuf::Message*>{&monday, &report, &sort, &last,
                                                               &OverviewRequest::default_instance()}) {
    // GetTypeName in the failure message names the offending type, since the loop covers five
    // kinds of message.
    EXPECT_EQ(m->ByteSizeLong(), 0u) << m->GetTypeName();
  }
  // A present sub-message, even an empty one, is still encoded.
  ListAssetsRequest req;
  // Calling mutable_sort_order alone, with nothing set inside, is enough to make the sub-message
  // present.
  req.mutable_sort_order();
  EXPECT_TRUE(req.has_sort_order());
  EXPECT_EQ(req.SerializeAsString(), std::string("\x1a\x00", 2));
}

// Undeclared enumeration numbers are kept and printed as digits.
TEST(Enums, StringOfUndeclaredNumberIsItsDigits) {
  // 3 is not a declared ReportStatus value, so String falls back to its decimal digits instead of
  // a name.
  EXPECT_EQ(String(static_cast<Report::ReportStatus>(3)), "3");
  EXPECT_EQ(String(Report::FAILED), "FAILED");
  EXPECT_EQ(String(RangeScanResult::GENERAL_ERROR), "GENERAL_ERROR");
  EXPECT_EQ(String(static_cast<RangeScanResult::ValidationFailureReason>(5)), "5");
  EXPECT_EQ(String(Report::FRAMES_EXPORT), "FRAMES_EXPORT");
  EXPECT_EQ(String(static_cast<DaySchedule::DayOfWeek>(7)), "7");
  EXPECT_EQ(String(CollectionStatus::ERROR), "ERROR");
  EXPECT_EQ(String(VCenter::ERROR), "ERROR");
  // Formatting finds String through the enumeration's namespace.
  EXPECT_EQ(Sprintf("%v/%s", AWSEntity::DONE, static_cast<AWSEntity::Status>(9)), "DONE/9");

  // protoc's lookup tables: no name for an undeclared number, names parse back.
  EXPECT_EQ(Report::ReportStatus_Name(static_cast<Report::ReportStatus>(3)), "");
  // Unlike String, the generated Name lookup answers an empty text for an undeclared number, as
  // the line above shows.
  EXPECT_EQ(RangeScanResult::ValidationFailureReason_Name(RangeScanResult::GENERAL_ERROR),
            "GENERAL_ERROR");
  // Parse maps a name back to its declared number, which for GENERAL_ERROR is 100.
  RangeScanResult::ValidationFailureReason parsed{};
  ASSERT_TRUE(RangeScanResult::ValidationFailureReason_Parse("GENERAL_ERROR", &parsed));
  EXPECT_EQ(static_cast<int>(parsed), 100);

  // Round trip: the undeclared number 3 survives encoding and decoding in the field itself rather
  // than being dropped.
  Report r;
  r.set_report_status(static_cast<Report::ReportStatus>(3));
  Report back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.report_status()), 3);
  EXPECT_EQ(String(back.report_status()), "3");
}

// Covers the auth one-of of Credentials and the one-ofs of AWSEntity and
// CompleteTRVRegistrationRequest: the case value, its String text and what clearing does.
TEST(Oneof, SettingAMemberReplacesTheOtherAndClearingOnlyClearsItsOwn) {
  Credentials c;
  // With no member selected, the case prints as "not set".
  EXPECT_EQ(String(c.auth_case()), "not set");
  c.mutable_user_and_password()->set_user("u");
  // Mutating certificate after user_and_password switches the one-of, and the user "u" written
  // before is discarded.
  c.mutable_certificate()->set_user("k");
  EXPECT_EQ(c.auth_case(), Credentials::kCertificate);
  // A one-of case's number is the selected member's field number, so certificate is field 4.
  EXPECT_EQ(static_cast<int>(c.auth_case()), 4);
  EXPECT_EQ(String(c.auth_case()), "certificate");
  EXPECT_FALSE(c.has_user_and_password());
  // Reading an unselected member yields its default, here an empty user.
  EXPECT_EQ(c.user_and_password().user(), "");
  c.clear_user_and_password();  // not the selected member: no change
  EXPECT_EQ(c.auth_case(), Credentials::kCertificate);
  // Setting a member to no message empties the one-of, whichever member was selected.
  c.mutable_user_and_password();
  c.set_allocated_certificate(nullptr);
  EXPECT_EQ(c.auth_case(), Credentials::AUTH_NOT_SET);
  EXPECT_EQ(static_cast<int>(c.auth_case()), 0);

  // An empty selected member still travels as an empty sub-message.
  Credentials empty_member;
  empty_member.mutable_user_and_password();
  EXPECT_EQ(empty_member.SerializeAsString(), std::string("\x1a\x00", 2));

  AWSEntity e;
  // use_host_config set to false still selects member 8, because a one-of member has presence and
  // its zero value counts.
  e.set_use_host_config(false);
  EXPECT_EQ(static_cast<int>(e.auth_case()), 8);
  EXPECT_TRUE(e.has_use_host_config());
  EXPECT_FALSE(e.use_host_config());
  EXPECT_FALSE(e.has_credentials());
  // The unselected credentials member reads as an empty default message.
  EXPECT_EQ(e.credentials().id(), "");
  // clear_auth empties the one-of, whichever member is set.
  e.clear_auth();
  EXPECT_EQ(String(e.auth_case()), "not set");

  CompleteTRVRegistrationRequest reg;
  // The empty key first selects service_account_key; the token then replaces it.
  reg.set_service_account_key("");
  reg.set_oauth_access_token("t");
  EXPECT_EQ(String(reg.register_authority_case()), "oauth_access_token");
  // Clearing the member that is not selected leaves the token selected as case 4.
  reg.clear_service_account_key();
  EXPECT_EQ(static_cast<int>(reg.register_authority_case()), 4);

  // String of a case gives the member's field name; 9 and 13 match no member and print as digits.
  const struct {
    std::string text, want;
  } cases[] = {
      {String(static_cast<CompleteTRVRegistrationRequest::RegisterAuthorityCase>(1)),
       "collector_name"},
      {String(static_cast<CompleteTRVRegistrationRequest::RegisterAuthorityCase>(9)), "9"},
      {String(IPRange::kListOfIps), "list_of_ips"},
      {String(IPRange::kRangePair), "range_pair"},
      {String(CreateIPRangesRequest::kIpRanges), "ip_ranges"},
      {String(CreateIPRangesRequest::kListOfIps), "list_of_ips"},
      {String(AWSEntity::kCredentials), "credentials"},
      {String(static_cast<AWSEntity::AuthCase>(13)), "13"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want);
}

// Builders apply the members in field-number order: of two one-of members the later wins.
TEST(Builders, OneofMembersApplyInFieldNumberOrder) {
  UserAndPassword up;
  up.set_user("u");
  Certificate cert;
  cert.set_user("k");
  // Name lies outside the one-of; of the two auth members only certificate, with user "k",
  // remains.
  Credentials c = Credentials_builder{.Name = "n", .UserAndPassword = up, .Certificate = cert}.Build();
  EXPECT_EQ(c.auth_case(), Credentials::kCertificate);
  EXPECT_EQ(c.certificate().user(), "k");

  Range span;
  span.set_start("10.0.0.1");
  // ListOfIps is applied after RangePair, even as an empty IPsList, so the range pair is dropped.
  IPRange r = IPRange_builder{.RangePair = span, .ListOfIps = IPsList()}.Build();
  EXPECT_EQ(r.range_case(), IPRange::kListOfIps);
  EXPECT_FALSE(r.has_range_pair());

  CredentialsDescriptor d;
  d.set_id("c1");
  const struct {
    std::optional<CredentialsDescriptor> creds;
    std::optional<bool> host;
    int want;
  } aws[] = {{d, false, 8}, {d, std::nullopt, 7}, {std::nullopt, std::nullopt, 0},
             {std::nullopt, true, 8}};
  for (const auto& c : aws) {
    AWSEntity e = AWSEntity_builder{.Credentials = c.creds, .UseHostConfig = c.host}.Build();
    EXPECT_EQ(static_cast<int>(e.auth_case()), c.want);
  }
}

TEST(Builders, MembersGivenAsNothingLeaveFieldsAbsent) {
  VCenter v = VCenter_builder{.Id = "v1", .Host = "vc.velmora.internal"}.Build();
  Asset a = Asset_builder{.Id = "a1", .Name = "web", .Ip = "10.0.0.5"}.Build();
  Report rep = Report_builder{.Id = "r1"}.Build();
  SettingsOverview so = SettingsOverview_builder{.Version = "1.0"}.Build();
  ListAssetsResponse la = ListAssetsResponse_builder{.Items = {a}, .TotalAssetsCount = 1}.Build();
  for (const google::protobuf::Message* m :
       std::initializer_list<const google::protobuf::Message*>{&v, &a, &rep, &so, &la}) {
    const auto* refl = m->GetReflection();
    // Only fields with presence can be checked with HasField, so the given values such as Id and
    // Host must be plain fields.
    for (int i = 0; i < m->GetDescriptor()->field_count(); ++i) {
      const FieldDescriptor* f = m->GetDescriptor()->field(i);
      if (f->has_presence()) {
        EXPECT_FALSE(refl->HasField(*m, f)) << f->full_name();
      }
    }
  }
  EXPECT_EQ(v.host(), "vc.velmora.internal");
  // insecure was not given, so it reads as false.
  EXPECT_FALSE(v.insecure());
  EXPECT_EQ(la.items(0).name(), "web");

  // Given as an empty text, an optional member is present.
  Report link = Report_builder{.DownloadLink = ""}.Build();
  EXPECT_TRUE(link.has_download_link());
  // 4294967295 is the largest uint32, and VCenter's total_vm_scanned is uint32, so the value comes
  // back unchanged.
  VCenter full = VCenter_builder{.Status = VCenter::UNSPECIFIED, .TotalVmScanned = 4294967295u}.Build();
  EXPECT_TRUE(full.has_status());
  EXPECT_EQ(full.total_vm_scanned(), 4294967295u);
  // UseVmwaretools given as false is still applied, so the optional bool is present.
  Asset typed = Asset_builder{.Type = Asset::LINUX, .UseVmwaretools = false}.Build();
  EXPECT_TRUE(typed.has_use_vmwaretools());
  EXPECT_EQ(typed.type(), Asset::LINUX);

  DaySchedule day;
  day.set_day(DaySchedule::FRIDAY);
  OptOutSchedule sched = OptOutSchedule_builder{.Id = "s", .Name = "nights", .DaySchedules = {day}}.Build();
  EXPECT_EQ(sched.day_schedules(0).day(), DaySchedule::FRIDAY);
  OverviewResponse ov = OverviewResponse_builder{.TrvCredentialsStatus = OverviewResponse::OK}.Build();
  EXPECT_EQ(String(ov.trv_credentials_status()), "OK");
}

// Each JSON name is protoc's lower-camel form of the field name, kept as is even where the field
// name is misspelled or splits words differently.
TEST(Schema, JsonNamesAndUnevenSpellings) {
  const struct {
    const google::protobuf::Descriptor* message;
    const char* field;
    const char* json;
  } cases[] = {
      {VCenter::descriptor(), "total_vm_scanned", "totalVmScanned"},
      {AWSEntity::descriptor(), "total_vm_scanned", "totalVmScanned"},
      {UpdateOptOutScheduleRequest::descriptor(), "optout_schedule", "optoutSchedule"},
      {CreateOptOutScheduleRequest::descriptor(), "opt_out_schedule", "optOutSchedule"},
      {SettingsOverview::descriptor(), "expiriation_date", "expiriationDate"},
      {Asset::descriptor(), "vmwaretools_status", "vmwaretoolsStatus"},
  };
  for (const auto& c : cases) {
    const FieldDescriptor* f = c.message->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->json_name(), c.json);
  }
  // The same field name is unsigned in VCenter and signed in AWSEntity.
  EXPECT_EQ(VCenter::descriptor()->FindFieldByName("total_vm_scanned")->type(),
            FieldDescriptor::TYPE_UINT32);
  EXPECT_EQ(AWSEntity::descriptor()->FindFieldByName("total_vm_scanned")->type(),
            FieldDescriptor::TYPE_INT32);

  // The one map field and its entry, the only nested message.
  const FieldDescriptor* frames = GetDebugFramesStatsResponse::descriptor()->field(0);
  // Field 0 is the first declared field; it must be a map whose value type is the generated entry
  // message.
  EXPECT_TRUE(frames->is_map());
  EXPECT_EQ(frames->message_type()->full_name(),
            "cloud.onboarding.kavet.service.api.GetDebugFramesStatsResponse.FramesCountEntry");

  // Every field follows the lower-camel rule; optional fields have presence through a
  // synthetic one-of, the five real one-ofs are not synthetic.
  const auto* file = VCenter::descriptor()->file();
  int fields = 0, optional = 0, real_oneofs = 0;
  // Only top-level messages are visited, so nested types such as the map entry are not counted.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* f = m->field(j);
      ++fields;
      // Field numbers run 1, 2, 3 and so on in declaration order within every top-level message.
      EXPECT_EQ(f->number(), j + 1) << f->full_name();
      std::string want;
      // Lower-camel rule: an underscore followed by a character is dropped and that character
      // upper-cased, so total_vm_scanned gives totalVmScanned; a trailing underscore is kept.
      for (size_t k = 0; k < f->name().size(); ++k) {
        if (f->name()[k] == '_' && k + 1 < f->name().size()) {
          want += static_cast<char>(toupper(f->name()[++k]));
        } else {
          want += f->name()[k];
        }
      }
      EXPECT_EQ(f->json_name(), want);
      // A field inside a one-of that is not a real one-of sits in the synthetic one-of of an
      // optional field.
      if (f->real_containing_oneof() == nullptr && f->containing_oneof() != nullptr) ++optional;
    }
    for (int j = 0; j < m->real_oneof_decl_count(); ++j) ++real_oneofs;
  }
  // These exact counts fail on any added or removed message, field, optional field, one-of,
  // enumeration or service.
  EXPECT_EQ(file->message_type_count(), 139);
  EXPECT_EQ(fields, 268);  // 270 with the map entry's key and value
  EXPECT_EQ(optional, 48);
  EXPECT_EQ(real_oneofs, 5);
  EXPECT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
}

// A map decodes to the same map whatever the order of its entries on the wire.
TEST(Schema, MapEntriesInAnyOrder) {
  GetDebugFramesStatsResponse b;
  std::string wire;
  // Each entry is serialized as its own message and the bytes are concatenated; parsing
  // concatenated messages merges them, so the map gains both entries.
  for (auto [k, v] : {std::pair<const char*, int>{"Network", 5}, {"Guest", 3}}) {
    GetDebugFramesStatsResponse one;
    (*one.mutable_frames_count())[k] = v;
    wire += one.SerializeAsString();
  }
  ASSERT_TRUE(b.ParseFromString(wire));
  EXPECT_EQ(b.frames_count().size(), 2u);
  EXPECT_EQ(b.frames_count().at("Guest"), 3);
  EXPECT_EQ(b.frames_count().at("Network"), 5);
  // An empty map writes nothing.
  EXPECT_EQ(GetDebugFramesStatsResponse().ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace kavet::api
