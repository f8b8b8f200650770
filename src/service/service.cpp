#include "service/service.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/task.h"
#include "base/url.h"
#include "logging/cloud/logger/logger.h"
#include "logging/filelogger/filelogger.h"
#include "platform/process.h"
#include "service/components.h"
#include "service/cleanup/cleanup.h"
#include "service/internal/cloudlogging/configstore.h"
#include "service/internal/ipranges/scanner/iprangescanner.h"
#include "service/stats/stats.h"
#include "service/trvsync/trvsync.h"
#include "service/trvupload/trvupload.h"
#include "service/webserver/server/authenticator/authenticator.h"
#include "service/webserver/server/exporter/exporter.h"
#include "service/webserver/server/server.h"
#include "service/internal/reports/force_fail.h"
#include "service/periodiccollector/guest/fg2trv_frames.h"
#include "service/periodiccollector/periodiccollector.h"
#include "service/scanners/aws/scanner.h"
#include "service/webserver/server/analytics/mpclient.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/collect/wmi/client/pool.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/httpclient/httpclient.h"
#include "shared/restclient/restclient.h"
#include "shared/version/version.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::service {

namespace {

constexpr std::string_view kAllowAnonymousAuthentication = "AllowAnonymousAuthentication";
constexpr std::string_view kDisableAnalytics = "DisableAnalytics";
constexpr std::string_view kDisableCloudLogs = "DisableCloudLogs";
constexpr int kAllRunsMaxFileSizeMiB = 50;

// A fatal start-up error: its log line as it stands, its reason also on standard error for
// whoever watches the console or the journal, then the end of the process with exit code 1.
[[noreturn]] void ExitOnStartupError(const applogger::Logger& log, const Error& err,
                                     std::string_view line, std::string_view what) {
  log.Error(err, line);
  std::fputs(Sprintf("%s: %v\n", what, err).c_str(), stderr);
  platform::ExitProcess(1);
}

// Routes the store's log records into the service logger (a child logger for SQL records).
void LogStoreRecord(const applogger::Logger& base, std::string_view name, sqlite::LogLevel level,
                    const Error& err, std::string_view msg,
                    std::span<const sqlite::LogPair> pairs) {
  const applogger::Logger log = name.empty() ? base : base.WithName(name);
  std::vector<applogger::Value> kv;
  kv.reserve(pairs.size() * 2);
  for (const sqlite::LogPair& p : pairs) {
    kv.emplace_back(p.key);
    std::visit([&kv](const auto& v) { kv.emplace_back(v); }, p.value);
  }
  switch (level) {
    case sqlite::LogLevel::kError: log.LogError(err, msg, kv); break;
    case sqlite::LogLevel::kWarning: log.Log(applogger::kSeverityWarning, msg, kv); break;
    case sqlite::LogLevel::kInfo: log.Log(applogger::kSeverityInfo, msg, kv); break;
    case sqlite::LogLevel::kDebug: log.Log(applogger::kSeverityDebug, msg, kv); break;
  }
}

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// Replaces what lies between "://" and the last "@" of the authority.
std::string MaskedForError(std::string_view url) { return configuration::MaskUserInfo(url); }

// The settings operations of the database object.
class DBSettings final : public internal::SettingsStore {
 public:
  explicit DBSettings(sqlite::DB& db) : db_(db) {}
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override {
    return db_.GetInstalledModeSettings();
  }
  Status UpdateInstalledModeSettings(
      const Context& ctx,
      const std::function<void(settings::InstalledModeSettings&)>& fn) override {
    return db_.UpdateInstalledModeSettings(ctx, fn);
  }

 private:
  sqlite::DB& db_;
};

// The cloud log sink as the heartbeat sync's LoggerUpdater.
class CloudLogUpdater final : public trvsync::LoggerUpdater {
 public:
  explicit CloudLogUpdater(std::shared_ptr<cloudlogger::ConfigurableLogger> sink)
      : sink_(std::move(sink)) {}
  void TriggerUpdate() override {
    if (sink_) sink_->TriggerUpdate();
  }

 private:
  std::shared_ptr<cloudlogger::ConfigurableLogger> sink_;
};

// The service's IP range scanner and AWS scanner as the API handlers drive them. The service
// owns both and stops the web server before them.
class APIIPRangeScanner final : public api::IPRangeScanner {
 public:
  explicit APIIPRangeScanner(scanner::IPRangeScanner& s) : s_(s) {}
  Status Start(const Context& ctx, const std::vector<std::string>& ids) override {
    return s_.Start(ctx, ids);
  }
  Status Stop(const Context& ctx, const std::vector<std::string>& ids) override {
    return s_.Stop(ctx, ids);
  }
  void Trigger(const Context& ctx) override { s_.Trigger(ctx); }

 private:
  scanner::IPRangeScanner& s_;
};

class APIAWSScanner final : public api::AWSScanner {
 public:
  explicit APIAWSScanner(awsscanner::Scanner& s) : s_(s) {}
  Status TriggerCollection(const Context& ctx, const std::string& entityID) override {
    return s_.TriggerCollection(ctx, entityID);
  }

 private:
  awsscanner::Scanner& s_;
};

}  // namespace

Result<std::string> AppDir() {
  std::string programData = Getenv("ProgramData");
  if (programData.empty()) {
    return Errorf("Failed obtaining home dir: %v", NewError("%ProgramData% is not defined"));
  }
  return (std::filesystem::path(programData) / "Velmora" / "kavet").lexically_normal().string();
}

Service::Service(std::string appDir, bool enableAuth, bool enableTLS)
    : appDir_(std::move(appDir)),
      scheduler_(std::make_unique<CronScheduler>()),
      enableAuth_(enableAuth),
      enableTLS_(enableTLS),
      registry_(platform::Registry::DefaultRoot()),
      collectionManager_(std::make_unique<periodiccollector::Manager>(collectors::NewFactory(),
                                                                      configuration::Conf{})) {}

Service::~Service() {
  {
    std::lock_guard lock(mu_);
    if (cancelStartup_) cancelStartup_();
  }
  startup_.Wait();
  if (webServer_) webServer_->Shutdown(Background());
  if (debugServer_) debugServer_->Shutdown();
  tasks_.Wait();
  // Its watcher reads the database: it ends before the database object goes.
  if (cloudLogger_) (void)cloudLogger_->Close();
}

Result<std::unique_ptr<Service>> Service::Create(const Context& ctx, bool enableAuth,
                                                 bool enableTLS, std::string appDirOverride) {
  (void)ctx;
  // Every registry is filled here, before any thread of the service starts.
  RegisterComponents();
  std::string dir = std::move(appDirOverride);
  if (dir.empty()) {
    auto def = AppDir();
    if (!def) return def.error();
    dir = *def;
  }
  std::unique_ptr<Service> svc(new Service(std::move(dir), enableAuth, enableTLS));
  // The database object for db/db.sqlite; nothing touches the disk before Open. Its records
  // go to the service logger, which start-up builds before it opens the database.
  sqlite::Options dbOpts;
  dbOpts.log = [s = svc.get()](std::string_view name, sqlite::LogLevel level, const Error& err,
                               std::string_view msg, std::span<const sqlite::LogPair> pairs) {
    LogStoreRecord(s->logger_, name, level, err, msg, pairs);
  };
  svc->db_ = sqlite::DB::New((std::filesystem::path(svc->appDir_) / "db").string(), dbOpts);
  return svc;
}

Status Service::Start(platform::ServiceWrapper&) {
  std::lock_guard lock(mu_);
  if (starting_ || stopped_) return Ok();
  auto [ctx, cancel] = WithCancel(Background());
  cancelStartup_ = cancel;
  starting_ = true;
  Go(
      "deferredStart",
      [this, ctx = ctx] {
        deferredStart(ctx);
        std::lock_guard l(mu_);
        starting_ = false;
      },
      startup_);
  return Ok();
}

void Service::deferredStart(const Context& startup) {
  // 1. The start time, for the running time the stop reports.
  start_ = std::chrono::steady_clock::now();
  startTime_ = Time::Now();

  // 2. The log files: kavet.log rotated at 50 MiB, no last-run file.
  const filelogger::Option fopts[] = {filelogger::AllRunsMaxFileSizeMiB(kAllRunsMaxFileSizeMiB),
                                      filelogger::DisableLastRun()};
  auto files = filelogger::New(appDir_, fopts);
  if (!files) {
    std::string msg = Sprintf("Error creating loggers: %v", files.error());
    std::fputs(msg.c_str(), stdout);
    platform::ExitProcess(1);
  }
  logFiles_ = files->closers;

  // 3. A temporary logger for reading the configuration.
  applogger::Logger tmp = applogger::New(files->handle, appDir_, files->closers);
  Context tmpCtx = applogger::NewContext(Background(), tmp);

  // 4. The configuration file.
  conf_ = configuration::FromFile(tmpCtx, appDir_);
  if (startup.IsDone()) return;

  // 5. The cloud log sink over the settings of the database; it reads them when triggered.
  {
    auto store = std::make_shared<configstore::ConfigStore>(configstore::Over(*db_));
    const cloudlogger::Option copts[] = {cloudlogger::WithFactory(cloudlogger::CloudLoggerFactory(
        cloudlogger::ClientDefaults{Getenv(kCloudLoggingEndpointEnvVar), nullptr}))};
    cloudLogger_ = cloudlogger::ConfigurableLogger::New(files->handle, std::move(store), copts);
  }

  // 6. The service logger; panics of background tasks are logged through it from now on.
  std::vector<applogger::Option> lopts;
  lopts.push_back(applogger::WithCloudLogger(cloudLogger_));
  if (conf_.Verbose) lopts.push_back(applogger::WithVerbosity(3));
  logger_ = applogger::New(files->handle, appDir_, files->closers, lopts);
  loggerBuilt_ = true;
  SetPanicHandler([log = logger_](const PanicInfo& p) {
    log.Error(NewError(p.message), "Panic in background task", "task", p.task, "stack", p.stack);
  });

  // 7. The start-up context (it carries the analytics collector from step 15 on).
  Context ctx = applogger::NewContext(startup, logger_);

  // 8. The debugging server on loopback; a listen failure is only logged.
  // The version is taken here, not per request: its environment lookup must not run on the
  // server's task while start-up may still write HTTPS_PROXY.
  platform::HandleDebugPage("/debug/kavet", [start = start_, started = startTime_,
                                             v = version::GetVersion().String()] {
    auto up =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return Sprintf("KAVET service\nversion: %s\nbuild: %d\nstarted: %s\nuptime: %v\n", v,
                   version::BuildNumber, FormatRFC3339(started), Duration(up));
  });
  debugServer_ =
      std::make_unique<platform::DebugServer>(std::string(kDebugServerHost), kDebugServerPort);
  Go(
      "debugServer",
      [this] {
        if (Status st = debugServer_->Listen(); !st) {
          logger_.Error(st.error(), "Failed to start debug server");
          return;
        }
        debugServer_->Serve();
      },
      tasks_);

  // 9. The start-up line.
  logger_.Info("Starting KAVET service.", "Version", version::GetVersion().String(), "Build",
               version::BuildNumber);
  if (ctx.IsDone()) return;

  // An endpoint override that is refused stops the start: the clients would reach the
  // production host in its place.
  if (Status st = restclient::CheckEndpointOverrides(); !st) {
    ExitOnStartupError(logger_, st.error(), "Refused endpoint override", "Refused endpoint override");
  }

  // 10. The database.
  if (Status st = db_->Open(ctx); !st) {
    ExitOnStartupError(logger_, st.error(), "Open DB: %v", "Open DB");
  }
  dbOpened_ = true;
  if (ctx.IsDone()) return;

  DBSettings dbSettings(*db_);
  // 11. The installer's consent values, before anything reads the consents.
  internal::updateConsentValuesFromInstaller(ctx, registry_, dbSettings);

  // 12. The cloud log sink reads its settings (with a consent just cleared).
  cloudLogger_->TriggerUpdate();

  // 13. The proxy, before any component that makes HTTPS calls is built.
  if (Status st = internal::setupProxy(ctx, dbSettings); !st) {
    logger_.Error(st.error(), "Setting up proxy");
  }
  if (ctx.IsDone()) return;

  // 14. The analytics collector: the real sender only in a release build with consent.
  analytics_ = internal::newKAVETServiceCollector(ctx, dbSettings, version::IsRelease);

  // 15. Every background job's context derives from the one that carries it.
  ctx = analyticsctx::NewContext(ctx, analytics_);
  analytics_->CollectEvent(ctx, van4::ServiceStartEvent{}.ToEvent());
  if (ctx.IsDone()) return;

  // 16. The collection manager with the configuration.
  collectionManager_ = std::make_unique<periodiccollector::Manager>(collectors::NewFactory(),
                                                                     conf_, guest::Fg2trvFrames());

  // 17. Reports an earlier run left in progress can no longer finish.
  if (Status st = reports::ForceFailAllInProgressReports(ctx, *db_); !st) {
    logger_.Error(st.error(), "Force fail all in progress reports");
  }
  if (ctx.IsDone()) return;

  // 18. The WMI pool's size, before the API server or any collector asks for the pool.
  if (Status st = pool::SetPoolSize(static_cast<int>(conf_.WMIThreadPoolSize)); !st) {
    logger_.Error(st.error(), "WMI SetPoolSize", "size", conf_.WMIThreadPoolSize);
  }
  if (ctx.IsDone()) return;

  // 19. The login: the pass-through when the registry allows anonymous access.
  std::shared_ptr<auth::Authenticator> authenticator = auth::NewDisabledAuthenticator();
  if (enableAuth_ && internal::isAuthenticationEnabled(ctx, registry_)) {
    logger_.Info("Creating authenticator");
    auto a = auth::NewAuthenticator(logger_);
    if (!a) ExitOnStartupError(logger_, a.error(), "Create authenticator", "Create authenticator");
    authenticator = *a;
  }
  if (ctx.IsDone()) return;

  // 20. The one Trevanta client: the endpoint trv_endpoint selects, or KAVET_TRV_BASE_URL.
  {
    std::string endpoint = Getenv(kTRVBaseURLEnvVar);
    if (endpoint.empty()) endpoint = conf_.TRVEndpoint.URL();
    trvClient_ = trvclient::NewWithEndpoint(std::move(endpoint));
  }

  // 21. The IP range scanner (run in step 32).
  ipRangeScanner_ = scanner::NewIPRangeScanner(
      scanner::Over(*db_), std::make_shared<ping::PingerFactoryImpl>(),
      std::make_shared<dial::NetDialer>(),
      {scanner::WithRandomizedFingerprint(conf_.UseRandomizedFingerprint),
       scanner::WithSSHPort(static_cast<int>(conf_.SSHPort)),
       scanner::WithSSHTempDirBase(conf_.SSHTempDirBase)});

  // 22. The AWS scanner with its own queue; the web server of a later step triggers it.
  awsScanner_ = awsscanner::NewAWSScanner(
      *db_, awsscanner::Config{static_cast<int>(conf_.AWSCollectionWorkersPool),
                               static_cast<int>(conf_.AWSPDIDBPageSize), conf_.AWSCollectionTimeout});

  // 23. The frames exporter, which the report API hands export reports to.
  std::shared_ptr<exporter::Exporter> framesExporter = exporter::NewDefault();

  // 24. The web server.
  {
    server::ServerArgs args;
    args.db = db_.get();
    args.authenticator = authenticator;
    args.enableTLS = enableTLS_;
    args.homePath = appDir_;
    args.loggerUpdater = cloudLogger_;
    args.sshPort = conf_.SSHPort;
    args.analytics = analytics_;
    args.trvClient = trvClient_;
    args.collectionManager = collectionManager_.get();
    args.ipScanner = std::make_shared<APIIPRangeScanner>(*ipRangeScanner_);
    args.awsScanner = std::make_shared<APIAWSScanner>(*awsScanner_);
    args.exporter = framesExporter;
    args.restartService = [this] { return restartService(); };
    auto ws = server::NewServer(ctx, std::move(args));
    if (!ws) ExitOnStartupError(logger_, ws.error(), "Create HTTP server", "Create HTTP server");
    webServer_ = std::move(*ws);
  }

  // 25. Serving runs on a task of its own; a listen failure leaves the service running.
  Go(
      "webServer", [this, ctx] { webServer_->ListenAndServe(ctx); }, tasks_);
  if (ctx.IsDone()) return;

  // 26. The cron scheduler.
  logger_.Info("Starting cron scheduler");
  scheduler_->Start();
  schedulerStarted_ = true;
  if (ctx.IsDone()) return;

  // 27. The periodic collections.
  logger_.Info("Starting the periodic collector");
  collectionManager_->RunCollectors(ctx, conf_, *db_, *scheduler_);
  if (ctx.IsDone()) return;

  // 28. The heartbeat sync; the cloud log sink rereads the settings it changes.
  {
    std::vector<trvsync::Option> opts;
    if (auto f = internal::syncFrequency(ctx, Getenv(SyncFrequencySecondsEnvVar))) {
      opts.push_back(trvsync::WithFrequency(*f));
    }
    syncManager_ = trvsync::Start(ctx, trvsync::Over(*db_), *trvClient_, *scheduler_,
                                  std::make_shared<CloudLogUpdater>(cloudLogger_), opts);
  }

  // 29. The frame upload.
  {
    const trvupload::Option opts[] = {
        trvupload::WithFrequency(conf_.TRVUploadFrequency),
        trvupload::WithMaxFrameSize(conf_.TRVUploadMaxFrameSize),
        trvupload::WithLogFrameSampleRate(static_cast<int>(conf_.TRVUploadLogFrameSampleRate))};
    uploadManager_ = trvupload::Start(ctx, trvupload::Over(*db_), *trvClient_, *scheduler_, opts);
  }
  if (ctx.IsDone()) return;

  // 30. The retention cleanup job.
  {
    const cleanup::Option opts[] = {
        cleanup::WithFrequency(conf_.CleanupFrequency),
        cleanup::WithHistorySizes(conf_.CollectionHistorySize, conf_.MaxAgePerformanceFrames,
                                  conf_.MaxAgeNetworkFrames)};
    cleanup::Start(ctx, *scheduler_, cleanup::Over(*db_), opts);
  }

  // 31. The statistics job.
  {
    const stats::Option opts[] = {stats::WithFrequency(conf_.StatisticsFrequency)};
    stats::Start(ctx, *scheduler_, stats::Over(*db_), opts);
  }
  if (ctx.IsDone()) return;

  // 32. The IP range scanner's loop, then the AWS scanner's queue.
  ipRangeScanner_->Run(ctx);
  if (ctx.IsDone()) return;
  awsScanner_->Start(ctx);

  // 33.
  logger_.Info("Finished starting KAVET service");
}

Status Service::Stop(platform::ServiceWrapper&) { return StopSequence(); }

Status Service::StopSequence() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Ok();
    stopped_ = true;
    // A stop during start-up cancels it; what was not built is skipped below.
    if (starting_ && cancelStartup_) cancelStartup_();
  }
  startup_.Wait();

  // 1.
  logger_.Info("Stopping KAVET service.");

  // 1b, 2. The stop event, then the queued events are posted; Close's result is ignored.
  if (analytics_) {
    logger_.Info("Closing analytics collector");
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    analytics_->CollectEvent(applogger::NewContext(Background(), logger_),
                             van4::ServiceStopEvent{ran.count()}.ToEvent());
    (void)analytics_->Close();
  }

  // 3. The scheduler: no new runs; Stop waits for the running ones.
  logger_.Info("Stopping cron scheduler");
  scheduler_->Stop();

  // 4. The collection manager, after the scheduler: no dispatch run starts any more.
  logger_.Info("Stopping the periodic collector");
  collectionManager_->Stop();

  // 5. The web server: its report tasks and the requests in progress, without a time limit.
  if (webServer_) {
    logger_.Info("Stopping the HTTP server");
    webServer_->Shutdown(applogger::NewContext(Background(), logger_));
  }

  // 5b. The AWS scanner's queue, once no request can trigger it any more.
  if (awsScanner_) awsScanner_->Stop();

  // The debugging server goes before the logger it writes to.
  if (debugServer_) debugServer_->Shutdown();
  tasks_.Wait();

  // 6. The database, once nothing that uses it runs any more.
  if (dbOpened_) {
    logger_.Info("Close DB...");
    db_->Close(Background());
  }

  // 7. The service logger and with it the log files.
  if (loggerBuilt_) {
    SetPanicHandler(nullptr);
    logger_.Info("Close application logger");
    (void)logger_.Close();
  } else {
    if (cloudLogger_) (void)cloudLogger_->Close();
    for (const auto& f : logFiles_) (void)f->Close();
  }
  {
    std::lock_guard lock(mu_);
    if (cancelStartup_) cancelStartup_();
  }
  // 8.
  return Ok();
}

Error Service::restartService() {
  if (Status st = StopSequence(); !st) return st.error();
  platform::ExitProcess(0);
}

namespace internal {

std::shared_ptr<van4::Collector> newKAVETServiceCollector(const Context& ctx,
                                                          SettingsStore& store, bool isRelease) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto s = store.GetInstalledModeSettings();
  if (!s) {
    log.Error(s.error(), "GetInstalledModeSettings");
    return van4::NewNopCollector(log, van4::kEntrypointService);
  }
  if (!isRelease || !s->CollectAnalytics) {
    return van4::NewNopCollector(log, van4::kEntrypointService);
  }
  auto sender = mpclient::New(log, s->DiscoveryClientID);
  if (!sender) {
    log.Error(sender.error(), "Initializing VAN4 collector");
    return van4::NewNopCollector(log, van4::kEntrypointService);
  }
  van4::ContextParams params = van4::NewContextParams(van4::kEntrypointService);
  params.Mode = s->Offline() ? van4::kModeOffline : van4::kModeOnline;
  return van4::NewCollector(log, *sender, std::move(params));
}

bool isAuthenticationEnabled(const Context& ctx, const platform::Registry& reg) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto key = reg.OpenKey(kRegistryKey, platform::RegistryAccess::kQueryValue);
  if (!key) {
    log.Error(key.error(), "Reading registry key", "key", kRegistryKey);
    return true;
  }
  auto v = key->GetIntegerValue(kAllowAnonymousAuthentication);
  key->Close();
  if (!v) {
    log.Error(v.error(), "Reading AllowAnonymousAuthentication registry");
    return true;
  }
  log.Info("AllowAnonymousAuthentication registry", "value", *v);
  return *v == 0;
}

std::pair<int64_t, Error> getIntRegistryValueAndDelete(const Context& ctx,
                                                       const platform::Registry& reg,
                                                       std::string_view key,
                                                       std::string_view value) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx)
                              .WithName("getIntRegistryValueAndDelete")
                              .WithValues("key", key, "value", value);
  auto k = reg.OpenKey(key, platform::RegistryAccess::kQueryValue);
  if (!k) {
    log.Warning("Reading registry key error", "error", k.error());
    return {-1, NewError("key not found")};
  }
  auto v = k->GetIntegerValue(value);
  if (!v) {
    log.Warning("Reading registry value error", "error", v.error());
    k->Close();
    return {-1, NewError("value not found")};
  }
  const auto result = static_cast<int64_t>(*v);
  log.Info("Retrieved value", "value", result);
  auto w = reg.OpenKey(kRegistryKey, platform::RegistryAccess::kSetValue);
  if (!w) {
    log.Error(w.error(), "OpenKey for write failed. Can't delete value");
  } else {
    if (Status st = w->DeleteValue(value); !st) {
      log.Error(st.error(), std::string(value) + " registry value");
    }
    w->Close();
  }
  k->Close();
  return {result, Error()};
}

ConsentChanges consentValuesFromInstaller(const Context& ctx, const platform::Registry& reg) {
  ConsentChanges c;
  auto [analytics, aerr] = getIntRegistryValueAndDelete(ctx, reg, kRegistryKey, kDisableAnalytics);
  c.disableAnalytics = !aerr && analytics == 1;
  auto [logs, lerr] = getIntRegistryValueAndDelete(ctx, reg, kRegistryKey, kDisableCloudLogs);
  c.disableCloudLogs = !lerr && logs == 1;
  return c;
}

void updateConsentValuesFromInstaller(const Context& ctx, const platform::Registry& reg,
                                      SettingsStore& store) {
  auto [analytics, aerr] = getIntRegistryValueAndDelete(ctx, reg, kRegistryKey, kDisableAnalytics);
  if (!aerr && analytics == 1) {
    (void)store.UpdateInstalledModeSettings(
        ctx, [](settings::InstalledModeSettings& s) { s.CollectAnalytics = false; });
  }
  auto [logs, lerr] = getIntRegistryValueAndDelete(ctx, reg, kRegistryKey, kDisableCloudLogs);
  if (!lerr && logs == 1) {
    (void)store.UpdateInstalledModeSettings(
        ctx, [](settings::InstalledModeSettings& s) { s.CollectCloudLogging = false; });
  }
}

Status setupProxy(const Context& ctx, SettingsStore& store) {
  auto s = store.GetInstalledModeSettings();
  if (!s) return Errorf("failed to get installed mode settings: %v", s.error());
  return setupProxy(ctx, ProxySettings{.ProxyEnabled = s->ProxyEnabled,
                                       .ProxyURL = s->ProxyURL,
                                       .ProxyUsername = s->ProxyUsername,
                                       .ProxyPassword = s->ProxyPassword});
}

Result<std::pair<std::string, std::string>> ProxyURLs(const ProxySettings& s) {
  // An address stored without a scheme ("proxy:3128") names an http proxy, as proxy clients
  // read it.
  const std::string text =
      s.ProxyURL.find("://") == std::string::npos ? "http://" + s.ProxyURL : s.ProxyURL;
  Result<url::URL> u = url::Parse(text);
  if (!u) {
    // Both texts may hold user information: shown masked.
    const url::URLError* e = As<url::URLError>(u.error());
    const std::string why = e ? Sprintf("%s %q: %s", e->Op, MaskedForError(e->URL), e->Cause)
                              : u.error().Message();
    return Errorf("failed to parse proxy URL %q: %v", MaskedForError(s.ProxyURL), why);
  }
  if (!s.ProxyUsername.empty()) u->User = url::UserPassword(s.ProxyUsername, s.ProxyPassword);
  // Written back as parsed: no path or slash is added.
  return std::make_pair(u->String(), u->Redacted());
}

Status setupProxy(const Context& ctx, const ProxySettings& s) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  if (!s.ProxyEnabled) {
    log.Info("Proxy is disabled");
    return Ok();
  }
  auto urls = ProxyURLs(s);
  if (!urls) return urls.error();
  const auto& [url, shown] = *urls;
  // Clients read the locked process-wide setting; the variable is for child processes.
  httpclient::SetHTTPSProxy(url);
  if (setenv(std::string(kHTTPSProxyEnvVar).c_str(), url.c_str(), 1) != 0) {
    return Errorf("failed to set HTTPS_PROXY environment variable: %v",
                  NewError(std::strerror(errno)));
  }
  log.Info("Set HTTPS_PROXY environment variable", "url", shown);
  return Ok();
}

std::optional<Duration> syncFrequency(const Context& ctx, std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      (text.starts_with('+') && digits.starts_with('-'))) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    applogger::FromContextOrDiscard(ctx).Error(
        Errorf("strconv.Atoi: parsing %s: %s", Quote(text), why), Sprintf("Parsing Env:%v", text));
    return std::nullopt;
  }
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  n = std::clamp<int64_t>(n, -kMaxSeconds, kMaxSeconds);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(n));
}

}  // namespace internal

}  // namespace kavet::service
