// The SDK-style clients of the four AWS services this program calls, over the shared transport
// (client.h): input records as the SDKs name their members, outputs as JSON trees keyed by the
// SDK's member names (shapes.h). Safe for use from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "shared/collect/aws/api/client.h"

namespace kavet::awsapi {

struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

struct DescribeInstancesInput {
  bool DryRun = false;
  std::vector<Filter> Filters;
  std::vector<std::string> InstanceIds;
  std::optional<int32_t> MaxResults;
  std::string NextToken;
};

struct DescribeInstanceTypesInput {
  std::vector<std::string> InstanceTypes;
  std::optional<int32_t> MaxResults;
  std::string NextToken;
};

struct DescribeVolumesInput {
  std::vector<Filter> Filters;
  std::optional<int32_t> MaxResults;
  std::string NextToken;
};

struct DescribeRegionsInput {
  bool AllRegions = false;
};

struct InstanceInformationStringFilter {
  std::string Key;
  std::vector<std::string> Values;
};

struct DescribeInstanceInformationInput {
  std::vector<InstanceInformationStringFilter> Filters;
  std::optional<int32_t> MaxResults;
  std::string NextToken;
};

struct Dimension {
  std::string Name;
  std::string Value;
};

struct Metric {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
};

struct MetricStat {
  awsapi::Metric Metric;
  int32_t Period = 0;
  std::string Stat;
  std::string Unit;
};

struct MetricDataQuery {
  std::string Id;
  awsapi::MetricStat MetricStat;
};

struct GetMetricDataInput {
  std::vector<MetricDataQuery> MetricDataQueries;
  Time StartTime;
  Time EndTime;
  std::string ScanBy;  // "TimestampAscending" / "TimestampDescending"
  std::string NextToken;
};

class EC2 {
 public:
  explicit EC2(awsconfig::Config cfg) : c_(std::move(cfg), kEC2Service) {}
  Result<JsonValue> DescribeInstanceTypes(const Context& ctx, const DescribeInstanceTypesInput& in);
  Result<JsonValue> DescribeInstances(const Context& ctx, const DescribeInstancesInput& in);
  Result<JsonValue> DescribeRegions(const Context& ctx, const DescribeRegionsInput& in);
  Result<JsonValue> DescribeVolumes(const Context& ctx, const DescribeVolumesInput& in);

 private:
  Client c_;
};

class SSM {
 public:
  explicit SSM(awsconfig::Config cfg) : c_(std::move(cfg), kSSMService) {}
  Result<JsonValue> DescribeInstanceInformation(const Context& ctx,
                                                const DescribeInstanceInformationInput& in);

 private:
  Client c_;
};

class CloudWatch {
 public:
  explicit CloudWatch(awsconfig::Config cfg) : c_(std::move(cfg), kCloudWatchService) {}
  Result<JsonValue> GetMetricData(const Context& ctx, const GetMetricDataInput& in);

 private:
  Client c_;
};

class STS {
 public:
  explicit STS(awsconfig::Config cfg) : c_(std::move(cfg), kSTSService) {}
  // Account, Arn and UserId of the caller.
  Result<JsonValue> GetCallerIdentity(const Context& ctx);

 private:
  Client c_;
};

// The text member `name` of an object, "" when it is absent or not a text.
std::string TextMember(const JsonValue& v, std::string_view name);

}  // namespace kavet::awsapi
