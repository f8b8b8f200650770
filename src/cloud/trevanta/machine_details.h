// The machine records of an asset frame: hardware, disks, platform, and the machine details
// that hold them with the guest OS and network records. Plain values; codecs in the package's
// .cpp files (see record_base.h).
#pragma once

#include "cloud/trevanta/guest_os.h"
#include "cloud/trevanta/network.h"
#include "cloud/trevanta/record_base.h"

namespace kavet::trevanta {

// Each KAVET_TRV_RECORD below becomes a struct with these members, then ForceSendFields and
// NullFields, and member-wise ==. The list at the end of the header declares EncodeJSON,
// MarshalJSON and UnmarshalJSON for every one of them. Empty text members such as BiosVersion are
// left out. To send one anyway, name it by its member name: ForceSendFields {"BiosVersion"} with
// an empty BiosVersion writes "biosVersion":"". Naming it in NullFields instead writes
// "biosVersion":null, and fails the encoding if BiosVersion is not empty.
KAVET_TRV_RECORD(BiosDetails,
    std::string BiosManufacturer;
    std::string BiosName;
    std::string BiosReleaseDate;
    std::string BiosVersion;
    std::string Id;
    std::string Manufacturer;
    std::string ReleaseTime;
    std::string SmbiosUuid;
    std::string Version;)
KAVET_TRV_RECORD(MachineArchitectureDetails,
    std::optional<BiosDetails> Bios;
    std::string CpuArchitecture;
    std::string CpuManufacturer;
    std::string CpuName;
    int64_t CpuSocketCount = 0;
    int64_t CpuThreadCount = 0;
    std::string FirmwareType;
    std::string Hyperthreading;
    std::string Vendor;)
struct DiskPartition;
// DiskPartitionList and DiskPartition refer to each other, so partitions nest to any depth: a
// partition's SubPartitions holds a list whose Entries are partitions again. The list comes first,
// around a vector of the still-incomplete DiskPartition, which std::vector permits. That order is
// needed because DiskPartition holds the list in a std::optional, which needs the complete type.
// CapacityBytes and FreeBytes carry the ",string" option in their table, so they travel as JSON
// text. A zero in either is left out unless forced.
KAVET_TRV_RECORD(DiskPartitionList, std::vector<DiskPartition> Entries;)
KAVET_TRV_RECORD(DiskPartition,
    int64_t CapacityBytes = 0;  // integer as text
    std::string FileSystem;
    int64_t FreeBytes = 0;  // integer as text
    std::string MountPoint;
    std::optional<DiskPartitionList> SubPartitions;
    std::string Type;
    std::string TypeCategory;
    std::string Uuid;)
KAVET_TRV_RECORD(DiskPartitionDetails,
    int64_t FreeSpaceBytes = 0;  // integer as text
    std::optional<DiskPartitionList> Partitions;
    int64_t TotalCapacityBytes = 0;  // integer as text
)
KAVET_TRV_RECORD(VmwareDiskConfig,
    std::string BackingType;
    std::string RdmCompatibility;
    std::string RdmCompatibilityMode;
    bool Shared = false;
    std::string VmdkDiskMode;
    std::string VmdkMode;)
KAVET_TRV_RECORD(DiskEntry,
    int64_t CapacityBytes = 0;  // integer as text
    std::string DiskLabel;
    std::string DiskLabelType;
    int64_t FreeSpaceBytes = 0;  // integer as text
    std::string HwAddress;
    std::string InterfaceType;
    std::optional<DiskPartitionList> Partitions;
    std::string Status;
    int64_t TotalCapacityBytes = 0;  // integer as text
    int64_t TotalFreeBytes = 0;  // integer as text
    std::optional<VmwareDiskConfig> Vmware;)
KAVET_TRV_RECORD(DiskEntryList, std::vector<DiskEntry> Entries;)
KAVET_TRV_RECORD(MachineDiskDetails,
    std::optional<DiskEntryList> Disks;
    std::string RawScanResult;
    int64_t TotalCapacityBytes = 0;  // integer as text
    int64_t TotalFreeBytes = 0;  // integer as text
)
KAVET_TRV_RECORD(AwsEc2PlatformDetails,
    std::string Hyperthreading;
    std::string Location;
    std::string MachineTypeLabel;)
KAVET_TRV_RECORD(AzureVmPlatformDetails,
    std::string Hyperthreading;
    std::string Location;
    std::string MachineTypeLabel;
    std::string ProvisioningState;)
KAVET_TRV_RECORD(GenericPlatformDetails, std::string Hyperthreading; std::string Location;)
KAVET_TRV_RECORD(PhysicalPlatformDetails, std::string Hyperthreading; std::string Location;)
KAVET_TRV_RECORD(VmwarePlatformDetails,
    std::string EsxHyperthreading;
    std::string EsxVersion;
    std::string Osid;
    std::string VcenterFolder;
    std::string VcenterUri;
    std::string VcenterVersion;
    std::string VcenterVmId;)
KAVET_TRV_RECORD(PlatformDetails,
    std::optional<AwsEc2PlatformDetails> AwsEc2Details;
    std::optional<AzureVmPlatformDetails> AzureVmDetails;
    std::optional<GenericPlatformDetails> GenericDetails;
    std::optional<PhysicalPlatformDetails> PhysicalDetails;
    std::optional<VmwarePlatformDetails> VmwareDetails;)
KAVET_TRV_RECORD(MachineDetails,
    std::optional<MachineArchitectureDetails> Architecture;
    int64_t CoreCount = 0;
    std::string CreateTime;
    std::optional<DiskPartitionDetails> DiskPartitions;
    std::optional<MachineDiskDetails> Disks;
    std::optional<GuestOsDetails> GuestOs;
    std::string MachineName;
    int64_t MemoryMb = 0;
    std::optional<MachineNetworkDetails> Network;
    std::optional<PlatformDetails> Platform;
    std::string PowerState;
    std::string Uuid;)

#define KAVET_TRV_MACHINE_RECORDS(X) \
  X(BiosDetails) \
  X(MachineArchitectureDetails) \
  X(DiskPartitionList) \
  X(DiskPartition) \
  X(DiskPartitionDetails) \
  X(VmwareDiskConfig) \
  X(DiskEntry) \
  X(DiskEntryList) \
  X(MachineDiskDetails) \
  X(AwsEc2PlatformDetails) \
  X(AzureVmPlatformDetails) \
  X(GenericPlatformDetails) \
  X(PhysicalPlatformDetails) \
  X(VmwarePlatformDetails) \
  X(PlatformDetails) \
  X(MachineDetails)

KAVET_TRV_MACHINE_RECORDS(KAVET_TRV_DECLARE_CODEC)

}  // namespace kavet::trevanta
