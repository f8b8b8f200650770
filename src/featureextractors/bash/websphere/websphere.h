// WebSphere application server installations of a Linux guest: the collection archive holds
// one numbered folder per installation found, ./websphere/liberty/N/ and
// ./websphere/traditional/N/ (N from 0), with the installation path and the product version
// file. Each becomes a "WebSphereAppServer" parsed item whose asset URL ends in a URL part
// ("WebSphereAppServer") with the installation path. The path is kept exactly as the script wrote
// it, final line feed included, because stored URLs and fingerprints carry it. Register() enters
// the URL kind; the extractor is registered by the start-up code. The extractor is reentrant.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::featureextractors::websphere {

inline constexpr char kURLScheme[] = "WebSphereAppServer";

class URL final : public asseturl::JSONPart<URL> {
 public:
  static constexpr const char* kGoTypeName = "*websphere.URL";

  URL() = default;
  explicit URL(std::string basePath) : BasePath(std::move(basePath)) {}

  std::string Scheme() const override { return kURLScheme; }
  // WebSphereAppServer:?basePath=PATH, the path unescaped.
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<URL>(*this);
  }

  std::string BasePath;
};
KAVET_JSON_FIELDS(URL, BasePath)

// Registers URL. Idempotent; start-up only.
void Register();

// The extractor registered for "GuestLinux" (under guestlinux::kWebSphere). Fails only when the
// archive cannot be read (that error unchanged).
Status FeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                        ExtractionResult& result);

// --- The pieces, for the extractor and its tests ---

// The feature maps of the installations, Liberty ones first, each numbered sequence ending at
// its first gap.
std::vector<dataitem::FeatureOrErrorMap> featureOrErrorMaps(
    const std::map<std::string, std::string>& files);

// Version files larger than this are refused before parsing.
inline constexpr size_t kMaxVersionXMLBytes = 16 << 20;

// The value of the first line (trimmed) that begins "com.ibm.websphere.productVersion=", or
// "failed to parse version: %q".
Result<std::string> parseLibertyVersion(std::string_view text);
// The text of the child "version" of the root element "product", untrimmed. XML is read without
// DTD processing or entity expansion beyond the predefined and numeric ones; another root gives
// "expected element type <product> but have <%s>", an empty text "EOF".
Result<std::string> parseTraditionalVersion(std::string_view xml);

}  // namespace kavet::featureextractors::websphere
