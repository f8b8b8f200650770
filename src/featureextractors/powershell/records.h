// The record shapes of the CSV exports of the Windows collection, one per export (or group
// of exports), each field bound to its column by name. InterfaceIndex is read at full width in
// both adapter records, so the adapter-to-configuration join cannot wrap at 256.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "featureextractors/powershell/csv.h"

namespace kavet::featureextractors::powershell {

// wmi/networkAdapter.csv
struct networkAdapterWMI {
  // Declares the typed rows the CSV reader fills, one struct per export or shared shape. Each
  // Columns() ties a field to a header name, which often differs from the field's own name. The
  // reader converts each cell to the type of its field, so that type sets how a cell is read:
  // integers, floating point, bools and plain text. Several exports keep numbers as text, which
  // leaves any conversion to the provider. The providers join rows across shapes by their integer
  // keys, as the connection table does by PID.
  uint64_t InterfaceIndex = 0;
  // Held in 8 bits, so this column covers 0 to 255, unlike InterfaceIndex.
  uint8_t Index = 0;
  std::string MACAddress;
  // Bound to the header "PhysicalAdapter", not to the field's own name.
  bool IsPhysical = false;
  // A function-local static array, built once on first call with thread-safe initialisation; the
  // span stays valid for the program. The std::array count must equal the entries: adding an entry
  // without raising it will not compile, and raising it without adding an entry leaves
  // value-initialised CSVColumn slots at the end.
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 4> kColumns = {
        KAVET_CSV_COL(networkAdapterWMI, InterfaceIndex, "InterfaceIndex"),
        KAVET_CSV_COL(networkAdapterWMI, Index, "Index"),
        KAVET_CSV_COL(networkAdapterWMI, MACAddress, "MACAddress"),
        KAVET_CSV_COL(networkAdapterWMI, IsPhysical, "PhysicalAdapter"),
    };
    return kColumns;
  }
};

// wmi/networkAdapterConfig.csv
struct networkAdapterConfigWMI {
  // Same width and type as networkAdapterWMI::InterfaceIndex, so equal indexes compare equal in
  // the join.
  uint64_t InterfaceIndex = 0;
  // Each is kept as one string, and nothing in this shape splits a cell that holds several
  // addresses or masks.
  std::string IPAddress;
  std::string IPSubnet;
  bool DHCPEnabled = false;
  std::string DNSDomain;
  std::string DNSHostName;
  std::string DefaultIPGateway;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 7> kColumns = {
        KAVET_CSV_COL(networkAdapterConfigWMI, InterfaceIndex, "InterfaceIndex"),
        KAVET_CSV_COL(networkAdapterConfigWMI, IPAddress, "IPAddress"),
        KAVET_CSV_COL(networkAdapterConfigWMI, IPSubnet, "IPSubnet"),
        KAVET_CSV_COL(networkAdapterConfigWMI, DHCPEnabled, "DHCPEnabled"),
        KAVET_CSV_COL(networkAdapterConfigWMI, DNSDomain, "DNSDomain"),
        KAVET_CSV_COL(networkAdapterConfigWMI, DNSHostName, "DNSHostName"),
        KAVET_CSV_COL(networkAdapterConfigWMI, DefaultIPGateway, "DefaultIPGateway"),
    };
    return kColumns;
  }
};

// wmi/os.csv
struct os {
  // Filled from the "Caption" header, not from a "Name" column.
  std::string Name;
  std::string Version;
  std::string OSArchitecture;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 3> kColumns = {
        KAVET_CSV_COL(os, Name, "Caption"),
        KAVET_CSV_COL(os, Version, "Version"),
        KAVET_CSV_COL(os, OSArchitecture, "OSArchitecture"),
    };
    return kColumns;
  }
};

// wmi/os.csv
struct systemDrive {
  // A second shape over wmi/os.csv that binds only this one column.
  std::string SystemDrive;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 1> kColumns = {
        KAVET_CSV_COL(systemDrive, SystemDrive, "SystemDrive"),
    };
    return kColumns;
  }
};

// ps/psversiontable.csv
struct psVersionTable {
  std::string BuildVersion;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 1> kColumns = {
        KAVET_CSV_COL(psVersionTable, BuildVersion, "BuildVersion"),
    };
    return kColumns;
  }
};

// wmi/computerSystemProduct.csv
struct computerSystemProduct {
  // Kept as the exported text, with no parsing as a number or a UUID.
  std::string IdentifyingNumber;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 1> kColumns = {
        KAVET_CSV_COL(computerSystemProduct, IdentifyingNumber, "IdentifyingNumber"),
    };
    return kColumns;
  }
};

// wmi/bios.csv
struct bios {
  std::string Name;
  std::string Version;
  std::string Manufacturer;
  std::string ReleaseDate;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 4> kColumns = {
        KAVET_CSV_COL(bios, Name, "Name"),
        KAVET_CSV_COL(bios, Version, "Version"),
        KAVET_CSV_COL(bios, Manufacturer, "Manufacturer"),
        KAVET_CSV_COL(bios, ReleaseDate, "ReleaseDate"),
    };
    return kColumns;
  }
};

// wmi/hostname.csv
struct hostnameWMI {
  std::string DNSHostName;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 1> kColumns = {
        KAVET_CSV_COL(hostnameWMI, DNSHostName, "DNSHostName"),
    };
    return kColumns;
  }
};

// wmi/computerSystem.csv
struct computerSystem {
  std::string Manufacturer;
  // Both processor counts are kept as text, so the read does no number conversion on them.
  std::string NumberOfProcessors;
  std::string NumberOfLogicalProcessors;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 3> kColumns = {
        KAVET_CSV_COL(computerSystem, Manufacturer, "Manufacturer"),
        KAVET_CSV_COL(computerSystem, NumberOfProcessors, "NumberOfProcessors"),
        KAVET_CSV_COL(computerSystem, NumberOfLogicalProcessors, "NumberOfLogicalProcessors"),
    };
    return kColumns;
  }
};

// wmi/processors.csv; performance/processors.csv
struct processor {
  // One shape for two exports: the WMI list and the performance counters.
  std::string Name;
  std::string Architecture;
  std::string NumberOfLogicalProcessors;
  // Kept as text, like the other values of this shape.
  std::string PercentProcessorTime;
  std::string Manufacturer;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 5> kColumns = {
        KAVET_CSV_COL(processor, Name, "Name"),
        KAVET_CSV_COL(processor, Architecture, "Architecture"),
        KAVET_CSV_COL(processor, NumberOfLogicalProcessors, "NumberOfLogicalProcessors"),
        KAVET_CSV_COL(processor, PercentProcessorTime, "PercentProcessorTime"),
        KAVET_CSV_COL(processor, Manufacturer, "Manufacturer"),
    };
    return kColumns;
  }
};

// wmi/diskDrives.csv
struct diskDriveWMI {
  std::string Name;
  // ID comes from "DeviceID", Type from "InterfaceType" and SizeBytes from "Size".
  std::string ID;
  std::string Type;
  int64_t SizeBytes = 0;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 4> kColumns = {
        KAVET_CSV_COL(diskDriveWMI, Name, "Name"),
        KAVET_CSV_COL(diskDriveWMI, ID, "DeviceID"),
        KAVET_CSV_COL(diskDriveWMI, Type, "InterfaceType"),
        KAVET_CSV_COL(diskDriveWMI, SizeBytes, "Size"),
    };
    return kColumns;
  }
};

// csharp/drives.csv
struct diskCSharp {
  std::string Name;
  // Read as a signed 64-bit integer.
  int64_t TotalSize = 0;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 2> kColumns = {
        KAVET_CSV_COL(diskCSharp, Name, "Name"),
        KAVET_CSV_COL(diskCSharp, TotalSize, "TotalSize"),
    };
    return kColumns;
  }
};

// wmi/diskPartitions.csv
struct diskPartitionWMI {
  std::string Caption;
  // A 32-bit integer code, not a name.
  int32_t DriveType = 0;
  std::string DeviceID;
  std::string VolumeName;
  std::string FileSystem;
  // Size and FreeSpace are signed 64-bit integers.
  int64_t Size = 0;
  int64_t FreeSpace = 0;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 7> kColumns = {
        KAVET_CSV_COL(diskPartitionWMI, Caption, "Caption"),
        KAVET_CSV_COL(diskPartitionWMI, DriveType, "DriveType"),
        KAVET_CSV_COL(diskPartitionWMI, DeviceID, "DeviceID"),
        KAVET_CSV_COL(diskPartitionWMI, VolumeName, "VolumeName"),
        KAVET_CSV_COL(diskPartitionWMI, FileSystem, "FileSystem"),
        KAVET_CSV_COL(diskPartitionWMI, Size, "Size"),
        KAVET_CSV_COL(diskPartitionWMI, FreeSpace, "FreeSpace"),
    };
    return kColumns;
  }
};

// csharp/memoryStatus.csv
struct memoryStatus {
  // Unsigned, unlike the signed sizes of the WMI shapes.
  uint64_t TotalPhys = 0;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 1> kColumns = {
        KAVET_CSV_COL(memoryStatus, TotalPhys, "TotalPhys"),
    };
    return kColumns;
  }
};

// wmi/memory.csv
struct memoryWMI {
  // Filled from the "Capacity" header.
  int64_t Size = 0;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 1> kColumns = {
        KAVET_CSV_COL(memoryWMI, Size, "Capacity"),
    };
    return kColumns;
  }
};

// performance/memory.csv
struct memory {
  std::string Name;
  // Kept as text, not as a number.
  std::string PercentCommittedBytesInUse;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 2> kColumns = {
        KAVET_CSV_COL(memory, Name, "Name"),
        KAVET_CSV_COL(memory, PercentCommittedBytesInUse, "PercentCommittedBytesInUse"),
    };
    return kColumns;
  }
};

// performance/physicalDisks.csv
struct physicalDisk {
  std::string Name;
  // Kept as text, not as a number.
  std::string DiskTransfersPerSec;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 2> kColumns = {
        KAVET_CSV_COL(physicalDisk, Name, "Name"),
        KAVET_CSV_COL(physicalDisk, DiskTransfersPerSec, "DiskTransfersPerSec"),
    };
    return kColumns;
  }
};

// performance/networkInterfaces.csv
struct networkInterface {
  std::string Name;
  // Floating point, so fractional per-second rates are kept as they are.
  double BytesSentPerSec = 0;
  double BytesReceivedPersec = 0;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 3> kColumns = {
        KAVET_CSV_COL(networkInterface, Name, "Name"),
        KAVET_CSV_COL(networkInterface, BytesSentPerSec, "BytesSentPerSec"),
        KAVET_CSV_COL(networkInterface, BytesReceivedPersec, "BytesReceivedPersec"),
    };
    return kColumns;
  }
};

// wmi/tcpConnections.csv
struct tcpConnection {
  // Filled from "OwningProcess"; it is the key matched against processNameWMI::PID, and a PID with
  // no process row leaves the program name empty.
  int64_t PID = 0;
  // A WMI state number that tcpStateName maps to text: 1 to 12 have names, and any other value
  // becomes "UNKNOWN".
  int64_t State = 0;
  // Address and port stay apart here and are joined later, with brackets added for an address that
  // contains a colon.
  std::string LocalAddress;
  int64_t LocalPort = 0;
  std::string RemoteAddress;
  int64_t RemotePort = 0;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 6> kColumns = {
        KAVET_CSV_COL(tcpConnection, PID, "OwningProcess"),
        KAVET_CSV_COL(tcpConnection, State, "State"),
        KAVET_CSV_COL(tcpConnection, LocalAddress, "LocalAddress"),
        KAVET_CSV_COL(tcpConnection, LocalPort, "LocalPort"),
        KAVET_CSV_COL(tcpConnection, RemoteAddress, "RemoteAddress"),
        KAVET_CSV_COL(tcpConnection, RemotePort, "RemotePort"),
    };
    return kColumns;
  }
};

// wmi/processes.csv
struct processWMI {
  // Filled from "ProcessId", the same header processNameWMI reads.
  int64_t PID = 0;
  std::string CommandLine;
  std::string ExecutablePath;
  std::string Name;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 4> kColumns = {
        KAVET_CSV_COL(processWMI, PID, "ProcessId"),
        KAVET_CSV_COL(processWMI, CommandLine, "CommandLine"),
        KAVET_CSV_COL(processWMI, ExecutablePath, "ExecutablePath"),
        KAVET_CSV_COL(processWMI, Name, "Name"),
    };
    return kColumns;
  }
};

// wmi/processes.csv as the connection table reads it: the columns of processWMI that it uses,
// converted by the same rules, so a file fails or passes as it would whole.
struct processNameWMI {
  // Key of the PID-to-name map built for connections; when a PID repeats, the later row's name
  // replaces the earlier.
  int64_t PID = 0;
  std::string Name;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 2> kColumns = {
        KAVET_CSV_COL(processNameWMI, PID, "ProcessId"),
        KAVET_CSV_COL(processNameWMI, Name, "Name"),
    };
    return kColumns;
  }
};

// ps/processes.csv
struct processPS {
  // Filled from the header "Id", not from "ProcessId" as in the WMI shapes.
  int64_t PID = 0;
  std::string Path;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 2> kColumns = {
        KAVET_CSV_COL(processPS, PID, "Id"),
        KAVET_CSV_COL(processPS, Path, "Path"),
    };
    return kColumns;
  }
};

// wmi/services.csv
struct serviceWMI {
  std::string DisplayName;
  std::string State;
  std::string StartMode;
  std::string Status;
  std::string StartName;
  // Filled from "ProcessId"; it is the only integer column of this shape.
  int64_t ProcessID = 0;
  std::string PathName;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 7> kColumns = {
        KAVET_CSV_COL(serviceWMI, DisplayName, "DisplayName"),
        KAVET_CSV_COL(serviceWMI, State, "State"),
        KAVET_CSV_COL(serviceWMI, StartMode, "StartMode"),
        KAVET_CSV_COL(serviceWMI, Status, "Status"),
        KAVET_CSV_COL(serviceWMI, StartName, "StartName"),
        KAVET_CSV_COL(serviceWMI, ProcessID, "ProcessId"),
        KAVET_CSV_COL(serviceWMI, PathName, "PathName"),
    };
    return kColumns;
  }
};

// reg/uninstall.csv; reg/uninstall_wow64.csv
struct applicationCSV {
  std::string DisplayName;
  std::string InstallSource;
  std::string Publisher;
  std::string DisplayVersion;
  std::string InstallLocation;
  std::string InstallDate;
  // Bound to "InstanceId", whose case differs from the field name.
  std::string InstanceID;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 7> kColumns = {
        KAVET_CSV_COL(applicationCSV, DisplayName, "DisplayName"),
        KAVET_CSV_COL(applicationCSV, InstallSource, "InstallSource"),
        KAVET_CSV_COL(applicationCSV, Publisher, "Publisher"),
        KAVET_CSV_COL(applicationCSV, DisplayVersion, "DisplayVersion"),
        KAVET_CSV_COL(applicationCSV, InstallLocation, "InstallLocation"),
        KAVET_CSV_COL(applicationCSV, InstallDate, "InstallDate"),
        KAVET_CSV_COL(applicationCSV, InstanceID, "InstanceId"),
    };
    return kColumns;
  }
};

// ps/bitlocker_volumes.csv
struct bitLockerVolume {
  std::string MountPoint;
  std::string VolumeStatus;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 2> kColumns = {
        KAVET_CSV_COL(bitLockerVolume, MountPoint, "MountPoint"),
        KAVET_CSV_COL(bitLockerVolume, VolumeStatus, "VolumeStatus"),
    };
    return kColumns;
  }
};

// sqlserver/sqlservers.csv
struct sqlServersSKUs {
  // The instance ID that a licence map files its SKU name under when no registry export is in the
  // archive.
  std::string InstanceID;
  // Read from the header "SKUNAME", in upper case, unlike the "SKUName" of sqlServerRegistry.
  std::string SKUName;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 2> kColumns = {
        KAVET_CSV_COL(sqlServersSKUs, InstanceID, "InstanceID"),
        KAVET_CSV_COL(sqlServersSKUs, SKUName, "SKUNAME"),
    };
    return kColumns;
  }
};

// reg/sqlservers.csv; reg/sqlservers_wow64.csv
struct sqlServerRegistry {
  // The instance ID that a licence map built from the registry exports files its edition or SKU
  // name under.
  std::string InstanceID;
  std::string SKUName;
  // Edition and SKUName are kept side by side as text.
  std::string Edition;
  static std::span<const CSVColumn> Columns() {
    static const std::array<CSVColumn, 3> kColumns = {
        KAVET_CSV_COL(sqlServerRegistry, InstanceID, "InstanceID"),
        KAVET_CSV_COL(sqlServerRegistry, SKUName, "SKUName"),
        KAVET_CSV_COL(sqlServerRegistry, Edition, "Edition"),
    };
    return kColumns;
  }
};

}  // namespace kavet::featureextractors::powershell
