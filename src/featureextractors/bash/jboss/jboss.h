// JBoss application servers of a Linux guest: the collection archive holds one folder
// ./jboss/N/ per JBoss Java process that ran (its ps line, its NUL-separated command line and its
// XML configuration); each becomes a "JBossServer" parsed item whose asset URL ends in a
// ServerURL ("jbossserver") with the home directory. AppURL ("jbossapp") is only registered so
// that stored URLs read back. Register() enters both URL kinds; the extractor is registered by
// the start-up code. Stateless apart from the URL registry; the extractor is reentrant.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/shared_text.h"
#include "base/json.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "shared/assets/url/asseturl.h"

namespace kavet::featureextractors::jboss {

inline constexpr char kServerURLScheme[] = "jbossserver";
inline constexpr char kAppURLScheme[] = "jbossapp";

class ServerURL final : public asseturl::JSONPart<ServerURL> {
 public:
  static constexpr const char* kGoTypeName = "*jboss.ServerURL";

  ServerURL() = default;
  explicit ServerURL(std::string basePath) : BasePath(std::move(basePath)) {}

  std::string Scheme() const override { return kServerURLScheme; }
  // jbossserver://?basePath=DIR
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<ServerURL>(*this);
  }

  std::string BasePath;
};
KAVET_JSON_FIELDS(ServerURL, BasePath)

class AppURL final : public asseturl::JSONPart<AppURL> {
 public:
  static constexpr const char* kGoTypeName = "*jboss.AppURL";

  std::string Scheme() const override { return kAppURLScheme; }
  // jbossapp://?appPath=PATH
  std::string String() const override;
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<AppURL>(*this);
  }

  std::string AppPath;
};
KAVET_JSON_FIELDS(AppURL, AppPath)

// Registers ServerURL, then AppURL. Idempotent; start-up only.
void Register();

// The extractor registered for "GuestLinux" (under guestlinux::kJBoss). Fails only when the
// archive cannot be read ("failed reading files from tar: %v").
Status Extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// --- The pieces of one server, for the extractor and its tests ---

// One server's files: name in its folder to content.
using FileMap = std::map<std::string, SharedText, std::less<>>;
using Provider = std::function<Result<features::FeaturePtr>(const FileMap&)>;
using DispatchTable = std::map<features::FeatureID, Provider, std::less<>>;

// Feature ID to provider: JBossHomeDir, JBossServerBase, JBossServerBind, JBossProcess,
// JBossKeyStore.
const DispatchTable& jbossServerFPDispatchTable();

// Configuration files larger than this are refused before parsing.
inline constexpr size_t kMaxConfigXMLBytes = 16 << 20;

// The "path" attributes of the elements profile>subsystem>tls>key-stores>key-store>file below
// the root element (any root name; names compare without their namespace prefix), in document
// order. No DTD processing and no entity expansion beyond the predefined and numeric ones; an
// empty text is the error "EOF".
Result<std::vector<std::string>> ParseKeyStoreFiles(std::string_view xml);

}  // namespace kavet::featureextractors::jboss
