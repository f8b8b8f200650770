/*
 * Turns one Linux collection archive into features. The tar is read into artifacts grouped by
 * input type, and parseCollection runs each artifact through its type's parser under one shared
 * parse budget. A dispatch table of feature-ID providers then reads the parsed artifacts.
 * parseArtifacts gives just the artifacts, while readLinuxArchive also keeps the archive's file
 * map and the process listing. Extractor, ExtractFeatures and the fingerprint getter all end in a
 * provider call per feature ID. The dispatch table and the ID list are function-local statics
 * built on first call. Within an extraction run, ArchiveOf reads the archive once and shares it
 * under kArchiveKey.
 */
#include "featureextractors/bash/extractor.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/artifacts/budget.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/tarfiles/tar_reader.h"
#include "featureextractors/fingerprints/fingerprints.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/registry.h"

namespace kavet::featureextractors::bash {

using features::Artifact;
using features::Feature;
using features::FeatureID;
using features::InputType;

namespace {

using ArtifactList = std::vector<std::shared_ptr<Artifact>>;

// Returns the artifact's content as a std::string, for use as a feature's evidence.
std::string contentText(const Artifact& art) { return art.Content.str(); }

// The features whose ID is also an input type: the parsed artifact is the value.
constexpr std::string_view kPassThroughIDs[] = {
    features::kFSTab,         features::kOSIssue,      features::kExports,   features::kMachineName,
    features::kTimestamp,     features::kProcessList,  features::kLsOf,
    features::kKernelModules, features::kServiceList,  features::kHostsFile, features::kDiskUsage,
    features::kBIOSUUID,      features::kPlatformVMID,
};

// Maps each feature ID to its provider: computed providers listed by hand, plus one generated
// pass-through provider per ID in kPassThroughIDs.
DispatchTableMap buildDispatchTable() {
  DispatchTableMap table = {
      {FeatureID(features::kApplicationList), applications},
      {FeatureID(features::kNICs), nics},
      {FeatureID(features::kGuestOS), guestOS},
      {FeatureID(features::kCPUArchitecture), cpuArchitecture},
      {FeatureID(features::kLogicalCPUCount), logicalCPUCount},
      {FeatureID(features::kCPUSocketCount), cpuSocketCount},
      {FeatureID(features::kCPUName), cpuName},
      {FeatureID(features::kHardwareVendor), hardwareVendor},
      {FeatureID(features::kCPUHyperthreading), cpuHyperthreading},
      {FeatureID(features::kRAMSize), ramSizeBytes},
      {FeatureID(features::kDisks), disks},
      {FeatureID(features::kPartitions), partitions},
      {FeatureID(features::kAWSRegion), awsRegion},
      {FeatureID(features::kAWSAccountID), awsAccountID},
      {FeatureID(features::kInstanceStatus), instanceStatus},
      {FeatureID(features::kBIOSDate), biosDate},
      {FeatureID(features::kBIOSVersion), biosVersion},
      {FeatureID(features::kBIOSVendor), biosVendor},
      {FeatureID(features::kNUMANodeCount), numaNodeCount},
      {FeatureID(features::kFirmware), firmware},
      {FeatureID(features::kCPUUtilization), cpuUtilization},
      {FeatureID(features::kMemoryUtilization), memoryUtilization},
      {FeatureID(features::kNetworkUsage), networkUsage},
      {FeatureID(features::kDiskIOPS), diskIOPS},
      {FeatureID(features::kNetStat), networkConnections},
      {FeatureID(features::kPlatform), platform},
      {FeatureID(features::kDrivers), drivers},
      {FeatureID(features::kMachineID), machineID},
      {FeatureID(features::kSeStatus), seStatus},
  };
  // emplace leaves an existing key untouched, so a computed provider for the same ID would win
  // over the pass-through one.
  for (std::string_view id : kPassThroughIDs) {
    table.emplace(FeatureID(id), getLDTArtifactFeatureProvider(FeatureID(id)));
  }
  return table;
}

}  // namespace

// --- Provider conventions ---

FeaturePtr newFeature(features::AnyValue value, std::string evidence,
                      features::ConfidenceScore confidence) {
  // Builds a mutable Feature and returns it as a FeaturePtr, filling value, evidence and
  // confidence from the arguments.
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(value);
  f->Evidence = std::move(evidence);
  f->Confidence = confidence;
  return f;
}

FeaturePtr emptyFeature() { return std::make_shared<const features::Feature>(); }

Error missingData(std::string_view id) { return features::NewErrorFeatureDataMissing(id); }

// A type with no entry gets a reference to a static empty list. This avoids inserting into the
// const map, and the reference stays valid for the program's lifetime.
const ArtifactList& artifactsOf(const ArtifactsCollection& artifacts, const InputType& type) {
  static const ArtifactList kNone;
  auto it = artifacts.find(type);
  return it == artifacts.end() ? kNone : it->second;
}

const Artifact* firstArtifact(const ArtifactsCollection& artifacts, const InputType& type) {
  const ArtifactList& list = artifactsOf(artifacts, type);
  return list.empty() ? nullptr : list.front().get();
}

// Returns null both when the type has no artifact and when it has more than one.
const Artifact* onlyArtifact(const ArtifactsCollection& artifacts, const InputType& type) {
  const ArtifactList& list = artifactsOf(artifacts, type);
  return list.size() == 1 ? list.front().get() : nullptr;
}

// --- Tables ---

const DispatchTableMap& DispatchTable() {
  // Built once, on the first call, and only read after that.
  static const DispatchTableMap table = buildDispatchTable();
  return table;
}

const std::vector<FeatureID>& featureIDs() {
  // The IDs follow the map's key order, taken once from DispatchTable.
  static const std::vector<FeatureID> ids = [] {
    std::vector<FeatureID> out;
    for (const auto& [id, provider] : DispatchTable()) out.push_back(id);
    return out;
  }();
  return ids;
}

// --- Pass-through providers ---

featureProviderFunc getLDTArtifactFeatureProvider(const FeatureID& id) {
  // id is captured by value, because the lambda outlives this call inside the static table.
  return [id](const ArtifactsCollection& artifacts,
              const applogger::Logger& log) -> Result<FeaturePtr> {
    const InputType type = features::ToLDTInputType(id);
    const ArtifactList& list = artifactsOf(artifacts, type);
    if (list.empty()) return missingData(id);
    // Several artifacts of one type are merged only for FSTab; any other type gets an error
    // (getMultiArtifactFeature).
    if (list.size() > 1) return getMultiArtifactFeature(type, list, log);
    const Artifact& art = *list.front();
    // A single artifact that failed to parse makes its parse error the provider's result.
    if (art.ParseError) return art.ParseError;
    // The feature the parse made beside the content, when it holds exactly this value.
    if (const auto& f = art.ContentFeature; f && f->Value.Type() == art.Parsed.Type() &&
                                            f->Value.Data() == art.Parsed.Data() &&
                                            f->Confidence == 5) {
      // Reuses the content feature that parseCollection filled with this same parsed value and
      // confidence 5, instead of building a new one.
      return FeaturePtr(f);
    }
    // Otherwise a new feature is built from the parsed value, with the whole content as evidence,
    // at confidence 5.
    return newFeature(art.Parsed, contentText(art), 5);
  };
}

Result<FeaturePtr> getMultiArtifactFeature(const InputType& type, const ArtifactList& artifacts,
                                           const applogger::Logger& log) {
  if (type == features::kLDTFsTab) return multiMountsFeature(artifacts, log);
  // The error names the artifact count and the input type.
  return Errorf("found %d artifacts for inputType: %s, expected no more than 1 artifact",
                artifacts.size(), type.String());
}

FeaturePtr multiMountsFeature(const ArtifactList& artifacts, const applogger::Logger& log) {
  // Artifacts are appended in list order. Failed ones are logged and skipped, and any whose parsed
  // value is not Mounts add nothing. The merged feature has empty evidence.
  features::Mounts mounts = features::Mounts::Empty();
  for (const auto& art : artifacts) {
    if (art->ParseError) {
      log.Error(art->ParseError, "fstab parse error", "data", contentText(*art));
      continue;
    }
    if (const auto* parsed = art->Parsed.Get<features::Mounts>()) {
      mounts.insert(mounts.end(), parsed->begin(), parsed->end());
    }
  }
  return newFeature(std::move(mounts), "", 5);
}

// --- Extraction ---

namespace {

// The nested application server archive's parse, inflated ahead: its entries at the cost the
// line scanner charges (budget.h).
int64_t parsedCost(std::string_view content) {
  // Example: "a\nb\n" costs 4 bytes plus 2 × kBytesPerLine, matching what the line scanner charges
  // for parsing the entry later.
  return static_cast<int64_t>(content.size()) +
         static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) *
             artifacts::ParseBudget::kBytesPerLine;
}

// The cost of a nested archive's entries, or an error once `left` is passed.
Result<int64_t> nestedCost(std::string_view data, int64_t left) {
  // The reader's total is capped at what is left of the budget (never negative) and each entry at
  // kMaxEntryBytes, so an oversized nested archive stops early with a "limit of" error.
  tarfiles::TarReader reader(std::max<int64_t>(left, 0), tarfiles::kMaxEntryBytes);
  // Content that does not open as an archive costs nothing here.
  if (!reader.Open(data)) return 0;  // not an archive: its parser reports that
  // A damaged nested archive is its parser's to report; one past the caps is over the budget.
  auto over = [](const Error& err) { return err.Message().find("limit of") != std::string::npos; };
  int64_t cost = 0;
  while (true) {
    tarfiles::TarEntry entry;
    Result<bool> more = reader.Next(entry);
    if (!more) return over(more.error()) ? Result<int64_t>(more.error()) : cost;
    if (!*more) break;
    Result<std::string> content = reader.ReadContent();
    if (!content) return over(content.error()) ? Result<int64_t>(content.error()) : cost;
    // Each entry is charged its parse cost plus the length of its path.
    cost += parsedCost(*content) + static_cast<int64_t>(entry.path.size());
    // Stops as soon as the running cost passes left, without reading the remaining entries.
    if (cost > left) return Errorf("parsed data exceeds the limit");
  }
  return cost;
}

// Whether art holds the file map's ps listing (the same bytes, not a copy).
bool holdsFilesPs(const LinuxArchive& archive, const Artifact& art) {
  // Compares data pointer and size, so only the very buffer from the file map counts; an equal
  // copy does not.
  if (!archive.Files || art.InputType != features::kLDTProcessList) return false;
  auto it = archive.Files->find(std::string_view("./commands/ps"));
  return it != archive.Files->end() && it->second.data() == art.Content.data() &&
         it->second.size() == art.Content.size();
}

// The package listings are read only through their parsed value: no provider gives their
// bytes as evidence and no reader of the file map asks for them.
bool readOnlyParsed(const InputType& type) {
  return type == features::kLDTDpkgList || type == features::kLDTRPM;
}

// Lets go of the artifact's bytes, in the file map too.
void releaseContent(LinuxArchive& archive, Artifact& art) {
  // The file map entry is erased only when it shares the artifact's buffer, so a separate copy
  // under the same path stays.
  if (archive.Files) {
    auto file = archive.Files->find(art.OriginalPath);
    if (file != archive.Files->end() && file->second.data() == art.Content.data()) {
      archive.Files->erase(file);
    }
  }
  // Clearing ContentFeature as well drops the bytes it could still hold as evidence.
  art.Content = SharedText();
  art.ContentFeature.reset();
}

// Runs each artifact through its parser, within one budget (budget.h) of the content the parse
// holds, each buffer once, and the records the parsers make, counted as they are made (the
// nested application server archive inflated against the same budget first). Past the budget
// the archive fails. With an archive, the artifact of its file map's ps listing also gives the
// archive's Processes, and the package listings' bytes go as soon as they are parsed, so that
// they are not held beside the records of the listings parsed after them.
Status parseCollection(ArtifactsCollection& collection, const applogger::Logger& log,
                       LinuxArchive* archive = nullptr) {
  // The parser for each input type; types without one are left unparsed.
  const auto& parsers = artifacts::ParsersByType();
  artifacts::ParseBudget budget;
  // held stores buffer addresses, so a buffer shared by an artifact and the file map is charged
  // once.
  std::unordered_set<const char*> held;
  auto hold = [&](std::string_view what, const SharedText& content) {
    // Only the first sighting of a buffer address charges its size.
    if (held.insert(content.data()).second) budget.Charge(what, static_cast<int64_t>(content.size()));
  };
  for (auto& [type, list] : collection) {
    for (auto& art : list) hold(art->OriginalPath, art->Content);
  }
  if (archive != nullptr && archive->Files) {
    for (const auto& [path, content] : *archive->Files) hold(path, content);
  }
  // Cleared once every buffer has been charged; held is not used after this point.
  held = {};
  // Nested Tomcat archives are costed before any parsing, so a budget already overrun fails before
  // parser work starts.
  if (auto it = collection.find(features::kLDTTomcat); it != collection.end()) {
    for (auto& art : it->second) {
      // Once the budget is exceeded, the remaining nested archives are not read.
      if (budget.Exceeded()) break;
      Result<int64_t> nested = nestedCost(art->Content, budget.Left());
      // A nestedCost error charges one more than what is left, which always exceeds the budget.
      budget.Charge(art->OriginalPath, nested ? *nested : budget.Left() + 1);
    }
  }
  // Fails the whole collection before any parser runs.
  if (budget.Exceeded()) return budget.Err();
  const artifacts::BudgetScope scope(budget);
  for (auto& [type, list] : collection) {
    auto parser = parsers.find(type);
    if (parser == parsers.end()) continue;
    for (auto& art : list) {
      // Records the artifact's path as the one now being parsed, for the budget.
      budget.Parsing(art->OriginalPath);
      // With an archive, the ps artifact that shares the file map's buffer is parsed by
      // parsePsListing, and the result becomes archive->Processes.
      if (archive != nullptr && holdsFilesPs(*archive, *art)) {
        archive->Processes = artifacts::parsePsListing(log, *art, art->Content);
      } else {
        parser->second(log, *art, art->Content);
      }
      // Going over the budget during any artifact aborts the whole collection with the budget's
      // error.
      if (budget.Exceeded()) return budget.Err();
      // Package listings drop their bytes right after they are parsed, so those bytes are not held
      // while later listings parse.
      if (archive != nullptr && readOnlyParsed(type)) releaseContent(*archive, *art);
    }
  }
  // Each content's feature takes the value of the first artifact parsed from it; nothing else
  // changes it after this.
  for (auto& [type, list] : collection) {
    for (auto& art : list) {
      Feature* f = art->ContentFeature.get();
      // Skips artifacts with no content feature, features already filled by an earlier artifact,
      // and artifacts that parsed to nothing.
      if (f == nullptr || f->Value.HasValue() || !art->Parsed.HasValue()) continue;
      f->Value = art->Parsed;
      // Confidence 5 is the value the pass-through provider checks for before reusing this
      // feature.
      f->Confidence = 5;
    }
  }
  return Ok();
}

// The run's shared archives are kept under this address.
constexpr char kArchiveKey = 0;

LinuxArchive readLinuxArchive(std::string_view data, const applogger::Logger& log) {
  // Reads the artifacts and the file map in a single walk of the tar.
  LinuxArchive archive = artifacts::ReadTarWithFiles(data, log);
  if (archive.Artifacts) {
    // On a budget failure the whole archive becomes that error, and Processes is dropped with it.
    if (Status st = parseCollection(*archive.Artifacts, log, &archive); !st) {
      archive.Artifacts = Result<ArtifactsCollection>(st.error());
      archive.Processes = nullptr;
    }
  }
  return archive;
}

}  // namespace

// Without an archive there is no file map: the ps listing uses its ordinary parser, and the
// package listings keep their bytes.
Result<ArtifactsCollection> parseArtifacts(std::string_view data, const applogger::Logger& log) {
  Result<ArtifactsCollection> collection = artifacts::ReadTarFromReader(data, log);
  if (!collection) return collection.error();
  if (Status st = parseCollection(*collection, log); !st) return st.error();
  return collection;
}

std::shared_ptr<const LinuxArchive> ArchiveOf(const Context& ctx,
                                              const dataitem::RawDataItem& rdi) {
  // Views the raw item's bytes in place, without copying them.
  std::string_view data(reinterpret_cast<const char*>(rdi.Data.data()), rdi.Data.size());
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  ExtractionRun* run = RunOf(ctx, rdi);
  // Outside an extraction run the archive is read anew on every call.
  if (run == nullptr) return std::make_shared<const LinuxArchive>(readLinuxArchive(data, log));
  // The address of kArchiveKey is the key, so every ArchiveOf call in the same run asks for the
  // same shared entry.
  return run->Shared<LinuxArchive>(&kArchiveKey, [&] { return readLinuxArchive(data, log); });
}

dataitem::FeatureOrErrorMap featuresOfArtifacts(const ArtifactsCollection& artifacts,
                                                const applogger::Logger& log) {
  dataitem::FeatureOrErrorMap out;
  // Every provider runs, each with a logger tagged with its feature ID. A failure is stored under
  // that ID and does not stop the others.
  for (const auto& [id, provider] : DispatchTable()) {
    Result<FeaturePtr> f = provider(artifacts, log.WithValues("featureID", id));
    if (f) {
      // A default-constructed Error marks the entry as having no error.
      out.emplace(id, dataitem::NewFeaturesOrError(std::move(*f), Error()));
    } else {
      out.emplace(id, dataitem::NewFeaturesOrError(nullptr, f.error()));
    }
  }
  return out;
}

Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::string_view data,
                                                    const applogger::Logger& log) {
  Result<ArtifactsCollection> artifacts = parseArtifacts(data, log);
  if (!artifacts) return artifacts.error();
  return featuresOfArtifacts(*artifacts, log);
}

Status Extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("LDT");
  // Passes a context carrying the "LDT" logger, so parser logs during archive reading go to it.
  std::shared_ptr<const LinuxArchive> archive = ArchiveOf(applogger::NewContext(ctx, log), rdi);
  // A reader or budget error fails the extractor, and no parsed item is added.
  if (!archive->Artifacts) return archive->Artifacts.error();
  Result<dataitem::ParsedDataItemPtr> pdi = dataitem::NewParsedDataItem(
      rdi, dataitem::kPDTVM, featuresOfArtifacts(*archive->Artifacts, log));
  if (!pdi) return pdi.error();
  result.AddPDI(std::move(*pdi));
  return Ok();
}

// --- Fingerprint getter ---

std::vector<FeatureID> lazyFeatureGetter::FeatureIDs() const { return featureIDs(); }

Result<FeaturePtr> lazyFeatureGetter::Get(const Context& ctx, std::string_view id) const {
  const auto& table = DispatchTable();
  auto it = table.find(id);
  // An ID outside the dispatch table is an error, not a missing-data result.
  if (it == table.end()) return Errorf("no feature provider found for %s", id);
  // The provider runs again on every call; no result is cached.
  return it->second(artifacts_, applogger::FromContextOrDiscard(ctx).WithValues("featureID", id));
}

Result<features::Map> ExtractFingerprints(const Context& ctx, std::string_view data,
                                          std::string_view /*machineName*/) {
  Result<ArtifactsCollection> artifacts =
      parseArtifacts(data, applogger::FromContextOrDiscard(ctx));
  if (!artifacts) return artifacts.error();
  // The getter takes ownership of the parsed artifacts, which its providers read on each Get.
  const lazyFeatureGetter getter(std::move(*artifacts));
  // The fingerprint features are asked for as a VM asset through this getter.
  return fingerprints::ExtractFingerprints(ctx, getter, dataitem::kAssetVM);
}

}  // namespace kavet::featureextractors::bash
