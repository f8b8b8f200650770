// The statistics job: once per period it sends the installation's figures (servers, collection
// attempts, frames waiting for upload, per-feature extraction counts) as analytics events and
// logs the database's schema history. Start registers it once on the shared cron scheduler;
// every run carries the one action ID drawn at Start. A failed read ends that run after one
// error line and one analytics error. Runs happen on the scheduler's tasks, never two at once.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/cron.h"
#include "base/error.h"
#include "service/internal/features/statistics.h"
#include "service/internal/frames/frames.h"
#include "service/internal/servers/servers.h"
#include "util/semver/version.h"

namespace kavet::stats {

class StatisticsDB {
 public:
  virtual ~StatisticsDB() = default;
  virtual Result<std::vector<semver::Version>> DBVersionHistory() = 0;
  virtual Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(
      const Context& ctx) = 0;
  virtual Result<frames::Statistics> FramesStatistics(const Context& ctx) = 0;
  virtual Result<servers::Statistics> ServersStatistics(const Context& ctx) = 0;
};

// StatisticsDB over any store with those operations (the database object); the store must
// outlive the job.
template <class Store>
class StoreStatistics final : public StatisticsDB {
 public:
  explicit StoreStatistics(Store& s) : s_(s) {}
  Result<std::vector<semver::Version>> DBVersionHistory() override {
    return s_.DBVersionHistory();
  }
  Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(
      const Context& ctx) override {
    return s_.FeaturesStatistics(ctx);
  }
  Result<frames::Statistics> FramesStatistics(const Context& ctx) override {
    return s_.FramesStatistics(ctx);
  }
  Result<servers::Statistics> ServersStatistics(const Context& ctx) override {
    return s_.ServersStatistics(ctx);
  }

 private:
  Store& s_;
};
template <class Store>
std::shared_ptr<StatisticsDB> Over(Store& s) {
  return std::make_shared<StoreStatistics<Store>>(s);
}

struct options {
  Duration frequency{0};
};
using Option = std::function<void(options&)>;
Option WithFrequency(Duration d);

// Registers the job; the logger of ctx is named further "statistics".
void Start(const Context& ctx, CronScheduler& scheduler, std::shared_ptr<StatisticsDB> db,
           std::span<const Option> opts = {});

namespace internal {
// One run's work (without the "Done" line).
void collectStats(const Context& ctx, StatisticsDB& db);
}  // namespace internal

}  // namespace kavet::stats
