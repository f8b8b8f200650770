/*
 * Turns collectable servers into queued guest collection jobs. Dispatch lists the servers due for
 * a full or performance run and drops those filtered out by the rules below. For each remaining
 * server, createAssetJob picks a builder by GuestCollectionMethod. SSH and WMIScript read the
 * server's credentials, build a URL and ask env.factory for a collector. VMwareTools reads the
 * vCenter, its credentials and the guest credentials, and wraps a vCenter guest collector in
 * InMemory. Every builder ends in makeJob, Dispatch enqueues the job, and at the end it sends one
 * analytics event with counts and duration.
 */
#include "base/format.h"
#include "base/uuid.h"
#include "logging/applogger/applogger.h"
#include "service/internal/vcenter/vcurl.h"
#include "service/periodiccollector/errors/periodicerrors.h"
#include "service/periodiccollector/guest/guest.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/scheduling_events.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/vcenter/guest/collector.h"
#include "shared/collect/vcenter/url.h"
#include "shared/collect/wmi/url.h"
#include "shared/dataaccess/interface.h"

namespace kavet::guest {

namespace {

constexpr char kSSH[] = "SSH";
constexpr char kWMIScript[] = "WMIScript";
constexpr char kVMwareTools[] = "VMwareTools";

// A failed lookup is wrapped with the requested ID, so callers can tell missing credentials from
// other errors.
Result<credentials::Credentials> readCredentials(const Context& ctx, const BuildEnv& env,
                                                 const std::string& id) {
  auto creds = env.dal.GetCredentials(ctx, id);
  if (!creds) return MakeError<periodicerrors::CredentialsNotFoundError>(creds.error(), id);
  return creds;
}

// With no Auth the method is empty. SSH then fails with "unsupported auth method: " followed by
// empty text.
std::string methodOf(const credentials::Credentials& c) {
  return c.Auth ? c.Auth->AuthMethod() : std::string();
}

// Returns nullptr both when Auth is absent and when it is some other auth type, because
// dynamic_cast of a null pointer yields null.
const auth::Password* passwordOf(const credentials::Credentials& c) {
  return dynamic_cast<const auth::Password*>(c.Auth.get());
}

// Each call gives the job a new UUID. The IP becomes the job's address and is empty for
// VMwareTools.
std::shared_ptr<Job> makeJob(const BuildEnv& env, const servers::Server& server,
                             const std::optional<schedule::OptOutSchedule>& optout,
                             const collectionjobs::CollectionMode& mode, std::string ip,
                             dataitem::URLPtr url, std::string method,
                             collectors::CollectorPtr collector) {
  collectionjobs::Job record;
  record.ID = NewUUID();
  record.AssetID = server.ID;
  record.Mode = mode;
  return std::make_shared<Job>(std::move(record), std::move(ip), env.dal, std::move(url),
                               std::move(method), std::move(collector), optout,
                               env.conf.CollectionTimeout, env.frames, env.clock);
}

// Network data is collected only in performance mode, and only when the feature flag is also on.
bool networkOf(const BuildEnv& env, const collectionjobs::CollectionMode& mode) {
  return mode == collectionjobs::kModePerformance && env.conf.FeatureFlags.EnableNetworkCollection;
}

}  // namespace

Result<std::shared_ptr<Job>> NewSSHJob(const Context& ctx, const BuildEnv& env,
                                       const servers::Server& server,
                                       const std::optional<schedule::OptOutSchedule>& optout,
                                       const collectionjobs::CollectionMode& mode) {
  auto creds = readCredentials(ctx, env, server.CredentialsID);
  if (!creds) return creds.error();
  auto u = std::make_shared<sshurl::URL>();
  u->ServerHost = server.IP;
  u->ServerPort = static_cast<int>(env.conf.SSHPort);
  u->TempDirBase = env.conf.SSHTempDirBase;
  u->ProxyAddress = env.conf.SSHProxy;
  u->Performance = mode == collectionjobs::kModePerformance;
  u->Network = networkOf(env, mode);
  u->UserName = creds->User;
  u->RunScriptWithLowPriority = env.conf.RunCollectionScriptWithLowPriority;
  u->PrintStats = true;
  const std::string method = methodOf(*creds);
  // Only password and certificate logins are accepted. Any other method gets a plain error rather
  // than UnsupportedCredentialType.
  if (method == auth::kPasswordMethod || method == auth::kCertificateMethod) {
    auto client = std::make_shared<sshurl::EmbeddedClient>();
    client->Auth = creds->Auth;
    u->ClientConf = client;
  } else {
    return Errorf("unsupported auth method: %v", method);
  }
  // The SSH URL is wrapped as a multipart URL, and env.factory builds the collector from that
  // wrapped URL.
  dataitem::URLPtr url = asseturl::NewMultiPartURL(u);
  auto collector = env.factory.NewSSH(url);
  if (!collector) return collector.error();
  return makeJob(env, server, optout, mode, server.IP, url, kSSH, *collector);
}

Result<std::shared_ptr<Job>> NewWMIJob(const Context& ctx, const BuildEnv& env,
                                       const servers::Server& server,
                                       const std::optional<schedule::OptOutSchedule>& optout,
                                       const collectionjobs::CollectionMode& mode) {
  auto creds = readCredentials(ctx, env, server.CredentialsID);
  if (!creds) return creds.error();
  const auth::Password* pw = passwordOf(*creds);
  // WMI accepts only password credentials. The refusal names "Windows" as the type.
  if (pw == nullptr) {
    return MakeError<periodicerrors::UnsupportedCredentialType>(methodOf(*creds), "Windows",
                                                                server.OS);
  }
  auto u = std::make_shared<wmiurl::URL>();
  u->ServerHost = server.IP;
  u->UserName = creds->User;
  u->Password = pw->Secret();
  u->Performance = mode == collectionjobs::kModePerformance;
  u->Network = networkOf(env, mode);
  u->DisableCsharpCompilation = env.conf.DisableCsharpCompilation;
  u->LowPriority = env.conf.RunCollectionScriptWithLowPriority;
  u->CollectStats = true;
  // Remote is turned off when conf.Script is set.
  u->Remote = !env.conf.Script;
  dataitem::URLPtr url = asseturl::NewMultiPartURL(u);
  auto collector = env.factory.NewWMI(url);
  if (!collector) return collector.error();
  return makeJob(env, server, optout, mode, server.IP, url, kWMIScript, *collector);
}

Result<std::shared_ptr<Job>> NewVMwareToolsJob(
    const Context& ctx, const BuildEnv& env, const servers::Server& server,
    const std::optional<schedule::OptOutSchedule>& optout,
    const collectionjobs::CollectionMode& mode) {
  auto vc = env.dal.GetVCenter(ctx, server.VCenterID);
  if (!vc) return MakeError<periodicerrors::VCenterNotFoundError>(vc.error(), server.VCenterID);
  // The lookup can succeed and still return no usable vCenter. That case is reported with an empty
  // Err, so the message ends in "<nil>".
  if (!vc->VCenter || vc->VCenter->ID.empty()) {
    return MakeError<periodicerrors::VCenterNotFoundError>(Error(), server.VCenterID);
  }
  auto vcCreds = readCredentials(ctx, env, vc->VCenter->CredentialsID);
  if (!vcCreds) return vcCreds.error();
  // The vCenter URL uses the vCenter's own credentials. The guest login is read separately below,
  // from the server's CredentialsID.
  auto vcURL = vcurl::URL(*vc->VCenter, *vcCreds, static_cast<uint64_t>(env.conf.VCenterBatchSize));
  if (!vcURL) return vcURL.error();
  auto guestCreds = readCredentials(ctx, env, server.CredentialsID);
  if (!guestCreds) return guestCreds.error();
  const auth::Password* pw = passwordOf(*guestCreds);
  if (pw == nullptr) {
    // The empty type makes the message end with "for \"\"".
    return MakeError<periodicerrors::UnsupportedCredentialType>(methodOf(*guestCreds), "",
                                                                server.OS);
  }
  auto vm = std::make_shared<vcenter::VMURL>();
  vm->MORefOrName = server.VCenterVMID;
  vm->User = guestCreds->User;
  vm->Password = pw->Secret();
  vm->Performance = mode == collectionjobs::kModePerformance;
  vm->Network = networkOf(env, mode);
  vm->DisableCsharpCompilation = env.conf.DisableCsharpCompilation;
  vm->RunScriptWithLowPriority = env.conf.RunCollectionScriptWithLowPriority;
  // The multipart URL joins the vCenter URL and the VM's URL, in that order.
  dataitem::URLPtr url =
      asseturl::NewMultiPartURL(std::make_shared<vcenter::URL>(std::move(*vcURL)), vm);
  // This collector is built directly rather than through env.factory, so replacing the factory has
  // no effect on VMwareTools jobs.
  auto collector = vmguestcollector::NewVMGuestCollector(url);
  if (!collector) return collector.error();
  return makeJob(env, server, optout, mode, "", url, kVMwareTools,
                 std::make_shared<collectors::InMemory>(*collector));
}

Result<queue::JobPtr> createAssetJob(const Context& ctx, const BuildEnv& env,
                                     const servers::Server& server,
                                     const std::optional<schedule::OptOutSchedule>& optout,
                                     const collectionjobs::CollectionMode& mode) {
  // The placeholder error is overwritten by every branch that reaches the check below, because an
  // unknown method returns first.
  Result<std::shared_ptr<Job>> job = NewError("");
  const std::string& m = server.GuestCollectionMethod;
  if (m == kSSH) {
    job = NewSSHJob(ctx, env, server, optout, mode);
  } else if (m == kWMIScript) {
    job = NewWMIJob(ctx, env, server, optout, mode);
  } else if (m == kVMwareTools) {
    job = NewVMwareToolsJob(ctx, env, server, optout, mode);
  } else {
    // For example, "Unspecified" gives "unsupported guest collection method: \"Unspecified\"".
    return MakeError<periodicerrors::UnsupportedGuestCollectionMethod>(m);
  }
  if (!job) return job.error();
  return queue::JobPtr(*job);
}

void Dispatch(const Context& parent, const BuildEnv& env,
              const collectionjobs::CollectionMode& mode, Duration frequency,
              queue::Queue& jobs) {
  applogger::Logger log = applogger::FromContextOrDiscard(parent)
                              .WithName("GuestDispatcher")
                              .WithValues("mode", mode, "dispatcher uuid", NewUUID());
  Context ctx = applogger::NewContext(parent, log);
  auto analytics = analyticsctx::FromContextOrDiscard(ctx);
  const Time start = env.clock.Now();
  // Elapsed time comes from the steady clock, so a jump in the wall clock does not skew the
  // reported duration. env.clock supplies only the cut-off times.
  const auto steadyStart = std::chrono::steady_clock::now();
  log.Info("Dispatch loop started");

  const bool perf = mode == collectionjobs::kModePerformance;
  // Both modes get start minus frequency, and full mode also gets start minus the
  // failed-collection back-off. For example, with a one-hour frequency and a start of 12:00, the
  // first bound is 11:00.
  auto listed = perf ? env.dal.ListPerfCollectableServers(ctx, start.Add(-frequency))
                     : env.dal.ListFullCollectableServers(
                           ctx, start.Add(-frequency), start.Add(-env.conf.FailedCollectionBackoff));
  if (!listed) {
    log.Error(listed.error(), "Failed listing servers");
    return;
  }
  int64_t pushed = 0;
  for (const auto& server : *listed) {
    // A performance run needs at least one successful full collection first.
    if (perf && !server.FullCollection.LastSuccessfulCollectionTime) {
      log.Debug("Skipping performance collection as full scan hasn't completed on this server",
                "serverID", server.ID);
      continue;
    }
    // A refused login is tried again only after the back-off, so that a directory does not
    // lock the account.
    if (perf &&
        server.PerformanceCollection.ErrorType == collectionjobs::kAuthenticationError &&
        server.PerformanceCollection.LastCollectionAttemptTime &&
        server.PerformanceCollection.LastCollectionAttemptTime->After(
            start.Add(-env.conf.FailedCollectionBackoff))) {
      // For example, with a 30-minute back-off and a start of 12:00, a failed login at 11:45 is
      // skipped and one at 11:15 is retried.
      log.Debug("Skipping performance collection after a failed login", "ServerID", server.ID);
      continue;
    }
    // An empty schedule ID means the server has no opt-out schedule and is never skipped here.
    if (!server.OptOutScheduleID.empty()) {
      auto sched = env.dal.GetOptOutSchedule(ctx, server.OptOutScheduleID);
      if (!sched) {
        log.Error(sched.error(), "Failed getting opt out schedule, skipping", "serverID",
                  server.ID, "optOutScheduleID", server.OptOutScheduleID);
        continue;
      }
      // The check uses the clock's current time rather than start, so a slow loop still tests the
      // present moment.
      if (sched->InSchedules(env.clock.Now())) {
        log.Info("Skipping server because it is opted out from running in the current time",
                 "serverID", server.ID, "optOutScheduleID", server.OptOutScheduleID);
        continue;
      }
    }
    // The opt-out schedule was only used to decide whether to skip, so the job itself gets none.
    auto job = createAssetJob(ctx, env, server, std::nullopt, mode);
    if (!job) {
      log.Error(job.error(), "Failed creating job", "serverID", server.ID);
      continue;
    }
    Status st = jobs.Enqueue(ctx, *job);
    if (!st) {
      // An already-queued job is skipped. Any other enqueue failure is taken as cancellation and
      // ends the loop, leaving the remaining servers undispatched.
      if (Is<queue::AlreadyQueuedError>(st.error())) {
        log.Debug("Collection is already queued or running, skipping", "AssetID", server.ID);
        continue;
      }
      log.Info("Dispatch done, canceled by context.", "serverID", server.ID);
      break;
    }
    log.Info("Job pushed to the queue", "serverID", server.ID);
    ++pushed;
  }
  // An empty list ends here without a finish log or an analytics event, as does a failed listing
  // earlier.
  if (listed->empty()) return;
  const Duration elapsed = std::chrono::steady_clock::now() - steadyStart;
  log.Info("Dispatch loop finished", "ElapsedTime", elapsed, "serversCount", pushed);
  van4::GuestDispatchEvent ev;
  ev.CollectionMode = mode;
  // The collectable count includes every listed server, skipped ones too, while the collected
  // count is only the jobs actually pushed.
  ev.CollectableServersCount = static_cast<int64_t>(listed->size());
  ev.CollectedServersCount = pushed;
  // The duration is truncated to whole milliseconds, so 1.9 ms is reported as 1.
  ev.DurationMsec = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  analytics->CollectEvent(ctx, ev.ToEvent());
}

}  // namespace kavet::guest
