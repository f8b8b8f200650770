// The ESX host extractor: one "HostInfo" raw item (the ESXData JSON the vCenter collector writes
// per host) becomes one ESX parsed item with the 4 features of DispatchTable. Payloads over
// sorvicontracts::kMaxHostInfoJSONBytes are refused. InitTables fills the table once at
// start-up, before Register; afterwards everything here is read-only and safe from any thread.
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

namespace kavet::featureextractors::esxinfo {

inline constexpr std::string_view kExtractorName = "FeatureExtractor";

using featureProvider = std::function<Result<features::FeaturePtr>(const sorvicontracts::ESXData&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// Runs once; later calls do nothing.
void InitTables();
const DispatchTableMap& DispatchTable();

// Decodes the ESXData JSON (its error unchanged) and runs every provider once.
Result<dataitem::FeatureOrErrorMap> extractFeatures(std::span<const uint8_t> raw);

// The registered extractor: one ESX parsed item, or the decoding error and nothing added.
Status FeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                        ExtractionResult& result);

// Fills the table and registers FeatureExtractor for "HostInfo".
void Register();

}  // namespace kavet::featureextractors::esxinfo
