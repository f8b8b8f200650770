// The registered feature identifiers, in registry order, each with its value type. The list
// macro feeds both the identifier constants (kLogicalCPUCount, ...) and the registry table;
// the type column is only expanded where the value types are included.
#pragma once

#include <string_view>

// Each row `X(Name, Type)` is one feature. The rows' order is the registry order, and each
// expansion site decides what it does with a row. A new row therefore appears wherever the list is
// expanded, and its type must name a type known at any site that expands the type column. IDs are
// compared byte for byte, so renaming a row changes its stored ID. Stored JSON under the old name
// then fails in `UnmarshalFeatureValueFromJSON` with its "featureID might have changed" message.
#define KAVET_FEATURE_REGISTRY(X)                                  \
  X(LogicalCPUCount, int32_t)                                      \
  X(CPUSocketCount, int32_t)                                       \
  X(CPUName, std::string)                                          \
  X(CPUManufacturer, std::string)                                  \
  X(HardwareVendor, std::string)                                   \
  X(CPUArchitecture, std::string)                                  \
  X(CPUHyperthreading, CPUHyperthreadingSupport)                   \
  X(RAMSize, int64_t)                                              \
  X(NICs, NICsCollection)                                          \
  X(PrimaryMACAddress, net::HardwareAddr)                          \
  X(PrimaryIPAddress, net::IP)                                     \
  X(Disks, DiskInfosCollection)                                    \
  X(Partitions, ListOf<DiskPartitionInfo>)                    \
  X(MediaDevices, MediaDevicesCollection)                          \
  X(Firmware, FirmwareType)                                        \
  X(CPUUtilization, double)                                        \
  X(DiskIOPS, double)                                              \
  X(MemoryUtilization, double)                                     \
  X(NetworkUsage, NetworkUsageSample)                              \
  X(GuestOS, GuestOSType)                                          \
  X(IPAddresses, IPAddressesCollection)                            \
  X(MachineName, std::string)                                      \
  X(ServiceList, ServiceCollection)                                \
  X(ProcessList, ProcessesCollection)                              \
  X(ApplicationList, ApplicationCollection)                        \
  X(SystemDrive, std::string)                                      \
  X(BitLockerVolumes, BitLockerVolumesCollection)                  \
  X(VMName, std::string)                                           \
  X(VMMORef, std::string)                                          \
  X(ESXMORef, std::string)                                         \
  X(VCUUID, std::string)                                           \
  X(BIOSUUID, std::string)                                         \
  X(VCVersion, VersionRef)                                         \
  X(VCHost, std::string)                                           \
  X(VSphereStoragePath, std::string)                               \
  X(InventoryPath, std::string)                                    \
  X(GuestToolsVersion, int32_t)                                    \
  X(ESXHost, std::string)                                          \
  X(ESXVersion, VersionRef)                                        \
  X(ESXCPUHyperthreadingActive, bool)                              \
  X(InventoryPerfSamples, ListOf<InventoryPerfSample>)        \
  X(HVXVMLabels, StringMap)                                        \
  X(AWSRegion, std::string)                                        \
  X(AWSAccountID, std::string)                                     \
  X(AWSHyperthreading, bool)                                       \
  X(AWSInstanceType, std::string)                                  \
  X(AWSTags, StringMap)                                            \
  X(DatabasePlatform, DatabasePlatformType)                        \
  X(DatabaseEngine, DatabaseEngineType)                            \
  X(DatabaseName, std::string)                                     \
  X(DatabaseGeneratedID, std::string)                              \
  X(DatabaseManualUniqueID, std::string)                           \
  X(DatabaseVersion, std::string)                                  \
  X(DatabaseEdition, std::string)                                  \
  X(DatabaseDiskAllocatedBytes, int64_t)                           \
  X(DatabaseDiskFreeBytes, int64_t)                                \
  X(DatabasePhysicalCoreCount, int64_t)                            \
  X(DatabaseCoreCount, int64_t)                                    \
  X(DatabaseMemoryBytes, int64_t)                                  \
  X(S3BucketARN, std::string)                                      \
  X(S3BucketName, std::string)                                     \
  X(S3NumberOfObjects, int64_t)                                    \
  X(S3SizeBytes, Int64Map)                                         \
  X(S3VersioningEnabled, bool)                                     \
  X(AWSEKSClusterARN, std::string)                                 \
  X(GenericAssetPayload, AssetFrameRef)                            \
  X(AssetFrame, std::string)                                       \
  X(AzureLocation, std::string)                                    \
  X(AzureMachineType, std::string)                                 \
  X(AzureProvisioningState, std::string)                           \
  X(AzureSubscriptionID, std::string)                              \
  X(AzureResourceGroupID, std::string)                             \
  X(AzureTags, StringMap)                                          \
  X(AzureHyperthreading, bool)                                     \
  X(FSTab, Mounts)                                                 \
  X(OSIssue, std::string)                                          \
  X(Exports, NFSExports)                                           \
  X(Timestamp, Time)                                               \
  X(NetStat, ConnectionsCollection)                                \
  X(SeStatus, SEStatusInfo)                                        \
  X(LsOf, OpenFilesCollection)                                     \
  X(KernelModules, ModulesCollection)                              \
  X(HostsFile, HostEntriesCollection)                              \
  X(DiskUsage, DiskUsageInfoCollection)                            \
  X(Drivers, DriversCollection)                                    \
  X(IISSiteName, std::string)                                      \
  X(IISAppPath, std::string)                                       \
  X(IISVirtDirs, ListOf<IISVirtualDirectory>)                 \
  X(IISVirtDirPathInfos, IISPathInfos)                             \
  X(IISVirtDirWebConfigs, IISWebConfigs)                           \
  X(IISAppApplicationPool, IISApplicationPool)                     \
  X(TomcatProcess, PsInfo)                                         \
  X(TomcatVersion, VersionRef)                                     \
  X(TomcatJavaVersion, VersionRef)                                 \
  X(TomcatServerConf, tomcat::Server)                              \
  X(TomcatServerDir, std::string)                                  \
  X(TomcatAppPath, std::string)                                    \
  X(JBossProcess, PsInfo)                                          \
  X(JBossVersion, VersionRef)                                      \
  X(JBossServerClass, JBossServerType)                             \
  X(JBossJavaVersion, VersionRef)                                  \
  X(JBossHomeDir, std::string)                                     \
  X(JBossServerBase, std::string)                                  \
  X(JBossAppPath, std::string)                                     \
  X(JBossServerBind, std::string)                                  \
  X(JBossKeyStore, ListOf<std::string>)                       \
  X(InstalledSoftwareName, std::string)                            \
  X(InstalledSoftwareVersion, VersionRef)                          \
  X(InstalledSoftwarePath, std::string)                            \
  X(InstalledSoftwareIsRunning, bool)                              \
  X(Platform, PlatformType)                                        \
  X(PlatformVMID, std::string)                                     \
  X(AvailableRawDataTypes, ListOf<std::string>)               \
  X(ApacheServerDir, std::string)                                  \
  X(ApacheVersion, VersionRef)                                     \
  X(ApacheVirtualHostConf, ApacheVirtualHost)                      \
  X(ApacheVirtualHostPath, std::string)                            \
  X(ApacheVirtualHostAddress, std::string)                         \
  X(ApacheModules, ListOf<std::string>)                       \
  X(ApachePHPVersion, VersionRef)                                  \
  X(WordPressVersion, VersionRef)                                  \
  X(WordPressPlugins, ListOf<std::string>)                    \
  X(WebSphereInstallationPath, std::string)                        \
  X(WebSphereInstallationProfile, std::string)                     \
  X(WebSphereVersion, VersionRef)                                  \
  X(InstanceStatus, InstanceStatusType)                            \
  X(BIOSDate, date::Date)                                          \
  X(BIOSVersion, std::string)                                      \
  X(BIOSVendor, std::string)                                       \
  X(BIOSName, std::string)                                         \
  X(NUMANodeCount, uint32_t)                                        \
  X(MachineID, std::string)

namespace kavet::features {

// Keeps only the name: `X(RAMSize, int64_t)` becomes `kRAMSize` holding "RAMSize". The type is
// dropped, so this header needs none of the value types. The helper macro is undefined right after
// use, so it does not leak to includers.
#define KAVET_FEATURE_ID_CONSTANT(Name, Type) inline constexpr std::string_view k##Name = #Name;
KAVET_FEATURE_REGISTRY(KAVET_FEATURE_ID_CONSTANT)
#undef KAVET_FEATURE_ID_CONSTANT

}  // namespace kavet::features
