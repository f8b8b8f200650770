/*
 * Builds the credential-free copies and the display string of the ssh asset URL, and registers the
 * kind with the asset URL registry once. WithoutCredentials on the URL delegates to the ClientConf
 * kind, so each client kind decides what it keeps.
 */
#include "shared/collect/ssh/url/url.h"

#include <mutex>

#include "base/format.h"

namespace kavet::sshurl {

// Only Conf is copied, so the copy's Auth stays unset and no password or key comes along.
std::shared_ptr<const ClientConf> EmbeddedClient::WithoutCredentials() const {
  auto c = std::make_shared<EmbeddedClient>();
  c->Conf = Conf;
  return c;
}

std::shared_ptr<EmbeddedClient> EmbeddedClientWithPassword(std::string password) {
  auto c = std::make_shared<EmbeddedClient>();
  c->Auth = std::make_shared<auth::Password>(std::move(password));
  return c;
}

// Copies the whole NativeClient, IdentityFilePath included.
std::shared_ptr<const ClientConf> NativeClient::WithoutCredentials() const {
  return std::make_shared<NativeClient>(*this);
}

std::string URL::String() const {
  std::string s = "ssh://";
  if (!UserName.empty()) s += UserName + ":@";
  s += ServerHost;
  if (ServerPort != 0) s += Sprintf(":%d", ServerPort);
  s += "?";
  if (ClientConf) s += "ClientType=" + ClientConf->TypeName() + "&";
  s += Sprintf("ProxyAddress=%s&Performance=%t&Network=%t", ProxyAddress, Performance, Network);
  return s;
}

std::shared_ptr<const asseturl::AssetURL> URL::WithoutCredentials() const {
  auto c = std::make_shared<URL>();
  c->ServerHost = ServerHost;
  c->ServerPort = ServerPort;
  c->CollectScriptPath = CollectScriptPath;
  c->ProxyAddress = ProxyAddress;
  // A URL without ClientConf keeps none; otherwise the copy gets the kind's stripped object
  // instead of sharing the original, which would carry Auth along.
  if (ClientConf) c->ClientConf = ClientConf->WithoutCredentials();
  c->ConnectTimeout = ConnectTimeout;
  c->Verbose = Verbose;
  c->Performance = Performance;
  c->Network = Network;
  c->RunScriptWithLowPriority = RunScriptWithLowPriority;
  c->PrintStats = PrintStats;
  c->DBEngine = DBEngine;
  c->DBManualUniqueID = DBManualUniqueID;
  return c;
}

void Register() {
  static std::once_flag once;
  // call_once makes every call after the first a no-op, even across threads.
  std::call_once(once, [] { asseturl::RegisterURL<URL>(); });
}

}  // namespace kavet::sshurl
