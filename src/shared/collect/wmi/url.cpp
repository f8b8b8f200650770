/*
 * Renders the wmi-script URL for display without its password, builds the copy that keeps only the
 * host and collection flags, and registers the kind at most once.
 */
#include "shared/collect/wmi/url.h"

#include <mutex>

#include "base/format.h"

namespace kavet::wmiurl {

std::string URL::String() const {
  std::string hostPart = UserName.empty() ? ServerHost : UserName + ":@" + ServerHost;
  return Sprintf("%s://%s&Performance=%t&Network=%t", kScheme, hostPart, Performance, Network);
}

std::shared_ptr<const asseturl::AssetURL> URL::WithoutCredentials() const {
  auto c = std::make_shared<URL>();
  c->ServerHost = ServerHost;
  c->Performance = Performance;
  c->Network = Network;
  c->ForceTarCollectionScriptResult = ForceTarCollectionScriptResult;
  return c;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { asseturl::RegisterURL<URL>(); });
}

}  // namespace kavet::wmiurl
