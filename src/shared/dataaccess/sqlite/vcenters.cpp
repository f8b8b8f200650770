// The v_centers table: vCenters with their login and default guest credentials, collection
// state and the progress of the running inventory job; and the two ways a vCenter reaches its
// servers (a VM's server created or updated, default credentials for the VMs of one OS).
#include <cctype>

#include "service/internal/vcenter/vcenter.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/inventoryconverters.h"
#include "shared/dataaccess/sqlite/servers.h"

namespace kavet::sqlite {
namespace {

// The name of one credentials row; a missing row gives the record-not-found error.
Result<std::string> CredsName(Conn& c, const std::string& id) {
  // SQLite column names are case-insensitive, so ID and id are the same column. An empty result
  // becomes ErrRecordNotFound for the caller to wrap.
  auto row = c.QueryRow("SELECT name FROM credentials WHERE ID = ? ORDER BY id LIMIT 1", id);
  if (!row) return row.error();
  if (!*row) return ErrRecordNotFound();
  return (*row)->Text("name");
}

// There are 17 SET placeholders followed by the id in WHERE: 18 values in the same order as the
// args list in SaveVCenterRow.
constexpr std::string_view kUpdateVCenter =
    "UPDATE v_centers SET host = ?, inventory_path = ?, credentials_id = ?, "
    "linux_credentials_id = ?, linux_credentials_name = ?, windows_credentials_id = ?, "
    "windows_credentials_name = ?, include_performance_metrics = ?, insecure = ?, "
    "collection_error = ?, error_type = ?, collection_warning = ?, last_collection = ?, "
    "total_vms = ?, in_progress = ?, total_assets_in_current_job = ?, "
    "assets_collected_in_current_job = ? WHERE id = ?";
// Its 19 placeholders take the same 18 values in the same order, plus created_at last. The
// conflict update leaves out id and created_at, so an existing row keeps its creation time.
constexpr std::string_view kInsertVCenter =
    "INSERT INTO v_centers (host, inventory_path, credentials_id, linux_credentials_id, "
    "linux_credentials_name, windows_credentials_id, windows_credentials_name, "
    "include_performance_metrics, insecure, collection_error, error_type, collection_warning, "
    "last_collection, total_vms, in_progress, total_assets_in_current_job, "
    "assets_collected_in_current_job, id, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET host = excluded.host, "
    "inventory_path = excluded.inventory_path, credentials_id = excluded.credentials_id, "
    "linux_credentials_id = excluded.linux_credentials_id, "
    "linux_credentials_name = excluded.linux_credentials_name, "
    "windows_credentials_id = excluded.windows_credentials_id, "
    "windows_credentials_name = excluded.windows_credentials_name, "
    "include_performance_metrics = excluded.include_performance_metrics, "
    "insecure = excluded.insecure, collection_error = excluded.collection_error, "
    "error_type = excluded.error_type, collection_warning = excluded.collection_warning, "
    "last_collection = excluded.last_collection, total_vms = excluded.total_vms, "
    "in_progress = excluded.in_progress, "
    "total_assets_in_current_job = excluded.total_assets_in_current_job, "
    "assets_collected_in_current_job = excluded.assets_collected_in_current_job";

// Save by id: every column but created_at is overwritten; a new row gets the current time.
Status SaveVCenterRow(Conn& c, const model::VCenter& v) {
  // This order must match both statements. The first 18 values serve the UPDATE as they are, and
  // the INSERT adds one more.
  std::vector<Arg> args = {v.Host,
                           v.InventoryPath,
                           v.CredentialsID,
                           v.LinuxCredsID,
                           v.LinuxCredsName,
                           v.WindowsCredsID,
                           v.WindowsCredsName,
                           v.IncludePerformanceMetrics,
                           v.Insecure,
                           v.CollectionError,
                           v.ErrorType,
                           v.CollectionWarning,
                           v.LastCollection,
                           v.TotalVMs,
                           v.InProgress,
                           v.TotalAssetsInCurrentJob,
                           v.AssetsCollectedInCurrentJob,
                           v.ID};
  auto n = c.ExecArgs(kUpdateVCenter, args);
  if (!n) return n.error();
  if (*n > 0) return Ok();
  // The creation time is added only when the update changed no row. It fills the INSERT's last
  // placeholder.
  args.emplace_back(Time::Now().UTC());
  auto ins = c.ExecArgs(kInsertVCenter, args);
  if (!ins) return ins.error();
  return Ok();
}

// `upsertVCenter`: looks up the guest credentials' names and saves the vCenter.
Status UpsertVCenter(Conn& c, const vcenter::Out& out) {
  // Each name stays empty when there is no vCenter or no id for that OS. A lookup failure,
  // including a deleted credentials row, cancels the whole save.
  std::optional<std::string> linux_name, windows_name;
  if (out.VCenter && !out.VCenter->LinuxCredsID.empty()) {
    auto n = CredsName(c, out.VCenter->LinuxCredsID);
    if (!n) return Errorf("get credentials name: %v", n.error());
    linux_name = std::move(*n);
  }
  if (out.VCenter && !out.VCenter->WindowsCredsID.empty()) {
    auto n = CredsName(c, out.VCenter->WindowsCredsID);
    if (!n) return Errorf("get credentials name: %v", n.error());
    windows_name = std::move(*n);
  }
  return SaveVCenterRow(c, convert::ToModelVCenter(out, linux_name, windows_name));
}

// A new record with no collection state, under the create's error prefix.
Status InsertVCenter(Conn& c, const vcenter::VCenter& vc) {
  // The fresh Out carries only the vCenter, so the collection state comes from the Out defaults.
  // Since the save tries an UPDATE by id first, an id already in the table is overwritten rather
  // than rejected.
  vcenter::Out out;
  out.VCenter = std::make_shared<vcenter::VCenter>(vc);
  if (auto st = UpsertVCenter(c, out); !st) return Errorf("DB.CreateVCenter: %v", st.error());
  return Ok();
}

Result<std::vector<vcenter::Out>> ReadVCenters(Conn& c, std::string_view sql) {
  auto rows = c.Query(sql);
  if (!rows) return rows.error();
  std::vector<vcenter::Out> out;
  out.reserve(rows->size());
  for (const Row& r : *rows)
    out.push_back(convert::ToOutputDomainVCenter(convert::ReadVCenterRow(r)));
  return out;
}

// The query must name its count column n. No row counts as 0.
Result<int64_t> Count(Conn& c, std::string_view sql) {
  auto row = c.QueryRow(sql);
  if (!row) return row.error();
  return *row ? (*row)->Int64("n") : 0;
}

std::string AsciiLower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127. Only ASCII letters
  // change, which matches SQLite's built-in lower().
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

Status DB::CreateVCenter(const Context&, const vcenter::VCenter& vc) {
  // An empty id is rejected before any connection is taken.
  if (vc.ID.empty()) return NewError("DB.CreateVCenter: vCenter ID is empty");
  return WithWriter([&](sqlite::Conn& c) { return InsertVCenter(c, vc); });
}

Status DB::CreateVCenterCapped(const Context& ctx, const vcenter::VCenter& vc,
                               int64_t max_count) {
  if (vc.ID.empty()) return NewError("DB.CreateVCenter: vCenter ID is empty");
  // The count and the insert run inside one InTransaction call on the same writer connection. For
  // example, with max_count 5 and 5 rows stored, RecordLimitExceeded is returned and nothing is
  // inserted. With 4 rows, the insert goes ahead.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      auto n = Count(c, "SELECT COUNT(*) AS n FROM v_centers");
      if (!n) return Errorf("DB.CreateVCenter: %v", n.error());
      if (*n >= max_count) return MakeError<domainerrors::RecordLimitExceeded>(max_count);
      return InsertVCenter(c, vc);
    });
  });
}

Status DB::DeleteVCenters(const Context&, const std::vector<std::string>& ids) {
  // An empty list returns without building a statement. Ids that are not stored delete nothing,
  // and the change count is not checked.
  if (ids.empty()) return Ok();
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    auto n =
        c.ExecArgs("DELETE FROM v_centers WHERE id IN (" + InPlaceholders(ids.size()) + ")", args);
    if (!n) return n.error();
    return Ok();
  });
}

Result<vcenter::Out> DB::GetVCenter(const Context&, const std::string& id) {
  return WithReader([&](sqlite::Conn& c) -> Result<vcenter::Out> {
    auto row = c.QueryRow("SELECT * FROM v_centers WHERE ID = ? ORDER BY id LIMIT 1", id);
    if (!row) return Errorf("DB.GetVCenter: %w", row.error());
    if (!*row) {
      // A missing row becomes domainerrors::NotFound, which wraps the record-not-found error.
      // UpdateVCenter passes it on to its caller.
      return MakeError<domainerrors::NotFound>(Errorf("DB.GetVCenter: %w", ErrRecordNotFound()));
    }
    model::VCenter v = convert::ReadVCenterRow(**row);
    // The credentials name is filled by a second query. A credentials id whose row no longer
    // exists makes the whole get fail.
    if (v.CredentialsID) {
      auto name = CredsName(c, *v.CredentialsID);
      if (!name)
        return Errorf("DB.GetVCenter: failed to get vCenter credentials: %w", name.error());
      v.CredentialsName = std::move(*name);
    }
    return convert::ToOutputDomainVCenter(v);
  });
}

Result<std::vector<vcenter::Out>> DB::ListCollectableVCenters(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<vcenter::Out>> {
    auto out = ReadVCenters(
        c, "SELECT * FROM v_centers WHERE credentials_id IS NOT NULL AND credentials_id != ''");
    if (!out) return Errorf("db.ListCollectableVCenters: %w", out.error());
    return out;
  });
}

Result<std::vector<vcenter::Out>> DB::ListVCenters(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<vcenter::Out>> {
    auto out = ReadVCenters(c,
                            "SELECT v_centers.*, c.name AS credentials_name FROM v_centers "
                            "LEFT JOIN credentials AS c ON v_centers.credentials_id = c.id");
    if (!out) return Errorf("DB.ListVCenters: %w", out.error());
    return out;
  });
}

Status DB::ResetVCenterProgress(const Context& ctx, const std::string& id) {
  // Sets both job counters to zero and leaves the rest of the row unchanged.
  return UpdateVCenterProgress(ctx, id, 0, 0);
}

Result<std::string> DB::UpdateOrCreateVCenterVM(const Context& ctx, const servers::Server& server,
                                                const dataaccess::Mutator<servers::Server>& fn) {
  std::string id;
  auto st = InTransaction(ctx, [&](DB& tx) -> Status {
    // The server is matched by its vSphere fingerprint, not by id. Any error other than NotFound
    // ends the transaction.
    auto stored = tx.ServerByVSphereFingerprint(ctx, server.VsphereFingerprint);
    if (!stored) {
      if (!Is<domainerrors::NotFound>(stored.error())) return stored.error();
      // A new server is saved as given and fn is not called. The returned id is the given
      // server's.
      if (auto s = UpsertServer(tx, server); !s) return s.error();
      id = server.ID;
      return Ok();
    }
    // fn edits the stored copy, so the returned id is the stored row's id, which may differ from
    // server.ID.
    fn(*stored);
    if (auto s = UpsertServer(tx, *stored); !s) return s.error();
    id = stored->ID;
    return Ok();
  });
  if (!st) return Errorf("db.UpdateOrCreateVCenterVM: %w", st.error());
  return id;
}

Status DB::UpdateVCenter(const Context& ctx, const std::string& id,
                         const dataaccess::Mutator<vcenter::Out>& fn) {
  return InTransaction(ctx, [&](DB& tx) -> Status {
    // Read, edit and save happen inside one InTransaction call. The save looks up the guest
    // credentials names again, so they follow whatever ids fn set.
    auto out = tx.GetVCenter(ctx, id);
    if (!out) return Errorf("DB.UpdateVCenter: %v", out.error());
    fn(*out);
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      if (auto st = UpsertVCenter(c, *out); !st) return Errorf("DB.UpdateVCenter: %v", st.error());
      return Ok();
    });
  });
}

Status DB::UpdateVCenterProgress(const Context&, const std::string& id, int64_t total,
                                 int64_t collected) {
  // Only the two progress columns are written; the rest of the row stays as it is.
  return WithWriter([&](sqlite::Conn& c) {
    return c.Exec(
        "UPDATE v_centers SET total_assets_in_current_job = ?, "
        "assets_collected_in_current_job = ? WHERE id = ?",
        total, collected, id);
  });
}

Status DB::UpdateVCenterServersCredentials(const Context& ctx, const std::string& vcenter_id,
                                           const servers::OS& os,
                                           const std::string& credentials_id) {
  auto st = InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      // The name is looked up first, so an unknown credentials id fails before any server changes.
      auto name = CredsName(c, credentials_id);
      if (!name) return name.error();
      // The OS is compared case-insensitively. For example, "Windows" is lowered to "windows" and
      // matches stored values such as "WINDOWS". Every matching server is also set to the
      // scheduled status.
      return c.Exec(
          "UPDATE servers SET credentials_id = ?, credentials_name = ?, status = ? "
          "WHERE vcenter_id = ? AND lower(os) = ?",
          credentials_id, *name, servers::kStatusScheduled, vcenter_id, AsciiLower(os));
    });
  });
  if (!st) return Errorf("DB.UpdateVCenterServersCredentials: %v", st.error());
  return Ok();
}

Result<bool> DB::VCenterExists(const Context&, const std::string& host,
                               const std::string& inventory_path) {
  return WithReader([&](sqlite::Conn& c) -> Result<bool> {
    // With an empty inventory path, any vCenter on that host counts as a match. Otherwise both
    // host and path must match.
    auto row =
        inventory_path.empty()
            ? c.QueryRow("SELECT host, inventory_path FROM v_centers WHERE host = ? LIMIT 1", host)
            : c.QueryRow(
                  "SELECT host, inventory_path FROM v_centers "
                  "WHERE host = ? AND inventory_path = ? LIMIT 1",
                  host, inventory_path);
    if (!row) return Errorf("db.VCenterExists: %w", row.error());
    return row->has_value();
  });
}

Result<int64_t> DB::VCentersCount(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
    auto n = Count(c, "SELECT COUNT(*) AS n FROM v_centers");
    if (!n) return Errorf("DB.VCentersCount: %w", n.error());
    return n;
  });
}

Result<int64_t> DB::VCentersErrorCount() {
  return WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
    // Any non-NULL collection_error counts, including an empty string.
    auto n = Count(c, "SELECT COUNT(*) AS n FROM v_centers WHERE collection_error is not null");
    if (!n) return Errorf("DB.VCentersErrorCount: %w", n.error());
    return n;
  });
}

}  // namespace kavet::sqlite
