// One typed fact about an asset (`Feature`), the error every feature source returns when it has
// no value (`ErrorFeatureDataMissing`), the decoding of stored values into their registered
// types, and the helpers for multi-errors and version evidence. Features are built once by
// their source and then only read: share them freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "fitassessment/features/value.h"
#include "util/semver/version.h"

namespace kavet::features {

// The name of a feature; compared byte for byte.
using FeatureID = std::string;

// Higher is trusted more when several sources give a value for the same feature.
using ConfidenceScore = uint64_t;

struct Feature {
  AnyValue Value;
  std::string Evidence;
  ConfidenceScore Confidence = 0;
  std::optional<Time> CreatedAt;
};

using FeaturePtr = std::shared_ptr<const Feature>;

// A plain set of features.
using Map = std::map<FeatureID, FeaturePtr, std::less<>>;

// A source has no value for `Feature` (`Field` names the missing part of its input, or is
// empty). IsErr(err, target) matches an error with the same Feature and Field; callers that
// only ask for the kind use Is<ErrorFeatureDataMissing>(err).
class ErrorFeatureDataMissing : public ErrorNode {
 public:
  ErrorFeatureDataMissing(FeatureID feature, std::string field)
      : Feature(std::move(feature)), Field(std::move(field)) {}
  std::string Message() const override;
  bool Matches(const ErrorNode& target) const override;

  const FeatureID Feature;
  const std::string Field;
};

Error NewErrorFeatureDataMissing(std::string_view feature, std::string_view field = {});

// "no feature getters" (compare with IsErr).
Error ErrorNoFeatureGetters();

// The texts of errs, in order, joined with ", ".
std::string FormatMultierror(const std::vector<Error>& errs);
// A multi-error given FormatMultierror as its text format; any other error (or nil) unchanged.
Error SetMultierrorFormat(const Error& err);

// "<label> = <version as first written>", or empty text without a version.
std::string VersionEvidence(std::string_view label, const std::optional<semver::Version>& v);

// Decodes stored JSON into a value of exactly the type registered for `id`.
Result<AnyValue> UnmarshalFeatureValueFromJSON(std::string_view data, std::string_view id);

// The stored JSON of a value of a registered value type (or of a plain number, text, boolean
// or byte list); fails for other types and for values JSON cannot hold (NaN, infinities).
Result<std::string> MarshalFeatureValueToJSON(const AnyValue& value);

// {"value":...,"evidence":...,"confidence":...,"createdAt":...}; "createdAt" only when set.
Result<std::string> MarshalFeatureJSON(const Feature& f);

}  // namespace kavet::features
