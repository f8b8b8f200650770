// Small pieces shared by the extractors that make one parsed item of one record (the cloud
// inventory records of EC2, RDS, Azure, HVX and LDST, and vSphere's ESX, vCenter and VM data):
// the size cap on one stored JSON record, the feature constructor, the once-filled dispatch
// table, its run into a feature map and the parsed item made of that map. Header-only and
// stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"

namespace kavet::featureextractors::inventoryrecord {

// The largest inventory record decoded. Real records are tens of kilobytes (a month of metric
// points included); anything far larger is not a record and would only cost memory.
inline constexpr size_t kMaxRecordJSONBytes = size_t{16} << 20;

// "<type> item of N bytes exceeds the limit of M bytes" for a record over the cap.
inline Status CheckRecordSize(std::string_view raw_type, std::span<const uint8_t> data) {
  if (data.size() > kMaxRecordJSONBytes) {
    return Errorf("%s item of %d bytes exceeds the limit of %d bytes", raw_type, data.size(),
                  kMaxRecordJSONBytes);
  }
  return Ok();
}

inline std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

inline features::FeaturePtr NewFeature(features::AnyValue value, std::string evidence,
                                       features::ConfidenceScore confidence) {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(value);
  f->Evidence = std::move(evidence);
  f->Confidence = confidence;
  return f;
}

// Files one provider outcome under its feature ID.
inline void Store(dataitem::FeatureOrErrorMap& out, std::string_view id,
                  Result<features::FeaturePtr> r) {
  out.insert_or_assign(std::string(id), r ? dataitem::NewFeaturesOrError(std::move(*r), Error())
                                          : dataitem::NewFeaturesOrError(nullptr, r.error()));
}

// The same for a provider that builds the outcome itself.
inline void Store(dataitem::FeatureOrErrorMap& out, std::string_view id,
                  dataitem::FeatureOrError r) {
  out.insert_or_assign(std::string(id), std::make_shared<dataitem::FeatureOrError>(std::move(r)));
}

// Runs Fill the first time any thread asks; the others wait until it is done. As with
// std::call_once, a Fill that throws runs again on the next call. Each extractor's InitTables.
template <void (*Fill)()>
void FillOnce() {
  static std::once_flag once;
  std::call_once(once, Fill);
}

// Adds rows ({feature ID, provider} pairs) to a dispatch table; an ID already there keeps its
// provider.
template <class Table, class Row, size_t N>
void FillTable(Table& table, const Row (&rows)[N]) {
  for (const auto& [id, provider] : rows) table.emplace(std::string(id), provider);
}

// Runs every provider of a dispatch table, in the table's order, and files each outcome under
// its feature ID; call(id, provider) runs one.
template <class Table, class Call>
dataitem::FeatureOrErrorMap RunTableWith(const Table& table, Call&& call) {
  dataitem::FeatureOrErrorMap out;
  for (const auto& [id, provider] : table) Store(out, id, call(id, provider));
  return out;
}

// The same with every provider called on args.
template <class Table, class... Args>
dataitem::FeatureOrErrorMap RunTable(const Table& table, const Args&... args) {
  return RunTableWith(table, [&](const auto&, const auto& provider) { return provider(args...); });
}

// Adds to result the one parsed item (no parsed type of its own) holding a record's features, or
// returns the error that kept them from being made.
inline Status AddRecordPDI(const dataitem::RawDataItem& rdi,
                           Result<dataitem::FeatureOrErrorMap> features, ExtractionResult& result) {
  if (!features) return features.error();
  auto pdi = dataitem::NewParsedDataItem(rdi, "", std::move(*features));
  if (!pdi) return pdi.error();
  result.AddPDI(std::move(*pdi));
  return Ok();
}

}  // namespace kavet::featureextractors::inventoryrecord
