/*
 * Builds the API's settings message from the installed-mode settings row plus the running and
 * latest versions, with no state of its own.
 */
#include "service/webserver/api/convert/settings.h"

namespace kavet::convert {

api::Settings ToAPISettings(const settings::InstalledModeSettings& s,
                            const semver::Version& version,
                            const std::optional<semver::Version>& latest) {
  api::Settings out;
  out.set_send_analytics(s.CollectAnalytics);
  out.set_send_cloud_logging(s.CollectCloudLogging);
  api::ConnectionProxy* proxy = out.mutable_proxy();
  proxy->set_url(s.ProxyURL);
  // Only the user name goes into the credentials; no password field is set.
  proxy->mutable_credentials()->set_user(s.ProxyUsername);
  proxy->set_enabled(s.ProxyEnabled);

  api::SettingsOverview* o = out.mutable_settings_overview();
  o->set_version(version.String());
  if (latest) {
    o->set_latest_version(latest->String());
    // The upgrade flag is set only when latest is strictly greater; with no latest, neither field
    // is written and both read as their defaults.
    o->set_kavet_upgrade_available(latest->GreaterThan(version));
  }
  o->set_client_name(s.DisplayName);
  o->set_client_status(settings::String(s.DiscoveryClientState));
  // The expiry time is written only when the row has one, split into Unix seconds and nanoseconds.
  if (s.ExpireTime) {
    o->mutable_expiriation_date()->set_seconds(s.ExpireTime->Unix());
    o->mutable_expiriation_date()->set_nanos(s.ExpireTime->Nanosecond());
  }
  o->set_trv_project_id(s.ExportProject);
  return out;
}

}  // namespace kavet::convert
