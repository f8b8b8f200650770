// Asset correlation: groups the store's parsed items into assets by their fingerprint features,
// gives each a stable 25-character ID and links the assets by typed relations. GetAllAssets reads
// one snapshot through a single store call and writes nothing back; each call owns its working
// state, so calls from several tasks may run at once.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/assets/asset/asset.h"

namespace kavet::dataaccess {
class SORVIDALReader;
struct AssetCorrelationData;
struct RDIRelationMapping;
}  // namespace kavet::dataaccess

namespace kavet::assetapi {

// The store access correlation needs.
class DALReader {
 public:
  virtual ~DALReader() = default;
  virtual Result<dataaccess::AssetCorrelationData> LoadAssetCorrelationData(
      const Context& ctx, const std::vector<dataaccess::RDIRelationMapping>& rdi_mappings,
      const std::vector<std::string>& pdi_types) = 0;
};

// The collection store's read view narrowed to DALReader; it does not own the reader.
class SORVIDALReaderView : public DALReader {
 public:
  explicit SORVIDALReaderView(dataaccess::SORVIDALReader& r) : r_(r) {}
  Result<dataaccess::AssetCorrelationData> LoadAssetCorrelationData(
      const Context& ctx, const std::vector<dataaccess::RDIRelationMapping>& rdi_mappings,
      const std::vector<std::string>& pdi_types) override;

 private:
  dataaccess::SORVIDALReader& r_;
};

// Every asset, grouped by type in the order parents before children; within one type the order
// is the order in which the assets came about. A store error is returned unchanged.
Result<std::vector<asset::AssetPtr>> GetAllAssets(const Context& ctx, DALReader& reader);

// The digest of a followed directly by b (FNV-1a, 128 bits).
unsigned __int128 hashTwo(std::string_view a, std::string_view b);
// Sorts `ids` in place and hashes their concatenation.
unsigned __int128 hashManyUnordered(std::vector<std::string>& ids);
// The digest in base 36 (0-9a-z), left-padded with "0" to 25 characters.
std::string hashToAssetID(unsigned __int128 digest);

}  // namespace kavet::assetapi
