// The asset frame: one machine's data as it is sent to Trevanta, stored (compressed and
// encrypted) and exported, and the body of the frame report call. One encoder serves all of
// these, so a frame's stored size is the number of bytes sent. Plain values, safe to share once
// built; codecs in the package's .cpp files (see record_base.h). A caller that only holds a
// frame by pointer forward-declares AssetFrame instead of including this header.
#pragma once

#include "base/json.h"  // RawJSON
#include "cloud/trevanta/machine_details.h"
#include "cloud/trevanta/performance.h"
#include "cloud/trevanta/record_base.h"
#include "cloud/trevanta/unfilled_records.h"

namespace kavet::trevanta {

KAVET_TRV_RECORD(AssetFrame,
    static constexpr const char* kGoTypeName = "trevanta.AssetFrame";
    StringMap Attributes;  // inventory tags and identifiers, kept verbatim
    std::optional<trevanta::AwsApiGatewayRestApiDetails> AwsApiGatewayRestApiDetails;
    std::optional<trevanta::AwsAppSyncGraphqlApiDetails> AwsAppSyncGraphqlApiDetails;
    std::optional<trevanta::AwsApplicationLoadBalancerDetails> AwsApplicationLoadBalancerDetails;
    std::optional<trevanta::AwsAthenaWorkGroupDetails> AwsAthenaWorkGroupDetails;
    std::optional<trevanta::AwsAutoscalingGroupDetails> AwsAutoscalingGroupDetails;
    std::optional<trevanta::AwsBatchComputeEnvironmentDetails> AwsBatchComputeEnvironmentDetails;
    std::optional<trevanta::AwsCloudFrontDistributionDetails> AwsCloudFrontDistributionDetails;
    std::optional<AwsDynamoDBTableDetails> AwsDynamodbTableDetails;
    std::optional<trevanta::AwsEbsVolumeDetails> AwsEbsVolumeDetails;
    std::optional<trevanta::AwsEcrRepositoryDetails> AwsEcrRepositoryDetails;
    std::optional<trevanta::AwsEcsClusterDetails> AwsEcsClusterDetails;
    std::optional<trevanta::AwsEcsTaskDefinitionDetails> AwsEcsTaskDefinitionDetails;
    std::optional<trevanta::AwsEfsFileSystemDetails> AwsEfsFileSystemDetails;
    std::optional<trevanta::AwsEksClusterDetails> AwsEksClusterDetails;
    std::optional<trevanta::AwsElasticIpAddressDetails> AwsElasticIpAddressDetails;
    std::optional<trevanta::AwsElasticNetworkInterfaceDetails> AwsElasticNetworkInterfaceDetails;
    std::optional<AwsElastiCacheClusterDetails> AwsElasticacheClusterDetails;
    std::optional<trevanta::AwsElbLoadBalancerDetails> AwsElbLoadBalancerDetails;
    std::optional<trevanta::AwsEmrClusterDetails> AwsEmrClusterDetails;
    std::optional<trevanta::AwsFirehoseDetails> AwsFirehoseDetails;
    std::optional<trevanta::AwsGlueJobDetails> AwsGlueJobDetails;
    std::optional<trevanta::AwsInternetGatewayDetails> AwsInternetGatewayDetails;
    std::optional<trevanta::AwsKinesisStreamDetails> AwsKinesisStreamDetails;
    std::optional<trevanta::AwsLambdaFunctionDetails> AwsLambdaFunctionDetails;
    std::optional<trevanta::AwsNatGatewayDetails> AwsNatGatewayDetails;
    std::optional<trevanta::AwsRedshiftDetails> AwsRedshiftDetails;
    std::optional<trevanta::AwsRoute53HostedZoneDetails> AwsRoute53HostedZoneDetails;
    std::optional<trevanta::AwsS3BucketDetails> AwsS3BucketDetails;
    std::optional<trevanta::AwsSnsTopicDetails> AwsSnsTopicDetails;
    std::optional<trevanta::AwsVpcDetails> AwsVpcDetails;
    std::string CollectionType;
    std::optional<trevanta::DatabaseDeploymentDetails> DatabaseDeploymentDetails;
    std::optional<trevanta::DatabaseDetails> DatabaseDetails;
    std::optional<trevanta::HostingProviderDetails> HostingProviderDetails;
    StringMap Labels;
    std::optional<trevanta::MachineDetails> MachineDetails;
    std::optional<std::vector<PerformanceSample>> PerformanceSamples;  // present even when empty
    std::string ReportTime;
    RawJSON StructuredAttributes;  // any JSON value, kept as it came
    std::string TraceToken;
    std::optional<trevanta::VirtualMachineDetails> VirtualMachineDetails;)
KAVET_TRV_RECORD(Frames, std::vector<AssetFrame> FramesData;)

#define KAVET_TRV_FRAME_RECORDS(X) \
  X(AssetFrame) \
  X(Frames)

KAVET_TRV_FRAME_RECORDS(KAVET_TRV_DECLARE_CODEC)
// The reader hooks, so that a frame reads like any value (r.Read, FromJSON).
::kavet::Status DecodeJSON(::kavet::JsonReader& r, AssetFrame& v);
::kavet::Status DecodeJSON(::kavet::JsonReader& r, Frames& v);

}  // namespace kavet::trevanta
