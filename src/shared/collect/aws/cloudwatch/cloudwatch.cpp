/*
 * Puts one limiter token in front of each CloudWatch GetMetricData call, and builds that wrapped
 * client from a configuration.
 */
#include "shared/collect/aws/cloudwatch/cloudwatch.h"

namespace kavet::cloudwatch {

Result<JsonValue> rateLimitedClient::GetMetricData(const Context& ctx,
                                                   const awsapi::GetMetricDataInput& in) {
  // If the wait fails, nothing is sent.
  if (Status st = limiter.WaitN(ctx, 1); !st) return st.error();
  return client->GetMetricData(ctx, in);
}

std::shared_ptr<GetMetricDataAPIClient> NewClient(const awsconfig::Config& cfg, rate::Limiter& limiter) {
  return std::make_shared<rateLimitedClient>(std::make_unique<awsapi::CloudWatch>(cfg), limiter);
}

}  // namespace kavet::cloudwatch
