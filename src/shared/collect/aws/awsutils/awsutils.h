// Small helpers of the AWS source: the tag filters a user enters for an account, the tags of
// asset frames, and the per-service request limiters every AWS collection gets fresh.
// Pure functions; the limiters are safe for use from several threads.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/rate/rate.h"

namespace kavet::awsutils {

// Each entry split at its first "=" into key and value ("key" alone: empty value); later
// entries overwrite earlier ones.
std::map<std::string, std::string> ParseTags(const std::vector<std::string>& tags);

// The same map with every key prefixed by "tag:".
std::map<std::string, std::string> FormatAWSTagsForTRV(const std::map<std::string, std::string>& tags);

// Token buckets that start full: EC2 6/s with 30, SSM 0.6/s with 1, CloudWatch 3/s with 3.
std::unique_ptr<rate::Limiter> DefaultEC2RateLimit(std::initializer_list<rate::LimiterOption> o = {});
std::unique_ptr<rate::Limiter> DefaultSSMRateLimit(std::initializer_list<rate::LimiterOption> o = {});
std::unique_ptr<rate::Limiter> DefaultCloudWatchRateLimit(
    std::initializer_list<rate::LimiterOption> o = {});

}  // namespace kavet::awsutils
