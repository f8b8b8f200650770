// The asset URL parts of vSphere collections: a vCenter (URL, "vcenter"), a VM inside it
// (VMURL, "vspherevm"), an ESX host inside it (ESXURL, "esx") and all VMs of one OS family
// (AllVMsURL, "vsphereall"). Register() enters them in the asset URL registry at start-up.
// String() never shows a password; the stored JSON form is made from WithoutCredentials().
// Values are immutable once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::vcenter {

inline constexpr char kURLScheme[] = "vcenter";
inline constexpr char kURLAliasScheme[] = "vcenters";
inline constexpr char kVMURLScheme[] = "vspherevm";
inline constexpr char kESXURLScheme[] = "esx";
inline constexpr char kAllVMsURLScheme[] = "vsphereall";

class URL final : public asseturl::JSONPart<URL> {
 public:
  static constexpr const char* kGoTypeName = "*vcenter.URL";

  std::string Scheme() const override { return kURLScheme; }
  // vcenter://[user:@]host?Insecure=B&Proxy=P&DC=D&Path=P, nothing escaped.
  std::string String() const override;
  // Every field but User and Password.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override;
  // The web address "https://Host" when IsTLS, else "http://Host"; a parse failure is returned.
  Result<url::URL> WebURL() const;

  std::string Host;  // host or address, optionally with ":port"
  std::string User;
  std::string Password;
  bool Insecure = false;  // do not verify the server certificate
  std::string Proxy;      // empty: direct connections
  std::string DC;
  std::string Path;  // inventory path; empty: the whole inventory
  bool IsTLS = false;
  bool CollectPerformance = false;
  uint64_t BatchSize = 0;  // below 1 counts as 1
  std::vector<std::string> VMIDs;
};
KAVET_JSON_FIELDS(URL, Host, User, Password, Insecure, Proxy, DC, Path, IsTLS, CollectPerformance,
                  BatchSize, VMIDs)

class VMURL final : public asseturl::JSONPart<VMURL> {
 public:
  static constexpr const char* kGoTypeName = "*vcenter.VMURL";

  std::string Scheme() const override { return kVMURLScheme; }
  // vspherevm://MORefOrName?Performance=B&Network=B
  std::string String() const override;
  // Only MORefOrName, CollectScriptPath, Performance and Network.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override;

  std::string MORefOrName;
  std::string User;  // guest login
  std::string Password;
  std::string CollectScriptPath;
  bool Performance = false;
  bool Network = false;
  bool DisableCsharpCompilation = false;
  bool RunScriptWithLowPriority = false;
};
KAVET_JSON_FIELDS(VMURL, MORefOrName, User, Password, CollectScriptPath, Performance, Network,
                  DisableCsharpCompilation, RunScriptWithLowPriority)

class ESXURL final : public asseturl::JSONPart<ESXURL> {
 public:
  static constexpr const char* kGoTypeName = "*vcenter.ESXURL";

  std::string Scheme() const override { return kESXURLScheme; }
  std::string String() const override { return std::string(kESXURLScheme) + "://" + ESXID; }
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<ESXURL>(*this);
  }

  std::string ESXID;  // the host's reference value
};
KAVET_JSON_FIELDS(ESXURL, ESXID)

// Only read back from stored URLs; nothing builds one.
class AllVMsURL final : public asseturl::JSONPart<AllVMsURL> {
 public:
  static constexpr const char* kGoTypeName = "*vcenter.AllVMsURL";

  std::string Scheme() const override { return kAllVMsURLScheme; }
  std::string String() const override { return std::string(kAllVMsURLScheme) + "://" + OsFamily; }
  // OsFamily, Verbose, MaxParallelism and CollectScriptPath.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override;

  std::string OsFamily;
  bool Verbose = false;
  uint8_t MaxParallelism = 0;
  std::string User;
  std::string Password;
  std::string CollectScriptPath;
};
KAVET_JSON_FIELDS(AllVMsURL, OsFamily, Verbose, MaxParallelism, User, Password, CollectScriptPath)

// Registers ESXURL; URL (also under "vcenters"); VMURL; AllVMsURL, in that order. Idempotent;
// start-up only.
void Register();

}  // namespace kavet::vcenter
