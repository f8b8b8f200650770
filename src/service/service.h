// The service object that the service wrapper starts and stops, and the start-up sequence that
// builds and wires the subsystems in a fixed order. Start returns at once and runs deferredStart
// as a background task; Stop tears down in the fixed stop order. A Stop that arrives while
// start-up still runs cancels it, waits for it and skips what was not built; Stop joins the
// tasks it owns before closing what they use. Start, Stop and restartService are called by the
// service wrapper and the web server; the object must outlive the wrapper's Run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/cron.h"
#include "base/error.h"
#include "base/waitgroup.h"
#include "logging/applogger/applogger.h"
#include "platform/debug_server.h"
#include "platform/registry.h"
#include "platform/service_wrapper.h"
#include "service/configuration/configuration.h"
#include "service/internal/settings/settings.h"

namespace kavet::sqlite {
class DB;
}  // namespace kavet::sqlite
namespace kavet::cloudlogger {
class ConfigurableLogger;
}  // namespace kavet::cloudlogger
namespace kavet::van4 {
class Collector;
}  // namespace kavet::van4
namespace kavet::server {
class Server;
}  // namespace kavet::server

namespace kavet::service {

}  // namespace kavet::service
namespace kavet::trvclient {
class Client;
}  // namespace kavet::trvclient
namespace kavet::trvsync {
class Manager;
}  // namespace kavet::trvsync
namespace kavet::trvupload {
class Manager;
}  // namespace kavet::trvupload
namespace kavet::periodiccollector {
class Manager;
}  // namespace kavet::periodiccollector
namespace kavet::scanner {
class IPRangeScanner;
}  // namespace kavet::scanner
namespace kavet::awsscanner {
class Scanner;
}  // namespace kavet::awsscanner
namespace kavet::service {

inline constexpr std::string_view kServiceName = "KAVET";
inline constexpr std::string_view kDisplayName = "Trevanta Discovery Client";
inline constexpr std::string_view appDirEnvVar = "KAVET_APP_DIR";
inline constexpr std::string_view kRegistryKey = "SOFTWARE\\Velmora\\KAVET";
inline constexpr std::string_view kDebugServerHost = "localhost";
inline constexpr uint16_t kDebugServerPort = 6060;
inline constexpr std::string_view SyncFrequencySecondsEnvVar = "TRVSYNC_FREQUENCY_SECONDS";
inline constexpr std::string_view kHTTPSProxyEnvVar = "HTTPS_PROXY";
// A base address that replaces the Trevanta endpoint trv_endpoint selects.
inline constexpr std::string_view kTRVBaseURLEnvVar = "KAVET_TRV_BASE_URL";
// The address of the hosted log service that the cloud log sink sends to; unset: nothing is sent.
inline constexpr std::string_view kCloudLoggingEndpointEnvVar = "KAVET_CLOUD_LOGGING_ENDPOINT";

// The default application folder: ProgramData, then Velmora, then kavet.
Result<std::string> AppDir();

class Service : public platform::ServiceHandler {
 public:
  static Result<std::unique_ptr<Service>> Create(const Context& ctx, bool enableAuth,
                                                 bool enableTLS, std::string appDirOverride);
  ~Service() override;

  // Launches deferredStart as a background task; never fails.
  Status Start(platform::ServiceWrapper& s) override;
  // The stop sequence; never fails.
  Status Stop(platform::ServiceWrapper& s) override;
  // Stop, then the end of the process with exit code 0; returns only Stop's error.
  Error restartService();

  const std::string& appDir() const { return appDir_; }
  // The service's analytics collector, built by start-up (step 14) for the web server and
  // every task; null before that.
  const std::shared_ptr<van4::Collector>& analytics() const { return analytics_; }
  // The IP range scanner (null before start-up built it).
  scanner::IPRangeScanner* ipRangeScanner() const { return ipRangeScanner_.get(); }

 private:
  Service(std::string appDir, bool enableAuth, bool enableTLS);
  void deferredStart(const Context& startup);
  Status StopSequence();

  std::string appDir_;
  // Built in start-up; declared before the scheduler, so it outlives the jobs that call it.
  std::shared_ptr<trvclient::Client> trvClient_;
  std::unique_ptr<CronScheduler> scheduler_;
  bool enableAuth_;
  bool enableTLS_;
  applogger::Logger logger_;
  std::chrono::steady_clock::time_point start_;
  Time startTime_;

  platform::Registry registry_;
  configuration::Conf conf_;
  std::vector<std::shared_ptr<filelogger::Closer>> logFiles_;  // until logger_ owns them
  std::unique_ptr<platform::DebugServer> debugServer_;
  std::unique_ptr<sqlite::DB> db_;  // built by Create, opened in start-up, closed by Stop
  std::shared_ptr<cloudlogger::ConfigurableLogger> cloudLogger_;  // closed with logger_
  std::shared_ptr<van4::Collector> analytics_;  // built in start-up, closed by Stop
  std::unique_ptr<server::Server> webServer_;  // built in start-up, shut down by Stop
  // Idle from Create; replaced in start-up by one with the configuration.
  std::unique_ptr<periodiccollector::Manager> collectionManager_;
  // Built and run in start-up; lives until the service object goes.
  std::unique_ptr<scanner::IPRangeScanner> ipRangeScanner_;
  std::unique_ptr<awsscanner::Scanner> awsScanner_;  // built in start-up (step 22)
  std::shared_ptr<trvsync::Manager> syncManager_;      // registered in start-up
  std::shared_ptr<trvupload::Manager> uploadManager_;  // registered in start-up
  bool dbOpened_ = false;
  bool loggerBuilt_ = false;
  bool schedulerStarted_ = false;

  std::mutex mu_;  // guards the start-up task's state below
  bool starting_ = false;
  bool stopped_ = false;
  CancelFunc cancelStartup_;
  WaitGroup startup_;  // the deferredStart task
  WaitGroup tasks_;    // tasks the service owns (the debugging server)
};

namespace internal {

// Whether Windows login stays on: false only when AllowAnonymousAuthentication is non-zero.
bool isAuthenticationEnabled(const Context& ctx, const platform::Registry& reg);

// Reads `value` of `key` as an integer and deletes it; -1 and "key not found" / "value not
// found" when it cannot be read.
std::pair<int64_t, Error> getIntRegistryValueAndDelete(const Context& ctx,
                                                       const platform::Registry& reg,
                                                       std::string_view key,
                                                       std::string_view value);

// The installer's consent values, read and deleted: which consents to switch off (exactly 1).
struct ConsentChanges {
  bool disableAnalytics = false;
  bool disableCloudLogs = false;
};
ConsentChanges consentValuesFromInstaller(const Context& ctx, const platform::Registry& reg);

// The settings operations of the store that start-up uses.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual Result<settings::InstalledModeSettings> GetInstalledModeSettings() = 0;
  virtual Status UpdateInstalledModeSettings(
      const Context& ctx, const std::function<void(settings::InstalledModeSettings&)>& fn) = 0;
};

// Reads and deletes DisableAnalytics, then DisableCloudLogs; a value of exactly 1 switches the
// stored consent off. The updates' results are not inspected.
void updateConsentValuesFromInstaller(const Context& ctx, const platform::Registry& reg,
                                      SettingsStore& store);

// The proxy fields of the installed-mode settings.
struct ProxySettings {
  bool ProxyEnabled = false;
  std::string ProxyURL;
  std::string ProxyUsername;
  std::string ProxyPassword;
};
// Builds the proxy URL (user information from the user name and password), makes it the
// process-wide HTTPS proxy and writes HTTPS_PROXY for child processes. Logged and returned texts
// carry the password masked.
Status setupProxy(const Context& ctx, const ProxySettings& settings);
// The same with the proxy fields of the stored settings ("failed to get installed mode
// settings: %v" when they cannot be read).
Status setupProxy(const Context& ctx, SettingsStore& store);
// The proxy URL setupProxy sets, and its logged form.
Result<std::pair<std::string, std::string>> ProxyURLs(const ProxySettings& settings);

// The service's analytics collector: in a release build whose settings carry the consent, the
// real sender for the settings' DiscoveryClientID, mode "online" with a stored service-account
// key and "offline" without; otherwise the no-op collector of "service" (a settings read error
// is logged "GetInstalledModeSettings", a sender that cannot be built "Initializing VAN4
// collector").
std::shared_ptr<van4::Collector> newKAVETServiceCollector(const Context& ctx,
                                                          SettingsStore& store, bool isRelease);

// The heartbeat-sync period TRVSYNC_FREQUENCY_SECONDS names (`text`): none when empty or not
// an integer (then logged as "Parsing Env:<text>").
std::optional<Duration> syncFrequency(const Context& ctx, std::string_view text);

}  // namespace internal

}  // namespace kavet::service
