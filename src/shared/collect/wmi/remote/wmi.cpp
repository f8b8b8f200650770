/*
 * Holds the fixed query tables and the collector that runs them. CollectWMI picks the performance
 * or full WMI table by the config's collection type. For each class it reads the rows through the
 * client, converts them to CSV and appends a zip entry, in table order. A full run then adds the
 * two registry tables. Every run ends with the empty "windows" entry and the start-time
 * "timestamp" before the archive is closed and returned.
 */
#include "shared/collect/wmi/remote/wmi.h"

#include "base/format.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/collect/wmi/files/csv.h"
#include "shared/collect/wmi/files/zip.h"

namespace kavet::wmiremote {

// Entry order in the archive follows this table. Win32_ComputerSystem is queried twice so the host
// name lands in its own entry. TCP connections come from a non-default namespace.
const std::vector<object>& fullObjects() {
  static const std::vector<object> t = {
      {"",
       "Win32_Process",
       {"ProcessId", "CommandLine", "ExecutablePath", "Name"},
       "wmi/processes.csv"},
      {"", "Win32_OperatingSystem", {"Caption", "Version", "OSArchitecture"}, "wmi/os.csv"},
      {"", "Win32_BIOS", {"Name", "Version", "Manufacturer", "ReleaseDate"}, "wmi/bios.csv"},
      {"",
       "Win32_NetworkAdapter",
       {"InterfaceIndex", "Index", "MACAddress", "PhysicalAdapter"},
       "wmi/networkAdapter.csv"},
      {"",
       "Win32_NetworkAdapterConfiguration",
       {"InterfaceIndex", "IPAddress", "IPSubnet", "DHCPEnabled", "DNSDomain", "DNSHostName",
        "DefaultIPGateway"},
       "wmi/networkAdapterConfig.csv"},
      {"",
       "Win32_ComputerSystem",
       {"Manufacturer", "NumberOfProcessors", "NumberOfLogicalProcessors"},
       "wmi/computerSystem.csv"},
      {"", "Win32_ComputerSystem", {"DNSHostName"}, "wmi/hostname.csv"},
      {"", "Win32_ComputerSystemProduct", {"IdentifyingNumber"}, "wmi/computerSystemProduct.csv"},
      {"", "Win32_DiskDrive", {"Name", "DeviceID", "InterfaceType", "Size"}, "wmi/diskDrives.csv"},
      {"",
       "Win32_LogicalDisk",
       {"Caption", "DriveType", "DeviceID", "FreeSpace", "FileSystem", "Size"},
       "wmi/diskPartitions.csv"},
      {"",
       "Win32_Processor",
       {"Name", "Architecture", "NumberOfLogicalProcessors", "Manufacturer"},
       "wmi/processors.csv"},
      {"", "Win32_PhysicalMemory", {"Capacity"}, "wmi/memory.csv"},
      {"",
       "Win32_Service",
       {"DisplayName", "State", "StartMode", "Status", "StartName", "ProcessId", "PathName"},
       "wmi/services.csv"},
      {"Root\\StandardCimv2",
       "MSFT_NetTCPConnection",
       {"LocalAddress", "LocalPort", "RemoteAddress", "RemotePort", "State", "OwningProcess"},
       "wmi/tcpConnections.csv"},
  };
  return t;
}

// A shorter run: three of the full queries plus four formatted performance-counter classes,
// written under performance/ instead of wmi/.
const std::vector<object>& performanceObjects() {
  static const std::vector<object> t = {
      {"",
       "Win32_NetworkAdapter",
       {"InterfaceIndex", "Index", "MACAddress", "PhysicalAdapter"},
       "wmi/networkAdapter.csv"},
      {"", "Win32_ComputerSystemProduct", {"IdentifyingNumber"}, "wmi/computerSystemProduct.csv"},
      {"Root\\StandardCimv2",
       "MSFT_NetTCPConnection",
       {"LocalAddress", "LocalPort", "RemoteAddress", "RemotePort", "State", "OwningProcess"},
       "wmi/tcpConnections.csv"},
      {"",
       "Win32_PerfFormattedData_PerfOS_Processor",
       {"Name", "PercentProcessorTime"},
       "performance/processors.csv"},
      {"",
       "Win32_PerfFormattedData_PerfOS_Memory",
       {"Name", "PercentCommittedBytesInUse"},
       "performance/memory.csv"},
      {"",
       "Win32_PerfFormattedData_PerfDisk_PhysicalDisk",
       {"Name", "DiskTransfersPerSec"},
       "performance/physicalDisks.csv"},
      {"",
       "Win32_PerfFormattedData_Tcpip_NetworkInterface",
       {"Name", "BytesSentPerSec", "BytesReceivedPersec"},
       "performance/networkInterfaces.csv"},
  };
  return t;
}

// Both views of the Uninstall key share one value list; the Wow6432Node key is where 64-bit
// Windows keeps the entries of 32-bit programs.
const std::vector<registryObject>& installedApplicationsObjects() {
  static const std::vector<std::string> fields = {
      "DisplayName",     "InstallSource", "Publisher", "DisplayVersion",
      "InstallLocation", "InstallDate",   "InstanceId"};
  static const std::vector<registryObject> t = {
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", fields, "reg/uninstall.csv"},
      {"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", fields,
       "reg/uninstall_wow64.csv"},
  };
  return t;
}

// No value names are listed, since the SQL Server client call takes only the key path.
const std::vector<registryObject>& sqlServerObjects() {
  static const std::vector<registryObject> t = {
      {"SOFTWARE\\Microsoft\\Microsoft SQL Server", {}, "reg/sqlservers.csv"},
      {"SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL Server", {}, "reg/sqlservers_wow64.csv"},
  };
  return t;
}

Result<std::string> CollectWMI(const Context& ctx, contract::Client& client,
                               const wmiconfig::Config& config, const Clock& clock) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("wmi-remote");
  // Wall time is kept for the timestamp entry. The steady clock measures elapsed time, so clock
  // changes during the run do not skew it.
  const Time start = clock.Now();
  const auto steadyStart = clock.SteadyNow();
  std::unique_ptr<wmifiles::ZipInMemory> zip = wmifiles::NewZipInMemory();
  const bool performance = config.CollectionType == collect::kWMIPerformanceScript;

  // A failed query only logs and moves on, but a failed CSV conversion or zip write aborts the
  // whole collection with no archive.
  for (const object& o : performance ? performanceObjects() : fullObjects()) {
    Result<contract::Rows> rows = client.WMIObject(ctx, o.nameSpace, o.className, o.fields);
    if (!rows) {
      log.Warning("Failed to collect wmi object, skipping", "namespace", o.nameSpace, "class",
                  o.className, "error", rows.error());
      continue;
    }
    Result<std::string> csv = wmifiles::AsCSV(*rows);
    if (!csv) return Errorf("failed to convert csv to bytes: %w", csv.error());
    if (Status st = zip->WriteFile(o.target, *csv); !st) return st.error();
  }

  if (!performance) {
    // Unlike the WMI loop, here a failed conversion is also only logged; just a zip write failure
    // is returned.
    auto add = [&](const registryObject& o, Result<contract::Rows> rows,
                   std::string_view failure) -> Status {
      if (!rows) {
        log.Warning(failure, "error", rows.error());
        return Ok();
      }
      Result<std::string> csv = wmifiles::AsCSV(*rows);
      if (!csv) {
        log.Warning("Failed to convert csv to bytes, skipping", "keyPath", o.keyPath, "error",
                    csv.error());
        return Ok();
      }
      return zip->WriteFile(o.target, *csv);
    };
    for (const registryObject& o : installedApplicationsObjects()) {
      if (Status st = add(o, client.InstalledApplicationsFromRegistry(ctx, o.keyPath, o.fields),
                          "Failed to collect installed applications, skipping");
          !st) {
        return st.error();
      }
    }
    for (const registryObject& o : sqlServerObjects()) {
      if (Status st = add(o, client.SQLServerFromRegistry(ctx, o.keyPath),
                          "Failed to collect SQL server instances, skipping");
          !st) {
        return st.error();
      }
    }
  }

  // The markers are written even when every query failed, so a run against a cancelled context
  // still yields a two-entry archive.
  if (Status st = zip->WriteFile("windows", ""); !st) {
    return Errorf("failed to write windows: %w", st.error());
  }
  // The start time is written in the local zone, so a start at Unix 1772373909 appears as its
  // local RFC 3339 text.
  if (Status st = zip->WriteFile("timestamp", FormatRFC3339(start.Local())); !st) {
    return Errorf("failed to write timestamp: %w", st.error());
  }
  Status closed = zip->Close();
  // Bytes is only asked for after a successful Close; a close failure is passed on as the error.
  Result<std::string> bytes = closed ? zip->Bytes() : Result<std::string>(closed.error());
  if (!bytes) return Errorf("failed to get zip bytes: %w", bytes.error());

  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - steadyStart)
          .count();
  // The reporter gets the elapsed milliseconds; with a fake clock whose steady time does not move
  // this reads 0.
  reporter::FromContextOrDiscard(ctx)->Raw(
      Sprintf("WMI collection finished successfully, elapsed MS: %d\n", elapsedMs));
  return bytes;
}

}  // namespace kavet::wmiremote
