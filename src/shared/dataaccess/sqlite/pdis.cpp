// The read side of the collection store: parsed data items with their features, correlation
// data, feature statistics, item counts, single raw items and the analytics metadata.
#include <unordered_map>

#include "fitassessment/features/feature.h"
#include "fitassessment/features/registry.h"
#include "shared/dataaccess/errors.h"
#include "shared/dataaccess/sqlite/collection_rows.h"
#include "shared/dataaccess/sqlite/db.h"
#include "sorvicontracts/types.h"

namespace kavet::sqlite {

namespace {

using namespace collectionrows;
using dataitem::ParsedDataItemPtr;

// Page size for LoadParsedDataItems. A batch shorter than this ends the paging loop, so 250 items
// are mapped as 100, 100 and 50 with no fourth query, while exactly 200 items cost a third, empty
// query.
constexpr size_t kLoadBatch = 100;
// Page size of the fingerprint scan in LoadAssetCorrelationData, applied through the ORDER
// BY/LIMIT suffix of each IN query there.
constexpr size_t kCorrelationBatch = 1000;
// For example, 1200 values run as three queries with 500, 500 and 200 placeholders.
constexpr size_t kMaxInList = 500;  // ids bound per IN list

// Column list shared by every parsed-item query here. The aliases give MapPDIs the unqualified
// names it reads, even when the query also joins raw_data_items.
constexpr std::string_view kPDIColumns =
    "parsed_data_items.id AS id, parsed_data_items.rdi_id AS rdi_id, "
    "parsed_data_items.parsed_data_type AS parsed_data_type, "
    "parsed_data_items.asset_type AS asset_type, parsed_data_items.url AS url";

// Builds n comma-separated markers, so n = 3 gives "?, ?, ?" and n = 0 gives an empty string.
// Callers here avoid zero: QueryIn skips empty value lists and MapPDIs returns before an empty
// feature list.
std::string Placeholders(size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Runs `sql_prefix (?, ...) sql_suffix` over `values` in chunks; `fixed` are bound first,
// `after` after the list. Calls fn with each chunk's rows.
template <class F>
Status QueryIn(Conn& c, std::string_view sql_prefix, std::string_view sql_suffix,
               const std::vector<Arg>& fixed, const std::vector<std::string>& values,
               const std::vector<Arg>& after, F&& fn) {
  // With no values the loop never runs, so no query is issued, fn is never called and Ok is
  // returned. Each chunk binds `fixed` and `after` again, so a suffix with its own placeholders
  // (an id cursor, a second IN list) sees the same values in every chunk. The first failing query
  // or fn stops the loop after earlier chunks were already handed to fn.
  for (size_t off = 0; off < values.size(); off += kMaxInList) {
    const size_t n = std::min(kMaxInList, values.size() - off);
    std::string sql = std::string(sql_prefix) + "(" + Placeholders(n) + ")" + std::string(sql_suffix);
    std::vector<Arg> args = fixed;
    args.reserve(fixed.size() + n + after.size());
    for (size_t i = 0; i < n; ++i) args.emplace_back(values[off + i]);
    args.insert(args.end(), after.begin(), after.end());
    auto rows = c.QueryArgs(sql, args);
    if (!rows) return rows.error();
    if (Status st = fn(*rows); !st) return st;
  }
  return Ok();
}

// Selects what MapPDIs loads besides the item rows themselves.
struct LoadOptions {
  // Without it, OriginalRawDataType stays empty and features get no CreatedAt.
  bool with_raw = true;  // the raw item's type and its collection's times
  // When set, only features whose id is in *feature_ids are read; a null or empty list yields
  // items with no features and skips the features query.
  bool filter_features = false;
  // Not owned; it must outlive the MapPDIs call that reads it.
  const std::vector<std::string>* feature_ids = nullptr;
};

// `createFeaturesMapFromPDI` for one feature row.
Status AddFeature(const Row& f, const model::EncryptionSettings& enc,
                  const std::optional<Time>& created_at, dataitem::FeatureOrErrorMap& out) {
  std::string id = f.Text("feature_id");
  // A non-null error column wins: the entry becomes an error with no feature, and value and
  // evidence are never decrypted. insert_or_assign lets a later row with the same feature id
  // replace an earlier one.
  if (auto err_text = f.OptText("error")) {
    out.insert_or_assign(std::move(id), dataitem::NewFeaturesOrError(nullptr, NewError(*err_text)));
    return Ok();
  }
  // A decryption or decoding failure of value or evidence is returned and fails the whole MapPDIs
  // batch, so one unreadable row makes every loader that reads it fail. Decoding is given the
  // feature id along with the text.
  auto value = f.Encrypted("value").String(enc);
  if (!value) return value.error();
  auto decoded = features::UnmarshalFeatureValueFromJSON(*value, id);
  if (!decoded) return decoded.error();
  auto evidence = f.Encrypted("evidence").String(enc);
  if (!evidence) return evidence.error();
  auto feature = std::make_shared<features::Feature>();
  feature->Value = std::move(*decoded);
  feature->Evidence = std::move(*evidence);
  feature->Confidence = static_cast<features::ConfidenceScore>(f.Int64("confidence"));
  // The owning collection's time, or empty when raw items were not loaded or not found.
  feature->CreatedAt = created_at;
  out.insert_or_assign(std::move(id), dataitem::NewFeaturesOrError(std::move(feature), Error()));
  return Ok();
}

// `mapModelToPDI` for a batch: the items of `rows` with their related rows, in row order.
Result<std::vector<ParsedDataItemPtr>> MapPDIs(Conn& c, const model::EncryptionSettings& enc,
                                               const std::vector<Row>& rows,
                                               const LoadOptions& opts) {
  // Builds one item per row, in row order. by_id maps each id to its index so that feature rows,
  // which arrive in chunks and in any order, can be attached to the right item. A url column that
  // fails to parse as JSON fails the batch.
  std::vector<ParsedDataItemPtr> items;
  items.reserve(rows.size());
  std::unordered_map<std::string, size_t> by_id;
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) {
    auto url = URLFromJSON(r.Text("url"));
    if (!url) return url.error();
    auto p = std::make_shared<dataitem::ParsedDataItem>();
    p->ID = r.Text("id");
    p->RawDataItemID = r.Text("rdi_id");
    p->URL = std::move(*url);
    p->ParsedDataType = r.Text("parsed_data_type");
    p->AssetType = r.Text("asset_type");
    by_id.emplace(p->ID, items.size());
    ids.push_back(p->ID);
    items.push_back(std::move(p));
  }
  // Empty input returns here, before any raw, collection or feature query.
  if (items.empty()) return items;

  // Raw items and their collections: the original raw type and the features' creation time.
  struct RawInfo {
    std::string type;
    std::string collection_id;
  };
  std::unordered_map<std::string, RawInfo> raws;
  std::unordered_map<std::string, Time> collection_times;
  if (opts.with_raw) {
    std::vector<std::string> rdi_ids;
    for (const auto& p : items) {
      // raws is first used as a seen-set so each raw id is looked up once; three items on one raw
      // item give one id. It is then cleared and refilled from the query.
      if (raws.emplace(p->RawDataItemID, RawInfo{}).second) rdi_ids.push_back(p->RawDataItemID);
    }
    raws.clear();
    std::vector<std::string> coll_ids;
    Status st = QueryIn(c, "SELECT id, collection_id, type FROM raw_data_items WHERE id IN ", "",
                        {}, rdi_ids, {}, [&](std::vector<Row>& rs) {
                          for (const Row& r : rs) {
                            RawInfo info{r.Text("type"), r.Text("collection_id")};
                            if (!collection_times.contains(info.collection_id)) {
                              collection_times.emplace(info.collection_id, Time());
                              coll_ids.push_back(info.collection_id);
                            }
                            raws.insert_or_assign(r.Text("id"), std::move(info));
                          }
                          return Ok();
                        });
    if (!st) return st.error();
    collection_times.clear();
    st = QueryIn(c, "SELECT id, created_at, collected_at FROM collections WHERE id IN ", "", {},
                 coll_ids, {}, [&](std::vector<Row>& rs) {
                   for (const Row& r : rs) {
                     auto collected = r.OptTime("collected_at");
                     // collected_at when it is non-null, otherwise the row's created_at. A
                     // collection id with no returned row gets no entry.
                     collection_times.insert_or_assign(
                         r.Text("id"), collected ? *collected : r.TimeAt("created_at"));
                   }
                   return Ok();
                 });
    if (!st) return st.error();
  }
  // created[i] stays empty when with_raw is false or the raw item or its collection is missing;
  // that item's features then carry no CreatedAt and its OriginalRawDataType stays empty.
  std::vector<std::optional<Time>> created(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto raw = raws.find(items[i]->RawDataItemID);
    if (raw == raws.end()) continue;
    items[i]->OriginalRawDataType = raw->second.type;
    auto t = collection_times.find(raw->second.collection_id);
    if (t != collection_times.end()) created[i] = t->second;
  }

  // A filter with no requested ids returns the items without features and without a features
  // query.
  if (opts.filter_features && (!opts.feature_ids || opts.feature_ids->empty())) return items;
  std::string suffix;
  std::vector<Arg> after;
  if (opts.filter_features) {
    // The requested feature ids form a second IN list in the suffix, bound after each chunk of
    // item ids through `after`; unlike the item ids, this list is not split into chunks.
    suffix = " AND feature_id IN (" + Placeholders(opts.feature_ids->size()) + ")";
    for (const std::string& f : *opts.feature_ids) after.emplace_back(f);
  }
  Status st = QueryIn(
      c,
      "SELECT pdi_id, feature_id, value, confidence, evidence, error FROM features WHERE pdi_id IN ",
      suffix, {}, ids, after, [&](std::vector<Row>& rs) -> Status {
        for (const Row& f : rs) {
          // A feature row whose pdi_id is not among this batch's items is skipped.
          auto it = by_id.find(f.Text("pdi_id"));
          if (it == by_id.end()) continue;
          if (Status s = AddFeature(f, enc, created[it->second], items[it->second]->Features); !s)
            return s;
        }
        return Ok();
      });
  if (!st) return st.error();
  return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsed data items

Status DB::LoadParsedDataItems(const Context& ctx, const std::string& asset_type,
                               const dataaccess::PDICallback& fn) {
  // Keyset paging: each batch is a fresh reader call for ids above the previous batch's last id,
  // in id order, so fn sees items in ascending id order. A batch is fully mapped, features
  // included, before any callback runs, so a mapping error hands fn no item of that batch.
  auto enc = Encryption();
  std::string last;
  bool first = true;
  while (true) {
    auto batch = WithReader([&](sqlite::Conn& c) -> Result<std::vector<ParsedDataItemPtr>> {
      std::string sql = "SELECT " + std::string(kPDIColumns) + " FROM parsed_data_items";
      std::vector<Arg> args;
      std::vector<std::string> conds;
      if (!asset_type.empty()) {
        conds.push_back("asset_type = ?");
        args.emplace_back(asset_type);
      }
      if (!first) {
        conds.push_back("id > ?");
        args.emplace_back(last);
      }
      for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
      sql += Sprintf(" ORDER BY id LIMIT %d", kLoadBatch);
      auto rows = c.QueryArgs(sql, args);
      if (!rows) return rows.error();
      return MapPDIs(c, *enc, *rows, LoadOptions{});
    });
    if (!batch) return batch.error();
    // An empty batch means all items were handed over.
    if (batch->empty()) return Ok();
    // The context is checked after a batch is read and before it is handed over. Cancelling during
    // one batch's callbacks therefore still reads the next batch but calls fn for none of it.
    if (Error err = ctx.Err()) return err;
    for (const auto& p : *batch) fn(p);
    // A short batch is the last. A full batch moves the cursor to its last id and loops.
    if (batch->size() < kLoadBatch) return Ok();
    last = batch->back()->ID;
    first = false;
  }
}

// An empty asset type adds no asset filter in LoadParsedDataItems.
Status DB::LoadAllParsedDataItems(const Context& ctx, const dataaccess::PDICallback& fn) {
  return LoadParsedDataItems(ctx, "", fn);
}

// Returns items whose raw item belongs to collection_id, with an optional asset filter, then
// applies LIMIT and OFFSET to the filtered set. The query has no ORDER BY, so which items a page
// holds follows SQLite's result order. Raw items are not loaded, so OriginalRawDataType stays
// empty and features get no CreatedAt. Errors carry the "db.LoadCollectionPDIs: " prefix.
Result<std::vector<ParsedDataItemPtr>> DB::LoadCollectionPDIs(const Context& /*ctx*/,
                                                              const std::string& collection_id,
                                                              int offset, int limit,
                                                              const std::string& asset_type) {
  auto enc = Encryption();
  auto out = WithReader([&](sqlite::Conn& c) -> Result<std::vector<ParsedDataItemPtr>> {
    std::string sql = "SELECT " + std::string(kPDIColumns) +
                      " FROM parsed_data_items INNER JOIN raw_data_items rdi ON rdi.id = rdi_id "
                      "AND rdi.collection_id = ?";
    std::vector<Arg> args{collection_id};
    if (!asset_type.empty()) {
      sql += " WHERE asset_type = ?";
      args.emplace_back(asset_type);
    }
    sql += " LIMIT ? OFFSET ?";
    args.emplace_back(limit);
    args.emplace_back(offset);
    auto rows = c.QueryArgs(sql, args);
    if (!rows) return rows.error();
    return MapPDIs(c, *enc, *rows, LoadOptions{.with_raw = false});
  });
  if (!out) return Errorf("db.LoadCollectionPDIs: %v", out.error());
  return out;
}

Result<std::vector<ParsedDataItemPtr>> DB::IncomingRelatedPDIs(
    const Context& /*ctx*/, const dataitem::ParsedDataItemPtr& pdi,
    const std::vector<dataitem::RawDataItemRelationType>& types) {
  // A null pdi is an error. An empty type list returns an empty result without opening a reader.
  if (!pdi) return NewError("pdi is nil");
  std::vector<ParsedDataItemPtr> out;
  if (types.empty()) return out;
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<ParsedDataItemPtr>> {
    std::vector<std::string> sources;
    // The relation types form the IN list and the item's raw item id is bound after each chunk as
    // the target. Sources are collected in relation-row order.
    Status st = QueryIn(c, "SELECT source FROM raw_data_item_relations WHERE type IN ",
                        " AND target = ?", {}, types, {pdi->RawDataItemID},
                        [&](std::vector<Row>& rs) {
                          for (const Row& r : rs) sources.push_back(r.Text("source"));
                          return Ok();
                        });
    if (!st) return Errorf("load relations %v for %v: %v", types, pdi->RawDataItemID, st.error());
    // One query per source raw item returns every item extracted from it. A source named by
    // several relations is queried again each time and its items appear again. Raw items are not
    // loaded.
    for (const std::string& source : sources) {
      auto rows = c.Query("SELECT " + std::string(kPDIColumns) +
                              " FROM parsed_data_items WHERE rdi_id = ?",
                          source);
      if (!rows) return Errorf("load parent PDIs for %v: %v", source, rows.error());
      auto items = MapPDIs(c, *enc, *rows, LoadOptions{.with_raw = false});
      if (!items) return items.error();
      out.insert(out.end(), items->begin(), items->end());
    }
    return out;
  });
}

Result<std::vector<ParsedDataItemPtr>> DB::ParsedDataItems(const Context& /*ctx*/,
                                                           const std::vector<std::string>& ids) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<ParsedDataItemPtr>> {
    std::vector<ParsedDataItemPtr> out;
    // Each chunk's rows are mapped as a batch of their own, with raw items and collection times.
    // Ids with no row are simply absent, and output order follows chunk and result order rather
    // than the order of `ids`. An empty list gives an empty result.
    Status st = QueryIn(c, "SELECT " + std::string(kPDIColumns) + " FROM parsed_data_items WHERE id IN ",
                        "", {}, ids, {}, [&](std::vector<Row>& rs) -> Status {
                          auto items = MapPDIs(c, *enc, rs, LoadOptions{});
                          if (!items) return items.error();
                          out.insert(out.end(), items->begin(), items->end());
                          return Ok();
                        });
    if (!st) return st.error();
    return out;
  });
}

Result<dataaccess::FeaturesByID> DB::FeaturesByIDs(
    const Context& /*ctx*/, const std::vector<std::string>& ids,
    const std::vector<features::FeatureID>& feature_ids) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<dataaccess::FeaturesByID> {
    dataaccess::FeaturesByID out;
    // with_raw stays on, so the returned features carry CreatedAt.
    LoadOptions opts{.with_raw = true, .filter_features = true, .feature_ids = &feature_ids};
    Status st = QueryIn(c, "SELECT " + std::string(kPDIColumns) + " FROM parsed_data_items WHERE id IN ",
                        "", {}, ids, {}, [&](std::vector<Row>& rs) -> Status {
                          auto items = MapPDIs(c, *enc, rs, opts);
                          if (!items) return items.error();
                          // Features are moved out of each item. Every found id maps to its
                          // filtered features, possibly none; unknown ids are absent. An empty
                          // feature_ids gives an empty map per found id.
                          for (auto& p : *items) out.insert_or_assign(p->ID, std::move(p->Features));
                          return Ok();
                        });
    if (!st) return st.error();
    return out;
  });
}

Result<dataaccess::AssetCorrelationData> DB::LoadAssetCorrelationData(
    const Context& /*ctx*/, const std::vector<dataaccess::RDIRelationMapping>& rdi_mappings,
    const std::vector<dataitem::ParsedDataItemRelationType>& pdi_types) {
  auto enc = Encryption();
  dataaccess::AssetCorrelationData data;
  // A deferred transaction on a reader: one consistent state, without the write lock.
  Status st = WithReader([&](sqlite::Conn& c) -> Status {
    // Begins a deferred transaction before the body runs. Any body error rolls back, ignoring the
    // rollback's own status, and returns that error; success commits and returns the commit
    // status.
    if (Status s = c.Begin(TxMode::kDeferred); !s) return s;
    auto body = [&]() -> Status {
      // Only items whose asset type is listed in AssessableTypes get fingerprint entries.
      std::vector<std::string> assessable(sorvicontracts::AssessableTypes.begin(),
                                          sorvicontracts::AssessableTypes.end());
      std::string last;
      bool first = true;
      // Same keyset paging as LoadParsedDataItems with batches of 1000; the id cursor sits in the
      // suffix, after the asset-type list.
      while (true) {
        std::vector<Arg> after;
        std::string suffix;
        if (!first) {
          suffix = " AND id > ?";
          after.emplace_back(last);
        }
        suffix += Sprintf(" ORDER BY id LIMIT %d", kCorrelationBatch);
        std::vector<Row> rows;
        if (Status s = QueryIn(c, "SELECT id, asset_type FROM parsed_data_items WHERE asset_type IN ",
                               suffix, {}, assessable, after,
                               [&](std::vector<Row>& rs) {
                                 // rows takes the rows of the chunk just read.
                                 rows = std::move(rs);
                                 return Ok();
                               });
            !s)
          return s;
        if (rows.empty()) break;
        std::unordered_map<std::string, size_t> by_id;
        std::vector<std::string> ids;
        for (const Row& r : rows) {
          // Indexes point into data.Fingerprints, which grows across batches, so each index is a
          // position in the whole result.
          by_id.emplace(r.Text("id"), data.Fingerprints.size());
          ids.push_back(r.Text("id"));
          // Every assessable item gets an entry, even one left with no usable fingerprints.
          data.Fingerprints.push_back(dataaccess::PDIFingerprints{r.Text("asset_type"), ids.back(), {}});
        }
        if (Status s = QueryIn(
                c, "SELECT pdi_id, feature_id, value, error FROM features WHERE pdi_id IN ",
                " AND feature_id LIKE 'Fingerprint-%'", {}, ids, {},
                [&](std::vector<Row>& rs) -> Status {
                  for (const Row& f : rs) {
                    // Error rows, empty decrypted values and values that decode to an empty JSON
                    // string are dropped. For example, "Fingerprint-A" set to "" adds nothing.
                    if (!f.IsNull("error")) continue;
                    auto it = by_id.find(f.Text("pdi_id"));
                    if (it == by_id.end()) continue;
                    auto value = f.Encrypted("value").String(*enc);
                    if (!value) return value.error();
                    if (value->empty()) continue;
                    std::string text;
                    if (Status d = FromJSON(*value, text); !d) return d;
                    if (text.empty()) continue;
                    data.Fingerprints[it->second].Fingerprints.push_back(
                        dataaccess::FeatureAndValue{f.Text("feature_id"), std::move(text)});
                  }
                  return Ok();
                });
            !s)
          return s;
        if (rows.size() < kCorrelationBatch) break;
        last = ids.back();
        first = false;
      }
      // For each mapping, raw relations of its type become item pairs: every source item of the
      // mapping's source type is paired with every target item of its target type. Pairs are
      // appended in mapping order, and an empty type string matches items whose parsed type is
      // empty.
      for (const auto& m : rdi_mappings) {
        auto rows = c.Query(
            "SELECT pdi1.id AS Source, pdi2.id AS Target FROM raw_data_item_relations "
            "INNER JOIN parsed_data_items pdi1 ON pdi1.rdi_id = raw_data_item_relations.source "
            "INNER JOIN parsed_data_items pdi2 ON pdi2.rdi_id = raw_data_item_relations.target "
            "WHERE raw_data_item_relations.type = ? AND pdi1.parsed_data_type = ? AND "
            "pdi2.parsed_data_type = ?",
            m.RelationType, m.SourcePDIType, m.TargetPDIType);
        if (!rows) return rows.error();
        for (const Row& r : *rows)
          data.RDIRelations.push_back({r.Text("Source"), r.Text("Target"), m.RelationType});
      }
      // Stored parsed relations of the listed types are appended as they are; an empty pdi_types
      // adds none, since QueryIn issues no query.
      return QueryIn(c, "SELECT source, target, type FROM parsed_data_item_relations WHERE type IN ",
                     "", {}, pdi_types, {}, [&](std::vector<Row>& rs) {
                       for (const Row& r : rs)
                         data.PDIRelations.push_back(
                             {r.Text("source"), r.Text("target"), r.Text("type")});
                       return Ok();
                     });
    };
    Status result = body();
    if (!result) {
      (void)c.Rollback();
      return result;
    }
    return c.Commit();
  });
  if (!st) return st.error();
  return data;
}

// ---------------------------------------------------------------------------------------------
// Statistics, counts, raw items, metadata

Result<std::vector<internalfeatures::Statistics>> DB::FeaturesStatistics(const Context& /*ctx*/) {
  // Counts, per feature id and raw item type, the errors and successes among items whose parsed
  // type is "VM". A non-null error column counts as an error. Output is ordered by feature, then
  // raw type, and is empty when no such features exist.
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<internalfeatures::Statistics>> {
    auto rows = c.Query(
        "SELECT f.feature_id AS feature_id, r.type AS rdi_type, "
        "SUM(CASE WHEN f.error IS NULL THEN 0 ELSE 1 END) AS error_count, "
        "SUM(CASE WHEN f.error IS NULL THEN 1 ELSE 0 END) AS success_count "
        "FROM parsed_data_items AS p INNER JOIN features AS f ON p.id = f.pdi_id "
        "INNER JOIN raw_data_items AS r ON p.rdi_id = r.id WHERE p.parsed_data_type = ? "
        "GROUP BY f.feature_id, r.type ORDER BY f.feature_id, r.type",
        "VM");
    if (!rows) return rows.error();
    std::vector<internalfeatures::Statistics> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      out.push_back({r.Text("feature_id"), r.Text("rdi_type"), r.Int64("error_count"),
                     r.Int64("success_count")});
    }
    return out;
  });
}

namespace {
// The table name is concatenated into the SQL; callers here pass fixed names. A missing row yields
// 0.
Result<int64_t> Count(DB& db, std::string_view table) {
  return db.WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
    auto row = c.QueryRow("SELECT count(*) AS n FROM " + std::string(table));
    if (!row) return row.error();
    return *row ? (*row)->Int64("n") : 0;
  });
}
}  // namespace

Result<int64_t> DB::RDICount(const Context& /*ctx*/) { return Count(*this, "raw_data_items"); }

Result<int64_t> DB::PDICount() { return Count(*this, "parsed_data_items"); }

Result<dataitem::RawDataItemPtr> DB::RawDataItem(const std::string& id) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<dataitem::RawDataItemPtr> {
    // Exactly one row is required; an unknown id fails with "expected exactly one RDI, got 0".
    auto rows = c.Query("SELECT id, type, url, data FROM raw_data_items WHERE ID = ?", id);
    if (!rows) return rows.error();
    if (rows->size() != 1) return Errorf("expected exactly one RDI, got %d", rows->size());
    return RawDataItemFromRow((*rows)[0], *enc);
  });
}

Result<Bytes> DB::Metadata(const Context& /*ctx*/, const std::string& key) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<Bytes> {
    // A missing key returns MetadataKeyNotFoundError; a found value is decrypted to bytes.
    auto row = c.QueryRow("SELECT data FROM metadata WHERE id = ? ORDER BY id LIMIT 1", key);
    if (!row) return row.error();
    if (!*row) return MakeError<dataaccess::MetadataKeyNotFoundError>(key);
    return (*row)->Encrypted("data").Bytes(*enc);
  });
}

Status DB::SetMetadata(const Context& /*ctx*/, const std::string& key, const Bytes& data) {
  // Upsert on id: an existing key has its data replaced, a new key is inserted.
  const model::EncryptedString value = model::EncryptedString::FromPlaintext(data);
  return WithWriter([&](sqlite::Conn& c) {
    return c.Exec(
        "INSERT INTO metadata (id, data) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET "
        "data = excluded.data",
        key, value);
  });
}

}  // namespace kavet::sqlite
