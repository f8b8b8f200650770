// The CloudWatch metric-data client the EC2 collector uses, behind the collection's CloudWatch
// limiter: every GetMetricData call (every page of a listing) takes one token first, and the
// transport's retries inside the call take none. Safe for use from several threads.
#pragma once

#include <memory>

#include "shared/collect/aws/api/services.h"
#include "util/rate/rate.h"

namespace kavet::cloudwatch {

// The metric-data operation of the SDK's client, as its paginator needs it.
class GetMetricDataAPIClient {
 public:
  virtual ~GetMetricDataAPIClient() = default;
  virtual Result<JsonValue> GetMetricData(const Context& ctx, const awsapi::GetMetricDataInput& in) = 0;
};

class rateLimitedClient final : public GetMetricDataAPIClient {
 public:
  rateLimitedClient(std::unique_ptr<awsapi::CloudWatch> client, rate::Limiter& limiter)
      : client(std::move(client)), limiter(limiter) {}
  // The limiter's error (nothing sent) or the client's answer.
  Result<JsonValue> GetMetricData(const Context& ctx, const awsapi::GetMetricDataInput& in) override;

  std::unique_ptr<awsapi::CloudWatch> client;
  rate::Limiter& limiter;  // the factory's; outlives the client
};

// The CloudWatch client of cfg behind limiter.
std::shared_ptr<GetMetricDataAPIClient> NewClient(const awsconfig::Config& cfg, rate::Limiter& limiter);

}  // namespace kavet::cloudwatch
