// The assessment driver: one fit assessment over everything in the local store. Correlation
// gives the assets; each asset's feature view joins its own items with those of its
// supplementary assets (a VM's vCenter and ESX host, an application's server and VM); the rule
// map is evaluated on that view, the metadata record built and the journeys scored. Called by
// the report jobs and the developer driver. A run is sequential in the caller's task; the
// feature-view cache and the result map belong to the run. Nothing is written to the store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/rules/rules.h"
#include "shared/assets/asset/asset.h"
#include "sorvicontracts/types.h"

namespace kavet::dataaccess {
class SORVIDALReader;
}  // namespace kavet::dataaccess

namespace kavet::assetassess {

// How the driver obtains an asset's own feature view.
using FGAccessor =
    std::function<Result<features::FeatureGetterPtr>(const Context&, const asset::Asset&)>;

// Reads the asset's items from the store (Asset::GetFeatureGetter). The reader must outlive
// the accessor.
FGAccessor FGAccessorFromDB(dataaccess::SORVIDALReader& reader);

// Correlates the store's items into assets and assesses them (Assess over FGAccessorFromDB).
// The only error returned is the correlation's; per-asset failures are reported through the
// context's reporter and the asset left out.
Result<assess::Assessments> AssessAll(const Context& ctx, dataaccess::SORVIDALReader& reader,
                                      const rules::Map& rules);

// Assesses every asset, in list order, keyed by asset ID (of two assets with one ID the later
// stays). Reports "No assets to assess." for an empty list; otherwise shows a progress bar
// ("Assessing fit rules for %d Assets") that is closed on every path, and reports each failing
// asset as "Error assessing asset: %v".
assess::Assessments Assess(const Context& ctx, const FGAccessor& accessor, const rules::Map& rules,
                           const std::vector<asset::AssetPtr>& assets);

// The work for one asset once its view is built: the rules, the metadata record, the sorted
// journey scores. Fails when evaluation fails or the type has no metadata record.
Result<assess::Assessment> AssessAsset(const Context& ctx, const features::FeatureGetter& fg,
                                       const sorvicontracts::AssetType& assetType,
                                       const sorvicontracts::AssetID& parentAssetID,
                                       const rules::Map& rules);

// The asset's view joined with those of its supplementary assets, each obtained through
// `accessor`; the first accessor error is returned.
Result<features::FeatureGetterPtr> BuildFeatureGetterWithSupplementaryAssets(
    const Context& ctx, const FGAccessor& accessor, const asset::Asset& a);

// The ID of the source of the asset's first incoming "InventoryParent" relation; "" without.
sorvicontracts::AssetID ParentID(const asset::Asset& a);

}  // namespace kavet::assetassess
