// kavet-dev store-rdi FILE --rdi-type T [URL flags]: one collection of that one raw item saved
// into the store of --app-dir, extracted as a collection extracts it;
// kavet-dev items: every stored parsed item; kavet-dev asset-id TEXT [TEXT]: an asset ID;
// kavet-dev assets: the store's items grouped into assets.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/uuid.h"
#include "dataitem/dataitem.h"
#include "fitassessment/features/feature.h"
#include "shared/assets/asset/asset.h"
#include "shared/assets/manager/assetapi/assetapi.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/wmi/url.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

// Saves FILE as one raw item of --rdi-type in a fresh collection of the app store, then reports
// the IDs of the parsed items that collection holds.
int RunStoreRDI(Driver& d, const Args& a) {
  const char* usage =
      "usage: store-rdi FILE --rdi-type T [--host NAME] [--port N] [--user U] [--db-engine E] "
      "[--db-id ID]";
  if (a.positional.size() != 1) throw UsageError(usage);
  const std::optional<std::string> rdiType = a.Get("rdi-type");
  if (!rdiType || rdiType->empty()) throw UsageError(usage);
  const std::optional<int64_t> port = a.GetInt("port");
  // Port 0 is accepted, and it is also what GuestItemURL writes when --port is absent, so the two
  // look alike in the URL.
  if (port && (*port < 0 || *port > 65535)) throw UsageError("--port must be 0 to 65535");

  Result<std::string> data = ReadInput(a.positional[0]);
  if (!data) return d.Finish(data.error());
  // Registration comes only after the input was read, so an unreadable FILE fails before anything
  // else is set up.
  EnsureRegistered();

  // The URL in memory, as extract builds a guest's (a database engine and ID included).
  std::shared_ptr<asseturl::MultiPartURL> chain = GuestItemURL(a, *rdiType, port);
  dataitem::RawDataItemPtr rdi =
      dataitem::NewRawDataItem(chain, *rdiType, Bytes(data->begin(), data->end()));

  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  // The sink ties whatever it stores to this URL and raw type.
  StoringSink sink(**db, chain, *rdiType);
  // A collection of its own: a later one of the same fingerprint would replace it.
  Status st = sink.WithFingerprint(d.ctx(), NewUUID(),
                                   [&](collect::FingerprintedCollectSink& s) -> Status {
                                     // The item is added with no relations. The lambda always
                                     // returns Ok, so st carries only WithFingerprint's own
                                     // outcome.
                                     s.AddRDI(d.ctx(), rdi, {});
                                     return Ok();
                                   });
  // The raw item's line is emitted even when storing failed.
  d.Emit(RDILine(*rdi));
  JsonValue extra = JsonValue::Object();
  Result<std::string> collectionID = sink.CollectionID();
  extra.Add("collectionID", collectionID ? JsonValue::String(*collectionID) : JsonValue());
  JsonValue ids = JsonValue::Array();
  if (collectionID) {
    // Offset 0 and a limit of 1 << 30 (1073741824) ask for the whole collection in one call.
    auto pdis = (*db)->LoadCollectionPDIs(d.ctx(), *collectionID, 0, 1 << 30, "");
    // A load failure replaces st only while st is still Ok, so the first error is the one
    // reported.
    if (!pdis && st) st = pdis.error();
    if (pdis) {
      for (const auto& p : *pdis) ids.Append(JsonValue::String(p->ID));
    }
  }
  extra.Add("pdis", std::move(ids));
  (*db)->Close(d.ctx());
  return d.Finish(st, extra);
}

// Builds a raw-item-to-collection map with a direct SQL query, then streams every stored parsed
// item with the collection of its raw item.
int RunItems(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: items");
  EnsureRegistered();
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  // Raw item ID -> collection ID.
  std::map<std::string, std::string> collections;
  Status st = (*db)->WithReader([&](sqlite::Conn& c) -> Status {
    auto rows = c.Query("SELECT id, collection_id FROM raw_data_items");
    if (!rows) return rows.error();
    // Each raw item ID keeps the collection of the last row read for it.
    for (const auto& r : *rows) collections[r.Text("id")] = r.Text("collection_id");
    return Ok();
  });
  int64_t n = 0;
  if (st) {
    // Parsed items are loaded only if the map was read. Null items are skipped and not counted in
    // pdis.
    st = (*db)->LoadAllParsedDataItems(d.ctx(), [&](const dataitem::ParsedDataItemPtr& p) {
      if (!p) return;
      ++n;
      auto it = collections.find(p->RawDataItemID);
      PDILineOptions opts;
      // An item whose raw item is missing from the table gets an empty string. The option is still
      // set, so PDILine writes rawType and collectionID for every item here.
      opts.collectionID = it != collections.end() ? it->second : std::string();
      d.EmitRaw(PDILine(*p, opts));
    });
  }
  (*db)->Close(d.ctx());
  return d.Finish(st, JsonValue::Object({{"pdis", JsonValue::Int(n)}}));
}

// A missing second text is the empty string, so "asset-id a" and "asset-id a ''" give the same ID.
int RunAssetID(Driver& d, const Args& a) {
  if (a.positional.empty() || a.positional.size() > 2) throw UsageError("usage: asset-id TEXT [TEXT]");
  const std::string second = a.positional.size() == 2 ? a.positional[1] : std::string();
  const std::string id = assetapi::hashToAssetID(assetapi::hashTwo(a.positional[0], second));
  return d.Finish(Ok(), JsonValue::Object({{"id", JsonValue::String(id)}}));
}

// Groups the store's items into assets through the reader view and emits one line per asset with
// its parsed items and relations.
int RunAssets(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: assets");
  EnsureRegistered();
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  assetapi::SORVIDALReaderView view(**db);
  auto assets = assetapi::GetAllAssets(d.ctx(), view);
  (*db)->Close(d.ctx());
  if (!assets) return d.Finish(assets.error());
  for (const asset::AssetPtr& as : *assets) {
    JsonValue pdis = JsonValue::Array();
    for (const auto& p : as->PDIIDs) pdis.Append(JsonValue::String(p));
    // The parent is the source of the first incoming parent relation.
    auto parents = as->GetRelatedAssets(asset::RelationTypeInventoryParent,
                                        asset::RelationDirectionIncoming);
    // Every incoming relation is listed, whatever its type, by the ID of its source.
    JsonValue incoming = JsonValue::Array();
    for (const auto& r : as->IncomingRelations) {
      incoming.Append(JsonValue::Object({{"type", JsonValue::String(r->Type)},
                                         {"source", JsonValue::String(r->Source->ID)}}));
    }
    JsonValue outgoing = JsonValue::Array();
    for (const auto& r : as->OutgoingRelations) {
      outgoing.Append(JsonValue::Object({{"type", JsonValue::String(r->Type)},
                                         {"target", JsonValue::String(r->Target->ID)}}));
    }
    // parentID is the empty string when the asset has no incoming inventory-parent relation.
    d.Emit(JsonValue::Object(
        {{"type", JsonValue::String("asset")},
         {"id", JsonValue::String(as->ID)},
         {"assetType", JsonValue::String(as->Type)},
         {"pdis", std::move(pdis)},
         {"parentID", JsonValue::String(parents.empty() ? std::string() : parents.front()->ID)},
         {"incoming", std::move(incoming)},
         {"outgoing", std::move(outgoing)}}));
  }
  // The count is of every asset returned, one per emitted line.
  return d.Finish(Ok(), JsonValue::Object({{"assets", JsonValue::Int(int64_t(assets->size()))}}));
}

}  // namespace kavet::dev
