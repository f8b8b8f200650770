// The machine and container evaluators (whole VMs and the Linux guest under an application),
// registered by addMachineEvaluators (declared in evaluators.h), and the two version helpers
// the platform evaluators share with them. Pure functions of the getter's answers over tables
// built once at start-up; safe from any number of assessments at once. Nothing here throws: a
// rule that cannot be decided comes back unmatched with the reason in Error.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/features/osid.h"
#include "util/semver/version.h"

namespace kavet::features {
class FeatureGetter;
}  // namespace kavet::features

namespace kavet::assess {

// Reads the version feature `featureID` and tests it against [lowest, firstUnsupported):
// supported is not matched; otherwise matched with the feature's own evidence text. A read
// failure, or a feature that holds no version, gives the failed form.
RuleResult evalVersion(const Context& ctx, const features::FeatureGetter& getter,
                       std::string_view featureID, const semver::Version& lowest,
                       const semver::Version& firstUnsupported);

// Supported Linux releases by OS identifier, in the order they are tried.
using SupportedLinuxVersions = std::map<features::OSID, std::vector<semver::Version>>;

// What evaluateLinuxVersion tests: the guest's major version, or its minor version once the
// major is supported.
enum class LinuxVersionComparison : int { kMajor = 0, kMinor = 1 };

// Tests the "GuestOS" release against the table: kMajor is matched when no entry has the
// guest's major version, kMinor when one has but every such entry wants a higher minor.
// Matched results carry the OS identifier and the version text.
RuleResult evaluateLinuxVersion(const Context& ctx, const features::FeatureGetter& getter,
                                const SupportedLinuxVersions& table, LinuxVersionComparison kind);

// Whether v lies in [start, end), by plain version comparison.
bool isOSVersionInRange(const semver::Version& v, const semver::Version& start,
                        const semver::Version& end);

}  // namespace kavet::assess
