// Records of the wire format that this program never fills: AWS resources, databases, hosting
// provider and virtual machine details. They are declared with their members so that a stored
// or received frame holding them survives a decode and encode unchanged. Plain values; codecs in
// the package's .cpp files (see record_base.h).
#pragma once

#include "cloud/trevanta/machine_details.h"
#include "cloud/trevanta/record_base.h"

namespace kavet::trevanta {

// The records from here through AwsVpcDetails are declared with no members, while the later ones
// list theirs with defaults of zero, false or empty. Each record that another holds in a
// std::optional must be declared before it, because std::optional needs a complete type:
// AwsS3BucketDetailsObjectsMetadataTotalObjects comes before AwsS3BucketDetailsObjectsMetadata,
// and DatabaseInstanceNetwork before DatabaseInstance. A record added here also needs its entry in
// KAVET_TRV_UNFILLED_RECORDS, or KAVET_TRV_DECLARE_CODEC declares no codec for it.
KAVET_TRV_RECORD(AwsApiGatewayRestApiDetails)
KAVET_TRV_RECORD(AwsAppSyncGraphqlApiDetails)
KAVET_TRV_RECORD(AwsApplicationLoadBalancerDetails)
KAVET_TRV_RECORD(AwsAthenaWorkGroupDetails)
KAVET_TRV_RECORD(AwsAutoscalingGroupDetails)
KAVET_TRV_RECORD(AwsBatchComputeEnvironmentDetails)
KAVET_TRV_RECORD(AwsCloudFrontDistributionDetails)
KAVET_TRV_RECORD(AwsDynamoDBTableDetails)
KAVET_TRV_RECORD(AwsEbsVolumeDetails)
KAVET_TRV_RECORD(AwsEcrRepositoryDetails)
KAVET_TRV_RECORD(AwsEcsClusterDetails)
KAVET_TRV_RECORD(AwsEcsTaskDefinitionDetails)
KAVET_TRV_RECORD(AwsEfsFileSystemDetails)
KAVET_TRV_RECORD(AwsEksClusterDetails)
KAVET_TRV_RECORD(AwsElasticIpAddressDetails)
KAVET_TRV_RECORD(AwsElasticNetworkInterfaceDetails)
KAVET_TRV_RECORD(AwsElastiCacheClusterDetails)
KAVET_TRV_RECORD(AwsElbLoadBalancerDetails)
KAVET_TRV_RECORD(AwsEmrClusterDetails)
KAVET_TRV_RECORD(AwsFirehoseDetails)
KAVET_TRV_RECORD(AwsGlueJobDetails)
KAVET_TRV_RECORD(AwsInternetGatewayDetails)
KAVET_TRV_RECORD(AwsKinesisStreamDetails)
KAVET_TRV_RECORD(AwsLambdaFunctionDetails)
KAVET_TRV_RECORD(AwsNatGatewayDetails)
KAVET_TRV_RECORD(AwsRedshiftDetails)
KAVET_TRV_RECORD(AwsRoute53HostedZoneDetails)
KAVET_TRV_RECORD(AwsSnsTopicDetails)
KAVET_TRV_RECORD(AwsVpcDetails)
KAVET_TRV_RECORD(AwsS3BucketDetailsObjectsMetadataTotalObjects, int64_t Value = 0;)
KAVET_TRV_RECORD(AwsS3BucketDetailsObjectsMetadata,
    std::optional<AwsS3BucketDetailsObjectsMetadataTotalObjects> TotalObjects;)
KAVET_TRV_RECORD(AwsS3BucketDetailsStorageClass,
    int64_t TotalBytes = 0;  // integer as text
    std::string Type;)
KAVET_TRV_RECORD(AwsS3BucketDetailsVersioning, bool Enabled = false;)
KAVET_TRV_RECORD(AwsS3BucketDetails,
    std::optional<AwsS3BucketDetailsObjectsMetadata> ObjectsMetadata;
    std::vector<AwsS3BucketDetailsStorageClass> StorageClasses;
    std::optional<AwsS3BucketDetailsVersioning> Versioning;)
KAVET_TRV_RECORD(AwsRds)
KAVET_TRV_RECORD(DatabaseDeploymentDetailsAggregatedStats, int64_t DatabaseCount = 0;)
KAVET_TRV_RECORD(DatabaseInstanceNetwork,
    StringList HostNames;
    StringList IpAddresses;
    std::string PrimaryMacAddress;)
KAVET_TRV_RECORD(DatabaseInstance,
    std::string InstanceName;
    std::optional<DatabaseInstanceNetwork> Network;
    std::string Role;)
KAVET_TRV_RECORD(DatabaseDeploymentTopology,
    int64_t CoreCount = 0;
    int64_t CoreLimit = 0;
    int64_t DiskAllocatedBytes = 0;  // integer as text
    int64_t DiskUsedBytes = 0;  // integer as text
    std::vector<DatabaseInstance> Instances;
    int64_t MemoryBytes = 0;  // integer as text
    int64_t MemoryLimitBytes = 0;  // integer as text
    int64_t PhysicalCoreCount = 0;
    int64_t PhysicalCoreLimit = 0;)
KAVET_TRV_RECORD(MySqlPlugin, bool Enabled = false; std::string Plugin; std::string Version;)
KAVET_TRV_RECORD(MySqlProperty,
    bool Enabled = false;
    int64_t NumericValue = 0;  // integer as text
    std::string Property;)
KAVET_TRV_RECORD(MySqlVariable, std::string Category; std::string Value; std::string Variable;)
KAVET_TRV_RECORD(MysqlDatabaseDeployment,
    std::vector<MySqlPlugin> Plugins;
    std::vector<MySqlProperty> Properties;
    int64_t ResourceGroupsCount = 0;
    std::vector<MySqlVariable> Variables;)
KAVET_TRV_RECORD(PostgreSqlProperty,
    bool Enabled = false;
    int64_t NumericValue = 0;  // integer as text
    std::string Property;)
KAVET_TRV_RECORD(PostgreSqlSetting,
    bool BoolValue = false;
    int64_t IntValue = 0;  // integer as text
    double RealValue = 0;
    std::string Setting;
    std::string Source;
    std::string StringValue;
    std::string Unit;)
KAVET_TRV_RECORD(PostgreSqlDatabaseDeployment,
    std::vector<PostgreSqlProperty> Properties;
    std::vector<PostgreSqlSetting> Settings;)
KAVET_TRV_RECORD(SqlServerFeature, bool Enabled = false; std::string FeatureName;)
KAVET_TRV_RECORD(SqlServerServerFlag,
    std::string ServerFlagName;
    std::string Value;
    std::string ValueInUse;)
KAVET_TRV_RECORD(SqlServerTraceFlag, std::string Scope; std::string TraceFlagName;)
KAVET_TRV_RECORD(SqlServerDatabaseDeployment,
    std::vector<SqlServerFeature> Features;
    std::vector<SqlServerServerFlag> ServerFlags;
    std::vector<SqlServerTraceFlag> TraceFlags;)
KAVET_TRV_RECORD(DatabaseDeploymentDetails,
    std::optional<DatabaseDeploymentDetailsAggregatedStats> AggregatedStats;
    std::optional<trevanta::AwsRds> AwsRds;
    std::string Edition;
    std::string GeneratedId;
    std::string ManualUniqueId;
    std::optional<MysqlDatabaseDeployment> Mysql;
    std::optional<PostgreSqlDatabaseDeployment> Postgresql;
    std::optional<SqlServerDatabaseDeployment> SqlServer;
    std::optional<DatabaseDeploymentTopology> Topology;
    std::string Version;)
KAVET_TRV_RECORD(DatabaseDetailsParentDatabaseDeployment,
    std::string GeneratedId;
    std::string ManualUniqueId;)
KAVET_TRV_RECORD(DatabaseObjects,
    std::string Category;
    int64_t Count = 0;  // integer as text
)
KAVET_TRV_RECORD(MySqlStorageEngineDetails,
    int64_t EncryptedTableCount = 0;
    std::string Engine;
    int64_t TableCount = 0;)
KAVET_TRV_RECORD(MySqlSchemaDetails, std::vector<MySqlStorageEngineDetails> StorageEngines;)
KAVET_TRV_RECORD(PostgreSqlExtension, std::string Extension; std::string Version;)
KAVET_TRV_RECORD(PostgreSqlSchemaDetails,
    int64_t ForeignTablesCount = 0;
    std::vector<PostgreSqlExtension> PostgresqlExtensions;)
KAVET_TRV_RECORD(SqlServerSchemaDetails, int64_t ClrObjectCount = 0;)
KAVET_TRV_RECORD(DatabaseSchema,
    std::optional<MySqlSchemaDetails> Mysql;
    std::vector<DatabaseObjects> Objects;
    std::optional<PostgreSqlSchemaDetails> Postgresql;
    std::string SchemaName;
    std::optional<SqlServerSchemaDetails> SqlServer;
    int64_t TablesSizeBytes = 0;  // integer as text
)
KAVET_TRV_RECORD(DatabaseDetails,
    int64_t AllocatedStorageBytes = 0;  // integer as text
    std::string DatabaseName;
    std::optional<DatabaseDetailsParentDatabaseDeployment> ParentDatabaseDeployment;
    std::vector<DatabaseSchema> Schemas;)
KAVET_TRV_RECORD(ResourceLocation, std::string Region;)
KAVET_TRV_RECORD(HostingProviderDetailsAws, std::string OwningAccountId;)
KAVET_TRV_RECORD(HostingProviderDetails,
    std::optional<HostingProviderDetailsAws> Aws;
    std::string CreateTime;
    std::string DisplayName;
    std::optional<ResourceLocation> Location;
    std::string OriginalId;)
KAVET_TRV_RECORD(VirtualMachineArchitectureDetails,
    std::optional<BiosDetails> Bios;
    std::string CpuArchitecture;
    std::string CpuManufacturer;
    std::string CpuName;
    int64_t CpuSocketCount = 0;
    int64_t CpuThreadCount = 0;
    std::string Firmware;
    std::string Hyperthreading;
    std::string Vendor;)
KAVET_TRV_RECORD(VirtualMachineDiskDetails,
    std::optional<DiskEntryList> Disks;
    int64_t HddTotalCapacityBytes = 0;  // integer as text
    int64_t HddTotalFreeBytes = 0;  // integer as text
    std::string LsblkJson;)
KAVET_TRV_RECORD(VirtualMachineNetworkDetails,
    std::string DefaultGw;
    std::optional<NetworkAdapterList> NetworkAdapters;
    std::string PrimaryIpAddress;
    std::string PrimaryMacAddress;
    std::string PublicIpAddress;)
KAVET_TRV_RECORD(VirtualMachineDetails,
    int64_t CoreCount = 0;
    std::string CreateTime;
    std::optional<DiskPartitionDetails> DiskPartitions;
    std::optional<GuestOsDetails> GuestOs;
    int64_t MemoryMb = 0;
    std::string OsFamily;
    std::string OsName;
    std::string OsVersion;
    std::optional<PlatformDetails> Platform;
    std::string PowerState;
    std::string VcenterFolder;
    std::string VcenterUrl;
    std::string VcenterVmId;
    std::optional<VirtualMachineArchitectureDetails> VmArchitecture;
    std::optional<VirtualMachineDiskDetails> VmDisks;
    std::string VmName;
    std::optional<VirtualMachineNetworkDetails> VmNetwork;
    std::string VmUuid;)

#define KAVET_TRV_UNFILLED_RECORDS(X) \
  X(AwsApiGatewayRestApiDetails) \
  X(AwsAppSyncGraphqlApiDetails) \
  X(AwsApplicationLoadBalancerDetails) \
  X(AwsAthenaWorkGroupDetails) \
  X(AwsAutoscalingGroupDetails) \
  X(AwsBatchComputeEnvironmentDetails) \
  X(AwsCloudFrontDistributionDetails) \
  X(AwsDynamoDBTableDetails) \
  X(AwsEbsVolumeDetails) \
  X(AwsEcrRepositoryDetails) \
  X(AwsEcsClusterDetails) \
  X(AwsEcsTaskDefinitionDetails) \
  X(AwsEfsFileSystemDetails) \
  X(AwsEksClusterDetails) \
  X(AwsElasticIpAddressDetails) \
  X(AwsElasticNetworkInterfaceDetails) \
  X(AwsElastiCacheClusterDetails) \
  X(AwsElbLoadBalancerDetails) \
  X(AwsEmrClusterDetails) \
  X(AwsFirehoseDetails) \
  X(AwsGlueJobDetails) \
  X(AwsInternetGatewayDetails) \
  X(AwsKinesisStreamDetails) \
  X(AwsLambdaFunctionDetails) \
  X(AwsNatGatewayDetails) \
  X(AwsRedshiftDetails) \
  X(AwsRoute53HostedZoneDetails) \
  X(AwsSnsTopicDetails) \
  X(AwsVpcDetails) \
  X(AwsS3BucketDetailsObjectsMetadataTotalObjects) \
  X(AwsS3BucketDetailsObjectsMetadata) \
  X(AwsS3BucketDetailsStorageClass) \
  X(AwsS3BucketDetailsVersioning) \
  X(AwsS3BucketDetails) \
  X(AwsRds) \
  X(DatabaseDeploymentDetailsAggregatedStats) \
  X(DatabaseInstanceNetwork) \
  X(DatabaseInstance) \
  X(DatabaseDeploymentTopology) \
  X(MySqlPlugin) \
  X(MySqlProperty) \
  X(MySqlVariable) \
  X(MysqlDatabaseDeployment) \
  X(PostgreSqlProperty) \
  X(PostgreSqlSetting) \
  X(PostgreSqlDatabaseDeployment) \
  X(SqlServerFeature) \
  X(SqlServerServerFlag) \
  X(SqlServerTraceFlag) \
  X(SqlServerDatabaseDeployment) \
  X(DatabaseDeploymentDetails) \
  X(DatabaseDetailsParentDatabaseDeployment) \
  X(DatabaseObjects) \
  X(MySqlStorageEngineDetails) \
  X(MySqlSchemaDetails) \
  X(PostgreSqlExtension) \
  X(PostgreSqlSchemaDetails) \
  X(SqlServerSchemaDetails) \
  X(DatabaseSchema) \
  X(DatabaseDetails) \
  X(ResourceLocation) \
  X(HostingProviderDetailsAws) \
  X(HostingProviderDetails) \
  X(VirtualMachineArchitectureDetails) \
  X(VirtualMachineDiskDetails) \
  X(VirtualMachineNetworkDetails) \
  X(VirtualMachineDetails)

KAVET_TRV_UNFILLED_RECORDS(KAVET_TRV_DECLARE_CODEC)

}  // namespace kavet::trevanta
