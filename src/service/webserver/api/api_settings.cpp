// The settings methods: the settings row with the versions, the analytics and cloud-logging
// switches (applied at once), the proxy (stored, then the service restarts to use it), the
// reset that does nothing, the connection test of the cloud APIs and the overview.
#include <map>

#include "base/status.h"
#include "base/task.h"
#include "logging/applogger/applogger.h"
#include "service/internal/connectivity/connectivity.h"
#include "service/webserver/api/convert/settings.h"
#include "service/webserver/api/server.h"
#include "service/webserver/api/validate/validate.h"
#include "service/webserver/server/analytics/mpclient.h"
#include "shared/analytics/context/context.h"
#include "shared/dataaccess/interface.h"
#include "shared/version/version.h"
#include "trv/client/hldnclient/hldnclient.h"
#include "trv/client/iamclient/iamclient.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::api {
namespace {

Error internal(const Error& err) { return NewStatusError(StatusCode::kInternal, err.Message()); }

// An empty password for the stored user stands for the stored password.
bool keepsStoredPassword(const settings::InstalledModeSettings& s, const std::string& user,
                         const std::string& password) {
  return password.empty() && !user.empty() && user == s.ProxyUsername &&
         !s.ProxyPassword.empty();
}

}  // namespace

std::optional<semver::Version> Server::latestOrNone(const Context& ctx) {
  auto v = latestVersion_->Get(ctx);
  if (!v) {
    applogger::FromContextOrDiscard(ctx).Warning("Failed to get latest version", "error",
                                                 v.error());
    return std::nullopt;
  }
  return *v;
}

Result<Settings> Server::GetSettings(const Context& ctx, const GetSettingsRequest&) {
  auto s = db_->GetInstalledModeSettings();
  if (!s) return internal(s.error());
  const std::optional<semver::Version> latest = latestOrNone(ctx);
  return convert::ToAPISettings(*s, version::GetVersion(), latest);
}

Result<Empty> Server::SetAnalyticsSettings(const Context& ctx,
                                           const SetAnalyticsSettingsRequest& req) {
  const bool enabled = req.enabled();
  if (Status st = db_->UpdateInstalledModeSettings(
          ctx, [&](settings::InstalledModeSettings& s) { s.CollectAnalytics = enabled; });
      !st) {
    return internal(st.error());
  }
  const std::shared_ptr<van4::Collector> collector = analyticsctx::FromContextOrDiscard(ctx);
  if (!enabled) {
    if (Status st = collector->Disable(); !st) return internal(st.error());
    return Empty();
  }
  if (!version::IsRelease) return Empty();
  auto s = db_->GetInstalledModeSettings();
  if (!s) return internal(s.error());
  auto sender = mpclient::New(applogger::FromContextOrDiscard(ctx), s->DiscoveryClientID);
  if (!sender) return internal(sender.error());
  if (Status st = collector->UpdateClient(std::move(*sender)); !st) return internal(st.error());
  return Empty();
}

Result<Empty> Server::SetCloudLoggingSettings(const Context& ctx,
                                              const SetCloudLoggingSettingsRequest& req) {
  const bool enabled = req.enabled();
  if (Status st = db_->UpdateInstalledModeSettings(
          ctx, [&](settings::InstalledModeSettings& s) { s.CollectCloudLogging = enabled; });
      !st) {
    return internal(st.error());
  }
  if (loggerUpdater_) loggerUpdater_->TriggerUpdate();
  return Empty();
}

Result<Empty> Server::UpdateProxySettings(const Context& ctx,
                                          const UpdateProxySettingsRequest& req) {
  const ConnectionProxy* proxy = req.has_proxy() ? &req.proxy() : nullptr;
  const bool enabled = proxy != nullptr && proxy->enabled();
  const std::string url = proxy != nullptr ? proxy->url() : "";
  const std::string user = proxy != nullptr ? proxy->credentials().user() : "";
  const std::string password = proxy != nullptr ? proxy->credentials().password() : "";

  auto stored = db_->GetInstalledModeSettings();
  if (!stored) return internal(stored.error());
  if (Status st = validate::Proxy(proxy, keepsStoredPassword(*stored, user, password)); !st) {
    return NewStatusError(StatusCode::kInvalidArgument, st.error().Message());
  }
  if (Status st = db_->UpdateInstalledModeSettings(
          ctx,
          [&](settings::InstalledModeSettings& s) {
            const bool keep = keepsStoredPassword(s, user, password);
            s.ProxyEnabled = enabled;
            s.ProxyURL = url;
            s.ProxyUsername = user;
            if (!keep) s.ProxyPassword = password;
          });
      !st) {
    return internal(st.error());
  }

  // The restart outlives the request: it uses no context.
  Go("proxy-restart",
     [log = applogger::FromContextOrDiscard(ctx), restart = restartService_] {
       log.Info("Restarting service due to proxy settings change");
       if (!restart) return;
       if (Error err = restart()) log.Error(err, "Restart service");
     });
  return Empty();
}

Result<Empty> Server::ResetDiscoveryClient(const Context&, const ResetDiscoveryClientRequest&) {
  return Empty();
}

Result<TestConnectionToTRVResponse> Server::TestConnectionToTRV(
    const Context& ctx, const TestConnectionToTRVRequest&) {
  request::ClientOptions opts;
  opts.Auth = std::make_shared<auth::None>();
  connectivity::Target<trvclient::Client> trv(*trvClient_);
  connectivity::Target<iamclient::Client> iam(*iamClient_);
  connectivity::Target<hldnclient::Client> hldn(*hldnClient_);
  const std::map<std::string, connectivity::ClientTarget*> clients = {
      {"Trevanta client", &trv},
      {"Identity and Access Management client", &iam},
      {"Holdane client", &hldn},
  };
  TestConnectionToTRVResponse resp;
  Status st = connectivity::Check(ctx, &opts, clients);
  resp.set_successful(static_cast<bool>(st));
  if (!st) resp.set_error_message(st.error().Message());
  return resp;
}

Result<OverviewResponse> Server::Overview(const Context& ctx, const OverviewRequest&) {
  auto s = db_->GetInstalledModeSettings();
  if (!s) return internal(s.error());
  const semver::Version running = version::GetVersion();
  OverviewResponse resp;
  resp.set_trv_credentials_status(s->SAKey.empty() ? OverviewResponse::NO_CREDENTIALS
                                                   : OverviewResponse::OK);
  resp.set_kavet_version(running.String());
  if (const std::optional<semver::Version> latest = latestOrNone(ctx)) {
    resp.set_kavet_latest_version(latest->String());
    resp.set_kavet_upgrade_available(latest->GreaterThan(running));
  }
  return resp;
}

}  // namespace kavet::api
