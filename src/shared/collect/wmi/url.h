// The "wmi-script" asset URL part: a Windows guest reached over WMI, with the settings of one
// collection (full or performance, by queries or by the collection script). Register() enters
// the kind in the asset URL registry at start-up. Values are immutable once built and may be
// shared between threads.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::wmiurl {

inline constexpr char kScheme[] = "wmi-script";

class URL final : public asseturl::JSONPart<URL> {
 public:
  static constexpr const char* kGoTypeName = "*url.URL";

  std::string Scheme() const override { return kScheme; }
  // wmi-script://[user:@]host&Performance=B&Network=B; never the password.
  std::string String() const override;
  // Keeps only ServerHost, Performance, Network and ForceTarCollectionScriptResult.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override;

  std::string ServerHost;
  std::string UserName;
  std::string Password;
  bool Performance = false;
  bool Network = false;
  std::string DBEngine;
  std::string DBManualUniqueID;
  bool ForceTarCollectionScriptResult = false;
  bool DisableCsharpCompilation = false;
  bool LowPriority = false;
  bool CollectStats = false;
  bool Remote = false;  // true: WMI queries; false: the collection script on the guest
};

KAVET_JSON_FIELDS(URL, ServerHost, UserName, Password, Performance, Network, DBEngine,
                  DBManualUniqueID, ForceTarCollectionScriptResult, DisableCsharpCompilation,
                  LowPriority, CollectStats, Remote)

// Registers the kind under "wmi-script". Idempotent; start-up only.
void Register();

}  // namespace kavet::wmiurl
