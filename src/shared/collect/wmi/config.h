// The configuration of one WMI collection, derived from its asset URL when the collector is
// made: the collection type, the embedded script and its flags, and the names of the working
// files and registry values on the guest. Each Load draws a fresh UUID, so that collections
// never share a folder or a value name on a guest. Plain data.
#pragma once

#include <string>

#include "base/error.h"
#include "shared/collect/collect.h"
#include "shared/collect/wmi/url.h"

namespace kavet::wmiconfig {

struct Config {
  collect::CollectionType CollectionType;
  int TimeoutSeconds = 180;
  std::string CollectionScript;  // with its version hash
  bool CollectNetstat = false;
  std::string RegistryOutputValue;
  std::string RegistryCollectionScriptValue;
  std::string RegistryCollectionScriptResultValue;
  std::string RemoteTempDir;
  std::string RemoteOutputPath;
  std::string RemoteCollectionScriptPath;
  std::string RemoteCollectionScriptResultPath;
  bool ForceTarCollectionScriptResult = false;
  bool DisableCsharpCompilation = false;
  bool RunScriptWithLowPriority = false;
  bool CollectStats = false;
  bool Remote = false;
};

Config Load(const wmiurl::URL& url);

}  // namespace kavet::wmiconfig
