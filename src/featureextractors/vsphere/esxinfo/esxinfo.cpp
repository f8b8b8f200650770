/*
 * Decodes one ESXData JSON record and runs a table of four providers over it. Each provider gives
 * a confidence-5 feature or a data-missing error for its feature. The payload size is checked
 * before decoding, and a decoding error is returned unchanged. fillTables builds the table once
 * through FillOnce; DispatchTable and Register call InitTables first. FeatureExtractor hands
 * extractFeatures' outcome to AddRecordPDI.
 */
#include "featureextractors/vsphere/esxinfo/esxinfo.h"

#include <memory>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "featureextractors/inventoryrecord.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::esxinfo {

using features::FeaturePtr;
using sorvicontracts::ESXData;

namespace {

DispatchTableMap g_dispatch;

FeaturePtr newFeature(features::AnyValue value, std::string evidence) {
  return inventoryrecord::NewFeature(std::move(value), std::move(evidence), 5);
}

// A record without HostInfo has no version and no hyperthreading state to report.
Result<FeaturePtr> esxVersion(const ESXData& d) {
  // The tests show that a HostInfo without a Version still succeeds, with an absent version value
  // and empty evidence.
  if (!d.HostInfo) return features::NewErrorFeatureDataMissing(features::kESXVersion);
  return newFeature(d.HostInfo->Version,
                    features::VersionEvidence("ESX Version", d.HostInfo->Version));
}

// Always succeeds, even when MORef is empty.
Result<FeaturePtr> esxMORef(const ESXData& d) { return newFeature(d.MORef, ""); }

// Both HostInfo and HyperThread must be present. A present Active of false is still reported as a
// feature.
Result<FeaturePtr> hyperthreading(const ESXData& d) {
  if (!d.HostInfo || !d.HostInfo->HyperThread) {
    return features::NewErrorFeatureDataMissing(features::kESXCPUHyperthreadingActive);
  }
  return newFeature(d.HostInfo->HyperThread->Active, "");
}

// An empty model counts as missing, and the error names the field HostInfo.CpuModel.
Result<FeaturePtr> cpuName(const ESXData& d) {
  if (!d.HostInfo || d.HostInfo->CPUModel.empty()) {
    return features::NewErrorFeatureDataMissing(features::kCPUName, "HostInfo.CpuModel");
  }
  return newFeature(d.HostInfo->CPUModel, "ESX.Summary.Hardware.CpuModel");
}

void fillTables() {
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kESXVersion, esxVersion},
      {features::kESXMORef, esxMORef},
      {features::kESXCPUHyperthreadingActive, hyperthreading},
      {features::kCPUName, cpuName},
  };
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

Result<dataitem::FeatureOrErrorMap> extractFeatures(std::span<const uint8_t> raw) {
  // Only payloads strictly over the limit are refused; one of exactly the limit is decoded.
  if (raw.size() > sorvicontracts::kMaxHostInfoJSONBytes) {
    return Errorf("HostInfo item of %d bytes exceeds the limit of %d bytes", raw.size(),
                  sorvicontracts::kMaxHostInfoJSONBytes);
  }
  ESXData d;
  if (Status st = FromJSON(inventoryrecord::AsText(raw), d); !st) return st.error();
  return inventoryrecord::RunTable(DispatchTable(), d);
}

Status FeatureExtractor(const Context& /*ctx: nothing here logs*/, const dataitem::RawDataItem& rdi,
                        ExtractionResult& result) {
  return inventoryrecord::AddRecordPDI(rdi, extractFeatures(rdi.Data), result);
}

void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kHostInfo, kExtractorName, FeatureExtractor);
}

}  // namespace kavet::featureextractors::esxinfo
