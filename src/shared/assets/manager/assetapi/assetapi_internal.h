// The correlation tables, open to the tests so that they can run GetAllAssets over tables with
// an entry missing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shared/assets/manager/assetapi/assetapi.h"

namespace kavet::assetapi::internal {

struct RDIRelationToAssetRelationMapping {
  std::vector<asset::RelationType> AssetRelationTypes;
  std::string SourceParsedDataType;
  std::string TargetParsedDataType;
};

struct Tables {
  std::vector<asset::AssetType> assetOrder;
  std::map<std::string, bool, std::less<>> requiresMatchingParent;
  std::map<asset::AssetType, std::vector<std::string>, std::less<>>
      orderOfFingerprintsToUseForAssetID;
  std::map<std::string, RDIRelationToAssetRelationMapping, std::less<>>
      rdiRelationToAssetRelationMappings;
  std::map<std::string, std::vector<asset::RelationType>, std::less<>>
      pdiRelationToAssetRelationMappings;
};

// The built-in tables, built once on first use and read-only afterwards.
const Tables& DefaultTables();

Result<std::vector<asset::AssetPtr>> GetAllAssets(const Context& ctx, DALReader& reader,
                                                  const Tables& tables);

}  // namespace kavet::assetapi::internal
