// The LDST VM extractor: one "LDSTVM" raw item (a VMware VM as the Lodestra migration service
// reports it from its source) becomes one VM parsed item with the 8 features of DispatchTable;
// the guest description goes through the vSphere guest OS identification. committedStorageMb,
// a decimal JSON string, is read as an integer, digit for digit. Records over
// inventoryrecord::kMaxRecordJSONBytes are refused. InitTables makes the error value and the
// table once at start-up, before Register; afterwards everything here is read-only and safe
// from any thread.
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

namespace kavet::featureextractors::ldstvm {

inline constexpr std::string_view kExtractorName = "extractLDSTVMFeatures";

// "missing source vm data", the same object every time.
const Error& errMissingSourceVM();

struct Record;  // the decoded LDSTInventoryData, private to the package
using featureProvider = std::function<dataitem::FeatureOrError(const Record&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// Runs once; later calls do nothing.
void InitTables();
const DispatchTableMap& DispatchTable();

// Decodes the record (its decoding error unchanged) and runs every provider once.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::span<const uint8_t> data);

// The registered extractor: one VM parsed item, or the decoding error and nothing added.
Status extractLDSTVMFeatures(const Context& ctx, const dataitem::RawDataItem& rdi,
                             ExtractionResult& result);

// Makes the error value, fills the table and registers the extractor for "LDSTVM".
void Register();

}  // namespace kavet::featureextractors::ldstvm
