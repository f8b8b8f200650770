// JSON tables and codecs of the records this program never fills, and of the service records.
#include "cloud/trevanta/internal/record_table.h"

namespace kavet::trevanta {

KAVET_TRV_JSON_FIELDS(AwsApiGatewayRestApiDetails)
KAVET_TRV_JSON_FIELDS(AwsAppSyncGraphqlApiDetails)
KAVET_TRV_JSON_FIELDS(AwsApplicationLoadBalancerDetails)
KAVET_TRV_JSON_FIELDS(AwsAthenaWorkGroupDetails)
KAVET_TRV_JSON_FIELDS(AwsAutoscalingGroupDetails)
KAVET_TRV_JSON_FIELDS(AwsBatchComputeEnvironmentDetails)
KAVET_TRV_JSON_FIELDS(AwsCloudFrontDistributionDetails)
KAVET_TRV_JSON_FIELDS(AwsDynamoDBTableDetails)
KAVET_TRV_JSON_FIELDS(AwsEbsVolumeDetails)
KAVET_TRV_JSON_FIELDS(AwsEcrRepositoryDetails)
KAVET_TRV_JSON_FIELDS(AwsEcsClusterDetails)
KAVET_TRV_JSON_FIELDS(AwsEcsTaskDefinitionDetails)
KAVET_TRV_JSON_FIELDS(AwsEfsFileSystemDetails)
KAVET_TRV_JSON_FIELDS(AwsEksClusterDetails)
KAVET_TRV_JSON_FIELDS(AwsElasticIpAddressDetails)
KAVET_TRV_JSON_FIELDS(AwsElasticNetworkInterfaceDetails)
KAVET_TRV_JSON_FIELDS(AwsElastiCacheClusterDetails)
KAVET_TRV_JSON_FIELDS(AwsElbLoadBalancerDetails)
KAVET_TRV_JSON_FIELDS(AwsEmrClusterDetails)
KAVET_TRV_JSON_FIELDS(AwsFirehoseDetails)
KAVET_TRV_JSON_FIELDS(AwsGlueJobDetails)
KAVET_TRV_JSON_FIELDS(AwsInternetGatewayDetails)
KAVET_TRV_JSON_FIELDS(AwsKinesisStreamDetails)
KAVET_TRV_JSON_FIELDS(AwsLambdaFunctionDetails)
KAVET_TRV_JSON_FIELDS(AwsNatGatewayDetails)
KAVET_TRV_JSON_FIELDS(AwsRedshiftDetails)
KAVET_TRV_JSON_FIELDS(AwsRoute53HostedZoneDetails)
KAVET_TRV_JSON_FIELDS(AwsSnsTopicDetails)
KAVET_TRV_JSON_FIELDS(AwsVpcDetails)
KAVET_TRV_JSON_FIELDS(AwsS3BucketDetailsObjectsMetadataTotalObjects, (Value, "value,omitempty"))
KAVET_TRV_JSON_FIELDS(AwsS3BucketDetailsObjectsMetadata, (TotalObjects, "totalObjects,omitempty"))
KAVET_TRV_JSON_FIELDS(AwsS3BucketDetailsStorageClass, (TotalBytes, "totalBytes,omitempty,string"),
    (Type, "type,omitempty"))
KAVET_TRV_JSON_FIELDS(AwsS3BucketDetailsVersioning, (Enabled, "enabled,omitempty"))
KAVET_TRV_JSON_FIELDS(AwsS3BucketDetails, (ObjectsMetadata, "objectsMetadata,omitempty"),
    (StorageClasses, "storageClasses,omitempty"), (Versioning, "versioning,omitempty"))
KAVET_TRV_JSON_FIELDS(AwsRds)
KAVET_TRV_JSON_FIELDS(DatabaseDeploymentDetailsAggregatedStats,
    (DatabaseCount, "databaseCount,omitempty"))
KAVET_TRV_JSON_FIELDS(DatabaseInstanceNetwork, (HostNames, "hostNames,omitempty"),
    (IpAddresses, "ipAddresses,omitempty"), (PrimaryMacAddress, "primaryMacAddress,omitempty"))
KAVET_TRV_JSON_FIELDS(DatabaseInstance, (InstanceName, "instanceName,omitempty"),
    (Network, "network,omitempty"), (Role, "role,omitempty"))
KAVET_TRV_JSON_FIELDS(DatabaseDeploymentTopology, (CoreCount, "coreCount,omitempty"),
    (CoreLimit, "coreLimit,omitempty"), (DiskAllocatedBytes, "diskAllocatedBytes,omitempty,string"),
    (DiskUsedBytes, "diskUsedBytes,omitempty,string"), (Instances, "instances,omitempty"),
    (MemoryBytes, "memoryBytes,omitempty,string"),
    (MemoryLimitBytes, "memoryLimitBytes,omitempty,string"),
    (PhysicalCoreCount, "physicalCoreCount,omitempty"),
    (PhysicalCoreLimit, "physicalCoreLimit,omitempty"))
KAVET_TRV_JSON_FIELDS(MySqlPlugin, (Enabled, "enabled,omitempty"), (Plugin, "plugin,omitempty"),
    (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(MySqlProperty, (Enabled, "enabled,omitempty"),
    (NumericValue, "numericValue,omitempty,string"), (Property, "property,omitempty"))
KAVET_TRV_JSON_FIELDS(MySqlVariable, (Category, "category,omitempty"), (Value, "value,omitempty"),
    (Variable, "variable,omitempty"))
KAVET_TRV_JSON_FIELDS(MysqlDatabaseDeployment, (Plugins, "plugins,omitempty"),
    (Properties, "properties,omitempty"), (ResourceGroupsCount, "resourceGroupsCount,omitempty"),
    (Variables, "variables,omitempty"))
KAVET_TRV_JSON_FIELDS(PostgreSqlProperty, (Enabled, "enabled,omitempty"),
    (NumericValue, "numericValue,omitempty,string"), (Property, "property,omitempty"))
KAVET_TRV_JSON_FIELDS(PostgreSqlSetting, (BoolValue, "boolValue,omitempty"),
    (IntValue, "intValue,omitempty,string"), (RealValue, "realValue,omitempty"),
    (Setting, "setting,omitempty"), (Source, "source,omitempty"),
    (StringValue, "stringValue,omitempty"), (Unit, "unit,omitempty"))
KAVET_TRV_JSON_FIELDS(PostgreSqlDatabaseDeployment, (Properties, "properties,omitempty"),
    (Settings, "settings,omitempty"))
KAVET_TRV_JSON_FIELDS(SqlServerFeature, (Enabled, "enabled,omitempty"),
    (FeatureName, "featureName,omitempty"))
KAVET_TRV_JSON_FIELDS(SqlServerServerFlag, (ServerFlagName, "serverFlagName,omitempty"),
    (Value, "value,omitempty"), (ValueInUse, "valueInUse,omitempty"))
KAVET_TRV_JSON_FIELDS(SqlServerTraceFlag, (Scope, "scope,omitempty"),
    (TraceFlagName, "traceFlagName,omitempty"))
KAVET_TRV_JSON_FIELDS(SqlServerDatabaseDeployment, (Features, "features,omitempty"),
    (ServerFlags, "serverFlags,omitempty"), (TraceFlags, "traceFlags,omitempty"))
KAVET_TRV_JSON_FIELDS(DatabaseDeploymentDetails, (AggregatedStats, "aggregatedStats,omitempty"),
    (AwsRds, "awsRds,omitempty"), (Edition, "edition,omitempty"),
    (GeneratedId, "generatedId,omitempty"), (ManualUniqueId, "manualUniqueId,omitempty"),
    (Mysql, "mysql,omitempty"), (Postgresql, "postgresql,omitempty"),
    (SqlServer, "sqlServer,omitempty"), (Topology, "topology,omitempty"),
    (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(DatabaseDetailsParentDatabaseDeployment,
    (GeneratedId, "generatedId,omitempty"), (ManualUniqueId, "manualUniqueId,omitempty"))
KAVET_TRV_JSON_FIELDS(DatabaseObjects, (Category, "category,omitempty"),
    (Count, "count,omitempty,string"))
KAVET_TRV_JSON_FIELDS(MySqlStorageEngineDetails,
    (EncryptedTableCount, "encryptedTableCount,omitempty"), (Engine, "engine,omitempty"),
    (TableCount, "tableCount,omitempty"))
KAVET_TRV_JSON_FIELDS(MySqlSchemaDetails, (StorageEngines, "storageEngines,omitempty"))
KAVET_TRV_JSON_FIELDS(PostgreSqlExtension, (Extension, "extension,omitempty"),
    (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(PostgreSqlSchemaDetails, (ForeignTablesCount, "foreignTablesCount,omitempty"),
    (PostgresqlExtensions, "postgresqlExtensions,omitempty"))
KAVET_TRV_JSON_FIELDS(SqlServerSchemaDetails, (ClrObjectCount, "clrObjectCount,omitempty"))
KAVET_TRV_JSON_FIELDS(DatabaseSchema, (Mysql, "mysql,omitempty"), (Objects, "objects,omitempty"),
    (Postgresql, "postgresql,omitempty"), (SchemaName, "schemaName,omitempty"),
    (SqlServer, "sqlServer,omitempty"), (TablesSizeBytes, "tablesSizeBytes,omitempty,string"))
KAVET_TRV_JSON_FIELDS(DatabaseDetails,
    (AllocatedStorageBytes, "allocatedStorageBytes,omitempty,string"),
    (DatabaseName, "databaseName,omitempty"),
    (ParentDatabaseDeployment, "parentDatabaseDeployment,omitempty"),
    (Schemas, "schemas,omitempty"))
KAVET_TRV_JSON_FIELDS(ResourceLocation, (Region, "region,omitempty"))
KAVET_TRV_JSON_FIELDS(HostingProviderDetailsAws, (OwningAccountId, "owningAccountId,omitempty"))
KAVET_TRV_JSON_FIELDS(HostingProviderDetails, (Aws, "aws,omitempty"),
    (CreateTime, "createTime,omitempty"), (DisplayName, "displayName,omitempty"),
    (Location, "location,omitempty"), (OriginalId, "originalId,omitempty"))
KAVET_TRV_JSON_FIELDS(VirtualMachineArchitectureDetails, (Bios, "bios,omitempty"),
    (CpuArchitecture, "cpuArchitecture,omitempty"), (CpuManufacturer, "cpuManufacturer,omitempty"),
    (CpuName, "cpuName,omitempty"), (CpuSocketCount, "cpuSocketCount,omitempty"),
    (CpuThreadCount, "cpuThreadCount,omitempty"), (Firmware, "firmware,omitempty"),
    (Hyperthreading, "hyperthreading,omitempty"), (Vendor, "vendor,omitempty"))
KAVET_TRV_JSON_FIELDS(VirtualMachineDiskDetails, (Disks, "disks,omitempty"),
    (HddTotalCapacityBytes, "hddTotalCapacityBytes,omitempty,string"),
    (HddTotalFreeBytes, "hddTotalFreeBytes,omitempty,string"), (LsblkJson, "lsblkJson,omitempty"))
KAVET_TRV_JSON_FIELDS(VirtualMachineNetworkDetails, (DefaultGw, "defaultGw,omitempty"),
    (NetworkAdapters, "networkAdapters,omitempty"),
    (PrimaryIpAddress, "primaryIpAddress,omitempty"),
    (PrimaryMacAddress, "primaryMacAddress,omitempty"),
    (PublicIpAddress, "publicIpAddress,omitempty"))
KAVET_TRV_JSON_FIELDS(VirtualMachineDetails, (CoreCount, "coreCount,omitempty"),
    (CreateTime, "createTime,omitempty"), (DiskPartitions, "diskPartitions,omitempty"),
    (GuestOs, "guestOs,omitempty"), (MemoryMb, "memoryMb,omitempty"),
    (OsFamily, "osFamily,omitempty"), (OsName, "osName,omitempty"),
    (OsVersion, "osVersion,omitempty"), (Platform, "platform,omitempty"),
    (PowerState, "powerState,omitempty"), (VcenterFolder, "vcenterFolder,omitempty"),
    (VcenterUrl, "vcenterUrl,omitempty"), (VcenterVmId, "vcenterVmId,omitempty"),
    (VmArchitecture, "vmArchitecture,omitempty"), (VmDisks, "vmDisks,omitempty"),
    (VmName, "vmName,omitempty"), (VmNetwork, "vmNetwork,omitempty"), (VmUuid, "vmUuid,omitempty"))

KAVET_TRV_JSON_FIELDS(Status, (Code, "code,omitempty"), (Details, "details,omitempty"),
    (Message, "message,omitempty"))
KAVET_TRV_JSON_FIELDS(DiscoveryClientDiscoveryClientRecommendedVersion, (Uri, "uri,omitempty"),
    (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(Source, (CreateTime, "createTime,omitempty"),
    (Description, "description,omitempty"), (DisplayName, "displayName,omitempty"),
    (ErrorFrameCount, "errorFrameCount,omitempty"), (IsManaged, "isManaged,omitempty"),
    (Name, "name,omitempty"), (PendingFrameCount, "pendingFrameCount,omitempty"),
    (Priority, "priority,omitempty"), (State, "state,omitempty"), (Type, "type,omitempty"),
    (UpdateTime, "updateTime,omitempty"))
KAVET_TRV_JSON_FIELDS(DiscoveryClient, (CreateTime, "createTime,omitempty"),
    (Description, "description,omitempty"), (DisplayName, "displayName,omitempty"),
    (Errors, "errors,omitempty"), (ExpireTime, "expireTime,omitempty"),
    (HeartbeatTime, "heartbeatTime,omitempty"), (Labels, "labels,omitempty"),
    (Name, "name,omitempty"), (RecommendedVersions, "recommendedVersions,omitempty"),
    (ServiceAccount, "serviceAccount,omitempty"), (SignalsEndpoint, "signalsEndpoint,omitempty"),
    (Source, "source,omitempty"), (State, "state,omitempty"), (Ttl, "ttl,omitempty"),
    (UpdateTime, "updateTime,omitempty"), (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(Operation, (Done, "done,omitempty"), (Error, "error,omitempty"),
    (Metadata, "metadata,omitempty"), (Name, "name,omitempty"), (Response, "response,omitempty"))
KAVET_TRV_JSON_FIELDS(SendDiscoveryClientHeartbeatRequest, (Errors, "errors,omitempty"),
    (Version, "version,omitempty"))
KAVET_TRV_JSON_FIELDS(ReportAssetFramesResponse)

#define KAVET_TRV_DEFINE_DECODE_HOOK(T)                                  \
  ::kavet::Status DecodeJSON(::kavet::JsonReader& r, T& v) {             \
    return recordinternal::DecodeAlone(r, KavetJsonRecord(&v), &v);      \
  }
KAVET_TRV_SERVICE_RECORDS(KAVET_TRV_DEFINE_DECODE_HOOK)

}  // namespace kavet::trevanta
