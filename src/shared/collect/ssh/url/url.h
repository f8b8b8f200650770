// The "ssh" asset URL part: a Linux or Unix guest reached over SSH, with what the SSH guest
// collector needs to log in and run the collection script. ClientConf picks the SSH client and
// carries the credential; it never reaches the stored JSON, String() or a log line. Register()
// enters the kind in the asset URL registry at start-up. Values are immutable once built and
// may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/auth/auth.h"

namespace kavet::sshurl {

inline constexpr char kScheme[] = "ssh";

// Which SSH client a collection uses, with its credential.
class ClientConf {
 public:
  virtual ~ClientConf() = default;
  virtual std::string TypeName() const = 0;
  // The same kind with every secret removed.
  virtual std::shared_ptr<const ClientConf> WithoutCredentials() const = 0;
};

// The built-in SSH and SCP client.
class EmbeddedClient final : public ClientConf {
 public:
  std::string TypeName() const override { return "EmbeddedClient"; }
  std::shared_ptr<const ClientConf> WithoutCredentials() const override;

  std::shared_ptr<const ClientConf> Conf;    // the carried configuration; normally unset
  std::shared_ptr<const auth::Method> Auth;  // a Password or a PrivateKey; may be unset
};

// An EmbeddedClient that logs in with the password.
std::shared_ptr<EmbeddedClient> EmbeddedClientWithPassword(std::string password);

// The local ssh/scp program client with an identity file.
class NativeClient final : public ClientConf {
 public:
  std::string TypeName() const override { return "NativeClient"; }
  // The file path is no secret (the key stays in the file), so it is kept.
  std::shared_ptr<const ClientConf> WithoutCredentials() const override;

  std::string IdentityFilePath;
};

class URL final : public asseturl::JSONPart<URL> {
 public:
  static constexpr const char* kGoTypeName = "*sshurl.URL";

  std::string Scheme() const override { return kScheme; }
  // ssh://[user:@]host[:port]?[ClientType=T&]ProxyAddress=P&Performance=B&Network=B
  std::string String() const override;
  // Keeps the address, the script and collection flags and DBEngine/DBManualUniqueID (no
  // secrets, and the database extractor needs them on a stored item); drops UserName,
  // ExtraSSHArgs and TempDirBase; ClientConf becomes its credential-free copy.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override;

  bool ShouldCollectAsVM() const { return DBEngine.empty(); }
  bool ShouldCollectAsDatabase() const { return !DBEngine.empty(); }

  std::string ServerHost;
  int ServerPort = 0;  // 0: not given
  std::string CollectScriptPath;
  std::string UserName;
  std::string ProxyAddress;  // host:port of a SOCKS5 proxy; empty: direct
  std::shared_ptr<const sshurl::ClientConf> ClientConf;  // never stored
  std::vector<std::string> ExtraSSHArgs;                 // never stored
  int ConnectTimeout = 0;                                // seconds; 0: none
  bool Verbose = false;
  bool Performance = false;
  bool Network = false;
  bool RunScriptWithLowPriority = false;
  bool PrintStats = false;
  std::string DBEngine;
  std::string DBManualUniqueID;
  std::string TempDirBase;
};

// The stored form: the field names as keys; ClientConf and ExtraSSHArgs never appear.
KAVET_JSON_FIELDS(URL, ServerHost, ServerPort, CollectScriptPath, UserName, ProxyAddress,
                  ConnectTimeout, Verbose, Performance, Network, RunScriptWithLowPriority,
                  PrintStats, DBEngine, DBManualUniqueID, TempDirBase)

// Registers the kind under "ssh". Idempotent; start-up only.
void Register();

}  // namespace kavet::sshurl
