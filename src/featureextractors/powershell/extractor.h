// The Windows guest extractor: one Windows collection archive (a "GuestWindows" raw item)
// becomes one "VM" parsed item with a feature, or the error that prevented it, per row of the
// dispatch table; and ExtractFingerprints gives the WMI collector a machine's fingerprint
// features straight from an archive. Build the tables with InitTables at start-up, before
// registration; afterwards they are only read and everything here is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/powershell/providers.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::powershell {

using DispatchTableMap = std::map<features::FeatureID, featureProviderFunc, std::less<>>;

// Builds the package's tables in start-up order (cloud paths, the connection-table patterns and
// TCP states, the dispatch table, featureIDs). Runs once; later calls do nothing.
void InitTables();

// Feature ID to provider.
const DispatchTableMap& DispatchTable();
// The keys of DispatchTable; callers must not rely on the order.
const std::vector<features::FeatureID>& featureIDs();
// Cloud-metadata entry to the platform it proves.
const std::map<std::string, features::PlatformType, std::less<>>& allPlatformPaths();

// The registered extractor (the "Extractor" of "GuestWindows").
Status Extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// Parses the archive and runs every provider; a provider's failure stays under its ID.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::string_view data,
                                                    const applogger::Logger& log);

// Computes a feature on each request from the archive, keeping nothing.
class lazyFeatureGetter final : public features::FeatureGetter {
 public:
  explicit lazyFeatureGetter(archive files) : files_(std::move(files)) {}
  std::vector<features::FeatureID> FeatureIDs() const override;
  Result<FeaturePtr> Get(const Context& ctx, std::string_view id) const override;

 private:
  archive files_;
};

// The "VM" fingerprint features of the machine; vmName is not used.
Result<features::Map> ExtractFingerprints(const Context& ctx, std::string_view data,
                                          std::string_view vmName);

// Fills the tables and registers Extractor for "GuestWindows" (its third slot).
void Register();

}  // namespace kavet::featureextractors::powershell
