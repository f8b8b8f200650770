// Server and frame statistics: aggregate reads over the servers and frames tables.
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/db.h"

namespace kavet::sqlite {
namespace {

// Matches a server whose full or perf collection job has a recorded error. The two tests are
// joined by OR, so a caller that adds more conditions must wrap this in parentheses.
constexpr std::string_view kServerHasError =
    "last_full_collection_job_if_error is not null OR last_perf_collection_job_if_error is not null";

// Builds a COUNT over servers from an optional WHERE condition and an optional credentials filter.
// The condition is taken by value so it can be extended. For example, ServersErrorCount("c1") runs
// "SELECT COUNT(*) AS n FROM servers WHERE (<error test>) AND credentials_id = ?" with "c1" bound.
// When both inputs are empty, no WHERE clause is added.
Result<int64_t> CountServers(DB& db, std::string condition, const std::string& credentials_id) {
  std::vector<Arg> args;
  if (!credentials_id.empty()) {
    if (!condition.empty()) condition += " AND ";
    condition += "credentials_id = ?";
    args.emplace_back(credentials_id);
  }
  std::string sql = "SELECT COUNT(*) AS n FROM servers";
  if (!condition.empty()) sql += " WHERE " + condition;
  return db.WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
    auto row = c.QueryRowArgs(sql, args);
    if (!row) return row.error();
    // No row at all counts as 0. Otherwise the count is read from the alias n.
    return *row ? (*row)->Int64("n") : 0;
  });
}

}  // namespace

// Counts and sums the frames still waiting for upload: those never uploaded that either have no
// upload error or have one marked retriable. The context is not used.
Result<frames::Statistics> DB::FramesStatistics(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<frames::Statistics> {
    auto row = c.QueryRow(
        "SELECT COUNT(id) AS total_frames_count, SUM(size_bytes) AS total_frames_size_bytes "
        "FROM frames WHERE uploaded_at IS NULL AND (upload_error IS NULL OR "
        "upload_error_retriable IS TRUE)");
    if (!row) return row.error();
    frames::Statistics s;
    // With no row, both fields keep the values they have in a default-built Statistics.
    if (*row) {
      s.TotalFramesCount = (*row)->Int64("total_frames_count");
      s.TotalFramesSizeBytes = (*row)->Int64("total_frames_size_bytes");
    }
    return s;
  });
}

// Gives one map entry per distinct frame type, keyed by the type's text and holding its frame
// count.
Result<std::map<frames::Type, int64_t>> DB::FramesStatisticsTest(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::map<frames::Type, int64_t>> {
    auto rows = c.Query("SELECT type AS ftype, COUNT(id) AS count FROM frames GROUP BY type");
    if (!rows) return rows.error();
    std::map<frames::Type, int64_t> out;
    for (const Row& r : *rows) out[r.Text("ftype")] = r.Int64("count");
    return out;
  });
}

Result<int64_t> DB::ServersCount(const std::string& credentials_id) {
  auto n = CountServers(*this, "", credentials_id);
  // The failure is wrapped with the method's prefix. On success the count is returned unchanged.
  if (!n) return Errorf("DB.ServersCount: %w", n.error());
  return n;
}

Result<int64_t> DB::ServersErrorCount(const std::string& credentials_id) {
  // The error test is parenthesized so that the credentials filter's AND applies to both of its OR
  // branches.
  auto n = CountServers(*this, Sprintf("(%s)", kServerHasError), credentials_id);
  if (!n) return Errorf("DB.ServersErrorCount: %w", n.error());
  return n;
}

Result<servers::Statistics> DB::ServersStatistics(const Context&) {
  // The cutoff is 24 hours before now, converted to the stored time form so it can be compared
  // with the stored timestamps. It is bound three times, once for each "> ?" comparison in the
  // query.
  const Time since = convert::StoreTime(Time::Now().Add(-std::chrono::hours(24)));
  return WithReader([&](sqlite::Conn& c) -> Result<servers::Statistics> {
    auto rows = c.Query(
        "SELECT COUNT(id) AS total, "
        "SUM(IIF(last_full_collection_success IS NOT NULL, 1, 0)) AS full_collected, "
        "SUM(IIF(last_perf_collection_success IS NOT NULL, 1, 0)) AS perf_collected, "
        "SUM(IIF(last_full_collection_success > ?, 1, 0)) AS active_full_collections, "
        "SUM(IIF(last_perf_collection_success > ?, 1, 0)) AS active_perf_collections, "
        "SUM(IIF(last_inventory_collection_attempt > ?, 1, 0)) AS active_inventory_collections, "
        "SUM(full_guest_attempts_success) AS full_guest_attempts_success_count, "
        "SUM(full_guest_attempts_error) AS full_guest_attempts_error_count, "
        "SUM(perf_guest_attempts_success) AS perf_guest_attempts_success_count, "
        "SUM(perf_guest_attempts_error) AS perf_guest_attempts_error_count "
        "FROM servers",
        since, since, since);
    if (!rows) return rows.error();
    // An aggregate SELECT without GROUP BY yields one row, so this guards against the row list
    // coming back empty anyway.
    if (rows->empty()) return NewError("DB.ServersStatistics: no results");
    const Row& r = rows->front();
    servers::Statistics s;
    // In the column order; a value that cannot be read ends the reading there.
    const std::pair<const char*, int64_t*> cols[] = {
        {"total", &s.TotalVMs},
        {"full_collected", &s.TotalFullCollected},
        {"perf_collected", &s.TotalPerfCollected},
        {"active_full_collections", &s.ActiveFullCollections},
        {"active_perf_collections", &s.ActivePerfCollections},
        {"active_inventory_collections", &s.ActiveInventoryCollections},
        {"full_guest_attempts_success_count", &s.FullGuestAttemptsSuccessCount},
        {"full_guest_attempts_error_count", &s.FullGuestAttemptsErrorCount},
        {"perf_guest_attempts_success_count", &s.PerfGuestAttemptsSuccessCount},
        {"perf_guest_attempts_error_count", &s.PerfGuestAttemptsErrorCount},
    };
    // On an empty servers table, COUNT gives 0 but every SUM gives NULL. So only TotalVMs is set,
    // and the later fields keep their default values.
    for (const auto& [name, out] : cols) {
      if (r.IsNull(name)) break;
      *out = r.Int64(name);
    }
    return s;
  });
}

Result<int64_t> DB::ServersWithoutCredentialsCount() {
  // The credentials id passed is empty, so CountServers appends no AND and this OR condition is
  // used as written. It counts servers whose credentials_id is NULL or the empty string.
  auto n = CountServers(*this, "(credentials_id IS NULL) OR (credentials_id == '')", "");
  if (!n) return Errorf("DB.ServersWithoutCredentialsCount: %v", n.error());
  return n;
}

}  // namespace kavet::sqlite
