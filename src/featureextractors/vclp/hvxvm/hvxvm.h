// The HVX VM extractor: one "HVXVM" raw item (a Halvex compute instance and its machine type,
// as the compute API returns them) becomes one VM parsed item with the 10 features of
// DispatchTable. 64-bit numbers written as decimal JSON strings (id, diskSizeGb) are read as
// integers, digit for digit. Records over inventoryrecord::kMaxRecordJSONBytes are refused.
// InitTables makes the error values and the table once at start-up, before Register; afterwards
// everything here is read-only and safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::hvxvm {

inline constexpr std::string_view kExtractorName = "extractHVXVMFeatures";

// The licence path fragments that mark a Windows boot disk: the deployment cloud's public
// Windows image project and the maker's internal one. A boot disk licence must equal one of
// them as a whole text.
inline constexpr std::string_view kPublicWindowsLicenseFragment = "/velmora-winos/";
inline constexpr std::string_view kInternalWindowsLicenseFragment = "/velmora-internal-win-images/";
static_assert(kPublicWindowsLicenseFragment.size() == 15);
static_assert(kInternalWindowsLicenseFragment.size() == 29);

// The three error values, each the same object every time: "missing halvex instance data",
// "missing halvex machine type data", "missing halvex instance boot disk".
const Error& errMissingInstance();
const Error& errMissingMachineType();
const Error& errMissingBootDisk();

struct Record;  // the decoded HVXInventoryData, private to the package
using featureProvider = std::function<dataitem::FeatureOrError(const Record&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// Runs once; later calls do nothing.
void InitTables();
const DispatchTableMap& DispatchTable();

// The status table (exact, case-sensitive); "unrecognised HVX Instance status %q" otherwise.
Result<features::InstanceStatusType> convertHVXInstanceStatus(std::string_view status);

// Decodes the record (its decoding error unchanged) and runs every provider once.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::span<const uint8_t> data);

// The registered extractor: one VM parsed item, or the decoding error and nothing added.
Status extractHVXVMFeatures(const Context& ctx, const dataitem::RawDataItem& rdi,
                            ExtractionResult& result);

// Makes the error values, fills the table and registers the extractor for "HVXVM".
void Register();

}  // namespace kavet::featureextractors::hvxvm
