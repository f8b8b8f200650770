/*
 * Builds the process-wide tables for Windows VM extraction and runs their providers on a
 * collection archive. InitTables fills, once, the platform marker paths, the feature dispatch
 * table and the list of its IDs, and runs initConnectionTables within the same once-only step.
 * Extractor parses the whole archive and runs every provider into one VM item. lazyFeatureGetter
 * computes single features on demand for fingerprint extraction. newFeature is the common
 * constructor for results, also used by the database extractor.
 */
#include "featureextractors/powershell/extractor.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/fingerprints/fingerprints.h"
#include "featureextractors/platform.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::powershell {

using features::FeatureID;

namespace {

// Built together and published through one pointer, so readers never see a partly filled set.
struct Tables {
  std::map<std::string, features::PlatformType, std::less<>> platformPaths;
  DispatchTableMap dispatch;
  // Dispatch IDs in the map's sorted order, cached for featureIDs.
  std::vector<FeatureID> ids;
};

std::once_flag tablesOnce;
const Tables* tables = nullptr;

// Every accessor goes through InitTables, so the tables exist on first use even without Register.
const Tables& built() {
  InitTables();
  return *tables;
}

Result<FeaturePtr> missing(std::string_view id) { return features::NewErrorFeatureDataMissing(id); }

}  // namespace

// Stores value, evidence and confidence as given; evidence is free text such as a marker path or
// "Collection existence".
FeaturePtr newFeature(features::AnyValue value, std::string evidence,
                      features::ConfidenceScore confidence) {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(value);
  f->Evidence = std::move(evidence);
  f->Confidence = confidence;
  return f;
}

void InitTables() {
  std::call_once(tablesOnce, [] {
    auto* t = new Tables();
    // Iterated in sorted key order, so when several marker files exist, the first path by text
    // order decides the platform.
    t->platformPaths = {
        {"aws/instance-id", features::kPlatformAWS},
        {"azure/vm_id", features::kPlatformAzure},
        {"hvx/id", features::kPlatformVelmoraCloud},
    };
    // Runs inside the call_once, so it too runs once and finishes before the tables are published.
    initConnectionTables();
    t->dispatch = {
        {FeatureID(features::kNICs), nics},
        {FeatureID(features::kGuestOS), guestOS},
        {FeatureID(features::kBIOSUUID), biosuuid},
        {FeatureID(features::kBIOSName), biosName},
        {FeatureID(features::kBIOSVersion), biosVersion},
        {FeatureID(features::kBIOSVendor), biosVendor},
        {FeatureID(features::kBIOSDate), biosDate},
        {FeatureID(features::kFirmware), firmware},
        {FeatureID(features::kMachineName), hostname},
        {FeatureID(features::kMemoryUtilization), memoryUtilization},
        {FeatureID(features::kNetworkUsage), networkUsage},
        {FeatureID(features::kNetStat), netstat},
        {FeatureID(features::kNUMANodeCount), numaNodeCount},
        {FeatureID(features::kPlatform), platform},
        {FeatureID(features::kPlatformVMID), platformVMID},
        {FeatureID(features::kDisks), disks},
        {FeatureID(features::kPartitions), partitions},
        {FeatureID(features::kDiskIOPS), diskIOPS},
        {FeatureID(features::kRAMSize), ramSizeBytes},
        {FeatureID(features::kLogicalCPUCount), logicalCPUCount},
        {FeatureID(features::kCPUSocketCount), cpuSocketCount},
        {FeatureID(features::kCPUName), cpuName},
        {FeatureID(features::kCPUManufacturer), cpuManufacturer},
        {FeatureID(features::kCPUArchitecture), cpuArchitecture},
        {FeatureID(features::kCPUUtilization), cpuUtilization},
        {FeatureID(features::kHardwareVendor), hardwareVendor},
        {FeatureID(features::kCPUHyperthreading), gcpuHyperthreading},
        {FeatureID(features::kAWSRegion), awsRegion},
        {FeatureID(features::kAWSAccountID), awsAccountID},
        {FeatureID(features::kTimestamp), timestamp},
        {FeatureID(features::kServiceList), services},
        {FeatureID(features::kProcessList), processes},
        {FeatureID(features::kApplicationList), applications},
        {FeatureID(features::kBitLockerVolumes), bitLockerVolumes},
        {FeatureID(features::kSystemDrive), getSystemDrive},
        {FeatureID(features::kInstanceStatus), instanceStatus},
    };
    // Filled from the map, so ids follows dispatch order with one entry per provider.
    for (const auto& [id, provider] : t->dispatch) t->ids.push_back(id);
    tables = t;  // lives for the process
  });
}

const DispatchTableMap& DispatchTable() { return built().dispatch; }
const std::vector<FeatureID>& featureIDs() { return built().ids; }
const std::map<std::string, features::PlatformType, std::less<>>& allPlatformPaths() {
  return built().platformPaths;
}

// --- Platform providers ---

Result<FeaturePtr> platform(const archive& files, const applogger::Logger& log) {
  // The first marker found decides, with the marker path as evidence and confidence 4.
  for (const auto& [path, type] : allPlatformPaths()) {
    if (files.contains(path)) return newFeature(type, path, 4);
  }
  Result<FeaturePtr> vendor = hardwareVendor(files, log);
  // Any vendor failure is reported as platform data missing, replacing the vendor's own error.
  if (!vendor) return missing(features::kPlatform);
  return ExtractPlatformFromHardwareVendor(**vendor);
}

Result<std::string> parsePlatformVMIDFromPath(std::string_view path, const archive& files) {
  Result<std::string> text = findAndReadTextFile(files, path, features::kPlatformVMID);
  // A missing or empty file counts as data missing; the text is trimmed only after that check.
  if (!text || text->empty()) return features::NewErrorFeatureDataMissing(features::kPlatformVMID);
  return std::string(TrimSpace(*text));
}

Result<FeaturePtr> platformVMID(const archive& files, const applogger::Logger&) {
  for (const auto& [path, type] : allPlatformPaths()) {
    if (!files.contains(path)) continue;
    Result<std::string> id = parsePlatformVMIDFromPath(path, files);
    // A marker that exists but cannot be read fails the row; later markers are not tried.
    if (!id) return id.error();
    return newFeature(std::move(*id), path, 4);
  }
  return missing(features::kPlatformVMID);
}

Result<FeaturePtr> instanceStatus(const archive&, const applogger::Logger&) {
  // Always reports on, using the collection's presence as evidence.
  return newFeature(features::kInstanceStatusOn, "Collection existence", 5);
}

// --- Extraction ---

Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::string_view data,
                                                    const applogger::Logger& log) {
  Result<archive> files = parseWDTArchive(data);
  if (!files) return files.error();
  dataitem::FeatureOrErrorMap out;
  // Same per-ID handling as dbExtractFeatures: one entry per ID, holding a feature or its error.
  for (const auto& [id, provider] : DispatchTable()) {
    Result<FeaturePtr> f = provider(*files, log.WithValues("featureID", id));
    if (f) {
      out.emplace(id, dataitem::NewFeaturesOrError(std::move(*f), Error()));
    } else {
      out.emplace(id, dataitem::NewFeaturesOrError(nullptr, f.error()));
    }
  }
  return out;
}

// Checks no URL, unlike DBExtractor, so every raw item handed to it yields a VM item or an error.
Status Extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("WDT");
  std::string_view data(reinterpret_cast<const char*>(rdi.Data.data()), rdi.Data.size());
  Result<dataitem::FeatureOrErrorMap> features = ExtractFeatures(data, log);
  if (!features) return features.error();
  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTVM, std::move(*features));
  if (!pdi) return pdi.error();
  result.AddPDI(std::move(*pdi));
  return Ok();
}

std::vector<FeatureID> lazyFeatureGetter::FeatureIDs() const { return featureIDs(); }

// The archive was parsed once into the getter; each call runs just the one provider for the ID.
Result<FeaturePtr> lazyFeatureGetter::Get(const Context& ctx, std::string_view id) const {
  const auto& table = DispatchTable();
  auto it = table.find(id);
  if (it == table.end()) return Errorf("no feature provider found for %s", id);
  return it->second(files_, applogger::FromContextOrDiscard(ctx).WithValues("featureID", id));
}

Result<features::Map> ExtractFingerprints(const Context& ctx, std::string_view data,
                                          std::string_view /*vmName*/) {
  Result<archive> files = parseWDTArchive(data);
  if (!files) return files.error();
  // The getter owns the parsed archive, so features are computed only when fingerprinting asks for
  // them.
  const lazyFeatureGetter getter(std::move(*files));
  return fingerprints::ExtractFingerprints(ctx, getter, dataitem::kAssetVM);
}

void Register() {
  // Tables are built before registration, so extraction afterwards only reads them.
  InitTables();
  RegisterFeatureExtractor(dataitem::kGuestWindows, guestwindows::kVM, Extractor);
}

}  // namespace kavet::featureextractors::powershell
