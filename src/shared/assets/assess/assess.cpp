/*
 * Assesses assets against fit rules and reports failures per asset instead of returning them.
 * Assess runs serially: an FGAccessor gives each asset's feature getter, and VCenter and ESX
 * getters are cached by ID. AssessAll instead reads every asset and groups them by their nearest
 * VM ancestor into batches of about 128. Each batch's parsed data items are read with one query,
 * and the batches run on a thread pool sized to the usable cores. Both paths build an asset's view
 * from the asset plus supplementary assets reached along per-type incoming relations, evaluate it
 * with AssessAsset, and advance a progress tracker once per asset.
 */
#include "shared/assets/assess/assess.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/assets/assess/internal/assess_internal.h"
#include "shared/assets/assess/metadata/metadata.h"
#include "shared/assets/manager/assetapi/assetapi.h"
#include "shared/dataaccess/interface.h"
#include "sorvicontracts/metadata.h"

namespace kavet::assetassess {
namespace {

using asset::RelationDirectionIncoming;
using asset::RelationTypeAndDirection;

// The relations followed, in order, to an asset's supplementary assets; every entry is followed
// from the asset's incoming side. Types without an entry are assessed on their own items.
struct supplementaryEntry {
  std::string_view assetType;
  std::array<std::string_view, 3> relationTypes;  // unused slots are empty
};
// For example, a WordPressSite follows three relations: to its virtual host, to that host's Apache
// server, and to the server's VM.
constexpr supplementaryEntry kSupplementaryAssetsPerAssetType[] = {
    {"VM", {"VCenterOfVM", "ESXOfVM"}},
    {"TomcatApp", {"TomcatServerOfTomcatApp", "VMOfTomcatServer"}},
    {"IISApp", {"IISSiteOfIISApp", "VMOfIISSite"}},
    {"ApacheVirtualHost", {"ApacheServerOfApacheVirtualHost", "VMOfApacheServer"}},
    {"WordPressSite",
     {"ApacheVirtualHostOfWordPressSite", "ApacheServerOfApacheVirtualHost", "VMOfApacheServer"}},
    {"JBossServer", {"VMOfJBossServer"}},
    {"WebSphereAppServer", {"VMOfWebSphereAppServer"}},
};

// Unknown types give an empty list; empty slots are skipped, and every relation is paired with the
// incoming direction.
std::vector<RelationTypeAndDirection> supplementaryAssetsPerAssetType(std::string_view type) {
  std::vector<RelationTypeAndDirection> out;
  for (const supplementaryEntry& e : kSupplementaryAssetsPerAssetType) {
    if (e.assetType != type) continue;
    for (std::string_view rel : e.relationTypes) {
      if (!rel.empty()) {
        out.push_back({std::string(rel), std::string(RelationDirectionIncoming)});
      }
    }
  }
  return out;
}

// These are the views many VMs share, so they alone are worth keeping across assets.
bool shouldCacheFeatureGetter(const asset::Asset& a) {
  return a.Type == "VCenter" || a.Type == "ESX";
}

// Follows `list` (the list of the type that started the search, at every depth) from `a`; the
// set ends the recursion, so each asset is visited once.
void addSupplementaryAssets(const asset::Asset& a,
                            const std::vector<RelationTypeAndDirection>& list,
                            std::set<const asset::Asset*>& seen,
                            std::vector<const asset::Asset*>& out) {
  // The whole list is tried again at every related asset, depth-first, so `out` keeps discovery
  // order; null or already-seen assets are skipped, which also stops cycles.
  for (const RelationTypeAndDirection& entry : list) {
    for (const asset::Asset* related : a.GetRelatedAssets(entry.Type, entry.Direction)) {
      if (!related || !seen.insert(related).second) continue;
      out.push_back(related);
      addSupplementaryAssets(*related, list, seen, out);
    }
  }
}

std::vector<const asset::Asset*> supplementaryAssets(const asset::Asset& a) {
  // The asset itself is always the first member, and marking it seen keeps relations back to it
  // from adding it twice.
  std::vector<const asset::Asset*> out{&a};
  std::set<const asset::Asset*> seen{&a};
  const std::vector<RelationTypeAndDirection> list = supplementaryAssetsPerAssetType(a.Type);
  if (!list.empty()) addSupplementaryAssets(a, list, seen, out);
  return out;
}

// The asset a batch is formed around: the nearest "VM" up the parent chain (the asset itself
// when it is one), so that a VM and the components that join its view share one read.
const asset::Asset* batchRoot(const asset::Asset& a) {
  // At most eight assets up the chain (the asset and seven ancestors) are checked. When none is a
  // VM, or the chain breaks, the asset is its own root. Only the first inventory-parent relation
  // with a source is followed.
  constexpr int kMaxDepth = 8;
  const asset::Asset* at = &a;
  for (int depth = 0; depth < kMaxDepth && at != nullptr; ++depth) {
    if (at->Type == "VM") return at;
    const asset::Asset* parent = nullptr;
    for (const asset::RelationPtr& r : at->IncomingRelations) {
      if (r && r->Type == asset::RelationTypeInventoryParent && r->Source) {
        parent = r->Source;
        break;
      }
    }
    at = parent;
  }
  return &a;
}

// The CPUs this process may run on.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the allowed CPUs. hardware_concurrency may return 0, hence the floor
  // of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max<size_t>(1, static_cast<size_t>(CPU_COUNT(&set)));
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

// Assets per batch: one query reads the items of all their views.
constexpr size_t kBatchAssets = 128;

Status assessAssetWithParentFeatures(const Context& ctx, const FGAccessor& accessor,
                                     const rules::Map& rules, const asset::Asset& a,
                                     assess::Assessments& out) {
  // A failure to build the view or to assess returns early, and nothing is inserted for this
  // asset.
  auto view = BuildFeatureGetterWithSupplementaryAssets(ctx, accessor, a);
  if (!view) return view.error();
  auto assessment = AssessAsset(ctx, **view, a.Type, ParentID(a), rules);
  if (!assessment) return assessment.error();
  // Two assets with one ID: the one assessed last stays.
  out.insert_or_assign(a.ID, std::make_shared<assess::Assessment>(std::move(*assessment)));
  return Ok();
}

// Closes the tracker however the run ends.
struct closeOnExit {
  std::shared_ptr<progresstracker::ProgressTracker> tracker;
  // Runs on every return path, including the early return in the batched path.
  ~closeOnExit() {
    if (tracker) tracker->Close();
  }
};

}  // namespace

namespace internal {

FGAccessor cachingFGAccessor(FeatureGetterCache& cache, FGAccessor inner) {
  return [&cache, inner = std::move(inner)](
             const Context& ctx, const asset::Asset& a) -> Result<features::FeatureGetterPtr> {
    // Errors are never cached, and only VCenter and ESX getters are stored; other assets go to
    // `inner` each time. `cache` is captured by reference and must outlive the returned accessor.
    if (auto it = cache.find(a.ID); it != cache.end()) return it->second;
    auto fg = inner(ctx, a);
    if (!fg) return fg.error();
    if (shouldCacheFeatureGetter(a)) cache[a.ID] = *fg;
    return fg;
  };
}

assess::Assessments assessWithTracker(const Context& ctx, const FGAccessor& accessor,
                                      const rules::Map& rules,
                                      const std::vector<asset::AssetPtr>& assets,
                                      const TrackerFactory& newTracker) {
  assess::Assessments out;
  // With no assets, no tracker is created.
  if (assets.empty()) {
    reporter::FromContextOrDiscard(ctx)->Info("No assets to assess.");
    return out;
  }
  const int64_t total = static_cast<int64_t>(assets.size());
  closeOnExit bar{
      newTracker(ctx, Sprintf("Assessing fit rules for %d Assets", total), total, true)};
  FeatureGetterCache cache;
  const FGAccessor caching = cachingFGAccessor(cache, accessor);
  // A failure is reported and the loop goes on; the tracker advances for failed assets too.
  for (const asset::AssetPtr& a : assets) {
    const Context assetCtx = applogger::ContextWithValues(ctx, "assetID", a->ID);
    if (Status st = assessAssetWithParentFeatures(assetCtx, caching, rules, *a, out); !st) {
      reporter::FromContextOrDiscard(assetCtx)->Error(
          Sprintf("Error assessing asset: %v", st.error().Message()));
    }
    if (bar.tracker) bar.tracker->Increment();
  }
  return out;
}

assess::Assessments assessBatched(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                  const rules::Map& rules,
                                  const std::vector<asset::AssetPtr>& assets, size_t workers,
                                  const TrackerFactory& newTracker) {
  assess::Assessments out;
  if (assets.empty()) {
    reporter::FromContextOrDiscard(ctx)->Info("No assets to assess.");
    return out;
  }
  const size_t n = assets.size();
  const int64_t total = static_cast<int64_t>(n);
  closeOnExit bar{
      newTracker(ctx, Sprintf("Assessing fit rules for %d Assets", total), total, true)};

  // Each asset's view members; the assets ordered by batch root, in first-seen order.
  std::vector<std::vector<const asset::Asset*>> members(n);
  // Roots get group numbers in first-seen order. For example, [c1 under VM1, c2 under VM2, VM1]
  // gets groups 0, 1, 0, and the stable sort yields order [0, 2, 1].
  std::unordered_map<const asset::Asset*, size_t> groupOf;
  std::vector<size_t> group(n);
  for (size_t i = 0; i < n; ++i) {
    members[i] = supplementaryAssets(*assets[i]);
    group[i] = groupOf.try_emplace(batchRoot(*assets[i]), groupOf.size()).first->second;
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return group[x] < group[y]; });
  std::vector<std::span<const size_t>> batches;
  // Batches are cut every 128 positions, then `end` is extended while the next asset shares the
  // last one's group. A group is never split, so a batch may hold more than 128 assets.
  for (size_t begin = 0; begin < n;) {
    size_t end = std::min(n, begin + kBatchAssets);
    while (end < n && group[order[end]] == group[order[end - 1]]) ++end;
    batches.emplace_back(order.data() + begin, end - begin);
    begin = end;
  }

  // Views of the vCenters and ESX hosts that many VMs share, read once per run.
  std::mutex sharedMu;
  // Keyed by asset pointer and guarded by sharedMu, because batches run on several threads.
  std::unordered_map<const asset::Asset*, features::FeatureGetterPtr> shared;
  auto sharedView = [&](const asset::Asset* a) -> features::FeatureGetterPtr {
    std::lock_guard lock(sharedMu);
    auto it = shared.find(a);
    return it == shared.end() ? nullptr : it->second;
  };

  std::vector<std::optional<Result<assess::Assessment>>> results(n);
  std::mutex doneMu;
  std::condition_variable doneCv;
  size_t done = 0;

  auto runBatch = [&](std::span<const size_t> batch) {
    // Collects the deduplicated item IDs of every member. A VCenter or ESX member whose shared
    // view already exists is skipped, so its items are not read again.
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> wanted;
    for (size_t i : batch) {
      for (const asset::Asset* m : members[i]) {
        if (shouldCacheFeatureGetter(*m) && sharedView(m)) continue;
        for (const std::string& id : m->PDIIDs) {
          if (wanted.insert(id).second) ids.push_back(id);
        }
      }
    }
    std::unordered_map<std::string_view, features::FeatureGetterPtr> items;
    // One read serves the whole batch; if it fails, every asset in the batch gets that error.
    auto read = reader.ParsedDataItems(ctx, ids);
    if (read) {
      for (const dataitem::ParsedDataItemPtr& p : *read) items.emplace(p->ID, p);
    }
    std::unordered_map<const asset::Asset*, features::FeatureGetterPtr> local;
    // Memoized per batch. IDs missing from the read are skipped without error.
    auto viewOf = [&](const asset::Asset* m) -> features::FeatureGetterPtr {
      if (auto it = local.find(m); it != local.end()) return it->second;
      features::FeatureGetterPtr view = shouldCacheFeatureGetter(*m) ? sharedView(m) : nullptr;
      if (!view) {
        // The asset's items in its ID order, which is the store's order for them.
        std::vector<features::FeatureGetterPtr> own;
        own.reserve(m->PDIIDs.size());
        for (const std::string& id : m->PDIIDs) {
          if (auto it = items.find(id); it != items.end()) own.push_back(it->second);
        }
        view = features::NewMultiFeatureGetter(std::move(own));
        // Two threads may build the same VCenter or ESX view; try_emplace keeps whichever was
        // stored first, and the other thread uses that one.
        if (shouldCacheFeatureGetter(*m)) {
          std::lock_guard lock(sharedMu);
          view = shared.try_emplace(m, view).first->second;
        }
      }
      local.emplace(m, view);
      return view;
    };
    for (size_t i : batch) {
      const asset::Asset& a = *assets[i];
      if (!read) {
        results[i].emplace(std::unexpected(read.error()));
        continue;
      }
      // An exception while building views or assessing becomes a "panic: …" error for this asset
      // only.
      try {
        std::vector<features::FeatureGetterPtr> views;
        views.reserve(members[i].size());
        for (const asset::Asset* m : members[i]) views.push_back(viewOf(m));
        auto fg = features::NewMultiFeatureGetter(std::move(views));
        const Context assetCtx = applogger::ContextWithValues(ctx, "assetID", a.ID);
        results[i] = AssessAsset(assetCtx, *fg, a.Type, ParentID(a), rules);
      } catch (const std::exception& e) {
        results[i].emplace(std::unexpected(NewError(Sprintf("panic: %s", e.what()))));
      }
    }
    {
      // The completion count is guarded by doneMu; the notify below wakes the progress loop.
      std::lock_guard lock(doneMu);
      done += batch.size();
    }
    doneCv.notify_one();
  };

  // Hands out batch indexes atomically; each thread keeps taking them until none remain.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t b = next++; b < batches.size(); b = next++) runBatch(batches[b]);
  };
  std::vector<std::jthread> pool;
  // With at most one thread, the batches run inline before the progress loop, which then finds
  // done == n at once. n > 0 guarantees at least one batch.
  const size_t threads = std::min(workers, batches.size());
  if (threads > 1) {
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  } else {
    work();
  }
  // The tracker is advanced from this task only.
  size_t shown = 0;
  // Advances the tracker by the number of newly finished assets, dropping the lock before calling
  // Increment.
  while (shown < n) {
    std::unique_lock lock(doneMu);
    doneCv.wait(lock, [&] { return done > shown; });
    const size_t now = done;
    lock.unlock();
    for (; shown < now; ++shown) {
      if (bar.tracker) bar.tracker->Increment();
    }
  }
  // Joins the jthreads, which may still be looping on `next` after the last batch is counted.
  pool.clear();

  // In list order, as the serial run files and reports them.
  for (size_t i = 0; i < n; ++i) {
    const asset::Asset& a = *assets[i];
    // Each index lies in exactly one batch, and every path there sets its result, so the optional
    // is always filled here.
    Result<assess::Assessment>& r = *results[i];
    if (r) {
      // With duplicate IDs, the asset later in the list wins, as in the serial path.
      out.insert_or_assign(a.ID, std::make_shared<assess::Assessment>(std::move(*r)));
      continue;
    }
    const Context assetCtx = applogger::ContextWithValues(ctx, "assetID", a.ID);
    reporter::FromContextOrDiscard(assetCtx)->Error(
        Sprintf("Error assessing asset: %v", r.error().Message()));
  }
  return out;
}

}  // namespace internal

FGAccessor FGAccessorFromDB(dataaccess::SORVIDALReader& reader) {
  // `reader` is captured by reference and must outlive the accessor.
  return [&reader](const Context& ctx, const asset::Asset& a) {
    return a.GetFeatureGetter(ctx, reader);
  };
}

Result<assess::Assessments> AssessAll(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                      const rules::Map& rules) {
  assetapi::SORVIDALReaderView correlationReader(reader);
  // Reading the asset list is the only failure AssessAll returns; per-asset errors are only
  // reported.
  auto assets = assetapi::GetAllAssets(ctx, correlationReader);
  if (!assets) return assets.error();
  return internal::assessBatched(ctx, reader, rules, *assets, usableCores(),
                                 progresstracker::NewCLIProgressBar);
}

assess::Assessments Assess(const Context& ctx, const FGAccessor& accessor, const rules::Map& rules,
                           const std::vector<asset::AssetPtr>& assets) {
  return internal::assessWithTracker(ctx, accessor, rules, assets,
                                     progresstracker::NewCLIProgressBar);
}

Result<assess::Assessment> AssessAsset(const Context& ctx, const features::FeatureGetter& fg,
                                       const sorvicontracts::AssetType& assetType,
                                       const sorvicontracts::AssetID& parentAssetID,
                                       const rules::Map& rules) {
  // Rule evaluation comes first, then metadata; the first failure returns its error.
  auto results = assess::EvalRules(ctx, assetType, fg, rules);
  if (!results) return results.error();
  auto md = metadata::GetMetadata(ctx, assetType, parentAssetID, fg);
  if (!md) return md.error();
  assess::Assessment a;
  a.Metadata = std::move(*md);
  // The scores are computed from *results before the results are moved into the assessment.
  a.Scores = assess::SortedJourneyScores(*results, rules);
  a.Results = std::move(*results);
  return a;
}

Result<features::FeatureGetterPtr> BuildFeatureGetterWithSupplementaryAssets(
    const Context& ctx, const FGAccessor& accessor, const asset::Asset& a) {
  std::vector<features::FeatureGetterPtr> views;
  for (const asset::Asset* member : supplementaryAssets(a)) {
    // One member's error aborts the whole view.
    auto view = accessor(ctx, *member);
    if (!view) return view.error();
    views.push_back(std::move(*view));
  }
  return features::FeatureGetterPtr(features::NewMultiFeatureGetter(std::move(views)));
}

sorvicontracts::AssetID ParentID(const asset::Asset& a) {
  for (const asset::RelationPtr& r : a.IncomingRelations) {
    // Takes the first inventory-parent relation that has a source; with none, the ID is empty.
    if (r && r->Type == asset::RelationTypeInventoryParent && r->Source) return r->Source->ID;
  }
  return "";
}

}  // namespace kavet::assetassess
