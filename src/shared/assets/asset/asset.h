// One grouped asset and the typed links between assets, as asset correlation makes them and the
// assessment driver reads them. An asset owns its relations (shared by both ends); a relation
// points at its two assets without owning them, so the assets live as long as the caller keeps
// the list GetAllAssets returned. Assets are plain data: not safe for concurrent mutation, safe
// for concurrent reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/features/getter.h"

namespace kavet::dataaccess {
class SORVIDALReader;
}

namespace kavet::asset {

using AssetType = std::string;
using RelationType = std::string;
using RelationDirection = std::string;

inline constexpr std::string_view RelationTypeInventoryParent = "InventoryParent";
inline constexpr std::string_view RelationDirectionIncoming = "Incoming";
inline constexpr std::string_view RelationDirectionOutgoing = "Outgoing";

struct Asset;

// A link between two assets; Source is the parent side.
struct Relation {
  Asset* Source = nullptr;
  Asset* Target = nullptr;
  RelationType Type;
};

using RelationPtr = std::shared_ptr<Relation>;

// A relation type together with the side from which it is followed.
struct RelationTypeAndDirection {
  RelationType Type;
  RelationDirection Direction;
};

struct Asset {
  AssetType Type;
  std::vector<std::string> PDIIDs;  // ascending by byte value once grouped
  std::vector<RelationPtr> IncomingRelations;
  std::vector<RelationPtr> OutgoingRelations;
  std::string ID;  // 25 characters of 0-9a-z

  // For "Incoming", the sources of the incoming relations of type `type`; for any other
  // direction the targets of the outgoing ones; each in list order.
  std::vector<Asset*> GetRelatedAssets(std::string_view type, std::string_view direction) const;

  // The asset's own feature view: its items read from the store by PDIIDs, one getter per
  // returned item in the store's order, behind one MultiFeatureGetter. Store errors are
  // returned unchanged.
  Result<features::FeatureGetterPtr> GetFeatureGetter(const Context& ctx,
                                                      dataaccess::SORVIDALReader& reader) const;
};

using AssetPtr = std::shared_ptr<Asset>;

// A new asset of type `type` with the IDs sorted and no relations or ID.
AssetPtr NewAsset(std::string_view type, std::vector<std::string> pdi_ids);

}  // namespace kavet::asset
