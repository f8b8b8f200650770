/*
 * Reads server, frame, feature and schema-history figures from a StatisticsDB and reports them:
 * the first three as analytics events through the collector found in the context, the schema
 * history as info log lines. Start folds the options, builds one job context that names the logger
 * "statistics" and carries a fresh UUID as action ID, and registers a closure on the scheduler.
 * Each run calls collectStats with that same context, so every event of every run carries the one
 * ID. collectStats reads in a fixed order and stops at the first failed read, after one error log
 * line and one collector error.
 */
#include "service/stats/stats.h"

#include "base/uuid.h"
#include "logging/applogger/applogger.h"
#include "shared/analytics/context/context.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::stats {

namespace {
// Divisor for the frames size; integer division truncates, so 3145727 bytes (one byte short of 3
// MiB) is reported as 2.
constexpr int64_t kMiB = 1024 * 1024;
}  // namespace

Option WithFrequency(Duration d) {
  return [d](options& o) { o.frequency = d; };
}

namespace internal {

void collectStats(const Context& ctx, StatisticsDB& db) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const auto collector = analyticsctx::FromContextOrDiscard(ctx);
  // Empty when the context carries no action ID; the events are still sent with that empty value.
  const std::string actionID = uuidctx::FromContextOrEmpty(ctx);

  auto srv = db.ServersStatistics(ctx);
  // A failed server read comes before any event, so that run sends no events at all.
  if (!srv) {
    log.Error(srv.error(), "ServersStatistics");
    collector->CollectError(ctx, "ServersStatisticsError");
    return;
  }
  // Both the server and frame reads must succeed before either summary event is sent, because the
  // first event uses fields from both.
  auto frm = db.FramesStatistics(ctx);
  if (!frm) {
    log.Error(frm.error(), "FramesStatistics");
    collector->CollectError(ctx, "FramesStatisticsError");
    return;
  }
  collector->CollectEvent(
      ctx, van4::InstalledModeServerStatisticsEvent{
               .ActionID = actionID,
               .ServersCount = srv->TotalVMs,
               .LastPerformanceSuccessfulCount = srv->TotalPerfCollected,
               .LastFullSuccessfulCount = srv->TotalFullCollected,
               .ActiveFullSuccessfulCount = srv->ActiveFullCollections,
               .ActivePerformanceSuccessfulCount = srv->ActivePerfCollections,
               .ActiveVCenterInventorySuccessfulCount = srv->ActiveInventoryCollections,
               .FramesCount = frm->TotalFramesCount,
               .FramesSizeMiB = frm->TotalFramesSizeBytes / kMiB}
               .ToEvent());
  // Reuses the server figures already read; there is no second query for the attempt counts.
  collector->CollectEvent(
      ctx, van4::InstalledModeCollectionAttemptsEvent{
               .ActionID = actionID,
               .FullGuestAttemptsSuccessCount = srv->FullGuestAttemptsSuccessCount,
               .FullGuestAttemptsErrorCount = srv->FullGuestAttemptsErrorCount,
               .PerfGuestAttemptsSuccessCount = srv->PerfGuestAttemptsSuccessCount,
               .PerfGuestAttemptsErrorCount = srv->PerfGuestAttemptsErrorCount}
               .ToEvent());

  // Features are read only after the two summary events have gone out, so a failure here still
  // leaves those two events sent.
  auto feats = db.FeaturesStatistics(ctx);
  if (!feats) {
    log.Error(feats.error(), "FeaturesStatistics");
    collector->CollectError(ctx, "FeaturesStatistics");
    return;
  }
  // One event per feature row; an empty list sends none and the run goes on to the schema history.
  for (const auto& f : *feats) {
    collector->CollectEvent(ctx, van4::VMFeaturesStatisticsEvent{.ActionID = actionID,
                                                                 .FeatureID = f.FeatureID,
                                                                 .RawDataType = f.RDIType,
                                                                 .SuccessCount = f.SuccessCount,
                                                                 .ErrorCount = f.ErrorCount}
                                     .ToEvent());
  }

  // Read last and without a context; a failure here does not take back any event already sent.
  auto history = db.DBVersionHistory();
  if (!history) {
    log.Error(history.error(), "DBVersionHistory");
    collector->CollectError(ctx, "DBVersionHistoryError");
    return;
  }
  // One info line per version, in the order the store returned them.
  for (const auto& v : *history) log.Info("DB schema version: ", "version", v.String());
}

}  // namespace internal

void Start(const Context& ctx, CronScheduler& scheduler, std::shared_ptr<StatisticsDB> db,
           std::span<const Option> opts) {
  // Built once at registration, so the UUID is drawn once and is shared by every later run.
  const Context jobCtx =
      uuidctx::NewContext(applogger::ContextWithName(ctx, "statistics"), NewUUID());
  options o;
  // Options apply in order, so a later WithFrequency overrides an earlier one; with none, the
  // frequency stays at its default of zero.
  for (const auto& opt : opts) opt(o);
  const applogger::Logger log = applogger::FromContextOrDiscard(jobCtx);
  scheduler.Schedule(
      ConstantDelay(o.frequency), "statistics",
      [jobCtx, db, log] {
        internal::collectStats(jobCtx, *db);
        // Logged after every run, including runs that stopped on a failed read.
        log.Info("Done");
      },
      [log] { log.Info("skip"); });
}

}  // namespace kavet::stats
