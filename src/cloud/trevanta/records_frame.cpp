// JSON tables and codecs of the frame, machine, network and performance records.
#include "cloud/trevanta/internal/record_table.h"

namespace kavet::trevanta {

// Each pair ties a member to its JSON key and options. ForceSendFields and NullFields names are
// compared with the key whose first letter is upper-cased, so "machineDetails" is steered as
// "MachineDetails". DecodeJSON leaves the frame untouched on a JSON null and reports any
// non-object value as a mismatch. It matches keys exactly, then without regard to ASCII case, so
// "MachineDetails" in a reply still fills MachineDetails. For an object-of-texts member, Labels
// {"a":"1"} with NullFields {"Labels.b"} is written as {"a":"1","b":null}, merged in key order.
KAVET_TRV_JSON_FIELDS(AssetFrame, (Attributes, "attributes,omitempty"),
    (AwsApiGatewayRestApiDetails, "awsApiGatewayRestApiDetails,omitempty"),
    (AwsAppSyncGraphqlApiDetails, "awsAppSyncGraphqlApiDetails,omitempty"),
    (AwsApplicationLoadBalancerDetails, "awsApplicationLoadBalancerDetails,omitempty"),
    (AwsAthenaWorkGroupDetails, "awsAthenaWorkGroupDetails,omitempty"),
    (AwsAutoscalingGroupDetails, "awsAutoscalingGroupDetails,omitempty"),
    (AwsBatchComputeEnvironmentDetails, "awsBatchComputeEnvironmentDetails,omitempty"),
    (AwsCloudFrontDistributionDetails, "awsCloudFrontDistributionDetails,omitempty"),
    (AwsDynamodbTableDetails, "awsDynamodbTableDetails,omitempty"),
    (AwsEbsVolumeDetails, "awsEbsVolumeDetails,omitempty"),
    (AwsEcrRepositoryDetails, "awsEcrRepositoryDetails,omitempty"),
    (AwsEcsClusterDetails, "awsEcsClusterDetails,omitempty"),
    (AwsEcsTaskDefinitionDetails, "awsEcsTaskDefinitionDetails,omitempty"),
    (AwsEfsFileSystemDetails, "awsEfsFileSystemDetails,omitempty"),
    (AwsEksClusterDetails, "awsEksClusterDetails,omitempty"),
    (AwsElasticIpAddressDetails, "awsElasticIpAddressDetails,omitempty"),
    (AwsElasticNetworkInterfaceDetails, "awsElasticNetworkInterfaceDetails,omitempty"),
    (AwsElasticacheClusterDetails, "awsElasticacheClusterDetails,omitempty"),
    (AwsElbLoadBalancerDetails, "awsElbLoadBalancerDetails,omitempty"),
    (AwsEmrClusterDetails, "awsEmrClusterDetails,omitempty"),
    (AwsFirehoseDetails, "awsFirehoseDetails,omitempty"),
    (AwsGlueJobDetails, "awsGlueJobDetails,omitempty"),
    (AwsInternetGatewayDetails, "awsInternetGatewayDetails,omitempty"),
    (AwsKinesisStreamDetails, "awsKinesisStreamDetails,omitempty"),
    (AwsLambdaFunctionDetails, "awsLambdaFunctionDetails,omitempty"),
    (AwsNatGatewayDetails, "awsNatGatewayDetails,omitempty"),
    (AwsRedshiftDetails, "awsRedshiftDetails,omitempty"),
    (AwsRoute53HostedZoneDetails, "awsRoute53HostedZoneDetails,omitempty"),
    (AwsS3BucketDetails, "awsS3BucketDetails,omitempty"),
    (AwsSnsTopicDetails, "awsSnsTopicDetails,omitempty"),
    (AwsVpcDetails, "awsVpcDetails,omitempty"), (CollectionType, "collectionType,omitempty"),
    (DatabaseDeploymentDetails, "databaseDeploymentDetails,omitempty"),
    (DatabaseDetails, "databaseDetails,omitempty"),
    (HostingProviderDetails, "hostingProviderDetails,omitempty"), (Labels, "labels,omitempty"),
    (MachineDetails, "machineDetails,omitempty"),
    (PerformanceSamples, "performanceSamples,omitempty"), (ReportTime, "reportTime,omitempty"),
    (StructuredAttributes, "structuredAttributes,omitempty"), (TraceToken, "traceToken,omitempty"),
    (VirtualMachineDetails, "virtualMachineDetails,omitempty"))
KAVET_TRV_JSON_FIELDS(Frames, (FramesData, "framesData,omitempty"))

KAVET_TRV_JSON_FIELDS(BiosDetails, (BiosManufacturer, "biosManufacturer,omitempty"),
    (BiosName, "biosName,omitempty"), (BiosReleaseDate, "biosReleaseDate,omitempty"),
    (BiosVersion, "biosVersion,omitempty"), (Id, "id,omitempty"),
    (Manufacturer, "manufacturer,omitempty"), (ReleaseTime, "releaseTime,omitempty"),
    (SmbiosUuid, "smbiosUuid,omitempty"), (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(MachineArchitectureDetails, (Bios, "bios,omitempty"),
    (CpuArchitecture, "cpuArchitecture,omitempty"), (CpuManufacturer, "cpuManufacturer,omitempty"),
    (CpuName, "cpuName,omitempty"), (CpuSocketCount, "cpuSocketCount,omitempty"),
    (CpuThreadCount, "cpuThreadCount,omitempty"), (FirmwareType, "firmwareType,omitempty"),
    (Hyperthreading, "hyperthreading,omitempty"), (Vendor, "vendor,omitempty"))
KAVET_TRV_JSON_FIELDS(DiskPartitionList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(DiskPartition, (CapacityBytes, "capacityBytes,omitempty,string"),
    (FileSystem, "fileSystem,omitempty"), (FreeBytes, "freeBytes,omitempty,string"),
    (MountPoint, "mountPoint,omitempty"), (SubPartitions, "subPartitions,omitempty"),
    (Type, "type,omitempty"), (TypeCategory, "typeCategory,omitempty"), (Uuid, "uuid,omitempty"))
KAVET_TRV_JSON_FIELDS(DiskPartitionDetails, (FreeSpaceBytes, "freeSpaceBytes,omitempty,string"),
    (Partitions, "partitions,omitempty"),
    (TotalCapacityBytes, "totalCapacityBytes,omitempty,string"))
KAVET_TRV_JSON_FIELDS(VmwareDiskConfig, (BackingType, "backingType,omitempty"),
    (RdmCompatibility, "rdmCompatibility,omitempty"),
    (RdmCompatibilityMode, "rdmCompatibilityMode,omitempty"), (Shared, "shared,omitempty"),
    (VmdkDiskMode, "vmdkDiskMode,omitempty"), (VmdkMode, "vmdkMode,omitempty"))
KAVET_TRV_JSON_FIELDS(DiskEntry, (CapacityBytes, "capacityBytes,omitempty,string"),
    (DiskLabel, "diskLabel,omitempty"), (DiskLabelType, "diskLabelType,omitempty"),
    (FreeSpaceBytes, "freeSpaceBytes,omitempty,string"), (HwAddress, "hwAddress,omitempty"),
    (InterfaceType, "interfaceType,omitempty"), (Partitions, "partitions,omitempty"),
    (Status, "status,omitempty"), (TotalCapacityBytes, "totalCapacityBytes,omitempty,string"),
    (TotalFreeBytes, "totalFreeBytes,omitempty,string"), (Vmware, "vmware,omitempty"))
KAVET_TRV_JSON_FIELDS(DiskEntryList, (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(MachineDiskDetails, (Disks, "disks,omitempty"),
    (RawScanResult, "rawScanResult,omitempty"),
    (TotalCapacityBytes, "totalCapacityBytes,omitempty,string"),
    (TotalFreeBytes, "totalFreeBytes,omitempty,string"))
KAVET_TRV_JSON_FIELDS(AwsEc2PlatformDetails, (Hyperthreading, "hyperthreading,omitempty"),
    (Location, "location,omitempty"), (MachineTypeLabel, "machineTypeLabel,omitempty"))
KAVET_TRV_JSON_FIELDS(AzureVmPlatformDetails, (Hyperthreading, "hyperthreading,omitempty"),
    (Location, "location,omitempty"), (MachineTypeLabel, "machineTypeLabel,omitempty"),
    (ProvisioningState, "provisioningState,omitempty"))
KAVET_TRV_JSON_FIELDS(GenericPlatformDetails, (Hyperthreading, "hyperthreading,omitempty"),
    (Location, "location,omitempty"))
KAVET_TRV_JSON_FIELDS(PhysicalPlatformDetails, (Hyperthreading, "hyperthreading,omitempty"),
    (Location, "location,omitempty"))
KAVET_TRV_JSON_FIELDS(VmwarePlatformDetails, (EsxHyperthreading, "esxHyperthreading,omitempty"),
    (EsxVersion, "esxVersion,omitempty"), (Osid, "osid,omitempty"),
    (VcenterFolder, "vcenterFolder,omitempty"), (VcenterUri, "vcenterUri,omitempty"),
    (VcenterVersion, "vcenterVersion,omitempty"), (VcenterVmId, "vcenterVmId,omitempty"))
KAVET_TRV_JSON_FIELDS(PlatformDetails, (AwsEc2Details, "awsEc2Details,omitempty"),
    (AzureVmDetails, "azureVmDetails,omitempty"), (GenericDetails, "genericDetails,omitempty"),
    (PhysicalDetails, "physicalDetails,omitempty"), (VmwareDetails, "vmwareDetails,omitempty"))
KAVET_TRV_JSON_FIELDS(MachineDetails, (Architecture, "architecture,omitempty"),
    (CoreCount, "coreCount,omitempty"), (CreateTime, "createTime,omitempty"),
    (DiskPartitions, "diskPartitions,omitempty"), (Disks, "disks,omitempty"),
    (GuestOs, "guestOs,omitempty"), (MachineName, "machineName,omitempty"),
    (MemoryMb, "memoryMb,omitempty"), (Network, "network,omitempty"),
    (Platform, "platform,omitempty"), (PowerState, "powerState,omitempty"),
    (Uuid, "uuid,omitempty"))

KAVET_TRV_JSON_FIELDS(NetworkAddress, (Assignment, "assignment,omitempty"),
    (Bcast, "bcast,omitempty"), (Fqdn, "fqdn,omitempty"), (IpAddress, "ipAddress,omitempty"),
    (SubnetMask, "subnetMask,omitempty"))
KAVET_TRV_JSON_FIELDS(NetworkAddressList, (Addresses, "addresses,omitempty"),
    (Entries, "entries,omitempty"))
KAVET_TRV_JSON_FIELDS(NetworkAdapterDetails, (AdapterType, "adapterType,omitempty"),
    (Addresses, "addresses,omitempty"), (MacAddress, "macAddress,omitempty"))
KAVET_TRV_JSON_FIELDS(NetworkAdapterList, (Entries, "entries,omitempty"),
    (NetworkAdapters, "networkAdapters,omitempty"))
KAVET_TRV_JSON_FIELDS(MachineNetworkDetails, (DefaultGateway, "defaultGateway,omitempty"),
    (NetworkAdapters, "networkAdapters,omitempty"),
    (PrimaryIpAddress, "primaryIpAddress,omitempty"),
    (PrimaryMacAddress, "primaryMacAddress,omitempty"),
    (PublicIpAddress, "publicIpAddress,omitempty"))

KAVET_TRV_JSON_FIELDS(CpuUsageSample, (UtilizedPercentage, "utilizedPercentage,omitempty"))
KAVET_TRV_JSON_FIELDS(MemoryUsageSample, (UtilizedPercentage, "utilizedPercentage,omitempty"))
KAVET_TRV_JSON_FIELDS(DiskUsageSample, (AverageIops, "averageIops,omitempty"),
    (AverageReadIops, "averageReadIops,omitempty"),
    (AverageWriteIops, "averageWriteIops,omitempty"))
KAVET_TRV_JSON_FIELDS(NetworkUsageSample, (AverageEgressBps, "averageEgressBps,omitempty"),
    (AverageIngressBps, "averageIngressBps,omitempty"))
KAVET_TRV_JSON_FIELDS(PerformanceSample, (Cpu, "cpu,omitempty"), (Disk, "disk,omitempty"),
    (Memory, "memory,omitempty"), (Network, "network,omitempty"),
    (SampleTime, "sampleTime,omitempty"))

}  // namespace kavet::trevanta
