// The Linux VM extractor: one Linux collection archive (a "GuestLinux" raw item) becomes one
// "VM" parsed item whose features come from the dispatch table, each provider run once. The
// same archive parsing serves the other Linux extractors, and the fingerprint getter gives the
// SSH collector a machine's fingerprint features straight from an archive. The tables are built
// on first use and only read afterwards: everything here is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/providers.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_artifacts.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::bash {

using DispatchTableMap = std::map<features::FeatureID, featureProviderFunc, std::less<>>;

// Feature ID to provider: the 27 computed entries and the 14 pass-through ones.
const DispatchTableMap& DispatchTable();
// Every key of DispatchTable (41); callers must not rely on the order.
const std::vector<features::FeatureID>& featureIDs();

// The registered extractor (the "Extractor" of "GuestLinux"): adds one "VM" item, or returns
// the archive reader's error.
Status Extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// Parses the archive and runs every provider; a provider's failure stays under its ID.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::string_view data,
                                                    const applogger::Logger& log);

// The features of an already parsed archive (see ExtractFeatures).
dataitem::FeatureOrErrorMap featuresOfArtifacts(const ArtifactsCollection& artifacts,
                                                const applogger::Logger& log);

// Reads the archive and runs each artifact through its parser; parse failures stay in the
// artifacts. Fails only with the reader's error ("parsing tar: ...").
Result<ArtifactsCollection> parseArtifacts(std::string_view data, const applogger::Logger& log);

// One Linux collection archive as the "GuestLinux" extractors read it, from one walk over its
// entries: Artifacts as parseArtifacts gives them and Files as TarOrTgzBufferToFileMap does,
// errors included, except that the package listings (dpkg, rpm) keep only their parsed value:
// their artifacts have no content and the file map no entry. Read-only once made: its
// artifacts are shared.
using LinuxArchive = artifacts::ArchiveContents;

// The archive of rdi: within an extraction run read on first use and shared by the run's
// extractors; outside one read anew on each call. Parser logs go to ctx's logger.
std::shared_ptr<const LinuxArchive> ArchiveOf(const Context& ctx, const dataitem::RawDataItem& rdi);

// The pass-through provider of a feature whose ID is also an input type: the parsed artifact
// as the value, its content as evidence.
featureProviderFunc getLDTArtifactFeatureProvider(const features::FeatureID& id);

// The value when an input type has several artifacts: merged mounts for "FSTab", an error
// otherwise.
Result<FeaturePtr> getMultiArtifactFeature(
    const features::InputType& type,
    const std::vector<std::shared_ptr<features::Artifact>>& artifacts,
    const applogger::Logger& log);

// The mounts of every "FSTab" artifact that parsed, in order; failed ones are logged.
FeaturePtr multiMountsFeature(const std::vector<std::shared_ptr<features::Artifact>>& artifacts,
                              const applogger::Logger& log);

// A feature source over one parsed archive that runs a provider on every request (no cache).
class lazyFeatureGetter final : public features::FeatureGetter {
 public:
  explicit lazyFeatureGetter(ArtifactsCollection artifacts) : artifacts_(std::move(artifacts)) {}

  std::vector<features::FeatureID> FeatureIDs() const override;
  Result<FeaturePtr> Get(const Context& ctx, std::string_view id) const override;

 private:
  ArtifactsCollection artifacts_;
};

// The "VM" fingerprint features of the machine the archive was collected from. machineName is
// not used.
Result<features::Map> ExtractFingerprints(const Context& ctx, std::string_view data,
                                          std::string_view machineName);

}  // namespace kavet::featureextractors::bash
