// The frames-export writer that the report API hands FRAMES_EXPORT reports to: set-up while the
// report is created, the export itself as the report's background task, and the removal of its
// folder when the report is deleted. The service builds one and hands it to the API server.
// Not built yet: the set-up answers INTERNAL "frames export is not built yet", so no export
// report is ever stored. The operations are virtual so that tests can stand in for it.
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
  virtual Status SetUpReportState(const Context& ctx, const std::string& objectsPath,
                                  dataaccess::InstalledModeDAL& db,
                                  cloud::onboarding::kavet::service::api::Report& report);
  // Runs the export of the stored report; `onComplete` once all frames are written.
  virtual Result<std::string> GenerateFramesExportReport(const Context& ctx,
                                                         dataaccess::InstalledModeDAL& db,
                                                         reports::Report report,
                                                         std::function<void()> onComplete);
  // Removes the report's export folder with everything in it; failures are only logged.
  virtual void DeleteArtifacts(const Context& ctx, const reports::Report& report);

  int BatchSize;
};

inline constexpr int defaultExporterBatchSize = 500;

std::shared_ptr<Exporter> New(int batchSize);
std::shared_ptr<Exporter> NewDefault();

}  // namespace kavet::exporter
