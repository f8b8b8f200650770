// The asset URL parts of the Apache extractor: a server ("ApacheServer", by its server
// directory), one of its virtual hosts ("ApacheVirtualHost") and a WordPress site in a virtual
// host's document root ("WordPressSite", no fields). None holds a secret, so WithoutCredentials
// gives the part itself. RegisterApacheURLs() enters the three kinds at start-up. Values are
// immutable once built and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::featureextractors::bash {

inline constexpr char kApacheServerScheme[] = "ApacheServer";
inline constexpr char kApacheVirtualHostScheme[] = "ApacheVirtualHost";
inline constexpr char kWordPressSiteScheme[] = "WordPressSite";

class ApacheServerURL final : public asseturl::JSONPart<ApacheServerURL> {
 public:
  static constexpr const char* kGoTypeName = "*bash.ApacheServerURL";

  ApacheServerURL() = default;
  explicit ApacheServerURL(std::string basePath) : BasePath(std::move(basePath)) {}

  std::string Scheme() const override { return kApacheServerScheme; }
  // ApacheServer://?basePath=DIR
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<ApacheServerURL>(*this);
  }

  std::string BasePath;
};
KAVET_JSON_FIELDS(ApacheServerURL, BasePath)

class ApacheVirtualHostURL final : public asseturl::JSONPart<ApacheVirtualHostURL> {
 public:
  static constexpr const char* kGoTypeName = "*bash.ApacheVirtualHostURL";

  std::string Scheme() const override { return kApacheVirtualHostScheme; }
  // ApacheVirtualHost://?DocumentRoot=D,Address=A,SSLEnabled=true|false
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<ApacheVirtualHostURL>(*this);
  }

  std::string DocumentRoot;
  bool SSLEnabled = false;
  std::string Address;
};
KAVET_JSON_FIELDS(ApacheVirtualHostURL, DocumentRoot, SSLEnabled, Address)

class WordPressSiteURL final : public asseturl::AssetURL {
 public:
  static constexpr const char* kGoTypeName = "*bash.WordPressSiteURL";

  std::string Scheme() const override { return kWordPressSiteScheme; }
  // WordPressSite://
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<WordPressSiteURL>(*this);
  }
  // {} (no fields); any object reads back.
  void EncodeJSONPart(JsonWriter& w) const override;
  Status DecodeJSONPart(std::string_view json) override;
};

// Registers ApacheServerURL, ApacheVirtualHostURL and WordPressSiteURL. Idempotent; start-up
// only.
void RegisterApacheURLs();

}  // namespace kavet::featureextractors::bash
