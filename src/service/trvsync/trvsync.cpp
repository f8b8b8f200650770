/*
 * Runs the periodic sync with the discovery service. Start builds a Manager from the options and
 * registers its job on the cron scheduler, wrapped so that a due run waits for one still running.
 * Each run loads the client call options from the store, fetches the discovery client and writes
 * its state into the installed-mode settings, then sends a heartbeat. Settings writes go through
 * UpdateInstalledModeSettings with a callback that first compares the stored path with the one
 * read before the fetch, and changes nothing if they differ. After each successful settings
 * transaction, the optional LoggerUpdater is triggered.
 */
#include "service/trvsync/trvsync.h"

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "shared/restclient/restclient.h"
#include "shared/version/version.h"
#include "trv/client/request/request.h"

namespace kavet::trvsync {

namespace {
// Each call to the service, under the manager's context.
constexpr Duration kCallTimeout = std::chrono::seconds(60);
}  // namespace

Option WithFrequency(Duration d) {
  return [d](options& o) { o.frequency = d; };
}
Option WithClock(Clock& clock) {
  // Stores the address, so the clock must outlive the Manager.
  return [&clock](options& o) { o.clock = &clock; };
}

Context RunContext(const Context& ctx) { return applogger::ContextWithName(ctx, "TRVSync"); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<DB> db, trvclient::Client& client,
                                    std::shared_ptr<LoggerUpdater> loggerUpdater,
                                    std::span<const Option> opts) {
  options o;
  for (const Option& opt : opts) opt(o);
  return std::make_shared<Manager>(std::move(db), client, std::move(loggerUpdater), o);
}

std::shared_ptr<Manager> Start(const Context& ctx, std::shared_ptr<DB> db,
                               trvclient::Client& client, CronScheduler& cron,
                               std::shared_ptr<LoggerUpdater> loggerUpdater,
                               std::span<const Option> opts) {
  auto m = NewManager(std::move(db), client, std::move(loggerUpdater), opts);
  // The options are folded a second time here because only the frequency is needed, and NewManager
  // keeps its copy private; each Option therefore runs twice.
  options o;
  for (const Option& opt : opts) opt(o);
  const Context runCtx = RunContext(ctx);
  const applogger::Logger log = applogger::FromContextOrDiscard(runCtx);
  // The closure holds m, so the Manager lives as long as the scheduler keeps the job; entryID
  // records the registration on the Manager.
  m->entryID = cron.Schedule(ConstantDelay(o.frequency), "trvsync",
                             DelayIfStillRunning(log, [m, runCtx, log] {
                               if (Status st = m->run(runCtx); !st) {
                                 log.Error(st.error(), "Syncing with TRV");
                               }
                             }));
  return m;
}

Status Manager::run(const Context& ctx) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // Fails before any network call, for example when no service account key is stored, and then the
  // run touches nothing.
  auto opts = request::OptionsFromDB(*db_);
  if (!opts) return opts.error();
  // The two steps are independent: a failed fetch is only logged, and the heartbeat is still
  // attempted.
  if (Status st = fetchConfig(ctx, **opts); !st) log.Error(st.error(), "Fetching config");
  if (Status st = sendHeartbeat(ctx, **opts); !st) log.Error(st.error(), "Sending heartbeat");
  log.Info("Sync done");
  return Ok();
}

Status Manager::fetchConfig(const Context& ctx, const trvclient::ClientOptions& opts) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto s = db_->GetInstalledModeSettings();
  if (!s) return s.error();
  // The path is taken before the fetch; it is used both for the request and for the stale-path
  // check inside each transaction.
  const std::string path = s->TRVDiscoveryClientPath;

  // The lambda keeps the deadline local, so cancel releases it right after the call returns.
  Result<trevanta::DiscoveryClient> dc = [&] {
    auto [cctx, cancel] = WithTimeout(ctx, kCallTimeout);
    auto r = client_.GetDiscoveryClient(cctx, &opts, path);
    cancel();
    return r;
  }();
  if (!dc) {
    const auto* apiErr = As<restclient::APIError>(dc.error());
    // Only an API 404 means deletion; any other error, such as a 503 or a transport failure,
    // returns without touching the settings.
    if (apiErr == nullptr || apiErr->Code != 404) return dc.error();
    Status st = db_->UpdateInstalledModeSettings(ctx, [&](settings::InstalledModeSettings& cur) {
      if (cur.TRVDiscoveryClientPath != path) {
        log.Warning("Not synced with TRV");
        return;
      }
      log.Info("Discovery client was deleted");
      cur.DiscoveryClientState = settings::kStateDeleted;
      cur.TenantProjectID.clear();
    });
    if (!st) return st;
    if (loggerUpdater_) loggerUpdater_->TriggerUpdate();
    // The fetch error is returned even after DELETED has been stored, so the run still logs
    // "Fetching config".
    return dc.error();
  }

  std::optional<Time> expire;
  // An empty expire time means no expiry and is stored as empty, which clears an expiry stored
  // earlier.
  if (!dc->ExpireTime.empty()) {
    auto t = ParseRFC3339(dc->ExpireTime);
    // Returns before any write, so the state and tenant stay as they were.
    if (!t) return Errorf("parsing discoveryClient.expire_time: %v", t.error());
    expire = *t;
  }
  // Read once, from the injected clock if any, before the transaction starts.
  const Time now = this->now();
  Status st = db_->UpdateInstalledModeSettings(ctx, [&](settings::InstalledModeSettings& cur) {
    if (cur.TRVDiscoveryClientPath != path) {
      log.Warning("Not synced with TRV");
      return;
    }
    cur.ExpireTime = expire;
    // An expiry before now gives EXPIRED; no expiry, or a later one, gives ACTIVE again, even when
    // the stored state was EXPIRED.
    if (expire && expire->Before(now)) {
      log.Info("Discovery client expired");
      cur.DiscoveryClientState = settings::kStateExpired;
    } else {
      log.Info("Discovery client active");
      cur.DiscoveryClientState = settings::kStateActive;
    }
    // The signals endpoint is stored as TenantProjectID; an empty endpoint clears it.
    if (dc->SignalsEndpoint != cur.TenantProjectID) {
      log.Info("Discovery client signals endpoint changed");
      cur.TenantProjectID = dc->SignalsEndpoint;
    }
  });
  if (!st) return st;
  // Triggered after any successful transaction, including one whose callback returned early on a
  // path mismatch.
  if (loggerUpdater_) loggerUpdater_->TriggerUpdate();
  return Ok();
}

Status Manager::sendHeartbeat(const Context& ctx, const trvclient::ClientOptions& opts) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto s = db_->GetInstalledModeSettings();
  if (!s) return s.error();
  // Terminated is judged from the stored settings at the current time; a terminated client is
  // skipped and still counts as success.
  if (auto [terminated, reason] = s->Terminated(now()); terminated) {
    log.Info("Skipping heartbeat as discovery client has been terminated", "reason", reason);
    return Ok();
  }
  trevanta::SendDiscoveryClientHeartbeatRequest req;
  req.Version = version::GetVersion().String();
  auto [cctx, cancel] = WithTimeout(ctx, kCallTimeout);
  // The path is read again from the settings, so after a new registration the heartbeat goes to
  // the new path; the reply's content is ignored.
  auto op = client_.SendDiscoveryClientHeartbeat(cctx, &opts, s->TRVDiscoveryClientPath, req);
  cancel();
  if (!op) return op.error();
  return Ok();
}

}  // namespace kavet::trvsync
