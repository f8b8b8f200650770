// The retention cleanup job: once per period it deletes frames past their maximum age and the
// collection jobs and frames beyond a per-server history. Start registers it once on the
// shared cron scheduler; runs happen on the scheduler's tasks, never two at once (a run that
// comes due while one still goes is skipped with "skip"). Every deletion is tried whatever the
// others gave; failures are logged and the run goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/cron.h"
#include "base/error.h"
#include "base/time.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/frames/frames.h"

namespace kavet::cleanup {

// The retention deletes of the store that the job runs.
class RetentionDB {
 public:
  virtual ~RetentionDB() = default;
  virtual Status DeleteOldFrames(const Context& ctx, const frames::Type& type,
                                 const Time& deadline) = 0;
  virtual Status DeleteNonPendingFrames(const Context& ctx,
                                        const collectionjobs::CollectionMode& mode,
                                        const std::vector<frames::Type>& types,
                                        int keep_per_server) = 0;
  virtual Status DeleteOldCollections(const Context& ctx,
                                      const collectionjobs::CollectionMode& mode,
                                      int keep_per_server) = 0;
  virtual Status DeleteOldCollectionsWithoutFrames(const Context& ctx,
                                                   const collectionjobs::CollectionMode& mode,
                                                   int keep_per_server) = 0;
};

// RetentionDB over any store with those operations (the database object); the store must
// outlive the job.
template <class Store>
class StoreRetention final : public RetentionDB {
 public:
  explicit StoreRetention(Store& s) : s_(s) {}
  Status DeleteOldFrames(const Context& ctx, const frames::Type& type,
                         const Time& deadline) override {
    return s_.DeleteOldFrames(ctx, type, deadline);
  }
  Status DeleteNonPendingFrames(const Context& ctx, const collectionjobs::CollectionMode& mode,
                                const std::vector<frames::Type>& types,
                                int keep_per_server) override {
    return s_.DeleteNonPendingFrames(ctx, mode, types, keep_per_server);
  }
  Status DeleteOldCollections(const Context& ctx, const collectionjobs::CollectionMode& mode,
                              int keep_per_server) override {
    return s_.DeleteOldCollections(ctx, mode, keep_per_server);
  }
  Status DeleteOldCollectionsWithoutFrames(const Context& ctx,
                                           const collectionjobs::CollectionMode& mode,
                                           int keep_per_server) override {
    return s_.DeleteOldCollectionsWithoutFrames(ctx, mode, keep_per_server);
  }

 private:
  Store& s_;
};
template <class Store>
std::shared_ptr<RetentionDB> Over(Store& s) {
  return std::make_shared<StoreRetention<Store>>(s);
}

struct options {
  Duration frequency = std::chrono::hours(1);
  uint64_t collectionHistorySize = 3;
  Duration maxAgePerformanceFrames = std::chrono::hours(720);
  Duration maxAgeNetworkFrames = std::chrono::hours(12);
  Clock* clock = nullptr;  // the present moment of a run; default the real clock
};
using Option = std::function<void(options&)>;

Option WithFrequency(Duration d);
Option WithHistorySizes(uint64_t historySize, Duration maxAgePerformanceFrames,
                        Duration maxAgeNetworkFrames);
// For tests: where runs read the present moment.
Option WithClock(Clock& clock);

// Registers the job; the logger of ctx is named further "cleanup".
void Start(const Context& ctx, CronScheduler& scheduler, std::shared_ptr<RetentionDB> db,
           std::span<const Option> opts = {});

}  // namespace kavet::cleanup
