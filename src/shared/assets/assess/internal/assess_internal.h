// The driver's seams, open to its tests: the run with a chosen progress tracker, and the
// caching accessor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "cli/progresstracker/progresstracker.h"
#include "shared/assets/assess/assess.h"

namespace kavet::assetassess::internal {

using TrackerFactory = std::function<std::shared_ptr<progresstracker::ProgressTracker>(
    const Context& ctx, std::string_view msg, int64_t total, bool showCounts)>;

// Assess with the tracker `newTracker` makes (NewCLIProgressBar in Assess).
assess::Assessments assessWithTracker(const Context& ctx, const FGAccessor& accessor,
                                      const rules::Map& rules,
                                      const std::vector<asset::AssetPtr>& assets,
                                      const TrackerFactory& newTracker);

// AssessAll's run over `reader`: the assets in batches of views that share items (a VM with
// the components that join it), each batch's items read with one query and shared by its
// views, the batches assessed on `workers` threads; vCenter and ESX views are read once per
// run. Results, reports and the tracker as in assessWithTracker, in list order.
assess::Assessments assessBatched(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                  const rules::Map& rules,
                                  const std::vector<asset::AssetPtr>& assets, size_t workers,
                                  const TrackerFactory& newTracker);

// Asset ID to view; one per run.
using FeatureGetterCache = std::map<sorvicontracts::AssetID, features::FeatureGetterPtr>;

// Answers from `cache` when it holds the asset's ID; otherwise asks `inner` and keeps the view
// of a "VCenter" or "ESX" asset (the ones many VMs share). Errors are not kept. The cache must
// outlive the accessor.
FGAccessor cachingFGAccessor(FeatureGetterCache& cache, FGAccessor inner);

}  // namespace kavet::assetassess::internal
