// The EC2 collector: lists the account's non-terminated instances that match its tag filters in
// one region and delivers one "AWSVM" raw data item per instance (fingerprint: the instance ID)
// with its instance type, SSM information, EBS volumes and 30 days of CloudWatch metrics. Items
// reach the sink page by page. One collector serves one Collect, on the calling task; all its
// requests go through the rate-limited clients of its own client factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/collect/aws/config/config.h"
#include "shared/collect/aws/ec2/clients.h"
#include "shared/collect/aws/url/url.h"
#include "shared/collect/collector.h"

namespace kavet::ec2 {

inline constexpr int32_t ec2DescribePageSize = 100;
inline constexpr size_t maxFilterValues = 100;
inline constexpr size_t maxInstanceInformationStringFilterValues = 100;
inline constexpr char kCollectionType[] = "AWSInventory";

using MetricDataQueryName = std::string;

// The lower-case name without "_": the prefix of the CloudWatch query identifiers.
std::string QueryPrefix(std::string_view name);

// The error counters count pages of instances, not instances.
struct stats {
  int32_t VMsCount = 0;
  int32_t InstanceInformationErrors = 0;
  int32_t SSMInfo = 0;
  Error LastInstanceInformationError;
  int32_t VolumesErrors = 0;
  Error LastVolumesError;
  int32_t MetricsErrors = 0;
  Error LastMetricsError;
};

class Collector final : public collect::Collector {
 public:
  Status Collect(const Context& ctx, collect::Sink& sink,
                 const std::vector<collect::CollectorOption>& opts) override;
  // No results and "not implemented".
  Result<std::shared_ptr<collect::DiagnosticResults>> Diagnose(const Context& ctx) override;
  collect::CollectionType Type() const override { return kCollectionType; }

  awsurl::URL URL;
  std::string Region;
  std::string AccountID;
  std::shared_ptr<awsconfig::Factory> ConfigFactory;
  std::shared_ptr<ec2::ClientFactory> ClientFactory;
  stats Stats;
  Clock* clock = nullptr;  // the metrics' end time; nullptr: the real clock
};

std::shared_ptr<Collector> NewCollector(const awsurl::URL& u, std::shared_ptr<awsconfig::Factory> cf,
                                        const std::string& region, const std::string& accountID);

}  // namespace kavet::ec2
