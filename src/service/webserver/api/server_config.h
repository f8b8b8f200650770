// What the API server is built from, without the API's messages: the collaborator interfaces it
// declares for its handlers, ServerConfig with the settings options may change, and the options.
// Light on purpose (the web server's header includes it); the Server itself is in server.h.
// Collaborators are shared and guard themselves; the config is filled once by NewServer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::assesor {
class Assesor;
}  // namespace kavet::assesor
namespace kavet::formatter {
class Formatter;
}  // namespace kavet::formatter
namespace kavet::ssh {
class Factory;
}  // namespace kavet::ssh
namespace kavet::contract {
class Pool;
}  // namespace kavet::contract
namespace kavet::trvclient {
class Client;
}  // namespace kavet::trvclient
namespace kavet::hldnclient {
class Client;
}  // namespace kavet::hldnclient
namespace kavet::iamclient {
class Client;
}  // namespace kavet::iamclient
namespace kavet::semver {
class Version;
}  // namespace kavet::semver
namespace kavet::exporter {
// The frames-export writer of the report methods; built by the service host.
class Exporter;
}  // namespace kavet::exporter
namespace kavet::taskmanager {
class TaskManager;
}  // namespace kavet::taskmanager
namespace kavet::periodiccollector {
class Manager;
}  // namespace kavet::periodiccollector
namespace kavet::dataaccess {
class InstalledModeDAL;
}  // namespace kavet::dataaccess

namespace kavet::api {

// Makes the cloud log sink read its settings again.
class LoggerUpdater {
 public:
  virtual ~LoggerUpdater() = default;
  virtual void TriggerUpdate() = 0;
};

// The newest released program version.
class LatestVersion {
 public:
  virtual ~LatestVersion() = default;
  virtual Result<semver::Version> Get(const Context& ctx) = 0;
};

using Assesor = assesor::Assesor;
using Formatter = formatter::Formatter;

// The background IP range scan, as the IP range handlers drive it.
class IPRangeScanner {
 public:
  virtual ~IPRangeScanner() = default;
  // Schedules the ranges and wakes the scan loop; the store's error unchanged.
  virtual Status Start(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Cancels the running pass when it is one of the ranges and marks the listed ones stopped.
  virtual Status Stop(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Wakes the scan loop without waiting.
  virtual void Trigger(const Context& ctx) = 0;
};

// The AWS scanner's queue, as the AWS collection trigger uses it.
class AWSScanner {
 public:
  virtual ~AWSScanner() = default;
  // Queues one collection of the entity, waiting until the queue takes it or the context ends.
  // The scanner's error unchanged: the store's, the job building's, the context's or the
  // queue's refusal (queue::AlreadyQueuedError, queue::ErrQueueStopped()).
  virtual Status TriggerCollection(const Context& ctx, const std::string& entityID) = 0;
};

// The settings options may change, with NewServer's defaults.
struct ServerConfig {
  std::shared_ptr<const api::Assesor> Assesor;      // the default assessment
  std::shared_ptr<const api::Formatter> Formatter;  // the format registry's formatter
  std::shared_ptr<hldnclient::Client> HLDNClient;   // no settings of its own
  std::shared_ptr<trvclient::Client> TRVClient;     // the REST library's default endpoint
  std::shared_ptr<iamclient::Client> IAMClient;     // no settings of its own
  std::shared_ptr<const ssh::Factory> SSHFactory;   // the built-in SSH client
  std::shared_ptr<contract::Pool> WMIThreadPool;    // the process-wide WMI pool
  int SSHPort = 22;
  std::shared_ptr<api::LatestVersion> LatestVersion;  // cached for 4 hours
  std::function<Error()> RestartService;              // does nothing, no error
};

using ServerOption = std::function<void(ServerConfig&)>;

ServerOption WithTRVClient(std::shared_ptr<trvclient::Client> client);
ServerOption WithSSHPort(int port);
ServerOption WithRestartService(std::function<Error()> restart);

// For tests only (the web server never passes them): the Holdane and IAM clients and the
// latest-version lookup.
ServerOption WithHLDNClient(std::shared_ptr<hldnclient::Client> client);
ServerOption WithIAMClient(std::shared_ptr<iamclient::Client> client);
ServerOption WithLatestVersion(std::shared_ptr<api::LatestVersion> lookup);

}  // namespace kavet::api
