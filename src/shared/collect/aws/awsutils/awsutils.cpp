/*
 * Splits the tag entries a user types into a key/value map, prefixes keys for frames, and builds
 * token-bucket limiters per service. Every call returns new objects, and no state is shared
 * between calls.
 */
#include "shared/collect/aws/awsutils/awsutils.h"

namespace kavet::awsutils {

std::map<std::string, std::string> ParseTags(const std::vector<std::string>& tags) {
  std::map<std::string, std::string> out;
  for (const std::string& t : tags) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      // A bare key maps to an empty value. A repeated key is assigned again, so the last entry
      // wins.
      out[t] = "";
    } else {
      out[t.substr(0, eq)] = t.substr(eq + 1);
    }
  }
  return out;
}

std::map<std::string, std::string> FormatAWSTagsForTRV(
    const std::map<std::string, std::string>& tags) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : tags) out["tag:" + k] = v;
  return out;
}

std::unique_ptr<rate::Limiter> DefaultEC2RateLimit(std::initializer_list<rate::LimiterOption> o) {
  // The first argument is the rate per second and the second the burst: 6 and 30 here, 0.6 and 1
  // for SSM, 3 and 3 for CloudWatch.
  return rate::NewLimiter(6, 30, o);
}
std::unique_ptr<rate::Limiter> DefaultSSMRateLimit(std::initializer_list<rate::LimiterOption> o) {
  return rate::NewLimiter(0.6, 1, o);
}
std::unique_ptr<rate::Limiter> DefaultCloudWatchRateLimit(
    std::initializer_list<rate::LimiterOption> o) {
  return rate::NewLimiter(3, 3, o);
}

}  // namespace kavet::awsutils
