/*
 * Turns a vCenter's HostInfo JSON payload into three features (UUID, version and host name), each
 * with confidence 5. ParseHostInfo refuses oversized payloads before decoding. extractFeatures
 * runs every provider of the dispatch table over the decoded HostInfo, and FeatureExtractor hands
 * that result to AddRecordPDI. DispatchTable and Register both go through InitTables first, so the
 * table is filled before any lookup reaches it.
 */
#include "featureextractors/vsphere/vcenterinfo/vcenterinfo.h"

#include <memory>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "featureextractors/inventoryrecord.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::vcenterinfo {

using features::FeaturePtr;
using sorvicontracts::HostInfo;

namespace {

// Maps feature ID to provider; only fillTables writes it, and readers reach it through
// DispatchTable.
DispatchTableMap g_dispatch;

FeaturePtr newFeature(features::AnyValue value, std::string evidence) {
  // Every feature of this extractor carries confidence 5.
  return inventoryrecord::NewFeature(std::move(value), std::move(evidence), 5);
}

void fillTables() {
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kVCUUID,
       [](const HostInfo& h) -> Result<FeaturePtr> { return newFeature(h.UUID, "VC.UUID"); }},
      {features::kVCVersion,
       [](const HostInfo& h) -> Result<FeaturePtr> {
         // For Version "6.5" the tests expect the evidence "VC Version = 6.5"; with no version
         // they expect an empty evidence string.
         return newFeature(h.Version, features::VersionEvidence("VC Version", h.Version));
       }},
      {features::kVCHost,
       [](const HostInfo& h) -> Result<FeaturePtr> {
         return newFeature(h.Hostname, "User input");
       }},
  };
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

Result<HostInfo> ParseHostInfo(std::span<const uint8_t> raw) {
  // The size check runs first, so an oversized payload never reaches the JSON reader.
  if (raw.size() > sorvicontracts::kMaxHostInfoJSONBytes) {
    return Errorf("parsing host info: VCenterInfo item of %d bytes exceeds the limit of %d bytes",
                  raw.size(), sorvicontracts::kMaxHostInfoJSONBytes);
  }
  HostInfo h;
  if (Status st = FromJSON(inventoryrecord::AsText(raw), h); !st) {
    return Errorf("parsing host info: %v", st.error());
  }
  return h;
}

Result<dataitem::FeatureOrErrorMap> extractFeatures(std::span<const uint8_t> raw) {
  auto h = ParseHostInfo(raw);
  // A decoding failure becomes the whole result, and no provider runs.
  if (!h) return h.error();
  return inventoryrecord::RunTable(DispatchTable(), *h);
}

Status FeatureExtractor(const Context& /*ctx: nothing here logs*/, const dataitem::RawDataItem& rdi,
                        ExtractionResult& result) {
  return inventoryrecord::AddRecordPDI(rdi, extractFeatures(rdi.Data), result);
}

void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kVCenterInfo, kExtractorName, FeatureExtractor);
}

}  // namespace kavet::featureextractors::vcenterinfo
