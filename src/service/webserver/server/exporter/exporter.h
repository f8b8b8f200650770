// The frames export that the report API hands FRAMES_EXPORT reports to: the set-up while the
// report is created (the total, a new "frames_export_" folder in the objects path), the export
// itself as the report's background task (pending frames paged out of the store by a producer,
// consecutive performance frames of one machine merged, a consumer writing TRV_frames_0.zip),
// and the removal of the folder when the report is deleted. The export reads frames only. The
// service builds one with NewDefault and hands it to the API server; it holds no state beyond
// its batch size, so its operations may run from any thread. They are virtual so that tests
// can stand in for it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "service/internal/reports/reports.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}  // namespace kavet::dataaccess
namespace cloud::onboarding::kavet::service::api {
class Report;
}  // namespace cloud::onboarding::kavet::service::api

namespace kavet::exporter {

class Exporter {
 public:
  explicit Exporter(int batchSize) : BatchSize(batchSize) {}
  virtual ~Exporter() = default;

  // Fills the message's export data (total, 0 completed, a new folder in the objects path).
  // Errors carry the INTERNAL status code; the report is then not created.
  virtual Status SetUpReportState(const Context& ctx, const std::string& objectsPath,
                                  dataaccess::InstalledModeDAL& db,
                                  cloud::onboarding::kavet::service::api::Report& report);
  // Runs the export of the stored report and returns the archive's path; `onComplete` runs
  // once all frames are written, before the report is marked completed. The outcome is stored
  // in the report (callers may ignore the result); the context's collector gets
  // "frames_export_completed".
  virtual Result<std::string> GenerateFramesExportReport(const Context& ctx,
                                                         dataaccess::InstalledModeDAL& db,
                                                         reports::Report report,
                                                         std::function<void()> onComplete);
  // Removes the report's export folder with everything in it, only when it is a direct child
  // of `objectsPath` named "frames_export_..."; links inside are removed, never followed.
  // Failures and refusals are only logged.
  virtual void DeleteArtifacts(const Context& ctx, const std::string& objectsPath,
                               const reports::Report& report);

  // Frames read from the store per page, and the unit of stored progress.
  int BatchSize;
};

inline constexpr int defaultExporterBatchSize = 500;
// The queue between the two export tasks holds at most this many frames, whatever BatchSize.
inline constexpr int maxQueuedFrames = 64;

std::shared_ptr<Exporter> New(int batchSize);
std::shared_ptr<Exporter> NewDefault();

}  // namespace kavet::exporter
