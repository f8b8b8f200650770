// The opt-out schedules store: create, change, read, list, test and delete schedules, and assign
// one to servers.
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/store_util.h"

namespace kavet::sqlite {
namespace {

// As yields null for any error that is not a SqliteError, so only a SQLite error carrying the
// unique-constraint extended code counts.
bool IsUniqueViolation(const Error& err) {
  const auto* e = As<SqliteError>(err);
  return e != nullptr && e->ExtendedCode() == kSqliteConstraintUnique;
}

// Saves the row; a unique violation comes back as DuplicateKeyError around the database error,
// anything else wrapped with the operation's name.
Status SaveSchedule(sqlite::Conn& c, const model::OptOutSchedule& row, std::string_view op) {
  Status st = SaveByID(c, "opt_out_schedules", convert::OptOutScheduleColumns(row),
                       /*has_created_at=*/false);
  if (st) return st;
  // Checked before the general wrap, so a create or an update that collides with an existing
  // unique value reports DuplicateKeyError instead of the op-named error.
  if (IsUniqueViolation(st.error())) return MakeError<domainerrors::DuplicateKeyError>(st.error());
  return Errorf("%s: %w", op, st.error());
}

}  // namespace

Status DB::CreateOptOutSchedule(const Context&, const schedule::OptOutSchedule& s) {
  // Refused before conversion and before a writer connection is taken.
  if (s.ID.empty()) return NewError("schedule ID cannot be empty");
  auto row = convert::ToModelOptOutSchedule(s);
  if (!row) return Errorf("DB.CreateOptOutSchedule: %w", row.error());
  // Create and update share SaveSchedule; the op name changes only the text of the wrapped error.
  return WithWriter([&](sqlite::Conn& c) { return SaveSchedule(c, *row, "DB.CreateOptOutSchedule"); });
}

Status DB::DeleteOptOutSchedule(const Context&, const std::string& id) {
  // A delete without a condition is refused, as the mapping layer this store replaces did.
  if (id.empty()) return Errorf("DB.DeleteOptOutSchedule: %w", NewError("WHERE conditions required"));
  return WithWriter([&](sqlite::Conn& c) -> Status {
    // The change count is used only to detect failure, so deleting an ID that does not exist still
    // returns Ok.
    auto n = c.ExecChanges("DELETE FROM opt_out_schedules WHERE id = ?", id);
    if (!n) return Errorf("DB.DeleteOptOutSchedule: %w", n.error());
    return Ok();
  });
}

Result<schedule::OptOutSchedule> DB::GetOptOutSchedule(const Context&, const std::string& id) {
  return WithReader([&](sqlite::Conn& c) -> Result<schedule::OptOutSchedule> {
    auto row = c.QueryRow("SELECT * FROM opt_out_schedules WHERE id = ? ORDER BY id LIMIT 1", id);
    if (!row) return Errorf("DB.GetOptOutSchedule: %w", row.error());
    // The query succeeded but returned no row: NotFound wraps an op-named error around
    // ErrRecordNotFound, so the caller can test for either.
    if (!*row) {
      return MakeError<domainerrors::NotFound>(
          Errorf("DB.GetOptOutSchedule: %w", ErrRecordNotFound()));
    }
    // The row is scanned into the model form and then converted; a row that fails conversion fails
    // the whole read.
    auto s = convert::ToDomainOptOutSchedule(convert::ScanOptOutSchedule(**row));
    if (!s) return Errorf("DB.GetOptOutSchedule: %w", s.error());
    return s;
  });
}

Result<std::vector<schedule::OptOutSchedule>> DB::ListOptOutSchedules(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<schedule::OptOutSchedule>> {
    // The id tie-break gives schedules that share a name a stable order.
    auto rows = c.Query("SELECT * FROM opt_out_schedules ORDER BY name ASC, id ASC");
    if (!rows) return Errorf("DB.ListOptOutSchedules: %w", rows.error());
    std::vector<schedule::OptOutSchedule> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      // One row that cannot be converted aborts the list, and no partial result is returned.
      auto s = convert::ToDomainOptOutSchedule(convert::ScanOptOutSchedule(r));
      if (!s) return Errorf("DB.ListOptOutSchedules: %w", s.error());
      out.push_back(std::move(*s));
    }
    return out;
  });
}

Result<bool> DB::OptOutScheduleNameExists(const Context&, const std::string& name) {
  return WithReader([&](sqlite::Conn& c) -> Result<bool> {
    auto row = c.QueryRow("SELECT name FROM opt_out_schedules WHERE name = ? LIMIT 1", name);
    if (!row) return Errorf("DB.OptOutScheduleNameExists: %w", row.error());
    // True when any row matches; only the name is selected because nothing else is read from the
    // row.
    return row->has_value();
  });
}

Status DB::UpdateOptOutSchedule(const Context& ctx, const std::string& id,
                                const dataaccess::Mutator<schedule::OptOutSchedule>& fn) {
  // The read, the mutation and the save all run on the transaction-bound tx inside one
  // InTransaction call, and any failing step returns its error from the callback.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    // A missing ID arrives here as GetOptOutSchedule's NotFound and is wrapped once more.
    auto s = tx.GetOptOutSchedule(ctx, id);
    if (!s) return Errorf("DB.UpdateOptOutSchedule: %w", s.error());
    // With no mutator the schedule is written back with the values it was read with.
    if (fn) fn(*s);
    auto row = convert::ToModelOptOutSchedule(*s);
    if (!row) return Errorf("DB.UpdateOptOutSchedule: %w", row.error());
    return tx.WithWriter(
        [&](sqlite::Conn& c) { return SaveSchedule(c, *row, "DB.UpdateOptOutSchedule"); });
  });
}

Status DB::UpdateServersOptOutSchedule(const Context& ctx,
                                       const std::vector<std::string>& server_ids,
                                       const std::string& schedule_id) {
  if (schedule_id.empty()) return NewError("optoutID cannot be empty");
  Status st = InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      // The name is read inside the same write transaction that updates the servers, so the name
      // copied onto them is the schedule's name at that moment.
      auto row = c.QueryRow("SELECT name FROM opt_out_schedules WHERE ID = ? ORDER BY id LIMIT 1",
                            schedule_id);
      if (!row) return row.error();
      // Returned bare and turned into NotFound after the transaction, below.
      if (!*row) return ErrRecordNotFound();
      // The existence check runs first, so an unknown schedule is reported as not found even when
      // the list of servers is empty.
      if (server_ids.empty()) return Ok();
      std::string name = (*row)->Text("name");
      // The bind order follows the SQL: ID, name, then one value per server. Three server IDs give
      // three IN placeholders and five bound values in all.
      std::vector<Arg> args{Arg(schedule_id), Arg(name)};
      AppendArgs(args, server_ids);
      return Done(c.ExecArgs(
              "UPDATE servers SET opt_out_schedule_id = ?, opt_out_schedule_name = ? WHERE id IN (" +
                  InPlaceholders(server_ids.size()) + ")",
              args));
    });
  });
  if (st) return Ok();
  Error wrapped = Errorf("DB.UpdateServersOuptOutSchedule: %w", st.error());
  // NotFound wraps the op-named error, so the original no-row error can still be found inside it.
  if (IsErr(st.error(), ErrRecordNotFound())) return MakeError<domainerrors::NotFound>(wrapped);
  return wrapped;
}

}  // namespace kavet::sqlite
