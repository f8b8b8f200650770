// The RDS database extractor: one "RDSDatabase" raw item (an RDS instance record, its engine
// version record and its CloudWatch series) becomes one Database parsed item with the 13
// features of DispatchTable. Cores, vCPUs and memory come from the built-in table of DB instance
// classes (exact, case-sensitive names). Records over inventoryrecord::kMaxRecordJSONBytes are
// refused. InitTables builds the tables once at start-up, before Register; afterwards
// everything here is read-only and safe from any thread.
#pragma once

#include <cstdint>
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

namespace kavet::featureextractors::rds {

inline constexpr std::string_view kExtractorName = "extract";

// The capacity of one DB instance class; coreCount is 0 where no physical core count is known.
struct instanceClassInfo {
  int64_t coreCount = 0;
  int64_t vCPU = 0;
  double memoryGiB = 0;
};
using InstanceClassInfoMap = std::map<std::string, instanceClassInfo, std::less<>>;

struct Record;  // the decoded RDSDatabase, private to the package
using featureProvider = std::function<Result<features::FeaturePtr>(const Context&, const Record&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// Runs once; later calls do nothing.
void InitTables();
const DispatchTableMap& DispatchTable();
const InstanceClassInfoMap& instanceClassInfoMap();

// Decodes the record ("unmarshal RDSData: %v") and runs every provider once.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(const Context& ctx,
                                                    std::span<const uint8_t> data);

// The registered extractor: one Database parsed item, or the decoding error and nothing added.
Status extract(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// Builds the tables and registers extract for "RDSDatabase".
void Register();

}  // namespace kavet::featureextractors::rds
