// The guest operating system records of an asset frame: configuration files, installed
// applications, processes, services, open files and network connections. Plain values; codecs
// in the package's .cpp files (see record_base.h).
#pragma once

#include "cloud/trevanta/record_base.h"

namespace kavet::trevanta {

// One row of a guest's fstab file, in the file's six columns: Spec is the device, File the mount
// point, Vfstype the file system type and Mntops the mount options. Freq and Passno are the dump
// and fsck pass numbers, both 0 until set. GuestConfigDetails holds these rows through an optional
// FstabEntryList. KAVET_TRV_GUEST_OS_RECORDS below declares the codec. In the package's field
// tables each member here has the scalar shape, and the encoder follows the record's
// ForceSendFields and NullFields lists when either is non-empty.
KAVET_TRV_RECORD(FstabEntry,
    std::string File;
    int64_t Freq = 0;
    std::string Mntops;
    int64_t Passno = 0;
    std::string Spec;
    std::string Vfstype;)
KAVET_TRV_RECORD(FstabEntryList, std::vector<FstabEntry> Entries;)
KAVET_TRV_RECORD(HostsEntry, StringList HostNames; std::string Ip;)
KAVET_TRV_RECORD(HostsEntryList, std::vector<HostsEntry> Entries;)
KAVET_TRV_RECORD(NfsExport, std::string ExportDirectory; StringList Hosts;)
KAVET_TRV_RECORD(NfsExportList, std::vector<NfsExport> Entries;)
KAVET_TRV_RECORD(Selinux, bool Enabled = false; std::string Mode;)
KAVET_TRV_RECORD(GuestConfigDetails,
    std::optional<FstabEntryList> Fstab;
    std::optional<HostsEntryList> Hosts;
    std::string Issue;
    std::optional<NfsExportList> NfsExports;
    std::optional<trevanta::Selinux> Selinux;
    std::string SelinuxMode;)
KAVET_TRV_RECORD(GuestInstalledApplication,
    std::string ApplicationName;
    std::string InstallTime;
    StringList Licenses;
    std::string Name;
    std::string Path;
    std::string Time;
    std::string Vendor;
    std::string Version;)
KAVET_TRV_RECORD(GuestInstalledApplicationList, std::vector<GuestInstalledApplication> Entries;)
KAVET_TRV_RECORD(OpenFileDetails,
    std::string Command;
    std::string FilePath;
    std::string FileType;
    std::string User;)
KAVET_TRV_RECORD(OpenFileList, std::vector<OpenFileDetails> Entries;)
KAVET_TRV_RECORD(RunningProcess,
    StringMap Attributes;
    std::string Cmdline;
    std::string ExePath;
    int64_t Pid = 0;  // integer as text
    std::string User;)
KAVET_TRV_RECORD(RunningProcessList,
    std::vector<RunningProcess> Entries;
    std::vector<RunningProcess> Processes;)
KAVET_TRV_RECORD(RunningService,
    std::string Cmdline;
    std::string ExePath;
    std::string Name;
    int64_t Pid = 0;  // integer as text
    std::string ServiceName;
    std::string StartMode;
    std::string State;
    std::string Status;)
KAVET_TRV_RECORD(RunningServiceList,
    std::vector<RunningService> Entries;
    std::vector<RunningService> Services;)
KAVET_TRV_RECORD(NetworkConnection,
    std::string LocalIpAddress;
    int64_t LocalPort = 0;
    int64_t Pid = 0;  // integer as text
    std::string ProcessName;
    std::string Protocol;
    std::string RemoteIpAddress;
    int64_t RemotePort = 0;
    std::string State;)
KAVET_TRV_RECORD(NetworkConnectionList, std::vector<NetworkConnection> Entries;)
KAVET_TRV_RECORD(TimeZone, std::string Id; std::string Version;)
KAVET_TRV_RECORD(DateTime,
    int64_t Day = 0;
    int64_t Hours = 0;
    int64_t Minutes = 0;
    int64_t Month = 0;
    int64_t Nanos = 0;
    int64_t Seconds = 0;
    std::optional<trevanta::TimeZone> TimeZone;
    std::string UtcOffset;
    int64_t Year = 0;)
KAVET_TRV_RECORD(Date, int64_t Day = 0; int64_t Month = 0; int64_t Year = 0;)
KAVET_TRV_RECORD(RuntimeNetworkInfo,
    std::optional<NetworkConnectionList> Connections;
    std::string Netstat;
    std::optional<DateTime> NetstatTime;
    std::string RawScanResult;
    std::string ScanTime;)
KAVET_TRV_RECORD(GuestRuntimeDetails,
    std::string Domain;
    std::optional<GuestInstalledApplicationList> InstalledApps;
    std::string LastBootTime;
    std::optional<Date> LastUptime;
    std::string MachineName;
    std::optional<RuntimeNetworkInfo> NetworkInfo;
    std::optional<trevanta::OpenFileList> OpenFileList;
    std::optional<RunningProcessList> Processes;
    std::optional<RunningServiceList> Services;)
KAVET_TRV_RECORD(GuestOsDetails,
    std::optional<GuestConfigDetails> Config;
    std::string Family;
    std::string OsName;
    std::optional<GuestRuntimeDetails> Runtime;
    std::string Version;)

#define KAVET_TRV_GUEST_OS_RECORDS(X) \
  X(FstabEntry) \
  X(FstabEntryList) \
  X(HostsEntry) \
  X(HostsEntryList) \
  X(NfsExport) \
  X(NfsExportList) \
  X(Selinux) \
  X(GuestConfigDetails) \
  X(GuestInstalledApplication) \
  X(GuestInstalledApplicationList) \
  X(OpenFileDetails) \
  X(OpenFileList) \
  X(RunningProcess) \
  X(RunningProcessList) \
  X(RunningService) \
  X(RunningServiceList) \
  X(NetworkConnection) \
  X(NetworkConnectionList) \
  X(TimeZone) \
  X(DateTime) \
  X(Date) \
  X(RuntimeNetworkInfo) \
  X(GuestRuntimeDetails) \
  X(GuestOsDetails)

KAVET_TRV_GUEST_OS_RECORDS(KAVET_TRV_DECLARE_CODEC)

}  // namespace kavet::trevanta
