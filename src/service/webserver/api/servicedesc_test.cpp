// The service method table's metadata, the runtime type records and the enumeration lookup
// tables against the published enumeration table. (The dispatch functions' cases are in
// kavet_service_test.cpp.)
#include <gtest/gtest.h>

#include <map>

#include "service/webserver/api/kavet_service.h"

namespace kavet::api {
namespace {

// One enumeration as published: its name relative to the package, and its number-to-name pairs
// ordered by number.
struct PublishedEnum {
  std::string name;
  std::map<int32_t, std::string> values;
};
// Listed in schema order: both tests index this array in step with the runtime records and the
// lookup tables, so entry i must be the i-th enumeration; there are 20 entries, matching the count
// asserted below.
const PublishedEnum kPublishedEnums[] = {
    {"CollectionStatus", {{0, "UNKNOWN"}, {1, "SUCCESS"}, {2, "IN_PROGRESS"}, {3, "WARNING"}, {4, "ERROR"}, {5, "MISSING_CREDENTIALS"}}},
    {"CredentialsTargetType", {{0, "UNSPECIFIED"}, {1, "VCENTER_TARGET"}, {2, "OS_TARGET"}, {3, "AWS_TARGET"}}},
    {"VCenter.Status", {{0, "UNSPECIFIED"}, {1, "SCHEDULED"}, {2, "ERROR"}, {3, "WARNING"}, {4, "MISSING_CREDENTIALS"}, {5, "IN_PROGRESS"}}},
    {"Asset.Type", {{0, "UNSPECIFIED"}, {1, "WINDOWS"}, {2, "LINUX"}}},
    {"Asset.Source", {{0, "UNSPECIFIED_SOURCE"}, {1, "VCENTER"}, {2, "IPSCAN"}, {3, "MANUAL"}, {4, "AWS"}}},
    {"Asset.GuestCollectionMethod", {{0, "UNSPECIFIED_GUEST_COLLECTION_METHOD"}, {1, "SSH"}, {2, "WMI_SCRIPT"}, {3, "VMWARETOOLS"}}},
    {"Asset.VMwareToolsStatus", {{0, "UNKNOWN_VMWARETOOLS_STATUS"}, {1, "VMWARETOOLS_INSTALLED"}, {2, "VMWARETOOLS_NOT_INSTALLED"}}},
    {"DaySchedule.DayOfWeek", {{0, "MONDAY"}, {1, "TUESDAY"}, {2, "WEDNESDAY"}, {3, "THURSDAY"}, {4, "FRIDAY"}, {5, "SATURDAY"}, {6, "SUNDAY"}}},
    {"CollectionsScanReport.SendStatus", {{0, "UNSPECIFIED"}, {1, "PENDING"}, {2, "PROCESSING"}, {3, "SUCCESS"}, {4, "ERROR"}}},
    {"IPRange.ScanStatus", {{0, "UNSPECIFIED"}, {1, "SCHEDULED"}, {2, "IN_PROGRESS"}, {3, "STOPPED"}, {4, "FAILED"}, {5, "COMPLETED"}}},
    {"RangeScanResult.ScanResult", {{0, "UNSPECIFIED_SCAN_RESULT"}, {1, "PENDING_VALIDATION"}, {2, "CREDENTIALS_VALIDATION_FAILED"}, {3, "ALREADY_LISTED"}, {4, "SUCCESS"}}},
    {"RangeScanResult.ValidationFailureReason", {{0, "UNSPECIFIED_VALIDATION_FAILURE_REASON"}, {1, "PORTS_NOT_AVAILABLE"}, {2, "COLLECTION_FAILED"}, {3, "NO_MATCHING_CREDENTIALS"}, {4, "STOPPED"}, {100, "GENERAL_ERROR"}}},
    {"CollectionsScanReportsFilter.CollectionType", {{0, "UNSPECIFIED"}, {1, "INVENTORY"}, {2, "GUEST"}, {3, "PERFORMANCE"}, {4, "NETWORK"}}},
    {"AssetsSortOrder.Column", {{0, "UNSPECIFIED"}, {1, "NAME"}, {2, "STATUS"}, {3, "IP"}, {4, "ERRORS_COUNT"}, {5, "LAST_RUN"}, {6, "CREDENTIALS_NAME"}, {7, "OPT_OUT_SCHEDULE_NAME"}}},
    {"CredentialsSortOrder.Column", {{0, "CREATE_TIME"}, {1, "NAME"}, {2, "TARGET_TYPE"}, {3, "ASSETS_COUNT"}, {4, "ERRORS_COUNT"}}},
    {"Report.ReportStatus", {{0, "UNKNOWN"}, {1, "COMPLETED"}, {2, "PROCESSING"}, {4, "FAILED"}}},
    {"Report.ReportType", {{0, "DEFAULT"}, {1, "HTML"}, {2, "SUMMARY_HTML"}, {3, "CSV"}, {4, "JSON"}, {5, "XLSX"}, {6, "FRAMES_EXPORT"}}},
    {"ReportsSortOrder.Column", {{0, "CREATE_TIME"}, {1, "NAME"}, {2, "REPORT_TYPE"}, {3, "REPORT_STATUS"}}},
    {"OverviewResponse.TRVCredentialsStatus", {{0, "UNKNOWN"}, {1, "OK"}, {2, "NO_CREDENTIALS"}}},
    {"AWSEntity.Status", {{0, "UNSPECIFIED"}, {1, "NOT_STARTED"}, {2, "ERROR"}, {3, "WARNING"}, {4, "MISSING_CREDENTIALS"}, {5, "IN_PROGRESS"}, {6, "DONE"}}},
};

// The runtime records must hold exactly 20 enumerations and 140 messages, with the enumerations in
// the same order as the published table.
TEST(servicedesc, RecordsInSchemaOrder) {
  const TypeRecords& rec = RuntimeTypeRecords();
  // An assertion, not an expectation: with another count the loop below would read past the end of
  // kPublishedEnums.
  ASSERT_EQ(rec.enums.size(), 20u);
  ASSERT_EQ(rec.messages.size(), 140u);
  const std::string pkg = "cloud.onboarding.kavet.service.api.";
  for (size_t i = 0; i < rec.enums.size(); ++i) {
    // Full names are the package prefix plus the dotted nested name, e.g.
    // "cloud.onboarding.kavet.service.api." + "VCenter.Status".
    EXPECT_EQ(rec.enums[i]->full_name(), pkg + kPublishedEnums[i].name) << i;
  }
  // A spot check of one position that does not depend on the published table's own order.
  EXPECT_EQ(rec.enums[16]->full_name(), pkg + "Report.ReportType");
  // The first message record is the schema file's first top-level message.
  EXPECT_EQ(rec.messages.front()->full_name(), pkg + KavetServiceFile()->message_type(0)->name());
  // The last record is a map entry message, so nested and map entry types are counted among the
  // 140 and come after the top-level ones.
  EXPECT_EQ(rec.messages.back()->full_name(), pkg + "GetDebugFramesStatsResponse.FramesCountEntry");
  EXPECT_TRUE(rec.messages.back()->options().map_entry());
  // The method table names the schema file as the descriptor does.
  EXPECT_EQ(KavetService_ServiceDesc.Metadata, KavetServiceFile()->name());
  // 71 methods and no streams: every method in the table is unary.
  EXPECT_EQ(KavetService_ServiceDesc.Methods.size(), 71u);
  EXPECT_TRUE(KavetService_ServiceDesc.Streams.empty());
}

// Each lookup table, in both directions, must equal the published pairs for its enumeration: no
// missing, extra or renumbered values.
TEST(servicedesc, LookupTablesHoldExactlyThePublishedValues) {
  // One generated enumeration: its published name and its number-to-name and name-to-number
  // tables.
  struct Named {
    std::string name;
    const EnumNameTable* names;
    const EnumValueTable* values;
  };
  // KAVET_API_ENUMS expands the local macro once per enumeration, so this array follows the
  // macro's order and pairs each name with &X_name and &X_value.
  const Named tables[] = {
#define KAVET_TEST_TABLE(Table, Name) {Name, &Table##_name, &Table##_value},
      KAVET_API_ENUMS(KAVET_TEST_TABLE)
#undef KAVET_TEST_TABLE
  };
  // Asserted so that the parallel indexing below cannot overrun either array.
  ASSERT_EQ(std::size(tables), std::size(kPublishedEnums));
  for (size_t i = 0; i < std::size(tables); ++i) {
    const PublishedEnum& want = kPublishedEnums[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(tables[i].name, want.name);
    EXPECT_EQ(tables[i].names->Map(), want.values);
    // The inverse of the published pairs; the comparator std::less<> is needed because std::map
    // equality only compiles between maps of the same type.
    std::map<std::string, int32_t, std::less<>> back;
    // Names within one enumeration are unique, so the inverse has one entry per value.
    for (const auto& [n, v] : want.values) back.emplace(v, n);
    EXPECT_EQ(tables[i].values->Map(), back);
  }
  // Numbering gaps stay gaps: ReportStatus has no 3, so Lookup(3) is empty while 4 still maps to
  // "FAILED".
  EXPECT_FALSE(Report_ReportStatus_name.Lookup(3));
  EXPECT_EQ(Report_ReportStatus_name.Lookup(4), "FAILED");
  // A value outside the running sequence, 100, round-trips both ways, and the next free number, 5,
  // is not filled in.
  EXPECT_EQ(RangeScanResult_ValidationFailureReason_name.Lookup(100), "GENERAL_ERROR");
  EXPECT_EQ(RangeScanResult_ValidationFailureReason_value.Lookup("GENERAL_ERROR"), 100);
  EXPECT_FALSE(RangeScanResult_ValidationFailureReason_name.Lookup(5));
  // Name lookup is case-sensitive: "error" is not "ERROR".
  EXPECT_FALSE(CollectionStatus_value.Lookup("error"));
  EXPECT_EQ(CollectionStatus_value.Lookup("ERROR"), 4);
  // Each enumeration has its own table: "ERROR" is 4 in CollectionStatus but 2 in VCenter.Status.
  EXPECT_EQ(VCenter_Status_value.Lookup("ERROR"), 2);
}

}  // namespace
}  // namespace kavet::api
