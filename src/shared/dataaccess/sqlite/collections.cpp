// The write side of the collection store: saving collections with their pruning, re-extraction,
// and the collect and extraction sinks.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"
#include "fitassessment/features/feature.h"
#include "logging/applogger/applogger.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/errors.h"
#include "shared/dataaccess/sqlite/collection_rows.h"
#include "shared/dataaccess/sqlite/contains_match.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"

namespace kavet::sqlite {

namespace collectionrows {

// Writes collections to the SQLite store and re-runs extraction over stored raw items.
// DB::SaveCollection inserts an in-progress collection row and prunes old error rows. It then runs
// the caller's function with a collect sink, which stores raw items and their relations and hands
// back an extraction sink bound to each item. Finally it records the outcome and prunes older rows
// of the same fingerprint and type. The collect sink also answers substring queries over the urls
// of the previous successful collection, caching that url list in memory. DB::ReExtractCollections
// wipes all extracted data and feeds every eligible stored raw item back through an extraction
// sink inside one transaction.
Result<std::string> URLToJSON(const dataitem::URLPtr& url) {
  if (!url) return std::string("null");
  return url->MarshalJSON();
}

// Inverse of URLToJSON: the text "null" becomes an empty pointer. Any other text is parsed as a
// MultiPartURL, and a parse failure is returned as the error.
Result<dataitem::URLPtr> URLFromJSON(std::string_view json) {
  if (json == "null") return dataitem::URLPtr();
  auto url = std::make_shared<asseturl::MultiPartURL>();
  if (Status st = url->UnmarshalJSON(json); !st) return st.error();
  return dataitem::URLPtr(std::move(url));
}

// Rebuilds a raw item from a row holding id, url, type and data, decrypting data with `enc`. A bad
// url or a failed decryption fails the whole item rather than leaving a partial one.
Result<dataitem::RawDataItemPtr> RawDataItemFromRow(const Row& row,
                                                    const model::EncryptionSettings& enc) {
  auto url = URLFromJSON(row.Text("url"));
  if (!url) return url.error();
  auto data = row.Encrypted("data").Bytes(enc);
  if (!data) return data.error();
  auto rdi = std::make_shared<dataitem::RawDataItem>();
  rdi->ID = row.Text("id");
  rdi->URL = std::move(*url);
  rdi->Type = row.Text("type");
  rdi->Data = std::move(*data);
  return rdi;
}

// Builds a LIKE pattern that matches `text` anywhere, escaping %, _ and backslash so they match
// literally under ESCAPE '\'; for example a_b% becomes %a\_b\%%. An empty text gives %%, which
// matches every url.
std::string ContainsPattern(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

}  // namespace collectionrows

namespace {

using namespace collectionrows;

// In-progress rows older than this, relative to the cleaning reference time, count as abandoned
// and are deleted by CleanOldCollections. Younger in-progress rows are kept, since their
// collection may still be running.
constexpr Duration kInProgressGrace = std::chrono::hours(24);

// In-memory copy of the collections row that SaveCollectionMetadata inserts. CollectedAt is empty
// when the config carries no timestamp, and the cleaners then compare created_at instead.
struct CollectionRow {
  std::string ID;
  std::string Fingerprint;
  std::string URL;
  std::string Type;
  std::string Status;
  Time CreatedAt;
  std::optional<Time> CollectedAt;
};

// The store writes its times in UTC, so that comparing their texts follows time order.
std::optional<Time> StoreTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return t->UTC();
}

// A row of the features table.
struct FeatureRow {
  std::string FeatureID;
  model::EncryptedString Value;
  int64_t Confidence = 0;
  model::EncryptedString Evidence;
  // Set only when fetching the feature failed; Value and Evidence then keep their defaults and
  // Confidence stays 0.
  std::optional<std::string> Error;
};

// A parsed item flattened for insertion, with its URL already turned into JSON text and its
// features reduced to rows.
struct PDIRow {
  std::string ID;
  std::string RawDataItemID;
  std::string ParsedDataType;
  std::string AssetType;
  std::string URL;
  std::vector<FeatureRow> Features;
};

// Builds into a local and moves it into `row` only on success, so a failure leaves `row`
// untouched. Null entries, entries holding nothing, and missing-data errors produce no feature
// row.
Status MapPDIToModel(const dataitem::ParsedDataItem& pdi, PDIRow& row) {
  auto url = URLToJSON(pdi.URL);
  if (!url) return url.error();
  PDIRow out;
  out.ID = pdi.ID;
  out.RawDataItemID = pdi.RawDataItemID;
  out.ParsedDataType = pdi.ParsedDataType;
  out.AssetType = pdi.AssetType;
  out.URL = std::move(*url);
  out.Features.reserve(pdi.Features.size());
  for (const auto& [id, entry] : pdi.Features) {
    if (!entry) continue;
    auto [feature, err] = entry->Get();
    FeatureRow f;
    f.FeatureID = id;
    if (err) {
      // A missing-data error drops the feature entirely; any other error is stored as its message
      // in place of a value.
      if (Is<features::ErrorFeatureDataMissing>(err)) continue;
      f.Error = err.Message();
    } else if (feature) {
      auto json = features::MarshalFeatureValueToJSON(feature->Value);
      if (!json) return json.error();
      f.Value = model::EncryptedString::FromPlaintext(*json);
      f.Confidence = static_cast<int64_t>(feature->Confidence);
      f.Evidence = model::EncryptedString::FromPlaintext(feature->Evidence);
    } else {
      continue;  // an entry with neither a feature nor an error holds nothing to store
    }
    out.Features.push_back(std::move(f));
  }
  row = std::move(out);
  return Ok();
}

// Inserts the new collection as in progress and returns its row. When a timestamp is given and the
// save is not forced, it first refuses if a row of the same fingerprint and type already has a
// later collected_at. The check and the insert run as separate reader and writer calls.
Result<CollectionRow> SaveCollectionMetadata(DB& db, const dataitem::URLPtr& url,
                                             const collect::Config& config) {
  CollectionRow row;
  row.CreatedAt = Time::Now().UTC();
  auto json = URLToJSON(url);
  if (!json) return Errorf("db.saveCollectionMetadata: %w", json.error());
  // A forced save skips the check so it can replace later data; SaveCollection removes those newer
  // rows once the collection succeeds.
  if (config.Timestamp() && !config.Force()) {
    auto later = db.WithReader([&](sqlite::Conn& c) {
      return c.QueryRow(
          "SELECT id FROM collections WHERE fingerprint = ? AND type = ? AND collected_at > ? "
          "ORDER BY id LIMIT 1",
          config.Fingerprint(), config.Type(), config.Timestamp()->UTC());
    });
    if (!later) return later.error();
    if (*later) {
      return MakeError<dataaccess::LaterCollectionExistsError>(config.Type(), config.Fingerprint());
    }
  }
  row.ID = NewUUID();
  row.Fingerprint = config.Fingerprint();
  row.URL = std::move(*json);
  row.Type = config.Type();
  row.Status = std::string(kInProgress);
  row.CollectedAt = StoreTime(config.Timestamp());
  Status st = db.WithWriter([&](sqlite::Conn& c) {
    return c.Exec(
        "INSERT INTO collections (id, fingerprint, url, type, created_at, collected_at, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        row.ID, row.Fingerprint, row.URL, row.Type, row.CreatedAt, row.CollectedAt, row.Status);
  });
  if (!st) return Errorf("db.saveCollectionMetadata-CreateCollection: %w", st.error());
  return row;
}

// Deletes the other rows of this fingerprint and type that have `status` at or before the
// reference time t, plus in-progress rows at or before t minus 24 hours. t is the config
// timestamp, compared with collected_at, or else the new row's created_at. For example, an
// in-progress row 23 hours older than t survives, while one 25 hours older is deleted. The id
// check keeps the collection being saved.
Status CleanOldCollections(DB& db, const collect::Config& config, const CollectionRow& coll,
                           std::string_view status) {
  const bool by_collected = config.Timestamp().has_value();
  const Time t = by_collected ? config.Timestamp()->UTC() : coll.CreatedAt;
  const Time grace = t.Add(-kInProgressGrace);
  const std::string sql =
      by_collected ? "DELETE FROM collections WHERE fingerprint = ? AND type = ? AND id != ? AND "
                     "((status = ? AND collected_at <= ?) OR (status = ? AND collected_at <= ?))"
                   : "DELETE FROM collections WHERE fingerprint = ? AND type = ? AND id != ? AND "
                     "((status = ? AND created_at <= ?) OR (status = ? AND created_at <= ?))";
  Status st = db.WithWriter([&](sqlite::Conn& c) {
    return c.Exec(sql, config.Fingerprint(), config.Type(), coll.ID, status, t, kInProgress, grace);
  });
  if (!st) return Errorf("db.cleanCollections: %v", st.error());
  return Ok();
}

// Deletes rows of this fingerprint and type that are strictly newer than the reference. The
// current row's own time equals the reference, because collected_at was stored as the same UTC
// timestamp, so the strict > keeps it without an id check.
Status CleanNewerCollections(DB& db, const collect::Config& config, const Time& created_at) {
  const bool by_collected = config.Timestamp().has_value();
  const std::string sql = by_collected
                              ? "DELETE FROM collections WHERE fingerprint = ? AND type = ? AND "
                                "collected_at > ?"
                              : "DELETE FROM collections WHERE fingerprint = ? AND type = ? AND "
                                "created_at > ?";
  const Time t = by_collected ? config.Timestamp()->UTC() : created_at;
  Status st = db.WithWriter(
      [&](sqlite::Conn& c) { return c.Exec(sql, config.Fingerprint(), config.Type(), t); });
  if (!st) return Errorf("db.cleanNewerCollections: %w", st.error());
  return Ok();
}

Status UpdateCollectionStatus(DB& db, const std::string& id, std::string_view status) {
  Status st = db.WithWriter([&](sqlite::Conn& c) {
    return c.Exec("UPDATE collections SET status = ? WHERE id = ?", status, id);
  });
  if (!st) return Errorf("db.updateCollectionStatus: %w", st.error());
  return Ok();
}

// Removes every parsed item and only those raw-item relations that extraction recorded
// (is_extracted 1). Relations saved during collection have is_extracted 0 and stay.
Status DeleteAllExtractedData(DB& db) {
  return db.WithWriter([&](sqlite::Conn& c) -> Status {
    if (Status st = c.Exec("DELETE FROM parsed_data_items"); !st) return st;
    return c.Exec("DELETE FROM raw_data_item_relations WHERE is_extracted == 1");
  });
}

// Extraction sink bound to one raw item id. It stores parsed items with their features, relations
// between parsed items, and self-relations of its raw item.
class SqliteExtractionSink final : public dataaccess::ExtractionSink {
 public:
  SqliteExtractionSink(DB& db, std::string rdi_id) : db_(db), rdiID_(std::move(rdi_id)) {}

  Status SavePDI(const Context& /*ctx*/, const dataitem::ParsedDataItem& pdi) override {
    PDIRow row;
    if (Status st = MapPDIToModel(pdi, row); !st) return st;
    // The item row and its feature rows are written in one transaction, so a failing feature
    // insert does not leave an item without its features. The transaction runs under Background(),
    // not the caller's context.
    return db_.InTransaction(Background(), [&](DB& tx) {
      return tx.WithWriter([&](sqlite::Conn& c) -> Status {
        if (Status st = c.Exec(
                "INSERT INTO parsed_data_items (id, rdi_id, parsed_data_type, asset_type, url) "
                "VALUES (?, ?, ?, ?, ?)",
                row.ID, row.RawDataItemID, row.ParsedDataType, row.AssetType, row.URL);
            !st)
          return st;
        if (row.Features.empty()) return Ok();
        // One prepared statement is rebound and stepped for each feature. Only an error from Step
        // matters; its other result is ignored.
        auto stmt = c.Prepare(
            "INSERT INTO features (pdi_id, feature_id, value, confidence, evidence, error) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        if (!stmt) return stmt.error();
        for (const FeatureRow& f : row.Features) {
          if (Status st =
                  stmt->Bind(row.ID, f.FeatureID, f.Value, f.Confidence, f.Evidence, f.Error);
              !st)
            return st;
          auto done = stmt->Step();
          if (!done) return done.error();
        }
        return Ok();
      });
    });
  }

  Status SavePDIRelation(const Context& /*ctx*/,
                         const dataitem::ParsedDataItemRelation& rel) override {
    return db_.WithWriter([&](sqlite::Conn& c) {
      // A missing source or target is stored as an empty id, and a relation that already exists is
      // left as it is.
      return c.Exec(
          "INSERT INTO parsed_data_item_relations (source, target, type) VALUES (?, ?, ?) "
          "ON CONFLICT (source, target, type) DO NOTHING",
          rel.Source ? rel.Source->ID : std::string(), rel.Target ? rel.Target->ID : std::string(),
          rel.Type);
    });
  }

  // Records a relation from this raw item to itself, flagged as extracted so
  // DeleteAllExtractedData removes it before a re-extraction. An existing identical relation is
  // left as it is.
  Status SaveSelfRDIRelation(const Context& /*ctx*/,
                             const dataitem::RawDataItemRelationType& type) override {
    return db_.WithWriter([&](sqlite::Conn& c) {
      return c.Exec(
          "INSERT INTO raw_data_item_relations (source, target, type, is_extracted) "
          "VALUES (?, ?, ?, ?) ON CONFLICT (source, target, type) DO NOTHING",
          rdiID_, rdiID_, type, true);
    });
  }

 private:
  DB& db_;
  std::string rdiID_;
};

// The (id, url) list of a finished collection's raw items, in row order, kept by a collect sink
// to answer its repeated fragment queries in memory. Immutable once built.
class PreviousItems {
 public:
  // Reads every item of the collection in rowid order; an item's position in ids_ is its index
  // everywhere else. Plain urls are folded into the shared folded_ buffer with a Span each, and
  // the rest are kept whole in odd_.
  static Result<std::shared_ptr<const PreviousItems>> Load(sqlite::Conn& c,
                                                           const std::string& collection_id) {
    auto rows = c.Query("SELECT id, url FROM raw_data_items WHERE collection_id = ? ORDER BY rowid",
                        collection_id);
    if (!rows) return rows.error();
    auto items = std::make_shared<PreviousItems>();
    items->collectionID_ = collection_id;
    items->ids_.reserve(rows->size());
    for (const Row& r : *rows) {
      std::string url = r.Text("url");
      const size_t index = items->ids_.size();
      items->ids_.push_back(r.Text("id"));
      if (containsmatch::IsPlain(url)) {
        items->plain_.push_back({items->folded_.size(), index});
        items->folded_ += containsmatch::FoldASCII(url);
        items->folded_ += '\0';  // no plain fragment holds a NUL, so no match spans two urls
      } else {
        items->odd_.push_back({index, std::move(url)});
      }
    }
    return std::shared_ptr<const PreviousItems>(std::move(items));
  }

  const std::string& CollectionID() const { return collectionID_; }
  const std::vector<std::string>& IDs() const { return ids_; }

  // Indexes (ascending) of the items whose url contains `fragment` (which holds no NUL).
  std::vector<size_t> Match(std::string_view fragment) const {
    std::vector<size_t> out;
    // An empty fragment matches every url, as LIKE '%%' would, so all indexes 0..n-1 come back.
    if (fragment.empty()) {
      out.resize(ids_.size());
      for (size_t i = 0; i < out.size(); ++i) out[i] = i;
      return out;
    }
    // Searches the whole folded buffer, and after a hit resumes at the next url's start, so each
    // url is reported at most once and in ascending order. For example, with "ab\0cab\0" and spans
    // starting at 0 and 3, the fragment ab hits at 0 (url 0), the search resumes at 3, and hits at
    // 4 (url 1, the last, so it stops).
    if (containsmatch::IsPlain(fragment)) {
      const std::string needle = containsmatch::FoldASCII(fragment);
      const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
      auto from = folded_.begin();
      while (true) {
        auto hit = std::search(from, folded_.end(), searcher);
        if (hit == folded_.end()) break;
        const size_t offset = static_cast<size_t>(hit - folded_.begin());
        // The item whose url holds the hit: the last one starting at or before it.
        auto it = std::upper_bound(plain_.begin(), plain_.end(), offset,
                                   [](size_t o, const Span& s) { return o < s.start; });
        // upper_bound gives the first span starting after the hit. Stepping back is valid because
        // a hit means folded_ is non-empty and the first span then starts at 0.
        --it;
        out.push_back(it->index);
        if (++it == plain_.end()) break;
        from = folded_.begin() + static_cast<std::ptrdiff_t>(it->start);
      }
    } else {
      // A fragment read with SQLite's lenient decoding can still match well-formed urls
      // (a stray 0x80 byte reads as U+0080), so every url is compared character by character.
      for (size_t k = 0; k < plain_.size(); ++k) {
        // Each url ends one byte before the next url's start (its NUL), or at the final NUL for
        // the last one. With "ab\0cab\0" and starts 0 and 3, url 1 covers [3, 6), which is cab.
        const size_t end = k + 1 < plain_.size() ? plain_[k + 1].start - 1 : folded_.size() - 1;
        const std::string_view url(folded_.data() + plain_[k].start, end - plain_[k].start);
        if (containsmatch::Contains(url, fragment)) out.push_back(plain_[k].index);
      }
    }
    // Odd urls are checked for every fragment, and their indexes are appended after the plain
    // ones, so the list is sorted again whenever any exist.
    for (const Odd& o : odd_) {
      if (containsmatch::Contains(o.url, fragment)) out.push_back(o.index);
    }
    if (!odd_.empty()) std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Span {
    size_t start;  // offset of the folded url in folded_
    size_t index;  // into ids_
  };
  // An item whose url is not plain, kept unfolded with its index into ids_.
  struct Odd {
    size_t index;
    std::string url;
  };

  std::string collectionID_;
  std::vector<std::string> ids_;
  std::string folded_;       // the plain urls, ASCII-folded, each ended by a NUL
  std::vector<Span> plain_;  // by start
  std::vector<Odd> odd_;     // urls that need SQLite's character reading
};

// Fragments longer than this (as patterns) are left to SQLite, which has its own limit on them.
constexpr size_t kMaxInMemoryPattern = 1000;
// Bound ids per statement when reading the matching items.
constexpr size_t kIDChunk = 500;

// Collect sink bound to the collection being saved. SaveRDI writes raw items into it, and
// QueryPreviousCollectionRDIs reads from the newest successful earlier collection of the same
// fingerprint and type.
class SqliteCollectSink final : public dataaccess::CollectSink {
 public:
  SqliteCollectSink(DB& db, std::string collection_id)
      : db_(db), collectionID_(std::move(collection_id)) {}

  std::string CollectionID() const override { return collectionID_; }

  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context& /*ctx*/, const std::string& text) override {
    auto enc = db_.Encryption();
    return db_.WithReader([&](sqlite::Conn& c) -> Result<std::vector<dataitem::RawDataItemPtr>> {
      // The previous collection is the newest by created_at with this collection's fingerprint and
      // type, another id, and status success; partial and error collections are never used. With
      // none, the result is empty.
      auto prev = c.QueryRow(
          "SELECT id FROM collections WHERE fingerprint = (SELECT fingerprint FROM collections "
          "WHERE id = ?) AND type = (SELECT type FROM collections WHERE id = ?) AND id <> ? AND "
          "status = ? ORDER BY created_at DESC LIMIT 1",
          collectionID_, collectionID_, collectionID_, kSuccess);
      if (!prev) return prev.error();
      std::vector<dataitem::RawDataItemPtr> out;
      if (!*prev) return out;
      const std::string prev_id = (*prev)->Text("id");
      // The fragment comes from outside (a vCenter): its wildcards are matched literally.
      const std::string pattern = ContainsPattern(text);
      // Fragments holding a NUL, or whose pattern exceeds the in-memory limit, go to SQLite LIKE,
      // because Match needs a fragment without NUL. Both paths return items in rowid order.
      if (text.find('\0') != std::string::npos || pattern.size() > kMaxInMemoryPattern) {
        auto rows = c.Query(
            "SELECT id, type, url, data FROM raw_data_items WHERE collection_id = ? AND "
            "url LIKE ? ESCAPE '\\' ORDER BY rowid",
            prev_id, pattern);
        if (!rows) return rows.error();
        std::vector<const Row*> ordered;
        ordered.reserve(rows->size());
        for (const Row& r : *rows) ordered.push_back(&r);
        return ItemsFromRows(ordered, *enc);
      }

      // The url list of the previous collection is loaded once and reused across calls for as long
      // as the previous id stays the same.
      auto items = Previous(c, prev_id);
      if (!items) return items.error();
      const std::vector<size_t> hits = (*items)->Match(text);
      if (hits.empty()) return out;

      // Read the matching rows; those deleted meanwhile do not come back.
      std::vector<Row> rows;
      // Matching ids are read in chunks of at most kIDChunk, each chunk with the collection id as
      // its first argument. For example, 1234 hits take three queries of 500, 500 and 234 ids.
      for (size_t begin = 0; begin < hits.size(); begin += kIDChunk) {
        const size_t end = std::min(hits.size(), begin + kIDChunk);
        std::vector<Arg> args;
        args.reserve(end - begin + 1);
        args.emplace_back(prev_id);
        for (size_t i = begin; i < end; ++i) args.emplace_back((*items)->IDs()[hits[i]]);
        auto chunk = c.QueryArgs(
            "SELECT id, type, url, data FROM raw_data_items WHERE collection_id = ? AND id IN (" +
                InPlaceholders(end - begin) + ")",
            args);
        if (!chunk) return chunk.error();
        for (Row& r : *chunk) rows.push_back(std::move(r));
      }
      // IN queries return rows in no set order, so rows are indexed by id and emitted in hit
      // order, which is rowid order. Ids whose rows have been deleted since the list was cached
      // are skipped.
      std::unordered_map<std::string, const Row*> by_id;
      by_id.reserve(rows.size());
      for (const Row& r : rows) by_id.emplace(r.Text("id"), &r);
      std::vector<const Row*> ordered;
      ordered.reserve(rows.size());
      for (size_t i : hits) {
        auto it = by_id.find((*items)->IDs()[i]);
        if (it != by_id.end()) ordered.push_back(it->second);
      }
      return ItemsFromRows(ordered, *enc);
    });
  }

  // Maps relations before opening the transaction, then inserts the item and all its relations
  // together, and returns an extraction sink bound to the new item id. Any failure is wrapped as a
  // failed-RDI error and no sink is returned.
  Result<std::shared_ptr<dataaccess::ExtractionSink>> SaveRDI(
      const Context& /*ctx*/, const dataitem::RawDataItem& rdi,
      const std::vector<dataitem::RawDataItemRelation>& relations) override {
    auto url = URLToJSON(rdi.URL);
    if (!url) return url.error();
    struct RelRow {
      std::string source, target, type;
    };
    std::vector<RelRow> rels;
    rels.reserve(relations.size());
    for (const auto& r : relations) {
      rels.push_back({r.Source ? r.Source->ID : std::string(),
                      r.Target ? r.Target->ID : std::string(), r.Type});
    }
    const model::EncryptedString data = model::EncryptedString::FromPlaintext(rdi.Data);
    Status st = db_.InTransaction(Background(), [&](DB& tx) {
      return tx.WithWriter([&](sqlite::Conn& c) -> Status {
        if (Status s =
                c.Exec("INSERT INTO raw_data_items (id, collection_id, type, url, data, is_dummy) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       rdi.ID, collectionID_, rdi.Type, *url, data, rdi.IsDummy);
            !s)
          return s;
        for (const RelRow& r : rels) {
          // On conflict the relation's is_extracted is reset to false, so a relation that
          // extraction had recorded now counts as collected and survives DeleteAllExtractedData.
          if (Status s =
                  c.Exec("INSERT INTO raw_data_item_relations (source, target, type, is_extracted) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT (source, target, type) DO UPDATE SET "
                         "is_extracted = excluded.is_extracted",
                         r.source, r.target, r.type, false);
              !s)
            return s;
        }
        return Ok();
      });
    });
    if (!st) return Errorf("failed to save RDI: %w", st.error());
    return std::shared_ptr<dataaccess::ExtractionSink>(
        std::make_shared<SqliteExtractionSink>(db_, rdi.ID));
  }

 private:
  // The cached items of the previous collection `id`, loaded again when it changed.
  Result<std::shared_ptr<const PreviousItems>> Previous(sqlite::Conn& c, const std::string& id) {
    // The lock covers both the id check and the load, so concurrent callers asking for the same id
    // load it once. The returned object is immutable and shared, so callers use it after the lock
    // is released.
    std::lock_guard lock(mu_);
    if (previous_ && previous_->CollectionID() == id) return previous_;
    auto loaded = PreviousItems::Load(c, id);
    if (!loaded) return loaded.error();
    previous_ = *loaded;
    return previous_;
  }

  // Converts rows in the given order and stops at the first row that fails, returning that error
  // and none of the items.
  static Result<std::vector<dataitem::RawDataItemPtr>> ItemsFromRows(
      const std::vector<const Row*>& rows, const model::EncryptionSettings& enc) {
    std::vector<dataitem::RawDataItemPtr> out;
    out.reserve(rows.size());
    for (const Row* r : rows) {
      auto rdi = RawDataItemFromRow(*r, enc);
      if (!rdi) return rdi.error();
      out.push_back(std::move(*rdi));
    }
    return out;
  }

  DB& db_;
  std::string collectionID_;
  // The sink is handed out by reference and may reach more than one thread.
  std::mutex mu_;
  // Empty until the first in-memory query, then replaced whenever a different previous collection
  // is asked for.
  std::shared_ptr<const PreviousItems> previous_;
};

}  // namespace

Status DB::SaveCollection(const Context& ctx, const dataitem::URLPtr& url,
                          const collect::Config& config, const dataaccess::CollectFunc& fn) {
  auto coll = SaveCollectionMetadata(*this, url, config);
  if (!coll) return coll.error();

  // Error rows are pruned before the collect runs. A failed prune does not stop the collect; its
  // error is reported together with the collect's.
  Status clean = CleanOldCollections(*this, config, *coll, kError);

  SqliteCollectSink sink(*this, coll->ID);
  // A null function records an empty collection that can still succeed.
  Status result = fn ? fn(sink) : Ok();

  std::vector<Error> errs;
  if (!result) errs.push_back(result.error());
  if (!clean) errs.push_back(clean.error());
  Error joined = Join(std::move(errs));

  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // Any error marks the collection as error. A failed status update is only logged, and the
  // collect or cleaning error is returned.
  if (joined) {
    if (Status st = UpdateCollectionStatus(*this, coll->ID, kError); !st) {
      log.Warning("Error updating collection status to error", "id", coll->ID, "error", st.error());
    }
    return joined;
  }
  // A non-empty partial warning records the collection as partial instead of success.
  const bool partial = !config.PartialWarning().empty();
  if (Status st = UpdateCollectionStatus(*this, coll->ID, partial ? kPartial : kSuccess); !st) {
    log.Warning("Error updating collection status to completed", "id", coll->ID, "error",
                st.error());
    return st;
  }
  // A forced save removes the newer collections of this fingerprint and type, which makes this one
  // the latest.
  if (config.Force()) {
    if (Status st = CleanNewerCollections(*this, config, coll->CreatedAt); !st) return st;
  }
  // A partial collection replaces older partial ones only; what the last complete collection
  // found stays until a complete collection replaces it.
  if (Status st = CleanOldCollections(*this, config, *coll, kPartial); !st) return st;
  // A partial collection stops here, so older successful collections stay.
  if (partial) return Ok();
  return CleanOldCollections(*this, config, *coll, kSuccess);
}

// Runs in one transaction: it deletes all extracted data, then steps through every raw item that
// is not a dummy and not of generic asset type. Each item goes to `fn` with a fresh extraction
// sink on the transaction. The first error ends the walk and is returned from the transaction
// callback.
Status DB::ReExtractCollections(const Context& ctx, const dataaccess::ReExtractFunc& fn) {
  return InTransaction(ctx, [&](DB& tx) -> Status {
    if (Status st = DeleteAllExtractedData(tx); !st) return st;
    auto enc = tx.Encryption();
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      auto stmt = c.Prepare(
          "SELECT id, type, url, data FROM raw_data_items WHERE NOT is_dummy AND type <> ?");
      if (!stmt) return stmt.error();
      if (Status st = stmt->Bind(dataitem::kGenericAsset); !st) return st;
      while (true) {
        auto more = stmt->Step();
        if (!more) return more.error();
        if (!*more) return Ok();
        auto rdi = RawDataItemFromRow(stmt->CurrentRow(), *enc);
        if (!rdi) return rdi.error();
        SqliteExtractionSink sink(tx, (*rdi)->ID);
        if (Status st = fn(*rdi, sink); !st) return st;
      }
    });
  });
}

}  // namespace kavet::sqlite
