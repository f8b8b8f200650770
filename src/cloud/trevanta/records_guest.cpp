// JSON tables and codecs of the guest operating system records.
#include "cloud/trevanta/internal/record_table.h"

namespace kavet::trevanta {

// Several guest list records carry two vectors under separate keys: RunningProcessList has
// "entries" and "processes", and RunningServiceList has "entries" and "services". Each key has its
// own row, so a reply using either key fills only its matching member. Pid in RunningProcess,
// RunningService and NetworkConnection carries ",string", which marks the member quoted. The
// steered encoder then uses the member's quoted encoder when its codec has one. Keys fall back to
// ASCII-case-insensitive matching, so "Pid" in a reply still fills Pid.
KAVET_TRV_JSON_FIELDS(FstabEntry, (File, "file,omitempty"), (Freq, "freq,omitempty"),
    (Mntops, "mntops,omitempty"), (Passno, "passno,omitempty"), (Spec, "spec,omitempty"),
    (Vfstype, "vfstype,omitempty"))
KAVET_TRV_JSON_FIELDS(FstabEntryList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(HostsEntry, (HostNames, "hostNames,omitempty"), (Ip, "ip,omitempty"))
KAVET_TRV_JSON_FIELDS(HostsEntryList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(NfsExport, (ExportDirectory, "exportDirectory,omitempty"),
    (Hosts, "hosts,omitempty"))
KAVET_TRV_JSON_FIELDS(NfsExportList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(Selinux, (Enabled, "enabled,omitempty"), (Mode, "mode,omitempty"))
KAVET_TRV_JSON_FIELDS(GuestConfigDetails, (Fstab, "fstab,omitempty"), (Hosts, "hosts,omitempty"),
    (Issue, "issue,omitempty"), (NfsExports, "nfsExports,omitempty"),
    (Selinux, "selinux,omitempty"), (SelinuxMode, "selinuxMode,omitempty"))
KAVET_TRV_JSON_FIELDS(GuestInstalledApplication, (ApplicationName, "applicationName,omitempty"),
    (InstallTime, "installTime,omitempty"), (Licenses, "licenses,omitempty"),
    (Name, "name,omitempty"), (Path, "path,omitempty"), (Time, "time,omitempty"),
    (Vendor, "vendor,omitempty"), (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(GuestInstalledApplicationList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(OpenFileDetails, (Command, "command,omitempty"),
    (FilePath, "filePath,omitempty"), (FileType, "fileType,omitempty"), (User, "user,omitempty"))
KAVET_TRV_JSON_FIELDS(OpenFileList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(RunningProcess, (Attributes, "attributes,omitempty"),
    (Cmdline, "cmdline,omitempty"), (ExePath, "exePath,omitempty"), (Pid, "pid,omitempty,string"),
    (User, "user,omitempty"))
KAVET_TRV_JSON_FIELDS(RunningProcessList, (Entries, "entries,omitempty"),
    (Processes, "processes,omitempty"))
KAVET_TRV_JSON_FIELDS(RunningService, (Cmdline, "cmdline,omitempty"),
    (ExePath, "exePath,omitempty"), (Name, "name,omitempty"), (Pid, "pid,omitempty,string"),
    (ServiceName, "serviceName,omitempty"), (StartMode, "startMode,omitempty"),
    (State, "state,omitempty"), (Status, "status,omitempty"))
KAVET_TRV_JSON_FIELDS(RunningServiceList, (Entries, "entries,omitempty"),
    (Services, "services,omitempty"))
KAVET_TRV_JSON_FIELDS(NetworkConnection, (LocalIpAddress, "localIpAddress,omitempty"),
    (LocalPort, "localPort,omitempty"), (Pid, "pid,omitempty,string"),
    (ProcessName, "processName,omitempty"), (Protocol, "protocol,omitempty"),
    (RemoteIpAddress, "remoteIpAddress,omitempty"), (RemotePort, "remotePort,omitempty"),
    (State, "state,omitempty"))
KAVET_TRV_JSON_FIELDS(NetworkConnectionList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(TimeZone, (Id, "id,omitempty"), (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(DateTime, (Day, "day,omitempty"), (Hours, "hours,omitempty"),
    (Minutes, "minutes,omitempty"), (Month, "month,omitempty"), (Nanos, "nanos,omitempty"),
    (Seconds, "seconds,omitempty"), (TimeZone, "timeZone,omitempty"),
    (UtcOffset, "utcOffset,omitempty"), (Year, "year,omitempty"))
KAVET_TRV_JSON_FIELDS(Date, (Day, "day,omitempty"), (Month, "month,omitempty"),
    (Year, "year,omitempty"))
KAVET_TRV_JSON_FIELDS(RuntimeNetworkInfo, (Connections, "connections,omitempty"),
    (Netstat, "netstat,omitempty"), (NetstatTime, "netstatTime,omitempty"),
    (RawScanResult, "rawScanResult,omitempty"), (ScanTime, "scanTime,omitempty"))
KAVET_TRV_JSON_FIELDS(GuestRuntimeDetails, (Domain, "domain,omitempty"),
    (InstalledApps, "installedApps,omitempty"), (LastBootTime, "lastBootTime,omitempty"),
    (LastUptime, "lastUptime,omitempty"), (MachineName, "machineName,omitempty"),
    (NetworkInfo, "networkInfo,omitempty"), (OpenFileList, "openFileList,omitempty"),
    (Processes, "processes,omitempty"), (Services, "services,omitempty"))
KAVET_TRV_JSON_FIELDS(GuestOsDetails, (Config, "config,omitempty"), (Family, "family,omitempty"),
    (OsName, "osName,omitempty"), (Runtime, "runtime,omitempty"), (Version, "version,omitempty"))

}  // namespace kavet::trevanta
