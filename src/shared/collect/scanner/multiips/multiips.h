// The per-address credential probe of the IP range scan: for one address found by the ping
// sweep, which of the user's credentials open it and over which protocol, learnt by really
// collecting from it through the collector framework into the caller's sink. Port 135 open:
// the password credentials over WMI ("wmi-script"); SSH port open: every credential over SSH;
// the first collection that succeeds wins. Every credential is offered to every address that
// answers. Runs on the caller's task; calls on different addresses share only the dialer.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"  // Duration
#include "shared/collect/auth/credentials.h"
#include "shared/collect/collector.h"
#include "shared/collect/scanner/dial/dial.h"
#include "shared/collect/scanner/multiips/errors.h"

namespace kavet::multiips {

struct ScanArgs {
  std::vector<auth::Credentials> Credentials;  // tried in this order
  std::string CollectScriptPath;               // for the SSH collector; empty: the embedded one
  bool OnlyFingerprint = false;                // the smaller (performance) collection
  int SSHPort = 0;
  std::string TempDirBase;  // the SSH collector's work folder base on the guest
};

// "WMI" or "SSH".
using AuthenticationType = std::string;
inline constexpr char kAuthWMI[] = "WMI";
inline constexpr char kAuthSSH[] = "SSH";

struct AuthFinding {
  AuthenticationType AuthType;
  std::string CredentialsID;
};

inline constexpr int RPCPort = 135;
inline constexpr Duration wmiDialTimeout = std::chrono::seconds(3);
inline constexpr Duration sshPortDialTimeout = std::chrono::seconds(3);

// The protocol and credential that collected from the address. Errors: PortNotOpenError (both
// ports closed), VerificationError (no credential opened it), CollectionError (a collection
// failed for another reason; no further credential is tried), or the context's own error.
// Unless both ports are closed, one "ip_credentials_matching" event counts the distinct
// credential IDs tried.
Result<AuthFinding> CollectAsset(const Context& ctx, const std::string& address,
                                 dial::Dialer& dialer, collect::SinkFactory& sinkFactory,
                                 const ScanArgs& args);

}  // namespace kavet::multiips
