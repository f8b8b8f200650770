/*
 * Runs AWS collection jobs on a queue with its own workers: TriggerCollection builds each job from
 * the config and builders, and Stop halts the queue before closing the jobs' store handle.
 */
#include "service/scanners/aws/scanner.h"

#include "logging/applogger/applogger.h"
#include "shared/dataaccess/interface.h"

namespace kavet::awsscanner {

// Jobs write through the handle Share returns, or through the database itself when Share returns
// none.
Scanner::Scanner(dataaccess::InstalledModeDAL& db, Config conf)
    : db_(&db),
      shared_(db.Share()),
      jobsDB_(shared_ ? shared_.get() : &db),
      conf_(conf),
      queue_(queue::NewQueue(conf.WorkersPool, nullptr)) {}

std::unique_ptr<Scanner> NewAWSScanner(dataaccess::InstalledModeDAL& db, const Config& conf) {
  return std::make_unique<Scanner>(db, conf);
}

void Scanner::Start(const Context& ctx) {
  queue_->Start(applogger::ContextWithName(ctx, "AWSScanner"));
}

void Scanner::SetBuilders(awsjob::Builders builders) { builders_ = std::move(builders); }

Status Scanner::TriggerCollection(const Context& ctx, const std::string& entity_id) {
  awsjob::Config c;
  c.PDIPaginationSize = conf_.PDIPaginationSize;
  c.Timeout = conf_.Timeout;
  c.builders = builders_;
  c.JobsStore = jobsDB_;
  return awsjob::Dispatch(ctx, *db_, c, entity_id, *queue_);
}

// The queue stops first, so a job it abandoned finds its store already closed.
void Scanner::Stop() {
  queue_->Stop();
  if (shared_) shared_->Close(Background());
}

}  // namespace kavet::awsscanner
