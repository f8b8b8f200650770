/*
 * Helpers on the installed-mode settings record: display text for a discovery-client state,
 * whether the client is terminated, and the region and source ID taken from TRVSourcePath by
 * position.
 */
#include "service/internal/settings/settings.h"

#include <vector>

#include "base/format.h"

namespace kavet::settings {

std::string String(const DiscoveryClientState& s) {
  // The comparisons are case-sensitive, so "active" gives "".
  if (s == kStateActive) return "Active";
  if (s == kStateDeleted) return "Deleted";
  if (s == kStateExpired) return "Expired";
  if (s == kStateOffline) return "Offline";
  return "";
}

std::pair<bool, std::string> InstalledModeSettings::Terminated(const Time& now) const {
  if (DiscoveryClientState == kStateDeleted) {
    return {true, Sprintf("DiscoveryClient resource %v has been deleted", TRVDiscoveryClientPath)};
  }
  // Before is strict, so an expiry equal to now does not terminate.
  if (ExpireTime && ExpireTime->Before(now)) {
    return {true, Sprintf("DiscoveryClient resource %v expired at %v", TRVDiscoveryClientPath,
                          ExpireTime->String())};
  }
  return {false, ""};
}

std::pair<std::string, std::string> InstalledModeSettings::splitSource() const {
  if (TRVSourcePath.empty()) return {};
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = TRVSourcePath.find('/', start);
    // Empty parts are kept: "a//b/c/d/" splits into a, "", b, c, d and "", which gives region c
    // and source "".
    parts.push_back(TRVSourcePath.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 6) return {};
  return {parts[3], parts[5]};
}

std::string InstalledModeSettings::Region() const { return splitSource().first; }

std::string InstalledModeSettings::SourceID() const { return splitSource().second; }

bool InstalledModeSettings::Offline() const { return SAKey.empty(); }

}  // namespace kavet::settings
