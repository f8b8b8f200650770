// The collector's asset usage metrics: the counting happens outside the collector's lock; only
// the building and hand-over of each event take it (through CollectEvent).
#include <exception>
#include <type_traits>

#include "base/format.h"
#include "fitassessment/assess/assess.h"
#include "logging/applogger/applogger.h"
#include "shared/analytics/metrics.h"
#include "shared/analytics/van4/asset_events.h"
#include "shared/analytics/van4/van4.h"

namespace kavet::van4 {

// Breaks the build if assess::Assessments stops being this string-keyed map of shared Assessment
// values, the form both metrics calls below receive.
static_assert(std::is_same_v<assess::Assessments,
                             std::map<std::string, std::shared_ptr<assess::Assessment>>>);

namespace {

// Each message is used twice: as the log text of a part's own failure, and as the guarded()
// message for an unexpected fault in that part. Both failures of a part therefore read the same in
// the log.
constexpr char kCalculatingVMsMetrics[] = "Calculating VMs metrics to report";
constexpr char kCalculatingFrameworksMetrics[] = "Calculating frameworks metrics";

// Runs one part; an unexpected fault is logged like the part's own failure, never passed on.
template <class F>
void guarded(const Context& ctx, const char* message, F&& part) {
  try {
    part();
  } catch (const std::exception& e) {
    applogger::FromContextOrDiscard(ctx).Error(NewError(e.what()), message);
  }
}

void collectVMs(const Context& ctx, Collector& c, analytics::MetadataDBWithTransaction& db,
                const assess::Assessments& assessments) {
  auto m = analytics::NewVMsMetricsWithTransaction(ctx, db, true, assessments);
  if (!m) {
    applogger::FromContextOrDiscard(ctx).Error(m.error(), kCalculatingVMsMetrics);
    return;
  }
  // All-zero metrics send no event, so a run that found nothing leaves no VMs record.
  if (*m == analytics::VMsMetrics{}) return;
  // Each count is narrowed to int32_t for the record's fields. CollectEvent takes the collector's
  // lock only while it stamps and sends this one event.
  c.CollectEvent(ctx, VMsEvent{
                          .VMsCount = static_cast<int32_t>(m->CountNew),
                          .VMsFitForContainerization =
                              static_cast<int32_t>(m->CountNewFitContainerization),
                          .TotalVMs = static_cast<int32_t>(m->CountTotal),
                          .TotalVMsWithGuestData = static_cast<int32_t>(m->CountTotalWithGuestData),
                          .TotalVMsFitForContainerization =
                              static_cast<int32_t>(m->CountTotalFitContainerization),
                      }
                          .ToEvent());
}

void sendFrameworkEvent(const Context& ctx, Collector& c, const analytics::Framework& f,
                        const analytics::FrameworkMetrics& m) {
  std::string version;
  // Without a known version, framework_version is an empty string. With Major 3 and Minor 11 it is
  // "3.11"; the int casts match the %d conversions.
  if (f.Version.HasVersion) {
    version = Sprintf("%d.%d", static_cast<int>(f.Version.Major),
                      static_cast<int>(f.Version.Minor));
  }
  c.CollectEvent(ctx, FrameworkEvent{.Framework = f.Name,
                                     .FrameworkVersion = std::move(version),
                                     .VMsCount = static_cast<int32_t>(m.NewVMs),
                                     .FrameworkInstances = static_cast<int32_t>(m.NewInstances)}
                          .ToEvent());
}

void collectFrameworks(const Context& ctx, Collector& c, analytics::MetadataDBWithTransaction& db,
                       const assess::Assessments& assessments) {
  auto all = analytics::CalculateAllFrameworksMetricsWithTransaction(ctx, db, true, assessments);
  if (!all) {
    applogger::FromContextOrDiscard(ctx).Error(all.error(), kCalculatingFrameworksMetrics);
    return;
  }
  // One event per framework entry, each sent under its own hold of the collector's lock; an empty
  // result sends nothing.
  for (const auto& [framework, m] : *all) sendFrameworkEvent(ctx, c, framework, m);
}

}  // namespace

void Collector::CollectAssets(const Context& ctx, analytics::MetadataDBWithTransaction& db,
                              const assess::Assessments& assessments) {
  // The frameworks part runs even when the VMs part failed or threw. Both parts read through the
  // same db transaction.
  guarded(ctx, kCalculatingVMsMetrics, [&] { collectVMs(ctx, *this, db, assessments); });
  guarded(ctx, kCalculatingFrameworksMetrics,
          [&] { collectFrameworks(ctx, *this, db, assessments); });
}

}  // namespace kavet::van4
