/*
 * Turns a hardware vendor feature into the Platform feature by an ASCII case-insensitive substring
 * search for two vendor words, passing the vendor's evidence through.
 */
#include "featureextractors/platform.h"

#include <memory>
#include <string>

#include "base/format.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors {

namespace {
constexpr features::ConfidenceScore kPlatformConfidence = 3;

// Both vendor words are ASCII, so ASCII folding finds them whatever else the text holds.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<features::FeaturePtr> ExtractPlatformFromHardwareVendor(
    const features::Feature& hardwareVendor) {
  // Get yields null when the value holds another type; the error then quotes the value, its type
  // name and the expected type.
  const std::string* vendor = hardwareVendor.Value.Get<std::string>();
  if (!vendor) {
    return Errorf("expected '%s' of type '%s' to be assignable to '%s', but was not",
                  hardwareVendor.Value.String(), hardwareVendor.Value.TypeName(),
                  features::GoTypeName<std::string>());
  }
  const std::string lower = asciiLower(*vendor);
  features::PlatformType platform;
  // The VMware test comes first, so text naming both vendors maps to VMware.
  if (lower.find("vmware") != std::string::npos) {
    platform = features::kPlatformVMware;
  } else if (lower.find("velmora") != std::string::npos) {
    platform = features::kPlatformVelmoraCloud;
  } else {
    return features::NewErrorFeatureDataMissing(features::kPlatform);
  }
  auto f = std::make_shared<features::Feature>();
  f->Value = features::AnyValue(std::move(platform));
  // The evidence comes from the vendor feature, but the confidence is always the fixed 3 and never
  // the vendor's own.
  f->Evidence = hardwareVendor.Evidence;
  f->Confidence = kPlatformConfidence;
  return features::FeaturePtr(std::move(f));
}

}  // namespace kavet::featureextractors
