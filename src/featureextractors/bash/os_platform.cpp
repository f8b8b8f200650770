// The operating system, platform, firmware, cloud identity, driver and package features.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "featureextractors/bash/artifacts/system.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/providers.h"
#include "featureextractors/platform.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/osid.h"
#include "fitassessment/features/types.h"
#include "util/date/date.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::bash {

using features::Artifact;
using features::InputType;

namespace {

// Finds a digit run followed by any digits and dots; for example, "release 7.9.2009 (Core)" yields
// "7.9.2009".
const re2::RE2& versionRegex() {
  static const re2::RE2 re(R"(\d+[.\d]*)");
  return re;
}

// The parsed os-release record when there is exactly one.
const artifacts::OSInfo* osRelease(const ArtifactsCollection& artifacts) {
  // onlyArtifact returns null unless there is exactly one os-release artifact, so two records
  // count as none.
  const Artifact* art = onlyArtifact(artifacts, features::kLDTOSRelease);
  return art ? art->Parsed.Get<artifacts::OSInfo>() : nullptr;
}

const std::string* osReleaseEntry(const artifacts::OSInfo* info, const std::string& key) {
  if (info == nullptr) return nullptr;
  auto it = info->find(key);
  return it == info->end() ? nullptr : &it->second;
}

// The text of a release file when there is exactly one, else empty.
std::string releaseText(const ArtifactsCollection& artifacts, const InputType& type) {
  const Artifact* art = onlyArtifact(artifacts, type);
  if (art == nullptr) return {};
  const std::string* text = art->Parsed.Get<std::string>();
  return text ? *text : std::string();
}

// The name falls back in order: PRETTY_NAME, then NAME, then the centos-release text, then the
// redhat-release text; it is empty when none of these is present.
std::string osName(const ArtifactsCollection& artifacts) {
  const artifacts::OSInfo* info = osRelease(artifacts);
  if (const std::string* v = osReleaseEntry(info, "PRETTY_NAME")) return *v;
  if (const std::string* v = osReleaseEntry(info, "NAME")) return *v;
  if (std::string t = releaseText(artifacts, features::kLDTCentOSRelease); !t.empty()) return t;
  return releaseText(artifacts, features::kLDTRedHatRelease);
}

// The release files are checked before os-release's ID, and centos-release before redhat-release,
// so a machine with both files is taken as CentOS.
features::OSID osID(const ArtifactsCollection& artifacts) {
  if (!releaseText(artifacts, features::kLDTCentOSRelease).empty()) return features::kOSIDCentOS;
  if (!releaseText(artifacts, features::kLDTRedHatRelease).empty()) return features::kOSIDRedHat;
  if (const std::string* v = osReleaseEntry(osRelease(artifacts), "ID")) {
    return features::DetectOSID(*v);
  }
  return features::OSID();
}

// The unanchored match takes the first version-like run anywhere in the text. Empty text gives
// "missing version", which osVersion treats as a cue to try the next source.
Result<semver::Version> extractVersion(std::string_view text) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  if (!versionRegex().Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return NewError("missing version");
  }
  return semver::NewVersion(std::string_view(match.data(), match.size()));
}

// Debian's os-release names only the major release ("13"); /etc/debian_version holds the point
// release ("13.8"), which counts when its major is the same.
std::optional<semver::Version> pointRelease(const ArtifactsCollection& artifacts,
                                            const semver::Version& major) {
  // A point release applies only when VERSION_ID has no dot and the parsed version has no non-zero
  // segment after the major. For example, 13 or 13.0.0 qualifies, but 12.4 does not.
  const std::string* id = osReleaseEntry(osRelease(artifacts), "VERSION_ID");
  const std::vector<int64_t>& segments = major.Segments();
  if (id == nullptr || id->find('.') != std::string::npos || segments.empty() ||
      std::any_of(segments.begin() + 1, segments.end(), [](int64_t s) { return s != 0; })) {
    return std::nullopt;
  }
  static const re2::RE2 kPoint(R"((\d+)\.(\d+))");
  const std::string text(TrimSpace(releaseText(artifacts, features::kLDTDebianVersion)));
  int64_t first = 0, minor = 0;
  // The trimmed debian_version must be exactly digits.digits with the same major. "13.8" with
  // major 13 becomes 13.8.0, while "13.8.1", "trixie/sid" or "12.5" leave the version at 13.
  if (!re2::RE2::FullMatch(text, kPoint, &first, &minor) || first != segments[0]) {
    return std::nullopt;
  }
  Result<semver::Version> v = semver::NewVersion(Sprintf("%d.%d.0", first, minor));
  if (!v) return std::nullopt;
  return *v;
}

std::optional<semver::Version> osVersion(const ArtifactsCollection& artifacts) {
  // The sources are tried in order: centos-release, redhat-release, then os-release VERSION, which
  // pointRelease may refine. The result is empty when none holds a number.
  if (auto v = extractVersion(releaseText(artifacts, features::kLDTCentOSRelease))) return *v;
  if (auto v = extractVersion(releaseText(artifacts, features::kLDTRedHatRelease))) return *v;
  const std::string* version = osReleaseEntry(osRelease(artifacts), "VERSION");
  if (auto v = extractVersion(version ? *version : std::string())) {
    if (auto point = pointRelease(artifacts, *v)) return *point;
    return *v;
  }
  return std::nullopt;
}

// The SMBIOS texts: the one parsed artifact, else an empty feature.
Result<FeaturePtr> smbiosFeature(const ArtifactsCollection& artifacts, const InputType& type,
                                 std::string evidence) {
  // An absent or unparsed artifact gives an empty feature rather than missing data, so on a
  // machine without DMI these features read as present without a value.
  const Artifact* art = onlyArtifact(artifacts, type);
  if (art == nullptr || !art->Parsed.HasValue()) return emptyFeature();
  return newFeature(art->Parsed, std::move(evidence), 5);
}

// A member of the identity document as a feature value: text as text, numbers as 64-bit
// floats and booleans as such, as the document's decoder would hand them out.
features::AnyValue jsonMemberValue(const JsonValue& v) {
  // Numbers go through strtod on their text, so an integer such as 123456789012 becomes a double.
  // Arrays and objects fall to the default branch and are written back out as JSON text.
  switch (v.Kind()) {
    case JsonKind::kString:
      return v.Text();
    case JsonKind::kBool:
      return v.AsBool();
    case JsonKind::kNumber:
      return std::strtod(v.Text().c_str(), nullptr);
    case JsonKind::kNull:
      return features::AnyValue();
    default: {
      JsonWriter w;
      w.Value(v);
      return w.Take();
    }
  }
}

Result<FeaturePtr> identityDocumentFeature(const ArtifactsCollection& artifacts,
                                           std::string_view id, const std::string& key) {
  // Missing data is returned both when there is not exactly one parsed document and when the key
  // is absent. A found member gets confidence 4.
  const Artifact* art = onlyArtifact(artifacts, features::kLDTAWSInstanceIdentityDocument);
  const auto* doc =
      art ? art->Parsed.Get<artifacts::AWSInstanceIdentityDocumentDataCollection>() : nullptr;
  if (doc == nullptr) return missingData(id);
  auto it = doc->find(key);
  if (it == doc->end()) return missingData(id);
  return newFeature(jsonMemberValue(it->second), "EC2 Instance Identity Document", 4);
}

}  // namespace

// The family and Is64Bit are set unconditionally. The name, ID and version come from the release
// helpers, so a machine without release files still gets a GuestOS, just with empty fields.
Result<FeaturePtr> guestOS(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  features::GuestOSType os;
  os.Family = features::OSFamily("Linux");
  os.Is64Bit = true;
  os.Name = osName(artifacts);
  os.ID = osID(artifacts);
  os.Version = osVersion(artifacts);
  // The architecture is left empty when there is not exactly one artifact, or when that artifact
  // has a parse error.
  if (const Artifact* arch = onlyArtifact(artifacts, features::kLDTArchitecture)) {
    if (const std::string* text = arch->Parsed.Get<std::string>()) {
      os.Architecture = *text;
    } else if (!arch->Parsed.HasValue() && !arch->ParseError) {
      // Not run through a parser: the text is the trimmed content, as parseToString gives it.
      os.Architecture = std::string(TrimSpace(std::string_view(
          reinterpret_cast<const char*>(arch->Content.data()), arch->Content.size())));
    }
  }
  // A known version raises confidence from 2 to 4.
  const features::ConfidenceScore confidence = os.Version ? 4 : 2;
  return newFeature(std::move(os), "", confidence);
}

// The first choice is a single Platform artifact with no parse error, with its raw content as
// evidence. Next comes a platform derived from a parsed hardware vendor. With neither, the result
// is missing data, which the live test expects when DMI is unreadable.
Result<FeaturePtr> platform(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const auto& list = artifactsOf(artifacts, features::kLDTPlatform);
  if (list.size() == 1 && !list.front()->ParseError) {
    const Artifact& art = *list.front();
    return newFeature(
        art.Parsed,
        std::string(reinterpret_cast<const char*>(art.Content.data()), art.Content.size()), 5);
  }
  const Artifact* vendor = onlyArtifact(artifacts, features::kLDTHardwareVendor);
  if (vendor != nullptr && vendor->Parsed.HasValue()) {
    features::Feature f;
    f.Value = vendor->Parsed;
    f.Evidence = "/sys/class/dmi/id/sys_vendor";
    f.Confidence = 5;
    return ExtractPlatformFromHardwareVendor(f);
  }
  return missingData(features::kPlatform);
}

Result<FeaturePtr> hardwareVendor(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  return smbiosFeature(artifacts, features::kLDTHardwareVendor, "/sys/class/dmi/id/sys_vendor");
}

Result<FeaturePtr> biosDate(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  return smbiosFeature(artifacts, features::kLDTBIOSDate, "/sys/class/dmi/id/bios_date");
}

Result<FeaturePtr> biosVersion(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  return smbiosFeature(artifacts, features::kLDTBIOSVersion, "/sys/class/dmi/id/bios_version");
}

Result<FeaturePtr> biosVendor(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  return smbiosFeature(artifacts, features::kLDTBIOSVendor, "/sys/class/dmi/id/bios_vendor");
}

// Any sestatus artifact goes to the generic provider, built once on first call. Without one, only
// a selinuxfs probe reading exactly "absent" yields disabled; any other probe value, or no probe,
// gives missing data.
Result<FeaturePtr> seStatus(const ArtifactsCollection& artifacts, const applogger::Logger& log) {
  static const featureProviderFunc report =
      getLDTArtifactFeatureProvider(features::FeatureID(features::kSeStatus));
  if (!artifactsOf(artifacts, features::kLDTSeStatus).empty()) return report(artifacts, log);
  const Artifact* fs = onlyArtifact(artifacts, features::kLDTSELinuxFS);
  const auto* presence = fs ? fs->Parsed.Get<std::string>() : nullptr;
  if (presence == nullptr || *presence != "absent") return missingData(features::kSeStatus);
  features::SEStatusInfo disabled;
  disabled.Enabled = false;
  return newFeature(std::move(disabled), "no /sys/fs/selinux and no selinuxfs mount", 5);
}

// Empty or unparsed IDs are skipped. Among the rest the first is kept, unless the artifact from
// ./files/etc/machine-id appears, which replaces it.
Result<FeaturePtr> machineID(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const Artifact* found = nullptr;
  for (const auto& art : artifactsOf(artifacts, features::kLDTMachineID)) {
    const auto* id = art->Parsed.Get<std::string>();
    if (id == nullptr || id->empty()) continue;
    if (found == nullptr || art->OriginalPath == "./files/etc/machine-id") found = art.get();
  }
  if (found == nullptr) return missingData(features::kMachineID);
  std::string_view path = found->OriginalPath;
  // Stripping "./files" turns "./files/etc/machine-id" into "/etc/machine-id" for the evidence.
  if (path.starts_with("./files/")) path.remove_prefix(std::string_view("./files").size());
  return newFeature(found->Parsed, std::string(path), 5);
}

// Without a found-paths listing the feature is empty. With one, the type is "efi" only when the
// exact path /sys/firmware/efi is listed, else "bios"; the evidence is the same either way.
Result<FeaturePtr> firmware(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const Artifact* art = firstArtifact(artifacts, features::kLDTFoundPaths);
  const auto* paths = art ? art->Parsed.Get<features::FoundPathsCollection>() : nullptr;
  if (paths == nullptr) return emptyFeature();
  features::FirmwareType type("bios");
  for (const std::string& p : *paths) {
    if (p == "/sys/firmware/efi") {
      type = features::FirmwareType("efi");
      break;
    }
  }
  return newFeature(std::move(type), "/sys/firmware/efi", 4);
}

Result<FeaturePtr> awsRegion(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  return identityDocumentFeature(artifacts, features::kAWSRegion, "region");
}

Result<FeaturePtr> awsAccountID(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  return identityDocumentFeature(artifacts, features::kAWSAccountID, "accountId");
}

// Always on, since the existence of an archive implies the machine ran the collection.
Result<FeaturePtr> instanceStatus(const ArtifactsCollection&, const applogger::Logger&) {
  return newFeature(features::kInstanceStatusOn, "Collection existence", 5);
}

// The drivers of every artifact of the three sources are concatenated in source order. The
// evidence names each source that has an artifact, even one that parsed to nothing. For example,
// config plus initramfs gives "/boot/config-$(uname -r), lsinitrd or lsinitramfs".
Result<FeaturePtr> drivers(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  static const std::pair<const InputType*, std::string_view> kSources[] = {
      {&features::kLDTDriversKernelConfiguration, "/boot/config-$(uname -r)"},
      {&features::kLDTDriversKernelLibModules, "/lib/modules/$(uname -r)/kernel"},
      {&features::kLDTDriversKernelFSModules, "lsinitrd or lsinitramfs"},
  };
  features::DriversCollection all = features::DriversCollection::Empty();
  std::string evidence;
  for (const auto& [type, text] : kSources) {
    const auto& list = artifactsOf(artifacts, *type);
    if (list.empty()) continue;
    for (const auto& art : list) {
      if (const auto* parsed = art->Parsed.Get<features::DriversCollection>()) {
        all.insert(all.end(), parsed->begin(), parsed->end());
      }
    }
    if (!evidence.empty()) evidence += ", ";
    evidence += text;
  }
  // When no source contributed a driver, the result is missing data rather than an empty list.
  if (all.empty()) return missingData(features::kDrivers);
  return newFeature(std::move(all), std::move(evidence), 5);
}

// dpkg is consulted only when there is no RPM artifact at all. An RPM artifact without a parsed
// collection therefore gives missing data, even when a dpkg listing exists.
Result<FeaturePtr> applications(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const Artifact* art = firstArtifact(artifacts, features::kLDTRPM);
  if (art == nullptr) art = firstArtifact(artifacts, features::kLDTDpkgList);
  if (art == nullptr || art->Parsed.Get<features::ApplicationCollection>() == nullptr) {
    return missingData(features::kApplicationList);
  }
  return newFeature(art->Parsed, "dpkg command", 5);  // the value is shared, not copied
}

}  // namespace kavet::featureextractors::bash
