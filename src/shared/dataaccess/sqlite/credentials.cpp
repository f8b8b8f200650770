// The credentials store: create, update, read, test a name, delete, list with usage counts, and
// counts. Secrets are encrypted columns, decrypted when rows are converted.
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/paginator.h"
#include "shared/dataaccess/sqlite/store_util.h"

namespace kavet::sqlite {
namespace {

// SQL condition shared by the counts and the list: a server is in error when either its last full
// or its last performance collection has a failed job. A server with both set still counts once,
// because both uses count servers, not columns.
constexpr std::string_view kServerHasError =
    "last_full_collection_job_if_error is not null OR last_perf_collection_job_if_error is not null";

// `upsertCredentials`.
Status UpsertCredentials(sqlite::Conn& c, const credentials::Credentials& creds) {
  // The row is kept in a named local because the column values borrow from it and must stay valid
  // until SaveByID returns.
  model::Credentials row = convert::ToModelCredentials(creds);
  Status st = SaveByID(c, "credentials", convert::CredentialsColumns(row));
  if (st) return st;
  // Only a unique-constraint failure becomes DuplicateKeyError, wrapping the original error. Any
  // other failure is returned unchanged.
  const auto* e = As<SqliteError>(st.error());
  if (e && e->ExtendedCode() == kSqliteConstraintUnique) {
    return MakeError<domainerrors::DuplicateKeyError>(st.error());
  }
  return st;
}

// The SQL must name its count column "n". QueryRowArgs gives an optional row, and no row counts as
// 0.
Result<int64_t> Count(sqlite::Conn& c, std::string_view sql, std::span<const Arg> args) {
  auto row = c.QueryRowArgs(sql, args);
  if (!row) return row.error();
  return *row ? (*row)->Int64("n") : 0;
}

}  // namespace

// Not capped. The upsert runs alone on the writer connection.
Status DB::CreateCredentials(const Context&, const credentials::Credentials& creds) {
  return WithWriter([&](sqlite::Conn& c) -> Status {
    if (Status st = UpsertCredentials(c, creds); !st) {
      return Errorf("DB.CreateCredentials: %w", st.error());
    }
    return Ok();
  });
}

// The count and the upsert share one transaction, so concurrent callers can't both see room under
// the cap. With 199 rows and a cap of 200, the first caller inserts; the next sees 200 >= 200 and
// gets RecordLimitExceeded. A max_count of 0 or less refuses every create. Errors carry the
// "DB.CreateCredentials" prefix.
Status DB::CreateCredentialsCapped(const Context& ctx, const credentials::Credentials& creds,
                                   int64_t max_count) {
  return InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      auto n = Count(c, "SELECT COUNT(*) AS n FROM credentials", {});
      if (!n) return Errorf("DB.CreateCredentials: %w", n.error());
      if (*n >= max_count) return MakeError<domainerrors::RecordLimitExceeded>(max_count);
      if (Status st = UpsertCredentials(c, creds); !st) {
        return Errorf("DB.CreateCredentials: %w", st.error());
      }
      return Ok();
    });
  });
}

// Reads both figures in one query. Outside a transaction it keeps the last result under a stamp
// and reuses it while the stamp is unchanged.
Result<DB::CredentialsCounts> DB::credentialsCounts() {
  auto read = [&] {
    return WithReader([&](sqlite::Conn& c) -> Result<CredentialsCounts> {
      static const std::string kSQL = Sprintf(
          "SELECT (SELECT COUNT(*) FROM credentials) AS total, (SELECT COUNT(DISTINCT "
          "credentials_id) FROM servers WHERE (%s)) AS errors",
          kServerHasError);
      auto row = c.QueryRow(kSQL);
      if (!row) return row.error();
      // An empty result reads as zero credentials and zero errors.
      if (!*row) return CredentialsCounts{};
      return CredentialsCounts{(*row)->Int64("total"), (*row)->Int64("errors")};
    });
  };
  // A transaction sees its own uncommitted rows: never kept.
  if (tx_) return read();
  std::shared_ptr<Pool> pool = Snapshot().pool;
  // Without a pool, or when the pool doesn't track commits, there is nothing to stamp, so every
  // call reads.
  if (!pool || !pool->TracksCommits()) return read();
  // Taken before the read: a commit the read misses changes it.
  const CountsStamp stamp{CommittedWrites(), pool->LogFileStamp()};
  {
    std::lock_guard lock(countsMu_);
    // The stamp pair is compared whole, so a change in either the committed-write count or the log
    // file stamp forces a fresh read.
    if (counts_ && counts_->first == stamp) return counts_->second;
  }
  // The read runs outside the lock, so two callers that miss may both read. The later emplace
  // replaces the earlier value, and a failed read leaves the kept counts untouched.
  Result<CredentialsCounts> got = read();
  if (!got) return got;
  std::lock_guard lock(countsMu_);
  counts_.emplace(stamp, *got);
  return got;
}

// Each of the two count methods calls credentialsCounts on its own, so a total and an error count
// read one after the other may come from different stamps.
Result<int64_t> DB::CredentialsCount() {
  auto n = credentialsCounts();
  if (!n) return Errorf("DB.CredentialsCount: %w", n.error());
  return n->total;
}

Result<int64_t> DB::CredentialsErrorCount() {
  auto n = credentialsCounts();
  if (!n) return Errorf("DB.CredentialsErrorCount: %w", n.error());
  return n->errors;
}

// Only whether a row exists matters. The selected name is never read.
Result<bool> DB::CredentialsNameExists(const Context&, const std::string& name) {
  return WithReader([&](sqlite::Conn& c) -> Result<bool> {
    auto row = c.QueryRow("SELECT name FROM credentials WHERE name = ? LIMIT 1", name);
    if (!row) return Errorf("DB.CredentialsNameExists: %w", row.error());
    return row->has_value();
  });
}

Status DB::DeleteCredentials(const Context&, const std::vector<std::string>& ids) {
  // An empty list returns before any connection is taken. Otherwise one placeholder is built per
  // id, in the order of args.
  if (ids.empty()) return Ok();
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    return Done(c.ExecArgs(
        "DELETE FROM credentials WHERE id IN (" + InPlaceholders(ids.size()) + ")", args));
  });
}

Result<credentials::Credentials> DB::GetCredentials(const Context&, const std::string& id) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<credentials::Credentials> {
    auto row = c.QueryRow("SELECT * FROM credentials WHERE ID = ? ORDER BY id LIMIT 1", id);
    if (!row) return Errorf("DB.GetCredentials: %w", row.error());
    if (!*row) {
      return MakeError<domainerrors::NotFound>(Errorf("DB.GetCredentials: %w", ErrRecordNotFound()));
    }
    return convert::ToDomainCredentials(*enc, convert::ScanCredentials(**row));
  });
}

Result<dataaccess::Page<credentials::WithStats>> DB::ListCredentialsWithStats(
    const Context& ctx, int page_size, const credentials::PagedQuery& query) {
  using model::CredentialsWithStats;
  // Only name, target and created_at can be sorted on. An empty field means created_at. Any other
  // field is an InvalidListQuery before the query runs.
  sqlitepaginator::SortColumn<CredentialsWithStats> col;
  const std::string& field = query.Order.Field;
  if (field == credentials::kSortName) {
    col = {"name", [](const CredentialsWithStats& r) -> page::Value { return r.Name; },
           page::ValueType::String, false};
  } else if (field == credentials::kSortTarget) {
    col = {"target", [](const CredentialsWithStats& r) -> page::Value { return r.Target; },
           page::ValueType::String, false};
  } else if (field.empty() || field == "CreatedAt") {
    col = {"created_at",
           [](const CredentialsWithStats& r) -> page::Value {
             // A row without a creation time sorts by an empty value instead of failing the page.
             if (!r.CreatedAt) return std::monostate{};
             return *r.CreatedAt;
           },
           page::ValueType::Time, false};
  } else {
    return MakeError<domainerrors::InvalidListQuery>(
        Errorf("db.ListCredentialsWithStats: unknown column %q", field));
  }
  col.Desc = query.Order.Descending;
  // The filter takes the domain forms only and is turned into the stored form by ToModelTarget for
  // the where clause. The stored form itself, such as "VM", is rejected.
  const std::string& target = query.TargetFilter;
  if (!target.empty() && target != credentials::kTargetVCenter &&
      target != credentials::kTargetVM && target != credentials::kTargetAWS) {
    return MakeError<domainerrors::InvalidListQuery>(
        Errorf("db.ListCredentialsWithStats: unknown target filter %q", target));
  }

  sqlitepaginator::Paginator<CredentialsWithStats> p;
  p.DB = this;
  // The LEFT JOIN keeps credentials that no server uses. Servers are grouped once per credentials
  // id, so servers_count and errors_count describe that credentials' servers only.
  p.BaseQuery = {
      "credentials.*, s.servers_count AS servers_count, s.errors_count AS errors_count",
      Sprintf("credentials LEFT JOIN (SELECT credentials_id as cid, COUNT(id) as servers_count, "
              "SUM(CASE WHEN %s THEN 1 ELSE 0 END) AS errors_count FROM servers GROUP BY "
              "credentials_id) AS s ON credentials.id = s.cid",
              kServerHasError),
      {}};
  p.SortColumns = {std::move(col)};
  p.IDCol = "id";
  p.IDGetter = [](const CredentialsWithStats& r) { return r.ID; };
  if (!target.empty()) p.WhereClauses.push_back({"target = ?", {convert::ToModelTarget(target)}});
  p.Scan = [](const Row& r) -> Result<CredentialsWithStats> {
    return convert::ScanCredentialsWithStats(r);
  };
  auto res = p.ReadPage(ctx, query.Cursor, page_size);
  if (!res) return Errorf("DB.ListCredentialsWithStats: %w", res.error());
  // Decryption runs after paging, and one row that fails to decrypt fails the whole page.
  auto enc = Encryption();
  dataaccess::Page<credentials::WithStats> out;
  out.Items.reserve(res->Rows.size());
  for (const CredentialsWithStats& r : res->Rows) {
    auto c = convert::ToDomainCredentialsWithStats(*enc, r);
    if (!c) return Errorf("DB.ListCredentialsWithStats: %w", c.error());
    out.Items.push_back(std::move(*c));
  }
  out.Cursors = std::move(res->Cursors);
  return out;
}

Result<int64_t> DB::OSCredentialsCount(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
    // Compared with the stored form of the target, because rows hold the model names.
    const Arg args[] = {model::kTargetVM};
    auto n = Count(c, "SELECT COUNT(*) AS n FROM credentials WHERE target = ?", args);
    if (!n) return Errorf("DB.OSCredentialsCount: %w", n.error());
    return n;
  });
}

Status DB::UpdateCredentials(const Context& ctx, const std::string& id,
                             const dataaccess::Mutator<credentials::Credentials>& fn) {
  // Read, mutate and write share one transaction, so a failure at any step, even after the upsert,
  // leaves nothing changed. A null mutator just writes the row back.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    auto creds = tx.GetCredentials(ctx, id);
    if (!creds) return Errorf("DB.UpdateCredentials: %w", creds.error());
    const std::string old_name = creds->Name;
    if (fn) fn(*creds);
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      const bool renamed = creds->Name != old_name;
      if (renamed) {
        // vCenters keep copies of their Linux and Windows credentials' names under foreign keys
        // without an update action: check them at commit, after the copies follow the rename.
        if (Status st = c.Exec("PRAGMA defer_foreign_keys = ON"); !st) {
          return Errorf("DB.UpdateCredentials: %w", st.error());
        }
      }
      // created_at is not among the written columns, so an update keeps the original creation
      // time.
      if (Status st = UpsertCredentials(c, *creds); !st) {
        return Errorf("DB.UpdateCredentials: %w", st.error());
      }
      if (renamed) {
        for (std::string_view col : {"linux_credentials_name", "windows_credentials_name"}) {
          Status st = c.Exec(Sprintf("UPDATE v_centers SET %s = ? WHERE %s = ?", col, col),
                             creds->Name, old_name);
          if (!st) return Errorf("DB.UpdateCredentials: %w", st.error());
        }
      }
      // What uses these credentials as its main credentials is tried again at once.
      Status st = Ok();
      if (creds->Target == credentials::kTargetVM) {
        st = c.Exec("UPDATE servers SET last_full_collection_attempt = NULL WHERE credentials_id = ?",
                    id);
      } else if (creds->Target == credentials::kTargetVCenter) {
        st = c.Exec(
            "UPDATE v_centers SET last_collection = NULL, collection_error = NULL WHERE "
            "credentials_id = ?",
            id);
      } else if (creds->Target == credentials::kTargetAWS) {
        st = c.Exec(
            "UPDATE aws_entities SET last_collection = NULL, collection_error = NULL WHERE "
            "credentials_id = ?",
            id);
      }
      if (!st) return Errorf("DB.UpdateCredentials: %w", st.error());
      return Ok();
    });
  });
}

}  // namespace kavet::sqlite
