// The metadata record of one assessed asset: the facts a report shows about it (names, paths,
// versions, a VM's platform and resources) read from the asset's joined feature view, and the
// identifier of its parent asset. Called by the assessment driver once per asset; stateless
// (the builders only read the view and write warnings through the context's logger), so calls
// may run from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sorvicontracts/types.h"

namespace kavet::features {
class FeatureGetter;
}  // namespace kavet::features
namespace kavet::sorvicontracts {
class Metadata;
}  // namespace kavet::sorvicontracts

namespace kavet::metadata {

using MetadataPtr = std::shared_ptr<const sorvicontracts::Metadata>;

// The record for an asset of `assetType`, with ParentAssetIDField = parentAssetID. Features
// that cannot be read leave their fields at the zero value and are logged; the only failure is
// a type without a record: "GetMetadata not implemented for asset of type %v" ("Database"
// among them).
Result<MetadataPtr> GetMetadata(const Context& ctx, std::string_view assetType,
                                const sorvicontracts::AssetID& parentAssetID,
                                const features::FeatureGetter& fg);

// The JSON form of the concrete record behind m (Metadata itself has none), for callers that
// print assessments.
Result<std::string> MetadataJSON(const sorvicontracts::Metadata& m);

}  // namespace kavet::metadata
