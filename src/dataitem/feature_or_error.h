// One extraction outcome per feature identifier: `FeatureOrError` holds the feature or the error
// that prevented it, and `FeatureOrErrorMap` maps identifiers to such outcomes and is itself a
// feature source. Built by one task (an extractor or the store), then only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/features/getter.h"

namespace kavet::dataitem {

class FeatureOrError {
 public:
  FeatureOrError() = default;
  FeatureOrError(features::FeaturePtr feature, Error err)
      : feature_(std::move(feature)), err_(std::move(err)) {}

  std::pair<features::FeaturePtr, Error> Get() const { return {feature_, err_}; }

 private:
  features::FeaturePtr feature_;
  Error err_;
};

std::shared_ptr<FeatureOrError> NewFeaturesOrError(features::FeaturePtr feature, Error err);

// Keys in byte order, so FeatureIDs lists them in one fixed order.
class FeatureOrErrorMap
    : public std::map<features::FeatureID, std::shared_ptr<FeatureOrError>, std::less<>>,
      public features::FeatureGetter {
 public:
  using map::map;

  std::vector<features::FeatureID> FeatureIDs() const override;
  // The entry's feature and error; ErrorFeatureDataMissing for a missing entry.
  Result<features::FeaturePtr> Get(const Context& ctx, std::string_view id) const override;
};

}  // namespace kavet::dataitem
