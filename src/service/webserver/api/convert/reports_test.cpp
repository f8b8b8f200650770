/*
 * Tests the report conversion in both directions. They cover how types and statuses map each way,
 * how a null message is read, when a download link appears (only for a completed report whose file
 * exists in the given folder), which fields and times survive a round trip, and that list
 * conversion works element by element.
 */
#include "service/webserver/api/convert/reports.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/files.h"

namespace kavet::convert {
namespace {

// DEFAULT and an out-of-range number (42) are both stored as "HTML" and come back as HTML, so a
// round trip never gives DEFAULT back.
TEST(api_reports, ConvertTypesAndStatuses) {
  struct Case {
    api::Report::ReportType apiType;
    std::string stored;
    api::Report::ReportType back;
  } types[] = {
      {api::Report::DEFAULT, "HTML", api::Report::HTML},
      {api::Report::HTML, "HTML", api::Report::HTML},
      {api::Report::SUMMARY_HTML, "SUMMARY_HTML", api::Report::SUMMARY_HTML},
      {api::Report::CSV, "CSV", api::Report::CSV},
      {api::Report::JSON, "JSON", api::Report::JSON},
      {api::Report::XLSX, "XLSX", api::Report::XLSX},
      {api::Report::FRAMES_EXPORT, "FRAMES_EXPORT", api::Report::FRAMES_EXPORT},
      {api::Report::ReportType(42), "HTML", api::Report::HTML},
  };
  for (const Case& c : types) {
    api::Report r;
    r.set_report_type(c.apiType);
    reports::Report d = ToDomainReport(&r);
    EXPECT_EQ(d.ReportType, c.stored);
    // The folder is irrelevant here: these reports have no COMPLETED status, so no link is looked
    // up for them.
    EXPECT_EQ(ToAPIReport(d, "/nonexistent").report_type(), c.back);
  }
  // A stored type string with no API value reads back as DEFAULT, and a status string that is not
  // one of the stored ones reads back as UNKNOWN.
  reports::Report unknownType;
  unknownType.ReportType = "PDF";
  unknownType.ReportStatus = "DONE";
  EXPECT_EQ(ToAPIReport(unknownType, "/").report_type(), api::Report::DEFAULT);
  EXPECT_EQ(ToAPIReport(unknownType, "/").report_status(), api::Report::UNKNOWN);

  // PROCESSING is the one status stored under another name ("IN_PROGRESS"); a raw status number is
  // included and must also be stored as "UNKNOWN".
  struct StatusCase {
    api::Report::ReportStatus apiStatus;
    std::string stored;
  } statuses[] = {
      {api::Report::COMPLETED, "COMPLETED"}, {api::Report::PROCESSING, "IN_PROGRESS"},
      {api::Report::FAILED, "FAILED"},       {api::Report::UNKNOWN, "UNKNOWN"},
      {api::Report::ReportStatus(3), "UNKNOWN"},
  };
  for (const StatusCase& c : statuses) {
    api::Report r;
    r.set_report_status(c.apiStatus);
    EXPECT_EQ(ToDomainReport(&r).ReportStatus, c.stored);
  }
  // A null message is read as an empty one: default type stored as "HTML", status "UNKNOWN" and no
  // creation time.
  reports::Report none = ToDomainReport(nullptr);
  EXPECT_EQ(none.ReportType, "HTML");
  EXPECT_EQ(none.ReportStatus, "UNKNOWN");
  EXPECT_FALSE(none.CreatedAt.has_value());
}

TEST(api_reports, ConvertFieldsAndDownloadLink) {
  testtools::TempDir dir;
  // Only r.csv is written, so "gone.csv" is the case of a completed report whose file is missing.
  std::ofstream(dir.path() + "/r.csv") << "x";
  struct Case {
    std::string status;
    std::string file;
    bool wantLink;
  } cases[] = {
      {"COMPLETED", "r.csv", true},      {"COMPLETED", "gone.csv", false},
      {"FAILED", "r.csv", false},        {"IN_PROGRESS", "r.csv", false},
  };
  // Only the first case gets a link: a completed status alone is not enough, the file must also
  // exist in the folder passed to ToAPIReport.
  for (const Case& c : cases) {
    reports::Report d;
    d.ReportStatus = c.status;
    d.FileName = c.file;
    api::Report r = ToAPIReport(d, dir.path());
    EXPECT_EQ(r.has_download_link(), c.wantLink) << c.status << " " << c.file;
    if (c.wantLink) {
      EXPECT_EQ(r.download_link(), "/files/" + c.file);
    }
  }

  reports::Report d;
  d.ID = "id1";
  d.Name = "n";
  d.ReportType = "CSV";
  d.ReportStatus = "FAILED";
  d.ReportCreationError = "boom";
  // The time has a nonzero fraction (120000000 ns), so the seconds/nanos split of create_time is
  // checked, not just whole seconds.
  d.CreatedAt = Time::FromUnix(1709820309, 120000000);
  d.FramesExportTotalFrames = 7;
  d.FramesExportCompletedFrames = 3;
  api::Report r = ToAPIReport(d, dir.path());
  EXPECT_EQ(r.id(), "id1");
  EXPECT_EQ(r.report_name(), "n");
  EXPECT_EQ(r.report_creation_error(), "boom");
  EXPECT_EQ(r.create_time().seconds(), 1709820309);
  EXPECT_EQ(r.create_time().nanos(), 120000000);
  EXPECT_FALSE(r.has_frames_export_report_data()) << "counters without a folder carry nothing";
  // With a folder set, the same counters now appear as progress, next to the folder path.
  d.FramesExportDirPath = dir.path() + "/frames_export_1";
  r = ToAPIReport(d, dir.path());
  ASSERT_TRUE(r.has_frames_export_report_data());
  EXPECT_EQ(r.frames_export_report_data().progress().total_frames(), 7);
  EXPECT_EQ(r.frames_export_report_data().progress().completed_frames(), 3);
  EXPECT_EQ(r.frames_export_report_data().output_directory_path(), d.FramesExportDirPath);

  // And back: the link loses its prefix, the time and the export data come along.
  r.set_download_link("/files/a.csv");
  reports::Report back = ToDomainReport(&r);
  EXPECT_EQ(back.FileName, "a.csv");
  // Comparing in nanoseconds makes the fractional part part of the round-trip check.
  EXPECT_EQ(back.CreatedAt->UnixNano(), d.CreatedAt->UnixNano());
  EXPECT_EQ(back.FramesExportTotalFrames, 7);
  EXPECT_EQ(back.FramesExportDirPath, d.FramesExportDirPath);
  EXPECT_EQ(back.ReportCreationError, "boom");

  // Three copies of d differ only in the middle ID, so finding "id2" at index 1 shows each element
  // is converted in place.
  std::vector<reports::Report> list(3, d);
  list[1].ID = "id2";
  auto slice = ToAPIReportsSlice(list, dir.path());
  ASSERT_EQ(slice.size(), 3u);
  EXPECT_EQ(slice[1].id(), "id2");
}

}  // namespace
}  // namespace kavet::convert
