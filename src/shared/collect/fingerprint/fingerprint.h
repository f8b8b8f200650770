// The fingerprint text of a collection: the text that names the collected machine and stays the
// same from one collection to the next. Guest collectors build it from the machine's
// "Fingerprint-" features before they hand their raw data to the sink. Stateless.
#pragma once

#include <string>

#include "base/error.h"
#include "fitassessment/features/feature.h"

namespace kavet::fingerprint {

// The features as "ID:value" joined by "--", in ascending byte order of the identifiers, e.g.
// "Fingerprint-NICs:00:50:56:aa--Fingerprint-SMBIOSUUID:4c4c4544". An empty map is an error
// (typically a collection whose login could read nothing that identifies the machine); so is a
// feature without a text value, which would make the text ambiguous.
Result<std::string> CollectFingerprintFromFeatureFingerprints(const features::Map& fingerprints);

}  // namespace kavet::fingerprint
