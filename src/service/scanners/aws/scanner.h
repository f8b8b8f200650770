// The AWS scanner: the queue of AWS inventory jobs (its own workers, no result handler), started
// once at service start and running for the life of the process, and the on-demand trigger the
// API calls for one stored AWS entity. Thread safety: TriggerCollection may be called from any
// request task once Start has run.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "service/periodiccollector/aws/aws.h"
#include "service/periodiccollector/queue/queue.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}

namespace kavet::awsscanner {

struct Config {
  int WorkersPool = 4;
  int PDIPaginationSize = 100;
  Duration Timeout = std::chrono::hours(3);
};

class Scanner {
 public:
  Scanner(dataaccess::InstalledModeDAL& db, Config conf);

  // Starts the queue under the context, its logger named "AWSScanner".
  void Start(const Context& ctx);
  // Builds the entity's job and queues it, on the calling task (the account lookup included).
  // The job-building error, the context's error or the queue's refusal; the entity record is
  // left as it was.
  Status TriggerCollection(const Context& ctx, const std::string& entity_id);
  // Stops the queue: queued jobs are dropped, executing ones run on. Then closes the jobs' store
  // handle: a job the queue abandoned writes nothing more.
  void Stop();

  // The account lookup and the collector of the jobs (tests).
  void SetBuilders(awsjob::Builders builders);
  const std::shared_ptr<queue::Queue>& Queue() const { return queue_; }

 private:
  // The jobs' store: a shared handle closed once the queue has stopped, so that a job the stop
  // abandoned writes nothing more (the store itself when it has no such handles).
  dataaccess::InstalledModeDAL* db_;
  std::shared_ptr<dataaccess::InstalledModeDAL> shared_;
  dataaccess::InstalledModeDAL* jobsDB_;
  Config conf_;
  awsjob::Builders builders_;
  std::shared_ptr<queue::Queue> queue_;
};

std::unique_ptr<Scanner> NewAWSScanner(dataaccess::InstalledModeDAL& db, const Config& conf);

}  // namespace kavet::awsscanner
