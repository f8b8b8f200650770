/*
 * Implements lookup on the feature-or-error map. FeatureIDs lists keys in map order. Get turns a
 * missing or null entry into ErrorFeatureDataMissing, and otherwise returns the stored error if
 * one is set, or else the feature.
 */
#include "dataitem/feature_or_error.h"

namespace kavet::dataitem {

std::shared_ptr<FeatureOrError> NewFeaturesOrError(features::FeaturePtr feature, Error err) {
  return std::make_shared<FeatureOrError>(std::move(feature), std::move(err));
}

std::vector<features::FeatureID> FeatureOrErrorMap::FeatureIDs() const {
  std::vector<features::FeatureID> out;
  out.reserve(size());
  for (const auto& [id, entry] : *this) out.push_back(id);
  return out;
}

Result<features::FeaturePtr> FeatureOrErrorMap::Get(const Context& /*ctx*/,
                                                   std::string_view id) const {
  auto it = find(id);
  if (it == end() || !it->second) return features::NewErrorFeatureDataMissing(id);
  auto [feature, err] = it->second->Get();
  if (err) return err;
  return feature;
}

}  // namespace kavet::dataitem
