// Schema and program versions of the database, its upgrade and the version history.
#include <algorithm>

#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/upgradescripts/upgradescripts.h"

namespace kavet::sqlite {
namespace {

// Both DBVersion and GetSchemaVersion read only this first row by rowid, so any later rows in
// db_version are ignored.
constexpr std::string_view kFirstRow = "SELECT * FROM db_version ORDER BY rowid LIMIT 1";

// The %v placeholder receives the error returned by the failing upgrade script.
constexpr std::string_view kUpgradeFailed =
    "db upgrade failed.\n"
    "To recover the db, use the 'discover recover-db' command to downgrade to the latest working "
    "version of the db. For more information, refer to the troubleshooting section of the product "
    "documentation.\n"
    "err: %v";

}  // namespace

// Reads through the writer connection even though it only queries. A missing row or an empty
// schema_version yields 1.11.0 rather than an error.
Result<semver::Version> DB::GetSchemaVersion(const Context& ctx) {
  (void)ctx;
  return WithWriter([](sqlite::Conn& c) -> Result<semver::Version> {
    auto row = c.QueryRow(kFirstRow);
    if (!row) return row.error();
    // The first script's layout has no stamp.
    if (!*row || (*row)->Text("schema_version").empty()) return *semver::NewVersion("1.11.0");
    // A stamp that does not parse as a semantic version is returned as an error.
    return semver::NewVersion((*row)->Text("schema_version"));
  });
}

// No row, or an empty version column, gives an empty optional rather than an error. Only a version
// that is present but fails to parse is an error.
Result<std::optional<semver::Version>> DB::DBVersion(const Context& ctx) {
  (void)ctx;
  return WithReader([](sqlite::Conn& c) -> Result<std::optional<semver::Version>> {
    auto row = c.QueryRow(kFirstRow);
    if (!row) return row.error();
    if (!*row || (*row)->Text("version").empty()) return std::optional<semver::Version>();
    auto v = semver::NewVersion((*row)->Text("version"));
    if (!v) return v.error();
    return std::optional<semver::Version>(*v);
  });
}

Status DB::SetDBVersion(const Context& ctx, const semver::Version& v) {
  // The UPDATE has no WHERE clause, so it rewrites the version on every row. An empty table stays
  // empty.
  return InTransaction(ctx, [&](DB& tx) {
    return tx.WithWriter(
        [&](sqlite::Conn& c) { return c.Exec("UPDATE db_version SET version = ?", v.String()); });
  });
}

Status DB::CreateDBVersionHistory(const std::optional<semver::Version>& schema_version) {
  // An empty optional is rejected before any connection is taken.
  if (!schema_version) return NewError("schemaVersion is nil");
  return WithWriter([&](sqlite::Conn& c) -> Status {
    if (auto st = c.Exec("INSERT INTO db_version_history (schema_version) VALUES (?)",
                         schema_version->String());
        !st) {
      return Errorf("create db version history: %v", st.error());
    }
    return Ok();
  });
}

// One unparsable row fails the whole call instead of being skipped.
Result<std::vector<semver::Version>> DB::DBVersionHistory() {
  return WithReader([](sqlite::Conn& c) -> Result<std::vector<semver::Version>> {
    auto rows = c.Query("SELECT schema_version FROM db_version_history");
    if (!rows) return rows.error();
    std::vector<semver::Version> out;
    for (const Row& r : *rows) {
      auto v = semver::NewVersion(r.Text("schema_version"));
      if (!v) return v.error();
      out.push_back(*v);
    }
    // Sorting compares semantic versions rather than text, so 1.2.0 comes before 1.10.0. Being
    // stable, it keeps equal versions in query order.
    std::stable_sort(
        out.begin(), out.end(),
        [](const semver::Version& a, const semver::Version& b) { return a.LessThan(b); });
    return out;
  });
}

Status DB::UpgradeSchemaIfNeeded(const Context& ctx,
                                 const std::optional<semver::Version>& current) {
  auto upgrades = upgradescripts::Upgrades(current, upgradescripts::Files());
  if (!upgrades) return upgrades.error();
  if (upgrades->empty()) return Ok();

  // The pragmas must reach the connection that runs the transaction, and take effect only
  // outside a transaction; the writer is held from here to the end.
  auto h = WriterHandle();
  if (!h) return h.error();
  sqlite::Conn& conn = **h;
  (void)conn.ExecScript("PRAGMA legacy_alter_table=on; PRAGMA foreign_keys=off;");

  // The bound DB shares the pool and encryption state but is handed the held connection, so work
  // done through tx stays on it.
  DB bound(path_, State{Snapshot().pool, h->enc_}, &conn);
  Status result = RunTx(
      conn, bound,
      [&](DB& tx) -> Status {
        for (const upgradescripts::Upgrade& u : *upgrades) {
          Log(LogLevel::kInfo, Error(), "Upgrading schema to version",
              {{"version", u.ToVersion.String()}});
          // Scripts run in the order given, and the first failure skips the rest.
          if (auto st = conn.ExecScript(u.Script); !st) return Errorf(kUpgradeFailed, st.error());
        }
        // History records the version being upgraded from, so a database with no prior version
        // records nothing.
        if (current) {
          if (auto st = tx.CreateDBVersionHistory(current); !st) {
            return Errorf("failed to create db version history: %v", st.error());
          }
        }
        return Ok();
      },
      TxMode::kImmediate);
  (void)ctx;

  (void)conn.ExecScript("PRAGMA legacy_alter_table=off; PRAGMA foreign_keys=on;");
  return result;
}

}  // namespace kavet::sqlite
