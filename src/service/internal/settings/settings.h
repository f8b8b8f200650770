// The installed-mode settings record: the registration with Trevanta, the user's consent to
// usage analytics and to the hosted log copy, and the proxy. The store keeps it as one row and
// every reader reads it afresh; changes go through the store's read-modify-write update.
// Plain values without locks.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/format.h"  // Bytes
#include "base/json.h"
#include "base/time.h"

namespace kavet::settings {

// "ACTIVE", "DELETED", "EXPIRED" or "OFFLINE".
using DiscoveryClientState = std::string;
inline constexpr char kStateActive[] = "ACTIVE";
inline constexpr char kStateDeleted[] = "DELETED";
inline constexpr char kStateExpired[] = "EXPIRED";
inline constexpr char kStateOffline[] = "OFFLINE";

// The display text of a state: "Active", "Deleted", "Expired", "Offline"; "" for any other.
std::string String(const DiscoveryClientState& s);

struct InstalledModeSettings {
  Bytes SAKey;  // the service-account key (JSON); empty while not registered
  std::string ExportProject;
  std::string DisplayName;
  std::string TRVSourcePath;
  std::string TRVDiscoveryClientPath;
  bool CollectAnalytics = false;
  bool CollectCloudLogging = false;
  std::string ProxyURL;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool ProxyEnabled = false;
  std::optional<kavet::Time> ExpireTime;
  settings::DiscoveryClientState DiscoveryClientState;
  std::string DiscoveryClientID;  // drawn when the row is created; never rewritten
  std::string TenantProjectID;

  // Whether the discovery client is gone for good, and why: deleted (that reason wins), or an
  // expiry time before `now`. The state "EXPIRED" alone does not count.
  std::pair<bool, std::string> Terminated(const Time& now = Time::Now()) const;
  // The location and the source ID of TRVSourcePath ("projects/p/locations/r/sources/s");
  // empty when the path does not have exactly six parts.
  std::string Region() const;
  std::string SourceID() const;
  // No service-account key stored.
  bool Offline() const;

 private:
  std::pair<std::string, std::string> splitSource() const;
};

KAVET_JSON_FIELDS(InstalledModeSettings, SAKey, ExportProject, DisplayName, TRVSourcePath,
                  TRVDiscoveryClientPath, CollectAnalytics, CollectCloudLogging, ProxyURL,
                  ProxyUsername, ProxyPassword, ProxyEnabled, ExpireTime, DiscoveryClientState,
                  DiscoveryClientID, TenantProjectID)

}  // namespace kavet::settings
