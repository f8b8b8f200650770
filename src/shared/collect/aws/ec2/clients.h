// The narrow EC2 and SSM clients of the EC2 collector and the factory that makes them. The
// factory in use (SDKClientFactory) owns one token bucket per service (awsutils limits) and
// puts every request of its clients behind the bucket of that service, so one collection's
// requests go out at most at fixed rates; the transport's retries inside one call take no
// further tokens. The clients must not outlive their factory. Safe for use from several threads.
#pragma once

#include <initializer_list>
#include <memory>

#include "shared/collect/aws/api/services.h"
#include "shared/collect/aws/cloudwatch/cloudwatch.h"
#include "util/rate/rate.h"

namespace kavet::ec2 {

class EC2Client {
 public:
  virtual ~EC2Client() = default;
  virtual Result<JsonValue> DescribeInstanceTypes(const Context& ctx,
                                                  const awsapi::DescribeInstanceTypesInput& in) = 0;
  virtual Result<JsonValue> DescribeInstances(const Context& ctx,
                                              const awsapi::DescribeInstancesInput& in) = 0;
  virtual Result<JsonValue> DescribeRegions(const Context& ctx,
                                            const awsapi::DescribeRegionsInput& in) = 0;
  virtual Result<JsonValue> DescribeVolumes(const Context& ctx,
                                            const awsapi::DescribeVolumesInput& in) = 0;
};

class SSMClient {
 public:
  virtual ~SSMClient() = default;
  virtual Result<JsonValue> DescribeInstanceInformation(
      const Context& ctx, const awsapi::DescribeInstanceInformationInput& in) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual std::shared_ptr<cloudwatch::GetMetricDataAPIClient> NewCloudWatch(const awsconfig::Config& cfg) = 0;
  virtual std::shared_ptr<EC2Client> NewEC2(const awsconfig::Config& cfg) = 0;
  virtual std::shared_ptr<SSMClient> NewSSM(const awsconfig::Config& cfg) = 0;
};

class SDKClientFactory final : public ClientFactory {
 public:
  // Fresh limiters with the options (a test clock).
  explicit SDKClientFactory(std::initializer_list<rate::LimiterOption> limiterOptions = {});
  std::shared_ptr<cloudwatch::GetMetricDataAPIClient> NewCloudWatch(const awsconfig::Config& cfg) override;
  std::shared_ptr<EC2Client> NewEC2(const awsconfig::Config& cfg) override;
  std::shared_ptr<SSMClient> NewSSM(const awsconfig::Config& cfg) override;

  std::unique_ptr<rate::Limiter> ec2Limiter;
  std::unique_ptr<rate::Limiter> ssmLimiter;
  std::unique_ptr<rate::Limiter> cloudWatchLimiter;
};

// An SDKClientFactory with its own three limiters.
std::shared_ptr<ClientFactory> NewFactory(std::initializer_list<rate::LimiterOption> limiterOptions = {});

}  // namespace kavet::ec2
