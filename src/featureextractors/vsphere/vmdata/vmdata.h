// The vSphere VM data extractor: one "VSphereVMData" raw item (a VM's vSphere properties, its
// inventory path and its performance series, as the vCenter collector stores them) becomes one
// VM parsed item with the 19 features of DispatchTable, each a feature or the error that
// prevented it. Also the vSphere vocabulary conversions that the RVTools import reuses
// (GetDiskName, GetFirmware, ConvertPowerStateToStatus). InitTables fills the tables once at
// start-up, before Register; afterwards everything here is read-only and safe from any thread.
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
#include "featureextractors/vsphere/vmdata/record.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::vmdata {

// The name the extractor is registered under for "VSphereVMData".
inline constexpr std::string_view kExtractorName = "VMConfigFeatureExtractor";

using featureProvider =
    std::function<Result<features::FeaturePtr>(const VSphereVMData&, const applogger::Logger&)>;
using DispatchTableMap = std::map<features::FeatureID, featureProvider, std::less<>>;

// The metric numbers of InventoryPerfSample.Metrics.
inline constexpr features::PerformanceMetric kCPU{0};
inline constexpr features::PerformanceMetric kMemory{1};
inline constexpr features::PerformanceMetric kDiskRead{2};
inline constexpr features::PerformanceMetric kDiskWrite{3};
inline constexpr features::PerformanceMetric kNetworkIngress{4};
inline constexpr features::PerformanceMetric kNetworkEgress{5};

// Fills fwMapping, vSphereMetricNames and DispatchTable, in that order. Runs once; later calls
// do nothing.
void InitTables();

const DispatchTableMap& DispatchTable();
// vSphere firmware text -> FirmwareType.
const std::map<std::string, features::FirmwareType, std::less<>>& fwMapping();
// Performance counter name -> metric.
const std::map<std::string, features::PerformanceMetric, std::less<>>& vSphereMetricNames();

// "received an unsupported metric %q"
class UnsupportedMetricError : public ErrorNode {
 public:
  explicit UnsupportedMetricError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  const std::string Name;
};

// "%s (%s)": the label and the size in binary units ("Hard disk 1 (40 GiB)", "5 B"); the size
// is taken as unsigned.
std::string GetDiskName(std::string_view label, int64_t size);
// "bios" or "efi", exactly; else "unknown firmware type: %s".
Result<features::FirmwareType> GetFirmware(std::string_view firmware);
// "poweredOn" is on, "poweredOff" and "suspended" are off; else "unrecognised VM status %q".
Result<features::InstanceStatusType> ConvertPowerStateToStatus(std::string_view power_state);

// Decodes the item (parseVMData) and runs every provider once, each with the logger named
// "VMConfigFE" and carrying its "featureID".
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::span<const uint8_t> raw,
                                                    const applogger::Logger& log);

// The registered extractor: one VM parsed item, or the decoding error and nothing added.
Status VMConfigFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                                ExtractionResult& result);

// Fills the tables and registers VMConfigFeatureExtractor for "VSphereVMData".
void Register();

}  // namespace kavet::featureextractors::vmdata
