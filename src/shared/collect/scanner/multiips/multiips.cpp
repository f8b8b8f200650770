#include "shared/collect/scanner/multiips/multiips.h"

#include <memory>
#include <set>
#include <string_view>

#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/ssh/ssh.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/wmi/client/client.h"
#include "shared/collect/wmi/url.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::multiips {

namespace {

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

struct plannedOSs {
  bool wmi = false;
  bool ssh = false;
};

// Port 135 first, then the SSH port, one after the other.
Result<plannedOSs> wantedOSs(const Context& ctx, const applogger::Logger& log,
                             const std::string& address, dial::Dialer& dialer, int sshPort) {
  Status rpc = dialer.CheckAvailability(ctx, address, std::to_string(RPCPort), wmiDialTimeout);
  Status ssh = dialer.CheckAvailability(ctx, address, std::to_string(sshPort), sshPortDialTimeout);
  if (!rpc && !ssh) {
    return MakeError<PortNotOpenError>(
        Errorf("both RPC port %d and SSH port %d are not open", RPCPort, sshPort));
  }
  if (!rpc) {
    log.Info("RPC port is not open assume not Windows", "port", RPCPort, "error", rpc.error());
  }
  if (!ssh) {
    log.Info("SSH port is not open assume not Linux", "port", sshPort, "error", ssh.error());
  }
  return plannedOSs{rpc.has_value(), ssh.has_value()};
}

Status collectIntoSink(const Context& collectionCtx, std::shared_ptr<const asseturl::AssetURL> part,
                       collect::SinkFactory& sinkFactory) {
  const Context ctx = applogger::ContextWithName(collectionCtx, "collect");
  return collect::Collect(ctx, asseturl::NewMultiPartURL({std::move(part)}), sinkFactory, {});
}

// Sends the event with the number of distinct credentials tried when the probe returns.
class matchingEvent {
 public:
  explicit matchingEvent(const Context& ctx) : ctx_(ctx) {}
  ~matchingEvent() {
    analyticsctx::FromContextOrDiscard(ctx_)->CollectEvent(
        ctx_, van4::IPCredentialsMatchingEvent{.ActionID = uuidctx::FromContextOrEmpty(ctx_),
                                               .CredentialsCount = int64_t(attempted.size())}
                  .ToEvent());
  }
  std::set<std::string> attempted;

 private:
  const Context& ctx_;
};

}  // namespace

Result<AuthFinding> CollectAsset(const Context& ctx, const std::string& address,
                                 dial::Dialer& dialer, collect::SinkFactory& sinkFactory,
                                 const ScanArgs& args) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // The collectors' user messages only reach the log: nobody watches a probe.
  const Context collectionCtx = reporter::NewContext(ctx, reporter::NewLogReporter(log));

  Result<plannedOSs> planned = wantedOSs(ctx, log, address, dialer, args.SSHPort);
  if (!planned) return planned.error();
  bool sshPlanned = planned->ssh;

  matchingEvent event(ctx);

  if (planned->wmi) {
    log.Info("Initiating WMI connection");
    for (const auth::Credentials& cred : args.Credentials) {
      if (Error err = ctx.Err()) return err;
      const auto* password = dynamic_cast<const auth::Password*>(cred.Auth.get());
      if (password == nullptr) continue;
      event.attempted.insert(cred.ID);

      auto u = std::make_shared<wmiurl::URL>();
      u->ServerHost = address;
      u->UserName = cred.Username;
      u->Password = password->Secret();
      u->Performance = args.OnlyFingerprint;
      u->Remote = true;
      Status st = collectIntoSink(collectionCtx, u, sinkFactory);
      if (st) return AuthFinding{kAuthWMI, cred.ID};

      const Error err = st.error();
      const std::string text = err.Message();
      if (contains(text, "Access is denied")) {
        // A Windows machine that refused the credential: SSH will not open it either.
        if (sshPlanned) log.Info("WMI got Access is denied, assume it is a Windows machine");
        sshPlanned = false;
        continue;
      }
      if (contains(text, "The RPC server is unavailable")) {
        if (!sshPlanned) return MakeError<VerificationError>(err);
        log.Info("WMI got RPC server is unavailable, assume it is not a Windows machine");
        break;
      }
      if (Is<contract::ConnectionError>(err)) {
        log.Info("Failed connecting with WMI", "error", text);
        continue;
      }
      return MakeError<CollectionError>(err);
    }
  }

  if (sshPlanned) {
    log.Info("iniating SSH connection");
    for (const auth::Credentials& cred : args.Credentials) {
      if (Error err = ctx.Err()) return err;
      event.attempted.insert(cred.ID);

      auto client = std::make_shared<sshurl::EmbeddedClient>();
      client->Auth = cred.Auth;
      auto u = std::make_shared<sshurl::URL>();
      u->ServerHost = address;
      u->ServerPort = args.SSHPort;
      u->CollectScriptPath = args.CollectScriptPath;
      u->UserName = cred.Username;
      u->ClientConf = client;
      u->Performance = args.OnlyFingerprint;
      u->TempDirBase = args.TempDirBase;
      Status st = collectIntoSink(collectionCtx, u, sinkFactory);
      if (st) return AuthFinding{kAuthSSH, cred.ID};

      const Error err = st.error();
      if (Is<ssh::ConnectionError>(err)) {
        log.Info("Failed connecting with SSH", "error", err.Message());
        continue;
      }
      return MakeError<CollectionError>(err);
    }
  }

  return MakeError<VerificationError>(
      NewError("failed to authenticate address with given credentials"));
}

}  // namespace kavet::multiips
