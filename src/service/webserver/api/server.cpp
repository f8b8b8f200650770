/*
 * Builds the API server. NewServer fills a ServerConfig with defaults: a reusing assessor over the
 * default one, the shared default formatter, fresh TRV, HLDN and IAM clients, the default SSH
 * factory, the global WMI pool, port 22, a cached latest-version lookup, and a restart that
 * returns no error. It then applies each option in order. The Server constructor moves every
 * config field into a member. Each With* function returns a closure that overwrites one config
 * field, so a later option for the same field replaces an earlier one.
 */
#include "service/webserver/api/server.h"

#include <chrono>
#include <utility>

#include "service/webserver/server/assesor/assesor.h"
#include "service/webserver/server/formatter/formatter.h"
#include "service/webserver/server/ssh/ssh.h"
#include "shared/collect/wmi/client/pool.h"
#include "shared/httpclient/httpclient.h"
#include "shared/restclient/restclient.h"
#include "shared/version/version.h"
#include "trv/client/hldnclient/hldnclient.h"
#include "trv/client/iamclient/iamclient.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::api {

namespace {

// The expiry handed to the cache of the latest-version lookup built below.
constexpr Duration kLatestVersionCacheExpiry = std::chrono::hours(4);
// Replaces the release object's address (tests): https, or http to a loopback host.
constexpr char kLatestVersionURLEnvVar[] = "KAVET_LATEST_VERSION_URL";

// The address read from the environment variable, or the built-in default when that read comes
// back empty.
std::string latestVersionURL() {
  std::string url = restclient::AddressFromEnv(kLatestVersionURLEnvVar);
  return url.empty() ? std::string(version::kDefaultLatestVersionURL) : url;
}

// Owns one CachedLatestVersion with its own cache, the default HTTP client and the resolved
// address; Get forwards the context and returns its result unchanged.
class cachedLatestVersion final : public LatestVersion {
 public:
  // cache_ is declared before v_, so it is constructed first and v_ receives a live cache;
  // swapping the member order would hand v_ an unconstructed pointer.
  cachedLatestVersion()
      : cache_(std::make_shared<version::CachedLatestVersion::Cache>(kLatestVersionCacheExpiry)),
        v_(cache_, httpclient::DefaultClient(), latestVersionURL()) {}
  Result<semver::Version> Get(const Context& ctx) override { return v_.Get(ctx); }

 private:
  std::shared_ptr<version::CachedLatestVersion::Cache> cache_;
  version::CachedLatestVersion v_;
};

}  // namespace

// Moves the client into the closure, so the option keeps its own reference until it is applied;
// applying it copies that pointer into the config.
ServerOption WithTRVClient(std::shared_ptr<trvclient::Client> client) {
  return [client = std::move(client)](ServerConfig& c) { c.TRVClient = client; };
}

ServerOption WithSSHPort(int port) {
  return [port](ServerConfig& c) { c.SSHPort = port; };
}

ServerOption WithRestartService(std::function<Error()> restart) {
  return [restart = std::move(restart)](ServerConfig& c) { c.RestartService = restart; };
}

ServerOption WithHLDNClient(std::shared_ptr<hldnclient::Client> client) {
  return [client = std::move(client)](ServerConfig& c) { c.HLDNClient = client; };
}

ServerOption WithIAMClient(std::shared_ptr<iamclient::Client> client) {
  return [client = std::move(client)](ServerConfig& c) { c.IAMClient = client; };
}

ServerOption WithLatestVersion(std::shared_ptr<api::LatestVersion> lookup) {
  return [lookup = std::move(lookup)](ServerConfig& c) { c.LatestVersion = lookup; };
}

// Takes the config by value and moves its fields into members. db and collectionManager are kept
// as plain pointers that the server never deletes. framesExport_ is absent from the list, so it
// starts default-constructed with an empty running ID, meaning no export is marked as running.
Server::Server(dataaccess::InstalledModeDAL* db, std::string objectsPath, ServerConfig cfg,
               std::shared_ptr<IPRangeScanner> ipScanner,
               std::shared_ptr<LoggerUpdater> loggerUpdater, std::shared_ptr<AWSScanner> awsScanner,
               std::shared_ptr<exporter::Exporter> exporter,
               std::shared_ptr<taskmanager::TaskManager> taskManager,
               periodiccollector::Manager* collectionManager)
    : db_(db),
      objectsPath_(std::move(objectsPath)),
      assesor_(std::move(cfg.Assesor)),
      formatter_(std::move(cfg.Formatter)),
      sshFactory_(std::move(cfg.SSHFactory)),
      sshPort_(cfg.SSHPort),
      wmiThreadPool_(std::move(cfg.WMIThreadPool)),
      trvClient_(std::move(cfg.TRVClient)),
      hldnClient_(std::move(cfg.HLDNClient)),
      iamClient_(std::move(cfg.IAMClient)),
      ipScanner_(std::move(ipScanner)),
      loggerUpdater_(std::move(loggerUpdater)),
      latestVersion_(std::move(cfg.LatestVersion)),
      awsScanner_(std::move(awsScanner)),
      exporter_(std::move(exporter)),
      taskManager_(std::move(taskManager)),
      collectionManager_(collectionManager),
      restartService_(std::move(cfg.RestartService)) {}

Server::~Server() = default;

// Never dereferences db or the collaborator pointers, so nulls pass straight through to the
// server. The Formatter default points at the shared DefaultFormatter object behind a no-op
// deleter, so releasing the server never deletes it.
std::shared_ptr<Server> NewServer(dataaccess::InstalledModeDAL* db,
                                  std::shared_ptr<IPRangeScanner> ipScanner,
                                  std::string objectsPath,
                                  std::shared_ptr<LoggerUpdater> loggerUpdater,
                                  std::shared_ptr<AWSScanner> awsScanner,
                                  std::shared_ptr<exporter::Exporter> exporter,
                                  std::shared_ptr<taskmanager::TaskManager> taskManager,
                                  periodiccollector::Manager* collectionManager,
                                  const std::vector<ServerOption>& opts) {
  // 1. The process-wide WMI pool. 2. The default Trevanta client and the cached lookup.
  std::shared_ptr<contract::Pool> wmiPool = pool::GlobalPool();
  // The defaults are built on every call, even when an option later replaces them; a replaced
  // default's reference is dropped when its config field is overwritten.
  std::shared_ptr<trvclient::Client> trv = trvclient::New();
  auto latest = std::make_shared<cachedLatestVersion>();
  // 3. The defaults.
  ServerConfig cfg{
      .Assesor = std::make_shared<const assesor::ReusingAssesor>(
          std::make_shared<const assesor::DefaultAssesor>()),
      .Formatter = std::shared_ptr<const Formatter>(&formatter::DefaultFormatter(),
                                                    [](const Formatter*) {}),
      .HLDNClient = hldnclient::New(),
      .TRVClient = std::move(trv),
      .IAMClient = iamclient::New(),
      .SSHFactory = ssh::defaultFactory(),
      .WMIThreadPool = std::move(wmiPool),
      .SSHPort = 22,
      .LatestVersion = std::move(latest),
      .RestartService = [] { return Error(); },
  };
  // 4. The options, in order.
  for (const ServerOption& opt : opts) {
    // An empty std::function is skipped, since calling it would throw std::bad_function_call. With
    // {WithSSHPort(2222), WithSSHPort(3333)}, the second option runs last and leaves SSHPort at
    // 3333.
    if (opt) opt(cfg);
  }
  // 5. The server; no frames export runs.
  return std::make_shared<Server>(db, std::move(objectsPath), std::move(cfg), std::move(ipScanner),
                                  std::move(loggerUpdater), std::move(awsScanner),
                                  std::move(exporter), std::move(taskManager), collectionManager);
}

}  // namespace kavet::api
