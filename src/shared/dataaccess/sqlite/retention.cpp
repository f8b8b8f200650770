// Retention deletes: the newest N jobs of a mode per server are kept, older jobs or their
// finished frames are deleted, and frames of a type older than a deadline.
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/store_util.h"

namespace kavet::sqlite {
namespace {

// The jobs of one mode numbered per server from 1 for the newest; parameters: mode, N.
std::string Ranked(std::string_view rn_condition) {
  // rn is 1 for each server's newest job of the mode, by collected_at. The condition selects by
  // rank: "rn > ?" with N = 2 yields every job older than each server's two newest.
  return Sprintf(
      "\n\tWITH ranked AS (\n\tSELECT id, row_number() OVER (PARTITION BY server_id ORDER BY "
      "collected_at DESC) AS rn\n\tFROM collection_jobs\n\tWHERE mode = ?\n\t)\n\tSELECT id FROM "
      "ranked WHERE %s\n",
      rn_condition);
}

// A frame is finished once uploaded, or once its upload failed with an error that is not
// retriable. Frames still waiting for upload or retry never match.
constexpr std::string_view kFinished =
    "(uploaded_at IS NOT NULL) OR (upload_error IS NOT NULL AND upload_error_retriable IS FALSE)";

// A negative count is treated as 0, so nothing is kept.
int64_t Keep(int n) { return n < 0 ? 0 : n; }

}  // namespace

Status DB::DeleteNonPendingFrames(const Context&, const collectionjobs::CollectionMode& mode,
                                  const std::vector<frames::Type>& types, int keep_per_server) {
  // Rejected before a writer is opened.
  if (types.empty()) return NewError("frameTypes cannot be empty");
  // Arguments follow the placeholder order: the types first, then the mode and N inside the
  // ranking. The finished condition takes no arguments.
  std::vector<Arg> args;
  AppendArgs(args, types);
  args.emplace_back(mode);
  args.emplace_back(Keep(keep_per_server));
  const std::string sql =
      Sprintf("DELETE FROM frames WHERE type IN (%s) AND (%s) AND collection_job_id IN (%s)",
              InPlaceholders(types.size()), kFinished, Ranked("rn > ?"));
  return WithWriter([&](sqlite::Conn& c) -> Status {
    if (auto n = c.ExecArgs(sql, args); !n) return Errorf("DB.DeleteSentFrames: %w", n.error());
    return Ok();
  });
}

Status DB::DeleteOldCollections(const Context&, const collectionjobs::CollectionMode& mode,
                                int keep_per_server) {
  // The mode is bound twice: once for the outer filter and once inside the ranking. Jobs ranked
  // within each server's newest N survive. Example: with N = 2, a server with jobs ranked 1 to 3
  // loses only rank 3.
  const std::string sql = Sprintf("DELETE FROM collection_jobs WHERE mode = ? AND id NOT IN (%s)",
                                  Ranked("rn <= ?"));
  return WithWriter([&](sqlite::Conn& c) -> Status {
    return Done(c.ExecChanges(sql, mode, mode, Keep(keep_per_server)));
  });
}

Status DB::DeleteOldCollectionsWithoutFrames(const Context&,
                                             const collectionjobs::CollectionMode& mode,
                                             int keep_per_server) {
  // Same as DeleteOldCollections, except that a job still referenced by any frame row is kept.
  const std::string sql = Sprintf(
      "DELETE FROM collection_jobs WHERE mode = ? AND id NOT IN (%s) AND id NOT IN (SELECT "
      "DISTINCT collection_job_id FROM frames)",
      Ranked("rn <= ?"));
  return WithWriter([&](sqlite::Conn& c) -> Status {
    return Done(c.ExecChanges(sql, mode, mode, Keep(keep_per_server)));
  });
}

Status DB::DeleteOldFrames(const Context&, const frames::Type& type, const Time& deadline) {
  return WithWriter([&](sqlite::Conn& c) -> Status {
    // Deletes only frames strictly older than the deadline. The deadline passes through StoreTime
    // so it is compared in the stored form.
    auto n = c.ExecChanges("DELETE FROM frames WHERE type = ? AND collected_at < ?", type,
                           convert::StoreTime(deadline));
    if (!n) return Errorf("DB.DeleteOldFrames: %w", n.error());
    return Ok();
  });
}

}  // namespace kavet::sqlite
