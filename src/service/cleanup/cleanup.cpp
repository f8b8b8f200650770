/*
 * Schedules a recurring retention job that deletes old frames and collection jobs from a
 * RetentionDB. Start applies the Option functions to a default options value. It then schedules a
 * closure that copies those options, the context, the logger and the shared database pointer,
 * which keeps the database alive as long as the job. Each run calls deleteFrames and then
 * deleteCollectionJobs; a failed delete is logged, and the later deletes still run.
 */
#include "service/cleanup/cleanup.h"

#include <limits>

#include "logging/applogger/applogger.h"

namespace kavet::cleanup {

namespace {

// Clamps the configured history size to the int range the database calls take, e.g. 5000000000
// becomes 2147483647.
int HistorySize(uint64_t n) {
  return n > static_cast<uint64_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(n);
}

void deleteFrames(const Context& ctx, RetentionDB& db, const options& o) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const Context sctx = applogger::ContextWithName(ctx, "deleteFrames");
  // Without an injected clock the wall clock is used; both deadlines are measured from this one
  // instant.
  const Time now = o.clock != nullptr ? o.clock->Now() : Time::Now();

  // Each frame type gets its own deadline, now minus that type's maximum age.
  const Time perfDeadline = now.Add(-o.maxAgePerformanceFrames);
  if (Status st = db.DeleteOldFrames(sctx, frames::kTypePerformance, perfDeadline); !st) {
    log.Error(st.error(), "Deleting frames", "type", frames::kTypePerformance, "deadline",
              perfDeadline);
  }
  const Time netDeadline = now.Add(-o.maxAgeNetworkFrames);
  if (Status st = db.DeleteOldFrames(sctx, frames::kTypeNetwork, netDeadline); !st) {
    log.Error(st.error(), "Deleting frames", "type", frames::kTypeNetwork, "deadline",
              netDeadline);
  }
  if (Status st = db.DeleteNonPendingFrames(sctx, collectionjobs::kModePerformance,
                                            {frames::kTypePerformance, frames::kTypeNetwork},
                                            HistorySize(o.collectionHistorySize));
      !st) {
    log.Error(st.error(), "Deleting sent frames", "mode", collectionjobs::kModePerformance);
  }
}

void deleteCollectionJobs(const Context& ctx, RetentionDB& db, const options& o) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const Context sctx = applogger::ContextWithName(ctx, "deleteCollectionJobs");
  const int keep = HistorySize(o.collectionHistorySize);
  // The full and inventory modes each get one call with the same keep count; the performance mode
  // goes through DeleteOldCollectionsWithoutFrames instead.
  for (const char* mode : {collectionjobs::kModeFull, collectionjobs::kModeVCenterInventory}) {
    if (Status st = db.DeleteOldCollections(sctx, mode, keep); !st) {
      log.Error(st.error(), "Deleting collecion jobs", "mode", mode);
    }
  }
  if (Status st = db.DeleteOldCollectionsWithoutFrames(sctx, collectionjobs::kModePerformance,
                                                       keep);
      !st) {
    log.Error(st.error(), "Deleting collecion jobs", "mode", collectionjobs::kModePerformance);
  }
}

}  // namespace

Option WithFrequency(Duration d) {
  return [d](options& o) { o.frequency = d; };
}

Option WithHistorySizes(uint64_t historySize, Duration maxAgePerformanceFrames,
                        Duration maxAgeNetworkFrames) {
  return [=](options& o) {
    o.collectionHistorySize = historySize;
    o.maxAgePerformanceFrames = maxAgePerformanceFrames;
    o.maxAgeNetworkFrames = maxAgeNetworkFrames;
  };
}

// The options keep only a pointer, and the scheduled job holds a copy of them, so the clock must
// outlive the job.
Option WithClock(Clock& clock) {
  return [&clock](options& o) { o.clock = &clock; };
}

void Start(const Context& ctx, CronScheduler& scheduler, std::shared_ptr<RetentionDB> db,
           std::span<const Option> opts) {
  const Context jobCtx = applogger::ContextWithName(ctx, "cleanup");
  options o;
  // Options run in order, so a later option overrides an earlier one that sets the same field.
  for (const auto& opt : opts) opt(o);
  const applogger::Logger log = applogger::FromContextOrDiscard(jobCtx);
  scheduler.Schedule(
      ConstantDelay(o.frequency), "cleanup",
      [jobCtx, db, o, log] {
        deleteFrames(jobCtx, *db, o);
        deleteCollectionJobs(jobCtx, *db, o);
        log.Info("Done");
      },
      [log] { log.Info("skip"); });
}

}  // namespace kavet::cleanup
