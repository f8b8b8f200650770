// Reading features without knowing their source. `FeatureGetter` is the interface every source
// implements; `MultiFeatureGetter` puts several sources behind one, converts what they give to
// the registered type (`ToExpectedType`) and picks one value by confidence and time;
// `FakeValueMapFeatureGetter` serves fixed values. Getters keep no mutable state: they may be
// used from several threads at once when their sources may.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/features/feature.h"

namespace kavet::features {

class FeatureGetter {
 public:
  virtual ~FeatureGetter() = default;
  // The identifiers this source can answer.
  virtual std::vector<FeatureID> FeatureIDs() const = 0;
  // The feature, or an error: ErrorFeatureDataMissing (empty Field) when the source has no
  // entry for id; any other error when the source failed for it.
  virtual Result<FeaturePtr> Get(const Context& ctx, std::string_view id) const = 0;
};

using FeatureGetterPtr = std::shared_ptr<const FeatureGetter>;

// A new feature with f's evidence, confidence and time and its value converted to the type
// registered for id. Errors: "missing type info for feature %v", "feature %v has no value",
// "incorrect type returned for feature %v: got: %v, expected: %v".
Result<FeaturePtr> ToExpectedType(std::string_view id, const Feature& f);

class MultiFeatureGetter : public FeatureGetter {
 public:
  explicit MultiFeatureGetter(std::vector<FeatureGetterPtr> getters)
      : featureGetters_(std::move(getters)) {}

  // Every source's identifiers in source order, each kept at its first place.
  std::vector<FeatureID> FeatureIDs() const override;
  // Asks every source; see the class comment. Source errors other than missing data are
  // returned (joined) only when no source gave a value; otherwise they are logged as a warning
  // through the context's logger.
  Result<FeaturePtr> Get(const Context& ctx, std::string_view id) const override;

 private:
  std::vector<FeatureGetterPtr> featureGetters_;
};

std::shared_ptr<MultiFeatureGetter> NewMultiFeatureGetter(std::vector<FeatureGetterPtr> getters);

// Fixed values by identifier; a value may be an Error, which then stands for a failing source.
class FakeValueMapFeatureGetter : public FeatureGetter {
 public:
  FakeValueMapFeatureGetter() = default;
  explicit FakeValueMapFeatureGetter(std::map<FeatureID, AnyValue, std::less<>> values)
      : values_(std::move(values)) {}

  std::vector<FeatureID> FeatureIDs() const override;  // in key order
  Result<FeaturePtr> Get(const Context& ctx, std::string_view id) const override;

 private:
  std::map<FeatureID, AnyValue, std::less<>> values_;
};

}  // namespace kavet::features
