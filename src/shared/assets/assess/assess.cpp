#include "shared/assets/assess/assess.h"

#include <array>
#include <map>
#include <set>
#include <string_view>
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

bool shouldCacheFeatureGetter(const asset::Asset& a) {
  return a.Type == "VCenter" || a.Type == "ESX";
}

// Follows `list` (the list of the type that started the search, at every depth) from `a`; the
// set ends the recursion, so each asset is visited once.
void addSupplementaryAssets(const asset::Asset& a,
                            const std::vector<RelationTypeAndDirection>& list,
                            std::set<const asset::Asset*>& seen,
                            std::vector<const asset::Asset*>& out) {
  for (const RelationTypeAndDirection& entry : list) {
    for (const asset::Asset* related : a.GetRelatedAssets(entry.Type, entry.Direction)) {
      if (!related || !seen.insert(related).second) continue;
      out.push_back(related);
      addSupplementaryAssets(*related, list, seen, out);
    }
  }
}

std::vector<const asset::Asset*> supplementaryAssets(const asset::Asset& a) {
  std::vector<const asset::Asset*> out{&a};
  std::set<const asset::Asset*> seen{&a};
  const std::vector<RelationTypeAndDirection> list = supplementaryAssetsPerAssetType(a.Type);
  if (!list.empty()) addSupplementaryAssets(a, list, seen, out);
  return out;
}

Status assessAssetWithParentFeatures(const Context& ctx, const FGAccessor& accessor,
                                     const rules::Map& rules, const asset::Asset& a,
                                     assess::Assessments& out) {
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
  ~closeOnExit() {
    if (tracker) tracker->Close();
  }
};

}  // namespace

namespace internal {

FGAccessor cachingFGAccessor(FeatureGetterCache& cache, FGAccessor inner) {
  return [&cache, inner = std::move(inner)](
             const Context& ctx, const asset::Asset& a) -> Result<features::FeatureGetterPtr> {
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
  if (assets.empty()) {
    reporter::FromContextOrDiscard(ctx)->Info("No assets to assess.");
    return out;
  }
  const int64_t total = static_cast<int64_t>(assets.size());
  closeOnExit bar{
      newTracker(ctx, Sprintf("Assessing fit rules for %d Assets", total), total, true)};
  FeatureGetterCache cache;
  const FGAccessor caching = cachingFGAccessor(cache, accessor);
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

}  // namespace internal

FGAccessor FGAccessorFromDB(dataaccess::SORVIDALReader& reader) {
  return [&reader](const Context& ctx, const asset::Asset& a) {
    return a.GetFeatureGetter(ctx, reader);
  };
}

Result<assess::Assessments> AssessAll(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                      const rules::Map& rules) {
  assetapi::SORVIDALReaderView correlationReader(reader);
  auto assets = assetapi::GetAllAssets(ctx, correlationReader);
  if (!assets) return assets.error();
  return Assess(ctx, FGAccessorFromDB(reader), rules, *assets);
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
  auto results = assess::EvalRules(ctx, assetType, fg, rules);
  if (!results) return results.error();
  auto md = metadata::GetMetadata(ctx, assetType, parentAssetID, fg);
  if (!md) return md.error();
  assess::Assessment a;
  a.Metadata = std::move(*md);
  a.Scores = assess::SortedJourneyScores(*results, rules);
  a.Results = std::move(*results);
  return a;
}

Result<features::FeatureGetterPtr> BuildFeatureGetterWithSupplementaryAssets(
    const Context& ctx, const FGAccessor& accessor, const asset::Asset& a) {
  std::vector<features::FeatureGetterPtr> views;
  for (const asset::Asset* member : supplementaryAssets(a)) {
    auto view = accessor(ctx, *member);
    if (!view) return view.error();
    views.push_back(std::move(*view));
  }
  return features::FeatureGetterPtr(features::NewMultiFeatureGetter(std::move(views)));
}

sorvicontracts::AssetID ParentID(const asset::Asset& a) {
  for (const asset::RelationPtr& r : a.IncomingRelations) {
    if (r && r->Type == asset::RelationTypeInventoryParent && r->Source) return r->Source->ID;
  }
  return "";
}

}  // namespace kavet::assetassess
