// The asset URL parts of the Tomcat extractor: a server ("tomcatserver", by its server
// directory) and an application deployed on it ("tomcatapp", by its path). Neither holds a
// secret, so WithoutCredentials gives the part itself. RegisterTomcatURLs() enters both kinds
// at start-up. Values are immutable once built and may be shared between threads.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::featureextractors::bash {

inline constexpr char kTomcatServerScheme[] = "tomcatserver";
inline constexpr char kTomcatAppScheme[] = "tomcatapp";

class TomcatServerURL final : public asseturl::JSONPart<TomcatServerURL> {
 public:
  static constexpr const char* kGoTypeName = "*bash.TomcatServerURL";

  TomcatServerURL() = default;
  explicit TomcatServerURL(std::string basePath) : BasePath(std::move(basePath)) {}

  std::string Scheme() const override { return kTomcatServerScheme; }
  // tomcatserver://?basePath=DIR
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<TomcatServerURL>(*this);
  }

  std::string BasePath;
};
KAVET_JSON_FIELDS(TomcatServerURL, BasePath)

class TomcatAppURL final : public asseturl::JSONPart<TomcatAppURL> {
 public:
  static constexpr const char* kGoTypeName = "*bash.TomcatAppURL";

  TomcatAppURL() = default;
  explicit TomcatAppURL(std::string appPath) : AppPath(std::move(appPath)) {}

  std::string Scheme() const override { return kTomcatAppScheme; }
  // tomcatapp://?appPath=PATH
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<TomcatAppURL>(*this);
  }

  std::string AppPath;
};
KAVET_JSON_FIELDS(TomcatAppURL, AppPath)

// Registers TomcatServerURL, then TomcatAppURL. Idempotent; start-up only.
void RegisterTomcatURLs();

}  // namespace kavet::featureextractors::bash
