// AWS inventory collections: Dispatch reads one AWS entity, builds its Job (which first asks AWS
// for the account ID) and queues it; the Job runs the EC2 collector of the entity's one region
// into the store, turns every VM of the collection into a server, one inventory job record and
// its frames, and writes the outcome to the entity. Jobs return no result to their queue.
// The account lookup and the collector are built through the Builders of the job Config, which
// tests replace per call. Everything in a Job runs on the job's task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "dataitem/dataitem.h"
#include "service/internal/aws/aws.h"
#include "service/periodiccollector/queue/queue.h"
#include "shared/collect/aws/url/url.h"
#include "shared/collect/collector.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}

namespace kavet::awsjob {

inline constexpr char kJobType[] = "AWSInventory";
inline constexpr char kSTSRegion[] = "us-east-1";

// The collector for a one-part asset URL holding an AWS URL, the region and the account ID.
using NewCollectorFunc = std::function<Result<std::shared_ptr<collect::Collector>>(
    const dataitem::URLPtr& url, const std::string& region, const std::string& account_id,
    const std::vector<collect::CollectorOption>& opts)>;
// The account of the URL's keys (or of the host's configuration).
using CollectAccountIDFunc =
    std::function<Result<std::string>(const Context& ctx, const awsurl::URL& url)>;

// The EC2 collector with its own rate-limited client factory (EC2 6/s burst 30, SSM 0.6/s
// burst 1, CloudWatch 3/s burst 3); the region argument is not used.
Result<std::shared_ptr<collect::Collector>> NewCollector(
    const dataitem::URLPtr& url, const std::string& region, const std::string& account_id,
    const std::vector<collect::CollectorOption>& opts);
// STS GetCallerIdentity in "us-east-1".
Result<std::string> CollectAccountID(const Context& ctx, const awsurl::URL& url);

struct Builders {
  NewCollectorFunc NewCollector = awsjob::NewCollector;
  CollectAccountIDFunc CollectAccountID = awsjob::CollectAccountID;
};

struct Config {
  int PDIPaginationSize = 100;
  Duration Timeout = std::chrono::hours(3);
  Builders builders;
  // The store the job writes through (none: the one it is built with).
  dataaccess::InstalledModeDAL* JobsStore = nullptr;
};

class Job final : public queue::CollectionJob {
 public:
  Job(const aws::Entity& entity, std::shared_ptr<collect::Collector> collector,
      dataaccess::InstalledModeDAL& dal, awsurl::URL url, Config config);

  std::string AssetID() const override { return entityID_; }
  queue::JobResult Execute(const Context& ctx) override;
  Status Stop() override { return Ok(); }
  Duration Timeout() const override { return timeout_; }
  std::string Type() const override { return kJobType; }

  const std::string& ID() const { return id_; }
  const awsurl::URL& URL() const { return url_; }

 private:
  struct Outcome {
    int saved = 0;
    Error err;
  };
  Outcome collectAndSaveAssets(const Context& ctx, const Time& collected_at);
  std::pair<int, Error> saveAssets(const Context& ctx,
                                   const std::vector<dataitem::ParsedDataItemPtr>& page,
                                   const Time& collected_at);
  // On `dal`: the page's transaction.
  Result<std::string> saveServer(const Context& ctx, dataaccess::InstalledModeDAL& dal,
                                 const dataitem::ParsedDataItem& vm);

  std::string id_;
  std::string entityID_;
  std::string credentialsID_;
  std::string linuxCredsID_;
  std::string windowsCredsID_;
  bool useHostConfig_;
  std::shared_ptr<collect::Collector> collector_;
  dataaccess::InstalledModeDAL* dal_;
  awsurl::URL url_;
  Duration timeout_;
  Config config_;
};

Result<std::shared_ptr<Job>> newAWSCollectionJob(const Context& ctx,
                                                 dataaccess::InstalledModeDAL& dal,
                                                 const aws::Entity& entity, const Config& config);

// Reads the entity, builds its job and queues it, waiting while the queue is full. Every
// failure is logged and returned (the entity record is left as it was): the store's, the job
// building's, the context's, or the queue's refusal.
Status Dispatch(const Context& ctx, dataaccess::InstalledModeDAL& dal, const Config& config,
                const std::string& entity_id, queue::Queue& jobs);

}  // namespace kavet::awsjob
