/*
 * Builds the display text, credential-free copies and web address of the vSphere asset URL kinds,
 * and enters all four kinds in the asset URL registry once.
 */
#include "shared/collect/vcenter/url.h"

#include <mutex>

#include "base/format.h"

namespace kavet::vcenter {

std::string URL::String() const {
  // Only the colon that would precede the password is shown.
  std::string user_host = User.empty() ? Host : User + ":@" + Host;
  return Sprintf("%s://%s?Insecure=%t&Proxy=%s&DC=%s&Path=%s", Scheme(), user_host, Insecure,
                 Proxy, DC, Path);
}

std::shared_ptr<const asseturl::AssetURL> URL::WithoutCredentials() const {
  // Copying the whole object and then clearing the two credential fields keeps every other field,
  // including BatchSize and VMIDs.
  auto c = std::make_shared<URL>(*this);
  c->User.clear();
  c->Password.clear();
  return c;
}

Result<url::URL> URL::WebURL() const {
  return url::Parse(Sprintf("%s://%s", IsTLS ? "https" : "http", Host));
}

std::string VMURL::String() const {
  return Sprintf("%s://%s?Performance=%t&Network=%t", Scheme(), MORefOrName, Performance, Network);
}

std::shared_ptr<const asseturl::AssetURL> VMURL::WithoutCredentials() const {
  // Starting from a default object means User, Password, DisableCsharpCompilation and
  // RunScriptWithLowPriority keep their defaults.
  auto c = std::make_shared<VMURL>();
  c->MORefOrName = MORefOrName;
  c->CollectScriptPath = CollectScriptPath;
  c->Performance = Performance;
  c->Network = Network;
  return c;
}

std::shared_ptr<const asseturl::AssetURL> AllVMsURL::WithoutCredentials() const {
  auto c = std::make_shared<AllVMsURL>();
  c->OsFamily = OsFamily;
  c->Verbose = Verbose;
  c->MaxParallelism = MaxParallelism;
  c->CollectScriptPath = CollectScriptPath;
  return c;
}

void Register() {
  // call_once makes repeated and concurrent calls register the kinds only once.
  static std::once_flag once;
  std::call_once(once, [] {
    asseturl::RegisterURL<ESXURL>();
    // The alias lets stored parts with scheme "vcenters" read back as URL.
    asseturl::RegisterURL<URL>({kURLAliasScheme});
    asseturl::RegisterURL<VMURL>();
    asseturl::RegisterURL<AllVMsURL>();
  });
}

}  // namespace kavet::vcenter
