// The Azure VM extractor: one "AzureVM" raw item (a virtual machine in the Resource Manager
// form, its size summary, network interfaces, managed disks and Monitor metrics) becomes one VM
// parsed item with the 19 features of DispatchTable. The record's own members match without
// regard to case; the Resource Manager and Monitor members inside match exactly, as those
// APIs' own decoders do. Records over inventoryrecord::kMaxRecordJSONBytes are refused.
// InitTables fills the table once at start-up, before Register; afterwards everything here is
// read-only and safe from any thread.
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

namespace kavet::featureextractors::azure {

inline constexpr std::string_view kExtractorName = "extract";

struct Record;  // the decoded AzureInventoryData, private to the package
using featureProvider = std::function<Result<features::FeaturePtr>(const Context&, const Record&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// Runs once; later calls do nothing.
void InitTables();
const DispatchTableMap& DispatchTable();

// Decodes the record ("unmarshalling AzureInventoryData: %v") and runs every provider once with
// the "AzureInventoryExtractor" logger.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(const Context& ctx,
                                                    std::span<const uint8_t> data);

// The registered extractor: one VM parsed item, or the decoding error and nothing added.
Status extract(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// Fills the table and registers extract for "AzureVM".
void Register();

}  // namespace kavet::featureextractors::azure
