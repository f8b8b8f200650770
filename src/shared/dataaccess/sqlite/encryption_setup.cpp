// The database key: loaded and unprotected on every open; made on the first open of a database
// without one, which rewrites every encrypted column in one transaction and compacts the file.
#include <limits>

#include "shared/dataaccess/model/dpapi.h"
#include "shared/dataaccess/model/keyset.h"
#include "shared/dataaccess/sqlite/db.h"

namespace kavet::sqlite {
namespace {

// Rows read and rewritten per SELECT. A full batch of 256 rows triggers one more query; a shorter
// batch ends the table.
constexpr int64_t kRewriteBatch = 256;

// Rewrites the encrypted columns of one table through the write hook, batch by batch in rowid
// order; every other column keeps its stored value.
Status RewriteTable(sqlite::Conn& c, const EncryptedTable& t) {
  // Tables listed with no encrypted columns have nothing to rewrite.
  if (t.columns.empty()) return Ok();
  // For features the statements become SELECT rowid AS kavet_rowid, "value", "evidence" FROM
  // "features" WHERE rowid > ? ORDER BY rowid LIMIT 256 and UPDATE "features" SET "value" = ?,
  // "evidence" = ? WHERE rowid = ?.
  std::string select = "SELECT rowid AS kavet_rowid";
  std::string update = Sprintf("UPDATE \"%s\" SET ", t.table);
  for (size_t i = 0; i < t.columns.size(); ++i) {
    select += Sprintf(", \"%s\"", t.columns[i]);
    update += Sprintf("%s\"%s\" = ?", i ? ", " : "", t.columns[i]);
  }
  select += Sprintf(" FROM \"%s\" WHERE rowid > ? ORDER BY rowid LIMIT %d", t.table, kRewriteBatch);
  update += " WHERE rowid = ?";

  auto upd = c.Prepare(update);
  if (!upd) return upd.error();
  // Keyset paging on rowid. Starting below every rowid makes the first batch begin at the smallest
  // row, and each later batch resumes after the last rowid seen, so no row is read twice.
  int64_t last = std::numeric_limits<int64_t>::min();
  while (true) {
    auto rows = c.Query(select, last);
    if (!rows) return rows.error();
    for (const Row& r : *rows) {
      std::vector<model::EncryptedString> values;
      values.reserve(t.columns.size());
      for (std::string_view col : t.columns) values.push_back(r.Encrypted(col));
      // The arguments follow the UPDATE's placeholders: the column values in column order, then
      // the rowid for the WHERE.
      std::vector<Arg> args(values.begin(), values.end());
      last = r.Int64("kavet_rowid");
      args.emplace_back(last);
      if (auto st = upd->BindAll(args); !st) return st;
      // Steps until the statement reports no further row, which means the update has run.
      while (true) {
        auto more = upd->Step();
        if (!more) return more.error();
        if (!*more) break;
      }
    }
    // E.g. 600 rows give batches of 256, 256 and 88, and the batch of 88 ends the loop.
    if (static_cast<int64_t>(rows->size()) < kRewriteBatch) return Ok();
  }
}

}  // namespace

// Every table of the store, each with the columns that hold encrypted values. The list is built
// once, on the first call.
const std::vector<EncryptedTable>& EncryptedTables() {
  static const std::vector<EncryptedTable> tables = {
      {"db_version", {}},
      {"db_version_history", {}},
      {"collections", {}},
      {"raw_data_items", {"data"}},
      {"raw_data_item_relations", {}},
      {"parsed_data_items", {}},
      {"parsed_data_item_relations", {}},
      {"features", {"value", "evidence"}},
      {"metadata", {"data"}},
      {"servers", {}},
      {"v_centers", {}},
      {"collection_jobs", {}},
      {"frames", {"frame"}},
      {"credentials", {"user", "password", "certificate"}},
      {"reports", {}},
      {"installed_mode_settings", {"sa_key", "proxy_password"}},
      {"ip_ranges", {}},
      {"ip_scan_results", {}},
      {"opt_out_schedules", {}},
      {"aws_entities", {}},
  };
  return tables;
}

// Reads the protected key of the first db_version row. An empty blob means no key yet and gives an
// empty optional; any other blob is unprotected with the options' entropy. With no db_version row
// at all, the result is a record-not-found error.
Result<std::optional<Bytes>> DB::LoadKey() {
  auto stored = WithWriter([](sqlite::Conn& c) -> Result<Bytes> {
    auto row = c.QueryRow("SELECT encryption_key FROM db_version ORDER BY rowid LIMIT 1");
    if (!row) return row.error();
    if (!*row) return ErrRecordNotFound();
    return (*row)->Blob("encryption_key");
  });
  if (!stored) return stored.error();
  if (stored->empty()) return std::optional<Bytes>();
  auto keyset = dpapi::Decrypt(Protector(), *stored, opts_.entropy);
  if (!keyset) return keyset.error();
  return std::optional<Bytes>(std::move(*keyset));
}

// The primitive and settings are built before EncryptDB runs. A new key that cannot become a
// primitive therefore fails before anything is written.
Result<std::shared_ptr<const model::EncryptionSettings>> DB::EnsureDBEncrypted(const Context& ctx) {
  auto loaded = LoadKey();
  if (!loaded) return loaded.error();
  Bytes keyset;
  const bool made = !*loaded;
  if (made) {
    auto k = model::NewKey();
    if (!k) return k.error();
    keyset = std::move(*k);
  } else {
    keyset = std::move(**loaded);
  }
  auto primitive = model::NewPrimitive(keyset);
  if (!primitive) return primitive.error();
  auto settings = std::make_shared<const model::EncryptionSettings>(
      model::EncryptionSettings{*primitive, /*encrypt=*/true});
  if (made) {
    if (auto st = EncryptDB(ctx, settings, keyset); !st) return st.error();
  }
  return settings;
}

Status DB::EncryptDB(const Context& ctx,
                     const std::shared_ptr<const model::EncryptionSettings>& settings,
                     const Bytes& keyset) {
  (void)ctx;
  Report(ReportKind::kRaw, "Encrypting DB...");
  // The key is protected before any write, so a protection failure leaves the database untouched.
  auto protected_key = dpapi::Encrypt(Protector(), keyset, opts_.entropy);
  if (!protected_key) return protected_key.error();

  auto h = WriterHandle();
  if (!h) return h.error();
  sqlite::Conn& conn = **h;
  // The rewrite reads and binds values on this connection, so the new settings are set on it
  // before the transaction starts.
  conn.SetEncryption(settings.get());  // the new handle's settings
  DB bound(path_, State{Snapshot().pool, settings}, &conn);
  // Storing the key and rewriting every table share one immediate transaction. Any failure leaves
  // the database without a key and with its values as they were.
  Status st = RunTx(
      conn, bound,
      [&](DB&) -> Status {
        if (auto s = conn.Exec("UPDATE db_version SET encryption_key = ?", *protected_key); !s) {
          return s;
        }
        for (const EncryptedTable& t : EncryptedTables()) {
          if (auto s = RewriteTable(conn, t); !s) return s;
        }
        return Ok();
      },
      TxMode::kImmediate);
  if (!st) return st;
  // SQLite refuses VACUUM inside a transaction, so it runs after the commit. It rebuilds the file
  // so that pages that held the old values do not stay in it.
  if (auto s = conn.ExecScript("VACUUM;"); !s) {
    return NewError(
        "failed to vacuum DB after encryption; it is possible sensitive information could still be "
        "retrievable");
  }
  Report(ReportKind::kSuccess, "DB encrypted");
  return Ok();
}

}  // namespace kavet::sqlite
