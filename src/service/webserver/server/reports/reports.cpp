/*
 * Runs one report job. It loads the report record, assesses the collected assets (or builds a
 * random example set), writes the chosen format to a newly claimed file in the objects folder, and
 * records the result. Every failure after the record is loaded goes through fail, which stores the
 * report as failed with the error text, then through finish, which logs the duration and closes
 * any claimed descriptor. A file that could not be fully written or recorded is deleted before
 * returning.
 */
#include "service/webserver/server/reports/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/time.h"
#include "examples/examples.h"
#include "fitassessment/rules/rules.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/server/assesor/assesor.h"
#include "service/webserver/server/formatter/formatter.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/dbwrapper.h"
#include "shared/dataaccess/interface.h"
#include "shared/version/version.h"

namespace kavet::reportjob {
namespace {

constexpr int kExampleVMs = 10;
constexpr int kMaxNameNumber = 10000;
// Output is buffered in 64 KiB blocks so that a formatter writing many small pieces does not cost
// one write call per piece.
constexpr size_t kWriteBuffer = 64 * 1024;

struct typeInfo {
  std::string_view format;
  bool full;
  std::string_view extension;
  std::string_view variant;
};

// Maps a report type to its registry format, whether the full variant is used, the file extension
// and a name part. Any unknown type falls back to the full HTML settings with no name part.
typeInfo infoOf(std::string_view reportType) {
  if (reportType == reports::kTypeCSV) return {"csv", true, "csv", ""};
  if (reportType == reports::kTypeJSON) return {"json", true, "json", ""};
  if (reportType == reports::kTypeXLSX) return {"xlsx", true, "xlsx", ""};
  if (reportType == reports::kTypeHTML) return {"html", true, "html", "full"};
  if (reportType == reports::kTypeSummaryHTML) return {"html", false, "html", "summary"};
  return {"html", true, "html", ""};
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return NewError(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// Creates `path` and its missing parents with `mode`; an existing folder is fine.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return sysError("mkdir", path, ENOTDIR);
  }
  // Parents are created first by recursion. Trailing slashes are skipped, so "a/b/" finds the
  // parent "a".
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string::size_type slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = mkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // mkdir can fail because the folder appeared in the meantime; a folder found there afterwards
    // counts as success.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return sysError("mkdir", path, err);
  }
  return Ok();
}

}  // namespace

std::pair<std::string, types::Options> formatAndOptions(std::string_view reportType) {
  typeInfo info = infoOf(reportType);
  types::Options opts;
  opts.Full = info.full;
  // Every report is built for the "all" target platform, which TargetPlatformJourneys later
  // resolves.
  opts.TargetPlatform = "all";
  return {std::string(info.format), opts};
}

Result<ClaimedFile> reportFilename(const std::string& objectsPath, std::string_view date,
                                   std::string_view reportType) {
  typeInfo info = infoOf(reportType);
  const std::string prefix = info.variant.empty()
                                 ? Sprintf("TRV_Assessment_report_%s", date)
                                 : Sprintf("TRV_Assessment_report_%s_%s", info.variant, date);
  // Tries the bare name first, then _1 up to _10000, giving names such as
  // TRV_Assessment_report_summary_<date>_2.html. O_EXCL makes the file's creation the claim, so
  // two jobs never get the same file.
  for (int n = 0; n <= kMaxNameNumber; ++n) {
    std::string name = n == 0 ? Sprintf("%s.%s", prefix, info.extension)
                              : Sprintf("%s_%d.%s", prefix, n, info.extension);
    std::string path = objectsPath + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) return ClaimedFile{std::move(name), fd};
    // Only an existing name moves the search on to the next number; any other open error ends it.
    if (errno != EEXIST) return sysError("open", path, errno);
  }
  return Errorf("cannot find unique filename: %s.%s", prefix, info.extension);
}

Status SaveReportFailed(const Context& ctx, dataaccess::InstalledModeDAL& db,
                        reports::Report report, const Error& err) {
  // The report is taken by value, so the failed status is set on a copy.
  report.ReportStatus = reports::kStatusFailed;
  report.ReportCreationError = err.Message();
  return db.UpsertReport(ctx, report);
}

Result<std::string> GenerateReport(const Context& ctx, dataaccess::InstalledModeDAL& db,
                                   const assesor::Assesor& assesor,
                                   const formatter::Formatter& formatter, bool example,
                                   const std::string& objectsPath, const std::string& reportID) {
  // 1.
  std::shared_ptr<van4::Collector> collector = analyticsctx::FromContextOrDiscard(ctx);
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  log.Info("Start generating report");
  const auto start = std::chrono::steady_clock::now();
  int fd = -1;
  // Every return after this point goes through finish, which logs once and closes fd if a file was
  // claimed and not yet discarded.
  auto finish = [&](Result<std::string> result) -> Result<std::string> {
    Duration took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    if (!result) {
      log.Error(result.error(), "Failed to generate report", "duration", took);
    } else {
      log.Info("Finished generating report successfully", "duration", took);
    }
    if (fd >= 0) ::close(fd);
    return result;
  };
  auto fail = [&](const reports::Report& r, const Error& err) {
    (void)SaveReportFailed(ctx, db, r, err);
    return finish(err);
  };

  // 2.
  auto got = db.GetReport(ctx, reportID);
  if (!got) return finish(got.error());
  reports::Report report = std::move(*got);

  // 3.
  auto [formatName, opts] = formatAndOptions(report.ReportType);
  opts.CreatedAt = Time::Now();
  opts.ToolVersion = version::GetVersion().String();

  // 4. and 5.
  auto journeys = rules::TargetPlatformJourneys(opts.TargetPlatform);
  if (!journeys) return fail(report, journeys.error());
  // Assessment uses this filtered rule map, while the formatter below receives the full
  // rules::All.
  std::shared_ptr<const rules::Map> ruleMap = rulesutils::Filter(rules::All, *journeys);

  // 6.
  assess::Assessments assessments;
  if (example) {
    examples::RandomExample ex = examples::GenerateRandomExample(ctx, kExampleVMs, *journeys);
    if (!ex.Assessments) return fail(report, ex.Assessments.error());
    assessments = std::move(*ex.Assessments);
  } else {
    auto assessed = assesor.AssessAll(ctx, db, *ruleMap);
    if (!assessed) {
      collector->CollectError(ctx, van4::kAssessmentFailure);
      return fail(report, assessed.error());
    }
    assessments = std::move(*assessed);
  }

  // 7.
  if (assessments.empty()) {
    collector->CollectError(ctx, van4::kNoAssetsToAssess);
    return fail(report, NewError("no servers were collected yet, cannot generate report"));
  }

  // 8. Its failures are only logged.
  {
    // The collector gets the database inside a transaction wrapper, and nothing in this block can
    // fail the job.
    analytics::DBWithTransactionWrapper wrapped(db);
    collector->CollectAssets(ctx, wrapped, assessments);
  }

  // 9.
  if (Status st = mkdirAll(objectsPath, 0750); !st) return fail(report, st.error());

  // 10. and 11.: the name is claimed by creating the file.
  Time created = report.CreatedAt.value_or(opts.CreatedAt);
  auto claimed = reportFilename(objectsPath, FormatLayout(created, "2006-01-02"),
                                report.ReportType);
  if (!claimed) return fail(report, claimed.error());
  fd = claimed->fd;
  const std::string path = objectsPath + "/" + claimed->name;

  // 12.
  types::FdWriter file(fd);
  types::BufferedWriter out(file, kWriteBuffer);
  Status formatted =
      formatter.Format(ctx, formatName, assessments, rules::All, out, opts);
  // A report that fails leaves no file: a partial one would read as a report.
  auto discardFile = [&] {
    ::close(fd);
    fd = -1;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log.Error(NewError(Sprintf("remove %s: %s", path, std::strerror(errno))),
                "Failed to remove the file of a failed report");
    }
  };
  Status flushed = out.Flush();
  // Flush always runs, but its error counts only when formatting succeeded, so the first error is
  // the one reported.
  if (formatted) formatted = flushed;
  if (!formatted) {
    collector->CollectError(ctx, van4::kReportGenerationFailure);
    discardFile();
    return fail(report, formatted.error());
  }

  // 13.
  report.ReportStatus = reports::kStatusCompleted;
  report.FileName = claimed->name;
  if (Status st = db.UpsertReport(ctx, report); !st) {
    discardFile();
    // The record is then saved as failed with no file name, because its file was just removed.
    report.FileName.clear();
    return fail(report, st.error());
  }

  // 14.
  return finish(path);
}

}  // namespace kavet::reportjob
