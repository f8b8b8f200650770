#include "featureextractors/vsphere/vcenterinfo/vcenterinfo.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::vcenterinfo {

using features::FeaturePtr;
using sorvicontracts::HostInfo;

namespace {

DispatchTableMap g_dispatch;

FeaturePtr newFeature(features::AnyValue value, std::string evidence) {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(value);
  f->Evidence = std::move(evidence);
  f->Confidence = 5;
  return f;
}

void fillTables() {
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kVCUUID,
       [](const HostInfo& h) -> Result<FeaturePtr> { return newFeature(h.UUID, "VC.UUID"); }},
      {features::kVCVersion,
       [](const HostInfo& h) -> Result<FeaturePtr> {
         return newFeature(h.Version, features::VersionEvidence("VC Version", h.Version));
       }},
      {features::kVCHost,
       [](const HostInfo& h) -> Result<FeaturePtr> {
         return newFeature(h.Hostname, "User input");
       }},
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

Result<HostInfo> ParseHostInfo(std::span<const uint8_t> raw) {
  if (raw.size() > sorvicontracts::kMaxHostInfoJSONBytes) {
    return Errorf("parsing host info: VCenterInfo item of %d bytes exceeds the limit of %d bytes",
                  raw.size(), sorvicontracts::kMaxHostInfoJSONBytes);
  }
  HostInfo h;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (Status st = FromJSON(text, h); !st) return Errorf("parsing host info: %v", st.error());
  return h;
}

Result<dataitem::FeatureOrErrorMap> extractFeatures(std::span<const uint8_t> raw) {
  auto h = ParseHostInfo(raw);
  if (!h) return h.error();
  dataitem::FeatureOrErrorMap out;
  for (const auto& [id, provider] : DispatchTable()) {
    Result<FeaturePtr> f = provider(*h);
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
  RegisterFeatureExtractor(dataitem::kVCenterInfo, kExtractorName, FeatureExtractor);
}

}  // namespace kavet::featureextractors::vcenterinfo
