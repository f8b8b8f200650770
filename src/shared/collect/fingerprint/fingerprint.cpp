/*
 * Joins the fingerprint features of one machine into a single text, and fails on an empty map or
 * on a feature that does not hold text.
 */
#include "shared/collect/fingerprint/fingerprint.h"

#include "base/format.h"

namespace kavet::fingerprint {

Result<std::string> CollectFingerprintFromFeatureFingerprints(const features::Map& fingerprints) {
  if (fingerprints.empty()) {
    return NewError(
        "could not find any fingerprints for the discovered asset - make sure you are running "
        "collection using credentials with sufficient privileges");
  }
  // features::Map is ordered by identifier bytes already.
  std::string out;
  bool first = true;
  for (const auto& [id, feature] : fingerprints) {
    // A null feature takes the same error path and is named "<nil>".
    const std::string* value = feature ? feature->Value.Get<std::string>() : nullptr;
    if (!value) {
      return Errorf("fingerprint feature %s does not hold text: %s", id,
                    feature ? feature->Value.TypeName() : std::string("<nil>"));
    }
    // "--" goes only between entries: {A:1, B:2} gives "A:1--B:2".
    if (!first) out += "--";
    first = false;
    out += id;
    out += ':';
    out += *value;
  }
  return out;
}

}  // namespace kavet::fingerprint
