// Small pieces shared by the extractors of cloud inventory records (EC2, RDS, Azure, HVX, LDST):
// the size cap on one stored JSON record, the feature constructor and the run of a dispatch
// table into a feature map. Header-only and stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "dataitem/feature_or_error.h"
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

}  // namespace kavet::featureextractors::inventoryrecord
