/*
 * Turns each workload found in a Linux collection archive into one parsed item holding one entry
 * per provider in the table. A detector function maps the parsed artifacts to workloads.
 * addInstalledSoftware runs every provider on each workload, keeping a provider's error in place
 * of its feature, and adds one item and one self relation per workload. One entry point parses the
 * raw bytes itself with a given detector; the other takes the artifacts from the context's archive
 * and uses the built-in detectors.
 */
#include "featureextractors/bash/software/installed_software.h"

#include <string_view>
#include <utility>

#include "featureextractors/bash/extractor.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::bash {

using features::FeatureID;
using workloads::Workload;

namespace {

// Every feature made here carries this confidence and empty evidence.
constexpr features::ConfidenceScore kConfidence = 5;

Result<FeaturePtr> installedSoftwareName(const Workload& w) {
  return newFeature(w.Name, "", kConfidence);
}

Result<FeaturePtr> installedSoftwareIsRunning(const Workload& w) {
  return newFeature(w.IsRunning, "", kConfidence);
}

Result<FeaturePtr> installedSoftwareVersion(const Workload& w) {
  // An unset version gives a missing-data error, which the caller stores under this feature's ID
  // instead of dropping the item.
  if (!w.Version) return missingData(features::kInstalledSoftwareVersion);
  Result<semver::Version> v = semver::NewVersion(*w.Version);
  // A version that does not parse returns the parser's error; the tests show "14.1" normalised to
  // "14.1.0" and "twelve" rejected as "Malformed version: twelve".
  if (!v) return v.error();
  return newFeature(features::VersionRef(std::move(*v)), "", kConfidence);
}

Result<FeaturePtr> installedSoftwarePath(const Workload& w) {
  if (!w.InstallPath) return missingData(features::kInstalledSoftwarePath);
  return newFeature(*w.InstallPath, "", kConfidence);
}

}  // namespace

const std::map<FeatureID, installedSoftwareProvider, std::less<>>&
installedSoftwareFeatureExtractors() {
  // A function-local static, built once on the first call; the ordered map makes the providers run
  // in ID order, so each item's map gets the same four keys.
  static const std::map<FeatureID, installedSoftwareProvider, std::less<>> table = {
      {FeatureID(features::kInstalledSoftwareName), installedSoftwareName},
      {FeatureID(features::kInstalledSoftwareIsRunning), installedSoftwareIsRunning},
      {FeatureID(features::kInstalledSoftwareVersion), installedSoftwareVersion},
      {FeatureID(features::kInstalledSoftwarePath), installedSoftwarePath},
  };
  return table;
}

namespace {

Status addInstalledSoftware(const DetectorFunc& detect, const ArtifactsCollection& artifacts,
                            const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  // A null workload from the detector is skipped and gives no item.
  for (const workloads::WorkloadPtr& w : detect(artifacts)) {
    if (!w) continue;
    dataitem::FeatureOrErrorMap features;
    for (const auto& [id, provider] : installedSoftwareFeatureExtractors()) {
      Result<FeaturePtr> f = provider(*w);
      // A failing provider is stored as an error entry under its ID, so each item keeps one entry
      // per table row.
      if (f) {
        features.emplace(id, dataitem::NewFeaturesOrError(std::move(*f), Error()));
      } else {
        features.emplace(id, dataitem::NewFeaturesOrError(nullptr, f.error()));
      }
    }
    Result<dataitem::ParsedDataItemPtr> pdi =
        dataitem::NewParsedDataItem(rdi, dataitem::kPDTInstalledSoftware, std::move(features));
    // A failure to build an item ends the loop; items already added for earlier workloads stay in
    // result.
    if (!pdi) return pdi.error();
    result.AddPDI(std::move(*pdi));
    // Called once per workload, but the tests expect a single relation for two workloads, so
    // repeated adds of the same name collapse.
    result.AddSelfRDIRelation(dataitem::kVMOfInstalledSoftware);
  }
  // No workloads means no items and no relation, and still success.
  return Ok();
}

}  // namespace

Status installedSoftwareExtractor(const DetectorFunc& detect, const dataitem::RawDataItem& rdi,
                                  ExtractionResult& result, const applogger::Logger& log) {
  // Views the raw bytes as text without copying; the view lives only for this call.
  std::string_view data(reinterpret_cast<const char*>(rdi.Data.data()), rdi.Data.size());
  Result<ArtifactsCollection> artifacts = parseArtifacts(data, log);
  if (!artifacts) return artifacts.error();
  return addInstalledSoftware(detect, *artifacts, rdi, result);
}

Status InstalledSoftwareExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                                  ExtractionResult& result) {
  std::shared_ptr<const LinuxArchive> archive = ArchiveOf(ctx, rdi);
  // Fails before any item is added when the archive's artifacts could not be read.
  if (!archive->Artifacts) return archive->Artifacts.error();
  return addInstalledSoftware(workloads::DetectWorkloads, *archive->Artifacts, rdi, result);
}

}  // namespace kavet::featureextractors::bash
