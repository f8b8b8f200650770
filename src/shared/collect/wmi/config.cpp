/*
 * Builds the settings for one collection from a parsed asset URL. A random UUID names a working
 * folder under C:\temp and suffixes every registry value and file path inside it. The URL's
 * performance flag picks one of two embedded scripts, each with its own names and flags. The
 * result is returned by value and read by the command builders and the collector.
 */
#include "shared/collect/wmi/config.h"

#include "base/uuid.h"
#include "scripts/scripts.h"

namespace kavet::wmiconfig {

Config Load(const wmiurl::URL& url) {
  // Drawn once and reused in every name below, so the folder, the three registry values and the
  // three paths of one collection always carry the same suffix.
  const std::string id = UUID::NewRandom().String();
  const std::string dir = "C:\\temp\\" + id;
  Config c;
  c.RemoteTempDir = dir;
  c.TimeoutSeconds = 180;
  c.ForceTarCollectionScriptResult = url.ForceTarCollectionScriptResult;
  c.Remote = url.Remote;
  // Netstat is requested only for performance runs. The C# compilation, low-priority and stats
  // flags are copied only in the full branch, so a performance config keeps them false.
  if (url.Performance) {
    c.CollectionType = std::string(collect::kWMIPerformanceScript);
    c.CollectionScript = scripts::WindowsCollectPerformanceScript();
    c.CollectNetstat = url.Network;
    c.RegistryOutputValue = "kavet-windows-collect-performance-output-" + id;
    c.RegistryCollectionScriptValue = "kavet-windows-collect-performance-script-" + id;
    c.RegistryCollectionScriptResultValue = "kavet-windows-collect-performance-result-" + id;
    c.RemoteOutputPath = dir + "\\kavet-windows-collect-performance-output.txt";
    c.RemoteCollectionScriptPath = dir + "\\kavet-windows-collect-performance.ps1";
    c.RemoteCollectionScriptResultPath = dir + "\\kavet-windows-collect-performance-result";
  } else {
    c.CollectionType = std::string(collect::kWMIScript);
    c.CollectionScript = scripts::WindowsCollectScript();
    c.RegistryOutputValue = "kavet-windows-collect-output-" + id;
    c.RegistryCollectionScriptValue = "kavet-windows-collect-script-" + id;
    c.RegistryCollectionScriptResultValue = "kavet-windows-collect-result-" + id;
    c.RemoteOutputPath = dir + "\\kavet-windows-collect-output.txt";
    c.RemoteCollectionScriptPath = dir + "\\kavet-windows-collect.ps1";
    c.RemoteCollectionScriptResultPath = dir + "\\kavet-windows-collect-result";
    c.DisableCsharpCompilation = url.DisableCsharpCompilation;
    c.RunScriptWithLowPriority = url.LowPriority;
    c.CollectStats = url.CollectStats;
  }
  return c;
}

}  // namespace kavet::wmiconfig
