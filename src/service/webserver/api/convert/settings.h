// The settings row as the API's Settings message: the consent switches, the proxy and the
// overview of the registration and the program's versions. The proxy password never leaves the
// service: the message carries it empty. Pure function.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include <optional>

#include "service/internal/settings/settings.h"
#include "service/webserver/api/messages.h"
#include "util/semver/version.h"

namespace kavet::convert {

// `latest` is absent when the lookup failed: no latest version, no upgrade offered.
api::Settings ToAPISettings(const settings::InstalledModeSettings& s,
                            const semver::Version& version,
                            const std::optional<semver::Version>& latest);

}  // namespace kavet::convert
