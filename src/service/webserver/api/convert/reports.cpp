/*
 * Converts report records to and from the API's Report message. Two constant tables pair each
 * stored type and status string with its enum, and both directions scan them with a fallback when
 * nothing matches. ToAPIReport decides the download link in two steps. linkedFile finds the file
 * relative to the objects path, and fileMissing asks the file system about it. ToAPIReportsSlice
 * applies this to a list.
 */
#include "service/webserver/api/convert/reports.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

namespace kavet::convert {
namespace {

constexpr std::string_view kFilesPrefix = "/files/";

struct typeRow {
  std::string_view text;
  api::Report::ReportType value;
};
constexpr typeRow kTypes[] = {
    {reports::kTypeHTML, api::Report::HTML},
    {reports::kTypeSummaryHTML, api::Report::SUMMARY_HTML},
    {reports::kTypeCSV, api::Report::CSV},
    {reports::kTypeJSON, api::Report::JSON},
    {reports::kTypeXLSX, api::Report::XLSX},
    {reports::kTypeFramesExport, api::Report::FRAMES_EXPORT},
};

struct statusRow {
  std::string_view text;
  api::Report::ReportStatus value;
};
constexpr statusRow kStatuses[] = {
    {reports::kStatusCompleted, api::Report::COMPLETED},
    {reports::kStatusInProgress, api::Report::PROCESSING},
    {reports::kStatusFailed, api::Report::FAILED},
    {reports::kStatusUnknown, api::Report::UNKNOWN},
};

// Whether the file system reports the file missing; any other answer, errors included, is no.
bool fileMissing(const std::string& path) {
  struct stat st {};
  // Only ENOENT and ENOTDIR count as missing. A name too long for the file system gives another
  // error, so that file counts as present. errno is read right after the failed stat.
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The file below the objects path that a report's link names: its file; for a frames export,
// the archive in its folder when that folder is a direct child of the objects path.
std::string linkedFile(const reports::Report& r, const std::string& objectsPath) {
  // A file name takes precedence over an export folder. With neither, the empty name means no
  // link.
  if (!r.FileName.empty() || r.FramesExportDirPath.empty()) return r.FileName;
  // lexically_normal keeps a trailing separator as an empty filename; dropping it makes "/a/b/"
  // and "/a/b" compare equal.
  auto clean = [](const std::string& p) {
    std::filesystem::path c = std::filesystem::path(p).lexically_normal();
    return c.filename().empty() ? c.parent_path() : c;
  };
  const std::filesystem::path dir = clean(r.FramesExportDirPath);
  // Only a folder directly inside the objects path qualifies. With objects "/o", folder
  // "/o/frames_export_42/" yields "frames_export_42/" plus the archive name, while "/tmp/x" yields
  // no file.
  if (dir.parent_path() != clean(objectsPath)) return std::string();
  return dir.filename().string() + "/" + reports::kFramesExportArchive;
}

}  // namespace

reports::Report ToDomainReport(const api::Report* in) {
  static const api::Report kEmpty;
  const api::Report& r = in ? *in : kEmpty;
  reports::Report out;
  out.ID = r.id();
  out.Name = r.report_name();
  out.ReportCreationError = r.report_creation_error();
  // An unmatched type keeps the HTML string, and an unmatched status keeps the unknown string.
  out.ReportType = reports::kTypeHTML;
  for (const typeRow& row : kTypes) {
    if (row.value == r.report_type()) out.ReportType = std::string(row.text);
  }
  out.ReportStatus = reports::kStatusUnknown;
  for (const statusRow& row : kStatuses) {
    if (row.value == r.report_status()) out.ReportStatus = std::string(row.text);
  }
  if (r.has_download_link()) {
    std::string_view link = r.download_link();
    // Only one leading prefix is removed: "/files/files/a.csv" keeps "files/a.csv", and a link
    // without the prefix is kept whole.
    if (link.starts_with(kFilesPrefix)) link.remove_prefix(kFilesPrefix.size());
    out.FileName = std::string(link);
  }
  if (r.has_create_time()) {
    out.CreatedAt = Time::FromUnix(r.create_time().seconds(), r.create_time().nanos());
  }
  if (r.has_frames_export_report_data()) {
    const api::FramesExportReportData& data = r.frames_export_report_data();
    // The progress counts are copied only when present, but the folder path is copied even when
    // empty.
    if (data.has_progress()) {
      out.FramesExportTotalFrames = data.progress().total_frames();
      out.FramesExportCompletedFrames = data.progress().completed_frames();
    }
    out.FramesExportDirPath = data.output_directory_path();
  }
  return out;
}

api::Report ToAPIReport(const reports::Report& r, const std::string& objectsPath) {
  api::Report out;
  const std::string file = linkedFile(r, objectsPath);
  // A link needs all three conditions: a completed status, a named file, and no missing answer for
  // objectsPath + "/" + file.
  if (r.ReportStatus == reports::kStatusCompleted && !file.empty() &&
      !fileMissing(objectsPath + "/" + file)) {
    out.set_download_link(std::string(kFilesPrefix) + file);
  }
  // An unmatched type string gives DEFAULT, and an unmatched status gives UNKNOWN.
  out.set_report_type(api::Report::DEFAULT);
  for (const typeRow& row : kTypes) {
    if (row.text == r.ReportType) out.set_report_type(row.value);
  }
  out.set_report_status(api::Report::UNKNOWN);
  for (const statusRow& row : kStatuses) {
    if (row.text == r.ReportStatus) out.set_report_status(row.value);
  }
  out.set_id(r.ID);
  out.set_report_name(r.Name);
  out.set_report_creation_error(r.ReportCreationError);
  if (r.CreatedAt) {
    out.mutable_create_time()->set_seconds(r.CreatedAt->Unix());
    out.mutable_create_time()->set_nanos(r.CreatedAt->Nanosecond());
  }
  // Frames-export data is written only when there is a folder path, so other reports carry none.
  if (!r.FramesExportDirPath.empty()) {
    api::FramesExportReportData* data = out.mutable_frames_export_report_data();
    data->mutable_progress()->set_total_frames(r.FramesExportTotalFrames);
    data->mutable_progress()->set_completed_frames(r.FramesExportCompletedFrames);
    data->set_output_directory_path(r.FramesExportDirPath);
  }
  return out;
}

std::vector<api::Report> ToAPIReportsSlice(const std::vector<reports::Report>& list,
                                           const std::string& objectsPath) {
  std::vector<api::Report> out;
  // The output keeps the input order, with one message per record.
  out.reserve(list.size());
  for (const reports::Report& r : list) out.push_back(ToAPIReport(r, objectsPath));
  return out;
}

}  // namespace kavet::convert
