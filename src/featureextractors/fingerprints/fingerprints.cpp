/*
 * Derives identity features, the "Fingerprint-" keys, for one asset from that asset's other
 * features. A constant table lists rows of asset type, fingerprint ID, derivation function and
 * source feature. ExtractFingerprints finds the first row of the requested type and runs each
 * adjacent row of that type. It keeps only derivations that succeed with non-empty text, each at
 * kFingerprintConfidence. For "VM" it tries the machine-ID row only when no other row produced a
 * value. The logging context grows by one "fpKey" pair per row tried, and nothing is kept between
 * calls.
 */
#include "featureextractors/fingerprints/fingerprints.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "featureextractors/programming_error.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"

namespace kavet::fingerprints {
namespace {

// Derives one fingerprint text from the source; `feature` is the entry's source feature.
using fingerprintExtractor = Result<std::string> (*)(const Context& ctx,
                                                     const features::FeatureGetter& source,
                                                     std::string_view feature);

// Reads the source feature as text; a missing entry, an entry holding an error, or a value of
// another type comes back as an error, which ExtractFingerprints logs and drops.
Result<std::string> fromString(const Context& ctx, const features::FeatureGetter& source,
                               std::string_view feature) {
  return features::TypedValue<std::string>(ctx, source, feature);
}

// The MACs of the hardware cards in lower-case hex, sorted and joined by ",". A card without a
// MAC is left out: two machines whose cards all lack one would otherwise share the value ","
// and be merged by correlation.
Result<std::string> fingerprintNICs(const Context& ctx, const features::FeatureGetter& source,
                                    std::string_view feature) {
  // A source value that is not a NICs collection fails here; the test's "not a list" string gives
  // the "expected ... assignable" error.
  auto nics = features::TypedValue<features::NICsCollection>(ctx, source, feature);
  if (!nics) return nics.error();
  std::vector<std::string> macs;
  for (const features::NIC& nic : *nics) {
    // Virtual cards are skipped, so a VM with only virtual cards yields "" and ExtractFingerprints
    // drops the empty text.
    if (!nic.IsHardware || nic.MACAddress.empty()) continue;
    macs.push_back(nic.MACAddress.String());
  }
  // Sorting makes the value independent of card order: cards bb:00:02, then a virtual one, then
  // aa:00:01 give "00:50:56:aa:00:01,00:50:56:bb:00:02".
  std::sort(macs.begin(), macs.end());
  std::string out;
  for (size_t i = 0; i < macs.size(); ++i) {
    if (i > 0) out += ',';
    out += macs[i];
  }
  return out;
}

// Ignores the source entirely, so a WordPressSite with no features still gets the constant; its
// table row therefore has an empty feature.
Result<std::string> wordPressFingerprint(const Context&, const features::FeatureGetter&,
                                         std::string_view) {
  return std::string(kWordPressFingerprint);
}

// One derivation: `fn` is called with `feature` and its result is filed under `fingerprintID` for
// assets of `assetType`.
struct tableEntry {
  std::string_view assetType;
  std::string_view fingerprintID;
  fingerprintExtractor fn;
  std::string_view feature;
};

// Rows of one asset type are adjacent.
constexpr tableEntry kExtractors[] = {
    {"VM", kFingerprintPlatformVMID, fromString, features::kPlatformVMID},
    {"VM", kFingerprintNICs, fingerprintNICs, features::kNICs},
    {"VM", kFingerprintSMBIOSUUID, fromString, features::kBIOSUUID},
    {"Database", "Fingerprint-DatabaseGeneratedID", fromString, features::kDatabaseGeneratedID},
    {"VCenter", "Fingerprint-PlatformVCUUID", fromString, features::kVCUUID},
    {"ESX", "Fingerprint-MORef", fromString, features::kESXMORef},
    {"TomcatServer", "Fingerprint-TomcatServerDirectory", fromString, features::kTomcatServerDir},
    {"TomcatApp", "Fingerprint-TomcatAppPath", fromString, features::kTomcatAppPath},
    {"IISSite", "Fingerprint-IISSiteName", fromString, features::kIISSiteName},
    {"IISApp", "Fingerprint-IISAppPath", fromString, features::kIISAppPath},
    {"InstalledSoftware", "Fingerprint-InstalledSoftwareName", fromString,
     features::kInstalledSoftwareName},
    {"ApacheServer", "Fingerprint-ApacheServerHomeDirectory", fromString,
     features::kApacheServerDir},
    {"ApacheVirtualHost", "Fingerprint-ApacheVirtualHostPath", fromString,
     features::kApacheVirtualHostPath},
    {"WordPressSite", kFingerprintWordPress, wordPressFingerprint, {}},
    {"JBossServer", "Fingerprint-JBossServerHomeDirectory", fromString, features::kJBossHomeDir},
    {"JBossApp", "Fingerprint-JBossAppPath", fromString, features::kJBossAppPath},
    {"WebSphereAppServer", "Fingerprint-WebSphereInstallationPath", fromString,
     features::kWebSphereInstallationPath},
};

// Only for a "VM" that none of its rows above could name.
constexpr tableEntry kMachineIDFallback{"VM", kFingerprintMachineID, fromString,
                                        features::kMachineID};

}  // namespace

features::Map ExtractFingerprints(const Context& ctx, const features::FeatureGetter& source,
                                  std::string_view assetType) {
  // The type match is exact and case-sensitive, so "vm" and "" are unknown. Because a type's rows
  // are adjacent, the first match starts the only run of them.
  const tableEntry* begin = std::find_if(std::begin(kExtractors), std::end(kExtractors),
                                         [&](const tableEntry& e) { return e.assetType == assetType; });
  if (begin == std::end(kExtractors)) {
    throw featureextractors::ProgrammingError(Sprintf("unknown assetType %s", assetType));
  }
  features::Map result;
  // Each key is added on top of the earlier ones, so later lines carry every key tried so far.
  Context fpCtx = ctx;
  // Captures fpCtx by reference, so each call extends the context left by the previous one, and
  // the machine-ID fallback logs every earlier key too.
  auto extract = [&](const tableEntry& e) {
    fpCtx = applogger::ContextWithValues(fpCtx, "fpKey", e.fingerprintID);
    applogger::Logger log = applogger::FromContextOrDiscard(fpCtx);
    Result<std::string> value = e.fn(fpCtx, source, e.feature);
    if (!value) {
      log.Debug("Extracting fingerprint", "cause", value.error());
      return;
    }
    // An empty text is treated as no identity; keeping it would let unrelated assets share the
    // same empty fingerprint.
    if (value->empty()) {
      log.Debug("Fingerprint is empty, ignoring");
      return;
    }
    auto f = std::make_shared<features::Feature>();
    f->Value = features::AnyValue(std::move(*value));
    f->Confidence = kFingerprintConfidence;
    result.emplace(std::string(e.fingerprintID), std::move(f));
  };
  // Stops at the first row of another type; a non-adjacent row of the same type would never be
  // reached.
  for (const tableEntry* e = begin; e != std::end(kExtractors) && e->assetType == assetType; ++e) {
    extract(*e);
  }
  // The fallback runs whenever nothing was kept, including when every row failed or gave empty
  // text, so a machine ID never sits beside another VM fingerprint.
  if (assetType == "VM" && result.empty()) extract(kMachineIDFallback);
  return result;
}

}  // namespace kavet::fingerprints
