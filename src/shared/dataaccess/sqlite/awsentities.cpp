// The aws_entities table: AWS accounts registered for inventory collection, with their
// credentials, regions and tags, and the state of their last collection.
#include "service/internal/aws/aws.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/inventoryconverters.h"

namespace kavet::sqlite {
namespace {

// The update sets every column the insert sets except created_at, and id appears only as the WHERE
// key, so both statements can share one argument list.
constexpr std::string_view kUpdateAWSEntity =
    "UPDATE aws_entities SET regions = ?, tags = ?, credentials_id = ?, use_host_config = ?, "
    "linux_credentials_id = ?, windows_credentials_id = ?, collection_error = ?, "
    "error_type = ?, collection_warning = ?, last_collection = ?, total_vms = ?, "
    "in_progress = ? WHERE id = ?";
// The created_at placeholder is last so it can be appended to the update's arguments; ON CONFLICT
// covers a row with this id that exists at insert time, updating the same columns and leaving its
// created_at.
constexpr std::string_view kInsertAWSEntity =
    "INSERT INTO aws_entities (regions, tags, credentials_id, use_host_config, "
    "linux_credentials_id, windows_credentials_id, collection_error, error_type, "
    "collection_warning, last_collection, total_vms, in_progress, id, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET regions = excluded.regions, tags = excluded.tags, "
    "credentials_id = excluded.credentials_id, use_host_config = excluded.use_host_config, "
    "linux_credentials_id = excluded.linux_credentials_id, "
    "windows_credentials_id = excluded.windows_credentials_id, "
    "collection_error = excluded.collection_error, error_type = excluded.error_type, "
    "collection_warning = excluded.collection_warning, "
    "last_collection = excluded.last_collection, total_vms = excluded.total_vms, "
    "in_progress = excluded.in_progress";

// `upsertAWSEntity`: save by id; created_at and the read-only name are never written by an
// update, and a new row gets the current time.
Status UpsertAWSEntity(Conn& c, const aws::Out& out) {
  const model::AWSEntity e = convert::ToModelAWSEntity(out);
  // Argument order matches the placeholders of both statements, with id last; the insert's
  // fourteenth argument is added below.
  std::vector<Arg> args = {e.Regions,
                           e.Tags,
                           e.CredentialsID,
                           e.UseHostConfig,
                           e.LinuxCredsID,
                           e.WindowsCredsID,
                           e.CollectionError,
                           e.ErrorType,
                           e.CollectionWarning,
                           e.LastCollection,
                           e.TotalVMs,
                           e.InProgress,
                           e.ID};
  auto n = c.ExecArgs(kUpdateAWSEntity, args);
  if (!n) return n.error();
  // A count above zero means the row existed, so nothing is inserted and its stored created_at
  // stays.
  if (*n > 0) return Ok();
  // Only a new row gets a timestamp, taken here in UTC.
  args.emplace_back(Time::Now().UTC());
  auto ins = c.ExecArgs(kInsertAWSEntity, args);
  if (!ins) return ins.error();
  return Ok();
}

}  // namespace

Status DB::CreateAWSEntity(const Context&, const aws::Entity& entity) {
  // An empty ID is refused before the writer is taken, so no statement runs.
  if (entity.ID.empty()) return NewError("DB.CreateAWSEntity: AWS Entity ID is empty");
  aws::Out out;
  // Wraps the entity in an otherwise default-constructed Out, the shape the upsert takes.
  out.AWSEntity = std::make_shared<aws::Entity>(entity);
  return WithWriter([&](sqlite::Conn& c) { return UpsertAWSEntity(c, out); });
}

Status DB::DeleteAWSEntities(const Context&, const std::vector<std::string>& ids) {
  // An empty list returns before the writer is taken, so no statement runs.
  if (ids.empty()) return Ok();
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    auto n = c.ExecArgs("DELETE FROM aws_entities WHERE id IN (" + InPlaceholders(ids.size()) + ")",
                        args);
    if (!n) return n.error();
    return Ok();
  });
}

Result<aws::Out> DB::GetAWSEntity(const Context&, const std::string& id) {
  return WithReader([&](sqlite::Conn& c) -> Result<aws::Out> {
    // A query error is wrapped; an empty result becomes a NotFound domain error wrapping
    // ErrRecordNotFound, which UpdateAWSEntity passes on.
    auto row = c.QueryRow("SELECT * FROM aws_entities WHERE ID = ? ORDER BY id LIMIT 1", id);
    if (!row) return Errorf("DB.GetAWSEntity: %w", row.error());
    if (!*row) {
      return MakeError<domainerrors::NotFound>(Errorf("DB.GetAWSEntity: %w", ErrRecordNotFound()));
    }
    model::AWSEntity e = convert::ReadAWSEntityRow(**row);
    // Only an entity with a credentials id looks up a name; an id with no credentials row turns
    // the empty result into ErrRecordNotFound and fails the whole read.
    if (e.CredentialsID) {
      auto name = c.QueryRow("SELECT name FROM credentials WHERE ID = ? ORDER BY id LIMIT 1",
                             *e.CredentialsID);
      if (name && !*name) name = ErrRecordNotFound();
      if (!name) {
        return Errorf("db.conn.First: failed to get AWS entity credentials: %w", name.error());
      }
      e.CredentialsName = (*name)->Text("name");
    }
    return convert::ToOutputDomainAWSEntity(e);
  });
}

Result<std::vector<aws::Out>> DB::ListAWSEntities(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<aws::Out>> {
    // The LEFT JOIN keeps entities with no matching credentials, whose credentials_name is then
    // NULL, so unlike GetAWSEntity a missing credentials row is not an error.
    auto rows = c.Query(
        "SELECT aws_entities.*, c.name AS credentials_name FROM aws_entities "
        "LEFT JOIN credentials AS c ON aws_entities.credentials_id = c.id");
    if (!rows) return Errorf("DB.ListAWSEntities: %w", rows.error());
    std::vector<aws::Out> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      out.push_back(convert::ToOutputDomainAWSEntity(convert::ReadAWSEntityRow(r)));
    }
    return out;
  });
}

Status DB::UpdateAWSEntity(const Context& ctx, const std::string& id,
                           const dataaccess::Mutator<aws::Out>& fn) {
  // The read, the mutation and the write all run on the transaction's DB, so no other update can
  // land between read and write, and a missing entity aborts before fn is called.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    auto out = tx.GetAWSEntity(ctx, id);
    if (!out) return Errorf("DB.UpdateAWSEntity: %w", out.error());
    // fn edits the Out in place; any change to a field the upsert does not write, such as
    // CreatedAt, is dropped.
    fn(*out);
    return tx.WithWriter([&](sqlite::Conn& c) { return UpsertAWSEntity(c, *out); });
  });
}

}  // namespace kavet::sqlite
