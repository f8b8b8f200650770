// The report methods of the API server: create (store the record, start its generation as a
// background task of the task manager), get, list and delete (cancel and wait for the running
// tasks, remove files and export folders, delete the records), and the frames-export rules: at
// most kExportReportsLimit such reports, one running at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/status.h"
#include "base/task.h"
#include "base/uuid.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/api/convert/reports.h"
#include "service/webserver/api/server.h"
#include "service/webserver/server/exporter/exporter.h"
#include "service/webserver/server/reports/reports.h"
#include "service/webserver/taskmanager/taskmanager.h"
#include "shared/analytics/context/context.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api {
namespace {

// The most frames-export reports that may exist at once, counted among the listed reports.
constexpr int kExportReportsLimit = 3;
// ListReports reads a single page of this size.
constexpr int kListReportsPageSize = 1000;

// Keeps the error's message but replaces its code with Internal.
Error internal(const Error& err) { return NewStatusError(StatusCode::kInternal, err.Message()); }

// Ends the task's registration however the task ends.
struct removeOnExit {
  std::shared_ptr<taskmanager::TaskManager> tm;
  std::string id;
  // Runs on every exit from the task's body, so the manager drops the ID even when generation
  // fails.
  ~removeOnExit() { tm->Remove(id); }
};

}  // namespace

// Marks id as the running export, guarded by mu. Returns false when another ID is already marked,
// which keeps exports to one at a time.
bool exportState::setCurrent(const std::string& id) {
  std::lock_guard l(mu);
  if (!runningExportID.empty()) return false;
  runningExportID = id;
  return true;
}

// Clears the mark only if it belongs to id. A late call from an earlier export therefore cannot
// clear a newer one, and a second call is harmless.
void exportState::unset(const std::string& id) {
  std::lock_guard l(mu);
  if (runningExportID == id) runningExportID.clear();
}

// Clears the mark whichever ID holds it.
void exportState::reset() {
  std::lock_guard l(mu);
  runningExportID.clear();
}

// The task's logger, named GenerateReport and tagged with the report ID and type.
applogger::Logger Server::logForReport(const Context& ctx, const Report& report) {
  return applogger::FromContextOrDiscard(ctx).WithName("GenerateReport").WithValues(
      "reportID", report.id(), "type", String(report.report_type()));
}

// Counts frames-export reports in the listing. With two existing the answer is true; with three it
// is false.
Result<bool> Server::hasExportReportQuota(const Context& ctx) {
  auto list = ListReports(ctx, ListReportsRequest());
  if (!list) return list.error();
  int count = 0;
  for (const Report& r : list->reports()) {
    if (r.report_type() == Report::FRAMES_EXPORT) ++count;
  }
  return count < kExportReportsLimit;
}

// Requires the exporter. Marks the report as the running export before setting up its state, and
// unmarks it if setup fails so the next export is not blocked.
Status Server::setupFramesReportState(const Context& ctx, Report& report) {
  if (!exporter_) return NewStatusError(StatusCode::kInternal, "frames export is not built yet");
  if (!framesExport_.setCurrent(report.id())) {
    return NewStatusError(StatusCode::kFailedPrecondition,
                          "a frames export report is already running");
  }
  if (Status st = exporter_->SetUpReportState(ctx, objectsPath_, *db_, report); !st) {
    framesExport_.unset(report.id());
    return st;
  }
  return Ok();
}

// Returns the report, with status PROCESSING, as soon as its task has started. The outcome of
// generation is left to the task.
Result<Report> Server::CreateReport(const Context& ctx, const CreateReportRequest& req) {
  // 1. and 2.
  Report report;
  report.set_id(NewUUID());
  // Without a report in the request, the name and type stay at their defaults.
  if (req.has_report()) {
    report.set_report_name(req.report().report_name());
    report.set_report_type(req.report().report_type());
  }
  report.set_report_status(Report::PROCESSING);
  const bool framesExport = report.report_type() == Report::FRAMES_EXPORT;

  // 3.
  if (framesExport) {
    // The quota is checked before the running mark is taken, so a full quota never takes the mark.
    auto quota = hasExportReportQuota(ctx);
    if (!quota) {
      return Statusf(StatusCode::kInternal, "failed to check export report quota: %v",
                     quota.error());
    }
    if (!*quota) {
      return Statusf(StatusCode::kResourceExhausted,
                     "the number of export reports has reached the limit of %d",
                     kExportReportsLimit);
    }
    if (Status st = setupFramesReportState(ctx, report); !st) return st.error();
  }

  // 4. A failure from here on frees the mark and, for an export, its new folder.
  reports::Report stored = convert::ToDomainReport(&report);
  // Every failure below goes through this, and the error passed in is the one returned.
  auto failed = [&](const Error& err) -> Result<Report> {
    framesExport_.reset();
    if (framesExport && exporter_) exporter_->DeleteArtifacts(ctx, objectsPath_, stored);
    return std::unexpected(err);
  };

  // 5.
  if (Status st = db_->UpsertReport(ctx, stored); !st) return failed(internal(st.error()));

  // 6. and 7. A context of its own: the request's end does not reach the task.
  Context parent = applogger::NewContext(Background(), logForReport(ctx, report));
  parent = analyticsctx::NewContext(parent, analyticsctx::FromContextOrDiscard(ctx));

  // 8.
  auto taskCtx = taskManager_->Add(parent, report.id());
  // Registering under the report ID is what lets DeleteReports cancel the task by that ID.
  if (!taskCtx) return failed(internal(taskCtx.error()));

  // 9.
  const bool example = req.generate_example_report();
  // The task owns copies of the stored report and the flags, and holds the task manager by shared
  // pointer for the removal at its end.
  Go("report-" + report.id(),
     [this, taskCtx = *taskCtx, stored, example, framesExport, tm = taskManager_] {
       // Declared first, so its destructor runs after the generation call has returned.
       removeOnExit done{tm, stored.ID};
       if (framesExport) {
         const std::string id = stored.ID;
         (void)exporter_->GenerateFramesExportReport(taskCtx, *db_, stored,
                                                     [this, id] { framesExport_.unset(id); });
         // The exporter may already have unset through the callback. Unsetting by ID makes this
         // second call harmless, and it frees the mark even if the callback never ran.
         framesExport_.unset(id);
       } else {
         (void)reportjob::GenerateReport(taskCtx, *db_, *assesor_, *formatter_, example,
                                         objectsPath_, stored.ID);
       }
     });

  // 10.
  return report;
}

// Only not-found keeps its meaning; every other store error becomes Internal.
Result<Report> Server::GetReport(const Context& ctx, const GetReportRequest& req) {
  auto r = db_->GetReport(ctx, req.id());
  if (!r) {
    if (Is<domainerrors::NotFound>(r.error())) {
      return NewStatusError(StatusCode::kNotFound, r.error().Message());
    }
    return internal(r.error());
  }
  return convert::ToAPIReport(*r, objectsPath_);
}

// Oldest first by creation time, returning one page of at most kListReportsPageSize reports.
Result<ListReportsResponse> Server::ListReports(const Context& ctx, const ListReportsRequest&) {
  reports::PagedQuery query;
  query.Order.Field = reports::kSortCreatedAt;
  query.Order.Descending = false;
  auto page = db_->ListReports(ctx, kListReportsPageSize, query);
  if (!page) {
    // A rejected query becomes InvalidArgument.
    if (Is<domainerrors::InvalidListQuery>(page.error())) {
      return NewStatusError(StatusCode::kInvalidArgument, page.error().Message());
    }
    return internal(page.error());
  }
  ListReportsResponse resp;
  for (Report& r : convert::ToAPIReportsSlice(page->Items, objectsPath_)) {
    *resp.add_reports() = std::move(r);
  }
  return resp;
}

Result<Empty> Server::DeleteReports(const Context& reqCtx, const DeleteReportsRequest& req) {
  const std::vector<std::string> ids(req.report_ids().begin(), req.report_ids().end());
  // 1.
  auto files = db_->ListReportsFiles(reqCtx, ids);
  // If the first read fails, nothing is cancelled or deleted.
  if (!files) return internal(files.error());

  // 2.
  Context ctx = applogger::ContextWithName(reqCtx, "DeleteReports");
  // Log lines below carry the DeleteReports name.
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);

  // 3.
  if (Status st = taskManager_->Cancel(ctx, ids); !st) {
    // If cancelling fails, no file or record is removed.
    return Statusf(StatusCode::kInternal, "Failed to cancel some running reports, error: %v",
                   st.error());
  }

  // The jobs that ran while we waited may have written their file since the first read: read
  // again for the reports that had neither a file nor an export folder then.
  std::vector<reports::Report> list = std::move(*files);
  // IDs of reports that had neither a file nor an export folder at the first read.
  std::vector<std::string> bare;
  for (const reports::Report& r : list) {
    if (r.FileName.empty() && r.FramesExportDirPath.empty()) bare.push_back(r.ID);
  }
  if (!bare.empty()) {
    // If the second read fails, the entries from the first read are kept.
    if (auto again = db_->ListReportsFiles(ctx, bare)) {
      for (reports::Report& fresh : *again) {
        for (reports::Report& r : list) {
          // Replaces the stale entry with the fresh one for the same ID.
          if (r.ID == fresh.ID) r = std::move(fresh);
        }
      }
    }
  }

  // 4.
  bool removeFailed = false;
  std::vector<std::string> toDelete;
  for (const reports::Report& r : list) {
    if (!r.FileName.empty()) {
      const std::string path = objectsPath_ + "/" + r.FileName;
      // A missing file (ENOENT) still lets the record be deleted. Any other unlink failure keeps
      // the record and marks the answer as failed.
      if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
          log.Info("Report file not found, deleting report", "reportID", r.ID, "fileName",
                   r.FileName);
        } else {
          Error err = NewError(Sprintf("remove %s: %s", path, std::strerror(errno)));
          log.Error(err, "Failed to delete a report file, skipping deleting report", "reportID",
                    r.ID, "fileName", r.FileName);
          removeFailed = true;
          continue;
        }
      }
    } else if (!r.FramesExportDirPath.empty() && exporter_) {
      exporter_->DeleteArtifacts(ctx, objectsPath_, r);
    }
    // Only records whose file removal did not fail are deleted.
    toDelete.push_back(r.ID);
  }

  // 5. and 6.
  std::string text;
  if (removeFailed) {
    text = "failed to delete some report files, please check the logs for more information";
  }
  if (Status st = db_->DeleteReports(ctx, toDelete); !st) {
    // Both problems end up in one message, joined by a newline. For example, a file failure plus a
    // store failure gives "failed to delete some report files, ..." followed by a newline and the
    // store's message.
    text += (text.empty() ? "" : "\n") + st.error().Message();
  }
  // When only a file removal failed, the other reports' records have already been deleted by the
  // time this error is returned.
  if (!text.empty()) return NewStatusError(StatusCode::kInternal, text);
  return Empty();
}

}  // namespace kavet::api
