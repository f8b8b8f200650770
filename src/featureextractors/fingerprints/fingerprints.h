// The fingerprint table: the "Fingerprint-" features of each asset type and how each is derived
// from the asset's other features. The extraction run adds them to every parsed item; the guest
// collectors compute those of a "VM" to name the machine of a collection. The table is a
// constant; ExtractFingerprints keeps no state and may run on any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"

namespace kavet::fingerprints {

// Every fingerprint feature is made with this confidence.
inline constexpr features::ConfidenceScore kFingerprintConfidence = 5;

inline constexpr std::string_view kFingerprintPlatformVMID = "Fingerprint-PlatformVMID";
inline constexpr std::string_view kFingerprintNICs = "Fingerprint-NICs";
inline constexpr std::string_view kFingerprintSMBIOSUUID = "Fingerprint-SMBIOSUUID";
inline constexpr std::string_view kFingerprintWordPress = "Fingerprint-WordPress";
// A "VM" that yields none of the three above (a container-like guest without DMI data and with
// only virtual cards) is named by its machine ID instead; never beside them, so no machine that
// has one of them changes identity.
inline constexpr std::string_view kFingerprintMachineID = "Fingerprint-MachineID";
// The value every WordPress site gets: correlation tells sites apart only by their parents.
inline constexpr std::string_view kWordPressFingerprint = "WordPress-Fingerprint";

// The fingerprint features of `assetType` that `source` yields (text value, no evidence,
// kFingerprintConfidence), possibly none. A derivation that fails or gives an empty text is
// logged at debug level and left out. An asset type without a table entry is a programming
// error: throws featureextractors::ProgrammingError "unknown assetType %s".
features::Map ExtractFingerprints(const Context& ctx, const features::FeatureGetter& source,
                                  std::string_view assetType);

}  // namespace kavet::fingerprints
