// The local store of --app-dir for the subcommands that save or read collections: db.sqlite in
// that folder, its master key in a key file beside it (never the account's default key), or with
// --service-store the service's own store of that folder; and a collection sink that saves into
// it while remembering what it saved.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dataitem/dataitem.h"
#include "shared/assets/manager/assetmanager.h"
#include "shared/collect/collector.h"
#include "shared/dataaccess/sqlite/db.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

inline constexpr std::string_view kStoreKeyFile = "db.key";

// Opens (creating when absent) the store of the driver's --app-dir: the driver's own, or with
// --service-store the one the service opens.
Result<std::unique_ptr<sqlite::DB>> OpenAppStore(const Driver& d);

// Delivers into dbCollectSink over the store, keeping the fingerprint and the raw items and
// relations it was given; `onRDI` (optional) sees each raw item as it arrives.
class StoringSink final : public collect::Sink {
 public:
  StoringSink(sqlite::DB& db, dataitem::URLPtr url, collect::CollectionType type)
      : inner_(db, std::move(url), std::move(type)) {}

  Result<std::string> CollectionID() override { return inner_.CollectionID(); }
  Status WithFingerprint(const Context& ctx, const std::string& fingerprint,
                         const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>& opts = {}) override;

  std::function<void(const dataitem::RawDataItemPtr&)> onRDI;
  std::optional<std::string> fingerprint;
  std::vector<dataitem::RawDataItemPtr> rdis;
  std::vector<dataitem::RawDataItemRelation> relations;

 private:
  assetmanager::dbCollectSink inner_;
};

}  // namespace kavet::dev
