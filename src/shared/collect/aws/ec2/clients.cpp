/*
 * Wraps the raw EC2 and SSM service clients so that each request first takes one token from a
 * limiter owned by SDKClientFactory. The factory also hands out a CloudWatch client built on its
 * third limiter. All clients a factory makes for one service draw on that service's single
 * limiter, so they share one request budget however many configs or regions they serve.
 */
#include "shared/collect/aws/ec2/clients.h"

#include "shared/collect/aws/awsutils/awsutils.h"

namespace kavet::ec2 {

namespace {

// Each method blocks in WaitN for one token and only then forwards the call. If the wait fails,
// for example on a cancelled context or on a deadline that ends before the next token, the error
// is returned and no request is sent.
class rateLimitedEC2Client final : public EC2Client {
 public:
  rateLimitedEC2Client(std::unique_ptr<awsapi::EC2> c, rate::Limiter& l) : client(std::move(c)), limiter(l) {}
  Result<JsonValue> DescribeInstanceTypes(const Context& ctx,
                                          const awsapi::DescribeInstanceTypesInput& in) override {
    if (Status st = limiter.WaitN(ctx, 1); !st) return st.error();
    return client->DescribeInstanceTypes(ctx, in);
  }
  Result<JsonValue> DescribeInstances(const Context& ctx,
                                      const awsapi::DescribeInstancesInput& in) override {
    if (Status st = limiter.WaitN(ctx, 1); !st) return st.error();
    return client->DescribeInstances(ctx, in);
  }
  Result<JsonValue> DescribeRegions(const Context& ctx, const awsapi::DescribeRegionsInput& in) override {
    if (Status st = limiter.WaitN(ctx, 1); !st) return st.error();
    return client->DescribeRegions(ctx, in);
  }
  Result<JsonValue> DescribeVolumes(const Context& ctx, const awsapi::DescribeVolumesInput& in) override {
    if (Status st = limiter.WaitN(ctx, 1); !st) return st.error();
    return client->DescribeVolumes(ctx, in);
  }

  std::unique_ptr<awsapi::EC2> client;
  // Refers to the factory's limiter, so the factory must outlive this client.
  rate::Limiter& limiter;
};

class rateLimitedSSMClient final : public SSMClient {
 public:
  rateLimitedSSMClient(std::unique_ptr<awsapi::SSM> c, rate::Limiter& l) : client(std::move(c)), limiter(l) {}
  Result<JsonValue> DescribeInstanceInformation(
      const Context& ctx, const awsapi::DescribeInstanceInformationInput& in) override {
    if (Status st = limiter.WaitN(ctx, 1); !st) return st.error();
    return client->DescribeInstanceInformation(ctx, in);
  }

  std::unique_ptr<awsapi::SSM> client;
  rate::Limiter& limiter;
};

}  // namespace

// The same options, such as a test clock, go to all three limiters.
SDKClientFactory::SDKClientFactory(std::initializer_list<rate::LimiterOption> o)
    : ec2Limiter(awsutils::DefaultEC2RateLimit(o)),
      ssmLimiter(awsutils::DefaultSSMRateLimit(o)),
      cloudWatchLimiter(awsutils::DefaultCloudWatchRateLimit(o)) {}

std::shared_ptr<cloudwatch::GetMetricDataAPIClient> SDKClientFactory::NewCloudWatch(
    const awsconfig::Config& cfg) {
  return cloudwatch::NewClient(cfg, *cloudWatchLimiter);
}

std::shared_ptr<EC2Client> SDKClientFactory::NewEC2(const awsconfig::Config& cfg) {
  // Each call builds a fresh SDK client, but ec2Limiter is shared, so all of these clients are
  // paced together.
  return std::make_shared<rateLimitedEC2Client>(std::make_unique<awsapi::EC2>(cfg), *ec2Limiter);
}

std::shared_ptr<SSMClient> SDKClientFactory::NewSSM(const awsconfig::Config& cfg) {
  return std::make_shared<rateLimitedSSMClient>(std::make_unique<awsapi::SSM>(cfg), *ssmLimiter);
}

std::shared_ptr<ClientFactory> NewFactory(std::initializer_list<rate::LimiterOption> o) {
  return std::make_shared<SDKClientFactory>(o);
}

}  // namespace kavet::ec2
