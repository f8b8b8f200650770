/*
 * Computes the database features of a Linux collection archive reached through an SSH database
 * URL. DatabaseFeatureExtractor checks the URL, takes the shared parsed archive, and passes it
 * with the URL's engine and manual unique ID to databaseFeatures. That function copies the
 * artifact index, adds the two values as synthetic parsed artifacts, and runs every provider of
 * the dispatch table, collecting a feature or an error for each id. The engine, name and ID
 * providers read those synthetic artifacts, the disk providers sum partitions, and the core,
 * memory and NIC entries reuse the machine providers.
 */
#include "featureextractors/bash/database/database.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "featureextractors/bash/saturating.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/types.h"
#include "shared/collect/ssh/url/url.h"

namespace kavet::featureextractors::bash {

using features::Artifact;
using features::FeatureID;

namespace {

// Confidence of each feature the providers in this file build; the reused processor, memory and
// NIC providers set their own.
constexpr features::ConfidenceScore kConfidence = 5;

// The engine texts a URL may hold, compared exactly (lower case only).
const std::map<std::string, features::DatabaseEngineType, std::less<>>& engineTable() {
  // Keys must match exactly, so "MySQL" or "postgres" from a URL is reported as unsupported by
  // dbEngine.
  static const std::map<std::string, features::DatabaseEngineType, std::less<>> table = {
      {"mysql", features::DatabaseEngineType{"MySQL"}},
      {"sqlserver", features::DatabaseEngineType{"SQL Server"}},
      {"postgresql", features::DatabaseEngineType{"PostgreSQL"}},
  };
  return table;
}

// The parsed text of the single artifact of a synthetic type, or none without it.
std::optional<std::string> syntheticText(const ArtifactsCollection& artifacts,
                                         const features::InputType& type) {
  // Absent artifact gives nullopt, while a present one whose parsed value is not text gives an
  // empty string. Callers can therefore tell a missing value from an empty one.
  const Artifact* art = firstArtifact(artifacts, type);
  if (art == nullptr) return std::nullopt;
  const std::string* text = art->Parsed.Get<std::string>();
  return text ? *text : std::string();
}

// The machine name: the text of the only "MachineName" artifact when it parsed. Several
// artifacts leave the name unknown (their error is only logged).
std::optional<std::string> machineName(const ArtifactsCollection& artifacts,
                                       const applogger::Logger& log) {
  // With several artifacts the multi-artifact provider is called only to obtain its error for the
  // debug log; its result is dropped and the name stays unknown.
  const auto& list = artifactsOf(artifacts, features::kLDTMachineName);
  if (list.size() > 1) {
    Result<FeaturePtr> multi = getMultiArtifactFeature(features::kLDTMachineName, list, log);
    if (!multi) log.Debug("no machine name", "err", multi.error().Message());
    return std::nullopt;
  }
  // An artifact that failed to parse leaves the name unknown rather than failing the caller.
  if (list.empty() || list.front()->ParseError) return std::nullopt;
  const std::string* name = list.front()->Parsed.Get<std::string>();
  if (name == nullptr) return std::nullopt;
  return *name;
}

// "<machine>-<engine>", the engine as the URL holds it.
std::optional<std::string> generatedName(const ArtifactsCollection& artifacts,
                                         const applogger::Logger& log) {
  // Machine "db01" and engine "postgresql" give "db01-postgresql". The lower-case URL text is
  // used, not the table's display name, and both parts are required.
  std::optional<std::string> machine = machineName(artifacts, log);
  std::optional<std::string> engine = syntheticText(artifacts, features::kLDTDatabaseEngine);
  if (!machine || !engine) return std::nullopt;
  return Sprintf("%s-%s", *machine, *engine);
}

// The partition sum of one field; a guest cannot overflow it (the sum saturates).
Result<FeaturePtr> partitionSum(const ArtifactsCollection& artifacts, const applogger::Logger& log,
                                std::string_view id, int64_t features::DiskPartitionInfo::*field) {
  // Any failure or absence of the partitions feature becomes missing data for this id; the
  // partitions error itself is not passed on.
  Result<FeaturePtr> parts = partitions(artifacts, log);
  if (!parts || !*parts) return missingData(id);
  const auto* list = (*parts)->Value.Get<features::ListOf<features::DiskPartitionInfo>>();
  if (list == nullptr) return missingData(id);
  int64_t sum = 0;
  // SaturatingAdd pins the sum at the int64 limit instead of wrapping when guest values are huge.
  for (const features::DiskPartitionInfo& p : *list) sum = SaturatingAdd(sum, p.*field);
  return newFeature(sum, "", kConfidence);
}

// Each feature id maps to the provider that computes it; the core, memory and NIC ids reuse the
// processor, memory and network providers.
DispatchTableMap buildDatabaseDispatchTable() {
  return {
      {FeatureID(features::kDatabasePlatform), databasePlatform},
      {FeatureID(features::kDatabaseEngine), dbEngine},
      {FeatureID(features::kDatabaseName), dbName},
      {FeatureID(features::kDatabaseGeneratedID), dbGeneratedID},
      {FeatureID(features::kDatabaseManualUniqueID), dbManualUniqueID},
      {FeatureID(features::kDatabaseDiskAllocatedBytes), dbDiskAllocatedBytes},
      {FeatureID(features::kDatabaseDiskFreeBytes), dbDiskFreeBytes},
      {FeatureID(features::kDatabaseCoreCount), logicalCPUCount},
      {FeatureID(features::kDatabaseMemoryBytes), ramSizeBytes},
      {FeatureID(features::kNICs), nics},
  };
}

}  // namespace

const DispatchTableMap& DatabaseDispatchTable() {
  // A function-local static is built once, on the first call, and its initialisation is
  // thread-safe by the language rules.
  static const DispatchTableMap table = buildDatabaseDispatchTable();
  return table;
}

// --- Providers ---

Result<FeaturePtr> databasePlatform(const ArtifactsCollection&, const applogger::Logger&) {
  // Always the non-managed platform; no artifact is consulted.
  return newFeature(features::kDatabasePlatformNonManaged, "", kConfidence);
}

Result<FeaturePtr> dbEngine(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  std::optional<std::string> engine = syntheticText(artifacts, features::kLDTDatabaseEngine);
  if (!engine) return missingData(features::kDatabaseEngine);
  const auto& table = engineTable();
  auto it = table.find(*engine);
  // An engine outside the table is an error, unlike an absent engine, which is missing data. An
  // empty engine text lands here too.
  if (it == table.end()) return Errorf("unsupported database engine %q", *engine);
  return newFeature(it->second, "", kConfidence);
}

Result<FeaturePtr> dbName(const ArtifactsCollection& artifacts, const applogger::Logger& log) {
  std::optional<std::string> name = generatedName(artifacts, log);
  if (!name) return missingData(features::kDatabaseName);
  return newFeature(std::move(*name), "", kConfidence);
}

Result<FeaturePtr> dbGeneratedID(const ArtifactsCollection& artifacts,
                                 const applogger::Logger& log) {
  std::optional<std::string> manual =
      syntheticText(artifacts, features::kLDTDatabaseManualUniqueID);
  // A non-empty manual ID wins. An empty one, which databaseFeatures injects when none was given,
  // falls back to the generated name: manual "", machine "m", engine "mysql" gives "m-mysql".
  if (manual && !manual->empty()) return newFeature(std::move(*manual), "", kConfidence);
  std::optional<std::string> name = generatedName(artifacts, log);
  if (!name) return missingData(features::kDatabaseGeneratedID);
  return newFeature(std::move(*name), "", kConfidence);
}

Result<FeaturePtr> dbManualUniqueID(const ArtifactsCollection& artifacts,
                                    const applogger::Logger&) {
  std::optional<std::string> manual =
      syntheticText(artifacts, features::kLDTDatabaseManualUniqueID);
  // Through databaseFeatures the artifact is always present, so this reports an empty string
  // rather than missing data when no ID was given.
  if (!manual) return missingData(features::kDatabaseManualUniqueID);
  return newFeature(std::move(*manual), "", kConfidence);
}

Result<FeaturePtr> dbDiskAllocatedBytes(const ArtifactsCollection& artifacts,
                                        const applogger::Logger& log) {
  return partitionSum(artifacts, log, features::kDatabaseDiskAllocatedBytes,
                      &features::DiskPartitionInfo::CapacityBytes);
}

Result<FeaturePtr> dbDiskFreeBytes(const ArtifactsCollection& artifacts,
                                   const applogger::Logger& log) {
  return partitionSum(artifacts, log, features::kDatabaseDiskFreeBytes,
                      &features::DiskPartitionInfo::FreeBytes);
}

// --- Extraction ---

Result<dataitem::FeatureOrErrorMap> ExtractDatabaseFeatures(std::string_view engine,
                                                            std::string_view manualUniqueID,
                                                            std::string_view data,
                                                            const applogger::Logger& log) {
  // An archive that does not parse as a whole yields only that error, not a map of per-feature
  // errors.
  Result<ArtifactsCollection> artifacts = parseArtifacts(data, log);
  if (!artifacts) return artifacts.error();
  return databaseFeatures(engine, manualUniqueID, *artifacts, log);
}

dataitem::FeatureOrErrorMap databaseFeatures(std::string_view engine,
                                             std::string_view manualUniqueID,
                                             const ArtifactsCollection& parsed,
                                             const applogger::Logger& log) {
  // The parsed artifacts may be shared: the synthetic ones go into a copy of the index.
  ArtifactsCollection artifacts = parsed;
  // Assignment replaces any artifacts of these types that the copied index already held, so only
  // the URL's values are seen.
  artifacts[features::kLDTDatabaseEngine] = {
      features::NewParsedArtifact(features::kLDTDatabaseEngine, std::string(engine))};
  artifacts[features::kLDTDatabaseManualUniqueID] = {features::NewParsedArtifact(
      features::kLDTDatabaseManualUniqueID, std::string(manualUniqueID))};

  dataitem::FeatureOrErrorMap out;
  for (const auto& [id, provider] : DatabaseDispatchTable()) {
    // Each provider gets a logger tagged with its feature id. A provider's error is stored under
    // its id and does not stop the others.
    Result<FeaturePtr> f = provider(artifacts, log.WithValues("featureID", id));
    if (f) {
      out.emplace(id, dataitem::NewFeaturesOrError(std::move(*f), Error()));
    } else {
      out.emplace(id, dataitem::NewFeaturesOrError(nullptr, f.error()));
    }
  }
  return out;
}

Status DatabaseFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                                ExtractionResult& result) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("LDTDatabase");
  // Only the last part of the URL decides. A non-SSH part, or one not marked for database
  // collection, returns success without adding a result.
  std::shared_ptr<const asseturl::AssetURL> last = rdi.URL ? rdi.URL->LastPart() : nullptr;
  const auto* ssh = dynamic_cast<const sshurl::URL*>(last.get());
  if (ssh == nullptr || !ssh->ShouldCollectAsDatabase()) {
    log.Info("Skipping extraction of LDT archive as the URL is not a database URL");
    return Ok();
  }
  // The archive is shared and parsed once for the data item, which is why databaseFeatures works
  // on a copy of its artifact index.
  std::shared_ptr<const LinuxArchive> archive = ArchiveOf(applogger::NewContext(ctx, log), rdi);
  // A parse failure of the archive fails the whole extraction rather than producing per-feature
  // errors.
  if (!archive->Artifacts) return archive->Artifacts.error();
  Result<dataitem::ParsedDataItemPtr> pdi = dataitem::NewParsedDataItem(
      rdi, dataitem::kPDTDatabase,
      databaseFeatures(ssh->DBEngine, ssh->DBManualUniqueID, *archive->Artifacts, log));
  if (!pdi) return pdi.error();
  result.AddPDI(std::move(*pdi));
  return Ok();
}

}  // namespace kavet::featureextractors::bash
