#include "featureextractors/vsphere/esxinfo/esxinfo.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::esxinfo {

using features::FeaturePtr;
using sorvicontracts::ESXData;

namespace {

DispatchTableMap g_dispatch;

FeaturePtr newFeature(features::AnyValue value, std::string evidence) {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(value);
  f->Evidence = std::move(evidence);
  f->Confidence = 5;
  return f;
}

// A record without HostInfo has no version and no hyperthreading state to report.
Result<FeaturePtr> esxVersion(const ESXData& d) {
  if (!d.HostInfo) return features::NewErrorFeatureDataMissing(features::kESXVersion);
  return newFeature(d.HostInfo->Version,
                    features::VersionEvidence("ESX Version", d.HostInfo->Version));
}

Result<FeaturePtr> esxMORef(const ESXData& d) { return newFeature(d.MORef, ""); }

Result<FeaturePtr> hyperthreading(const ESXData& d) {
  if (!d.HostInfo || !d.HostInfo->HyperThread) {
    return features::NewErrorFeatureDataMissing(features::kESXCPUHyperthreadingActive);
  }
  return newFeature(d.HostInfo->HyperThread->Active, "");
}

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
  for (const auto& [id, provider] : rows) g_dispatch.emplace(std::string(id), provider);
}

}  // namespace

void InitTables() {
  static std::once_flag once;
  std::call_once(once, fillTables);
}

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

Result<dataitem::FeatureOrErrorMap> extractFeatures(std::span<const uint8_t> raw) {
  if (raw.size() > sorvicontracts::kMaxHostInfoJSONBytes) {
    return Errorf("HostInfo item of %d bytes exceeds the limit of %d bytes", raw.size(),
                  sorvicontracts::kMaxHostInfoJSONBytes);
  }
  ESXData d;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (Status st = FromJSON(text, d); !st) return st.error();
  dataitem::FeatureOrErrorMap out;
  for (const auto& [id, provider] : DispatchTable()) {
    Result<FeaturePtr> f = provider(d);
    out.emplace(id, f ? dataitem::NewFeaturesOrError(std::move(*f), Error())
                      : dataitem::NewFeaturesOrError(nullptr, f.error()));
  }
  return out;
}

Status FeatureExtractor(const Context& /*ctx: nothing here logs*/, const dataitem::RawDataItem& rdi,
                        ExtractionResult& result) {
  auto features = extractFeatures(rdi.Data);
  if (!features) return features.error();
  auto pdi = dataitem::NewParsedDataItem(rdi, "", std::move(*features));
  if (!pdi) return pdi.error();
  result.AddPDI(std::move(*pdi));
  return Ok();
}

void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kHostInfo, kExtractorName, FeatureExtractor);
}

}  // namespace kavet::featureextractors::esxinfo
