// The vCenter extractor: one "VCenterInfo" raw item (the vCenter's HostInfo JSON, one per
// vCenter collection) becomes one VCenter parsed item with the 3 features of DispatchTable.
// Payloads over sorvicontracts::kMaxHostInfoJSONBytes are refused. InitTables fills the table
// once at start-up, before Register; afterwards everything here is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "sorvicontracts/payloads.h"

namespace kavet::featureextractors::vcenterinfo {

inline constexpr std::string_view kExtractorName = "FeatureExtractor";

using featureProvider =
    std::function<Result<features::FeaturePtr>(const sorvicontracts::HostInfo&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// Runs once; later calls do nothing.
void InitTables();
const DispatchTableMap& DispatchTable();

// "parsing host info: %v" when the JSON does not decode or is over the size cap.
Result<sorvicontracts::HostInfo> ParseHostInfo(std::span<const uint8_t> raw);

// ParseHostInfo, then every provider once.
Result<dataitem::FeatureOrErrorMap> extractFeatures(std::span<const uint8_t> raw);

// The registered extractor: one VCenter parsed item, or the decoding error and nothing added.
Status FeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                        ExtractionResult& result);

// Fills the table and registers FeatureExtractor for "VCenterInfo".
void Register();

}  // namespace kavet::featureextractors::vcenterinfo
