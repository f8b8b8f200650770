// The download-link rule's file-system answers and the link prefix, beyond the conversion tables
// of reports_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/webserver/api/convert/reports.h"
#include "testing/files.h"

namespace kavet::convert {
namespace {

// A completed report's file name is checked against a temporary folder that holds only r.html. The
// link depends only on stat's answer.
TEST(apireports, DownloadLinkByFileSystemAnswer) {
  testtools::TempDir dir;
  std::ofstream(dir.path() + "/r.html") << "x";
  // A 300-character name makes stat fail with an error other than missing, so the link is still
  // expected.
  const std::string tooLong(300, 'a');
  struct Case {
    const char* name;
    std::string file;
    bool wantLink;
  } cases[] = {
      {"exists", "r.html", true},
      {"does not exist", "gone.html", false},
      {"below a file: does not exist either", "r.html/x", false},
      // Any other answer of the file system gives the link.
      {"name too long", tooLong, true},
  };
  // "r.html/x" asks for a path below a regular file, which stat answers as ENOTDIR and counts as
  // missing.
  for (const Case& c : cases) {
    reports::Report d;
    d.ReportStatus = "COMPLETED";
    d.FileName = c.file;
    EXPECT_EQ(ToAPIReport(d, dir.path()).has_download_link(), c.wantLink) << c.name;
  }
}

// A completed frames export links to its archive, never to the bare "/files/".
TEST(apireports, FramesExportLinksItsArchive) {
  // Two export folders exist, and only frames_export_42 holds the archive. The cases vary the
  // status, add a trailing slash, and use a folder outside the objects path or no folder at all.
  testtools::TempDir dir;
  const std::string folder = dir.path() + "/frames_export_42";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(dir.path() + "/frames_export_7");
  std::ofstream(folder + "/TRV_frames_0.zip") << "x";
  struct Case {
    const char* name;
    std::string exportDir;
    const char* status;
    std::string want;  // "" for no link
  } cases[] = {
      {"completed", folder, "COMPLETED", "/files/frames_export_42/TRV_frames_0.zip"},
      {"a trailing slash", folder + "/", "COMPLETED", "/files/frames_export_42/TRV_frames_0.zip"},
      {"in progress", folder, "IN_PROGRESS", ""},
      {"no archive in the folder", dir.path() + "/frames_export_7", "COMPLETED", ""},
      {"a folder outside the objects path", "/tmp/frames_export_42", "COMPLETED", ""},
      {"no folder and no file", "", "COMPLETED", ""},
  };
  for (const Case& c : cases) {
    reports::Report d;
    d.ReportType = "FRAMES_EXPORT";
    d.ReportStatus = c.status;
    d.FramesExportDirPath = c.exportDir;
    // download_link reads as "" when unset, so an expected "" means no link was set.
    EXPECT_EQ(ToAPIReport(d, dir.path()).download_link(), c.want) << c.name;
  }
}

// Only the first "/files/" is stripped, and a link without it passes through unchanged. An unset
// link leaves FileName empty.
TEST(apireports, OneLeadingFilesPrefixIsRemoved) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {{"/files/a.csv", "a.csv"},
               {"/files/files/a.csv", "files/a.csv"},
               {"a.csv", "a.csv"},
               {"", ""}};
  for (const Case& c : cases) {
    api::Report r;
    r.set_download_link(c.link);
    EXPECT_EQ(ToDomainReport(&r).FileName, c.want) << c.link;
  }
  api::Report none;
  EXPECT_EQ(ToDomainReport(&none).FileName, "");
}

}  // namespace
}  // namespace kavet::convert
