// The EC2 instance extractor: one "AWSVM" raw item (the AWSInventoryData JSON the EC2 collector
// writes per instance) becomes one VM parsed item with the 19 features of DispatchTable.
// Records over inventoryrecord::kMaxRecordJSONBytes are refused. InitTables fills the table once
// at start-up, before Register; afterwards everything here is read-only and safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"

namespace kavet::featureextractors::ec2 {

inline constexpr std::string_view kExtractorName = "extract";

struct Record;  // the decoded AWSInventoryData, private to the package
using featureProvider = std::function<Result<features::FeaturePtr>(const Context&, const Record&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// Runs once; later calls do nothing.
void InitTables();
const DispatchTableMap& DispatchTable();

// The region of an availability zone: its leading part that matches ^[a-z]{2}(-[a-z]+)+-\d+
// ("us-west-2-lax-1a" gives "us-west-2"); none when the zone does not start that way.
std::optional<std::string> RegionOfZone(std::string_view zone);

// Decodes the record (its decoding error unchanged) and runs every provider once.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(const Context& ctx,
                                                    std::span<const uint8_t> data);

// The registered extractor: one VM parsed item, or the decoding error and nothing added.
Status extract(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// Fills the table and registers extract for "AWSVM".
void Register();

}  // namespace kavet::featureextractors::ec2
