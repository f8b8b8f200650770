#include "service/webserver/server/exporter/exporter.h"

#include "base/status.h"

namespace kavet::exporter {
namespace {

Error notBuilt() { return NewStatusError(StatusCode::kInternal, "frames export is not built yet"); }

}  // namespace

Status Exporter::SetUpReportState(const Context&, const std::string&, dataaccess::InstalledModeDAL&,
                                  cloud::onboarding::kavet::service::api::Report&) {
  return notBuilt();
}

Result<std::string> Exporter::GenerateFramesExportReport(const Context&,
                                                         dataaccess::InstalledModeDAL&,
                                                         reports::Report, std::function<void()>) {
  return notBuilt();
}

// No export ever sets up a folder yet, so there is nothing to remove.
void Exporter::DeleteArtifacts(const Context&, const reports::Report&) {}

std::shared_ptr<Exporter> New(int batchSize) { return std::make_shared<Exporter>(batchSize); }

std::shared_ptr<Exporter> NewDefault() { return New(defaultExporterBatchSize); }

}  // namespace kavet::exporter
