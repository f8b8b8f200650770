/*
 * Implements the asset's lookups and its constructor: following typed relations to neighbouring
 * assets, building one combined feature getter over the asset's stored items, and making a new
 * asset whose item IDs are sorted.
 */
#include "shared/assets/asset/asset.h"

#include <algorithm>

#include "shared/dataaccess/interface.h"

namespace kavet::asset {

std::vector<Asset*> Asset::GetRelatedAssets(std::string_view type,
                                            std::string_view direction) const {
  std::vector<Asset*> out;
  if (direction == RelationDirectionIncoming) {
    for (const auto& r : IncomingRelations)
      if (r->Type == type) out.push_back(r->Source);
  } else {
    for (const auto& r : OutgoingRelations)
      if (r->Type == type) out.push_back(r->Target);
  }
  return out;
}

Result<features::FeatureGetterPtr> Asset::GetFeatureGetter(
    const Context& ctx, dataaccess::SORVIDALReader& reader) const {
  auto pdis = reader.ParsedDataItems(ctx, PDIIDs);
  if (!pdis) return std::unexpected(std::move(pdis.error()));
  std::vector<features::FeatureGetterPtr> getters;
  getters.reserve(pdis->size());
  for (auto& p : *pdis) getters.push_back(p);
  return features::FeatureGetterPtr(features::NewMultiFeatureGetter(std::move(getters)));
}

AssetPtr NewAsset(std::string_view type, std::vector<std::string> pdi_ids) {
  auto a = std::make_shared<Asset>();
  a->Type = std::string(type);
  // Sorting here keeps PDIIDs ascending whatever order the caller passes, so {"b","a"} is stored
  // as {"a","b"}.
  std::sort(pdi_ids.begin(), pdi_ids.end());
  a->PDIIDs = std::move(pdi_ids);
  return a;
}

}  // namespace kavet::asset
