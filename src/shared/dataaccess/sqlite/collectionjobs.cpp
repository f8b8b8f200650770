// The collection jobs and frames store: recording jobs (folded into their servers' collection
// statistics), storing frames, their upload status, the pending-frame pages and the reads.
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/paginator.h"
#include "shared/dataaccess/sqlite/store_util.h"

namespace kavet::sqlite {
namespace {

using collectionjobs::Job;

// A frame waits for export while it has no upload time and has either no error or an error marked
// retriable. A frame that failed for good is no longer pending.
constexpr std::string_view kPending =
    "uploaded_at IS NULL AND (upload_error IS NULL OR upload_error_retriable IS TRUE)";

// `collectionAttemptTimeValue`.
Result<std::optional<Time>> CollectionAttemptTimeValue(const std::string& mode,
                                                      const model::Server& s) {
  // Gives the server's stored attempt time for the job's mode. Any mode other than these three,
  // such as AWS inventory, is an error, so the caller skips such jobs before asking.
  if (mode == collectionjobs::kModeFull) return s.LastFullCollectionAttempt;
  if (mode == collectionjobs::kModePerformance) return s.LastPerfCollectionAttempt;
  if (mode == collectionjobs::kModeVCenterInventory) return s.LastInventoryCollectionAttempt;
  return Errorf("unsupported collection mode: %v", mode);
}

// Gives the servers column compared in SQL on a job's first lookup of its server. Modes not named
// here fall back to the full-attempt column.
std::string_view AttemptColumn(const std::string& mode) {
  if (mode == collectionjobs::kModePerformance) return "last_perf_collection_attempt";
  if (mode == collectionjobs::kModeVCenterInventory) return "last_inventory_collection_attempt";
  return "last_full_collection_attempt";
}

// `updateServerWithCollectionStats`.
void UpdateServerWithCollectionStats(model::Server& s, const Job& job) {
  // The job time in stored form, written to whichever attempt or success columns the mode sets
  // below.
  const Time at = convert::StoreTime(job.CollectedAt);
  // A failed full job records its id as the error job and leaves the success time and duration as
  // they were. A complete one clears the error job.
  if (job.Mode == collectionjobs::kModeFull) {
    if (job.Failed()) {
      s.LastFullCollectionJobIfError = job.ID;
      s.Status = servers::kStatusError;
    } else {
      // A partial collection is a success whose job keeps the warning in view.
      if (job.Partial()) {
        s.LastFullCollectionJobIfError = job.ID;
      } else {
        s.LastFullCollectionJobIfError.reset();
      }
      s.LastFullCollectionSuccess = at;
      s.LastFullCollectionSuccessDuration = job.Duration;
    }
    // The full error type is filtered whether or not the job failed. Per the tests,
    // "AuthenticationError" and "PartialCollection" pass the filter while "Timeout" is stored
    // empty.
    s.LastFullErrorType = convert::FilterErrorType(job.ErrorType);
    // The status is decided by this job alone: failed gives Error, partial gives Warning, anything
    // else gives Scheduled.
    s.Status = job.Failed()    ? servers::kStatusError
               : job.Partial() ? servers::kStatusWarning
                               : servers::kStatusScheduled;
    s.LastFullCollectionAttempt = at;
  } else if (job.Mode == collectionjobs::kModePerformance) {
    if (job.Failed()) {
      s.LastPerfCollectionJobIfError = job.ID;
    } else {
      s.LastPerfCollectionJobIfError.reset();
      s.LastPerfCollectionSuccess = at;
    }
    // A performance job keeps an error type only when it failed, so a success clears an earlier
    // one.
    s.LastPerfErrorType = convert::FilterErrorType(job.Failed() ? job.ErrorType : "");
    // A successful performance job keeps the Warning left by a partial full collection. Per the
    // tests, after a failed full collection it gives Scheduled.
    s.Status = job.Failed()                 ? servers::kStatusError
               : convert::FullPartial(s) ? servers::kStatusWarning
                                         : servers::kStatusScheduled;
    s.LastPerfCollectionAttempt = at;
  } else if (job.Mode == collectionjobs::kModeVCenterInventory) {
    // An inventory job moves only its attempt time: no status, error or counters change.
    s.LastInventoryCollectionAttempt = at;
  }
}

// Counts the job as one success or one error of its mode. Jobs without a collection time or a
// duration, and modes other than full and performance, are not counted.
void CountAttempt(model::Server& s, const Job& job) {
  if (job.CollectedAt.IsZero() || !job.Duration) return;
  if (job.Mode == collectionjobs::kModeFull) {
    ++(job.Failed() ? s.FullGuestAttemptsErrorCount : s.FullGuestAttemptsSuccessCount);
  } else if (job.Mode == collectionjobs::kModePerformance) {
    ++(job.Failed() ? s.PerfGuestAttemptsErrorCount : s.PerfGuestAttemptsSuccessCount);
  }
}

// Stops at the first frame that fails to decrypt or decode, so one damaged row fails the whole
// list.
Result<std::vector<frames::Frame>> DecodeFrames(const std::vector<Row>& rows,
                                                const model::EncryptionSettings& enc) {
  std::vector<frames::Frame> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    auto f = convert::ToDomainFrame(convert::ScanFrame(r), enc);
    if (!f) return f.error();
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

// Stores the jobs and folds each one into its server in one transaction, so a failed job row or
// server write leaves nothing of the call stored.
Status DB::CreateCollectionJobs(const Context& ctx, const std::vector<Job>& jobs) {
  if (jobs.empty()) return Ok();
  std::vector<model::CollectionJob> rows;
  rows.reserve(jobs.size());
  for (const Job& j : jobs) rows.push_back(convert::ToModelCollectionJob(j));

  return InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      std::vector<std::vector<convert::ColumnValue>> job_cols;
      job_cols.reserve(rows.size());
      for (const model::CollectionJob& r : rows) job_cols.push_back(convert::CollectionJobColumns(r));
      // Jobs are written before any server is read. A job whose id already exists gets its columns
      // replaced, and its frames stay, per the tests.
      if (Status st = UpsertRows(c, "collection_jobs", job_cols, /*has_created_at=*/false); !st) {
        return st;
      }

      // Servers already read in this call, updated in memory. Later jobs of the same server are
      // compared against these values, not against the database, and every touched server is
      // written back once at the end.
      std::vector<model::Server> touched;
      for (const Job& job : jobs) {
        model::Server* known = nullptr;
        // A server is added only when it is not found here, so each id appears at most once.
        for (model::Server& s : touched) {
          if (s.ID == job.AssetID) known = &s;
        }
        if (known) {
          // An AWS inventory job changes no server column, like the first job of its server.
          if (job.Mode == collectionjobs::kModeAWSInventory) continue;
          auto last = CollectionAttemptTimeValue(job.Mode, *known);
          if (!last) return last.error();
          // Only a job newer than the attempt already seen updates the times and status, but every
          // job is counted. Example: a full job at 12:00 and then one at 11:00 set the times from
          // the first and count two successes.
          if (!*last || (*last)->Before(job.CollectedAt)) UpdateServerWithCollectionStats(*known, job);
          CountAttempt(*known, job);
          continue;
        }
        // On a job's first lookup of its server, the server is read only if the mode's attempt
        // column is empty or older than the job.
        const std::string_view col = AttemptColumn(job.Mode);
        auto row = c.QueryRow(
            Sprintf("SELECT * FROM servers WHERE ID = ? AND (%s IS NULL OR %s < ?) ORDER BY id "
                    "LIMIT 1",
                    col, col),
            job.AssetID, convert::StoreTime(job.CollectedAt));
        if (!row) return row.error();
        // No row means the server is missing or its attempt is not older than the job. The job is
        // then neither applied nor counted, and the server stays untouched.
        if (!*row) continue;
        model::Server s = convert::ScanServer(**row);
        UpdateServerWithCollectionStats(s, job);
        CountAttempt(s, job);
        touched.push_back(std::move(s));
      }
      if (touched.empty()) return Ok();
      std::vector<std::vector<convert::ColumnValue>> server_cols;
      server_cols.reserve(touched.size());
      for (const model::Server& s : touched) server_cols.push_back(convert::ServerColumns(s));
      // Writes every column of each touched server, as read and then updated.
      return UpsertRows(c, "servers", server_cols);
    });
  });
}

// The frames are taken by reference because the conversion fills in fields of the caller's frames,
// such as SizeBytes, per the tests.
Status DB::CreateFrames(const Context&, std::vector<frames::Frame>& list) {
  if (list.empty()) return Ok();
  std::vector<model::Frame> rows;
  rows.reserve(list.size());
  for (frames::Frame& f : list) {
    auto row = convert::ToModelFrame(f);
    if (!row) return row.error();
    rows.push_back(std::move(*row));
  }
  std::vector<std::vector<convert::ColumnValue>> cols;
  cols.reserve(rows.size());
  for (const model::Frame& r : rows) cols.push_back(convert::FrameColumns(r));
  return WithWriter([&](sqlite::Conn& c) -> Status {
    // When all the rows fit in one statement, a single statement writes them, and SQLite applies
    // that statement atomically.
    if (rows.size() <= kRowsPerStatement) return UpsertRows(c, "frames", cols, false);
    // Several statements: one transaction, so that a failure stores none of them.
    if (Status st = c.Begin(); !st) return st;
    if (Status st = UpsertRows(c, "frames", cols, false); !st) {
      (void)c.Rollback();
      return st;
    }
    return c.Commit();
  });
}

// A missing job gives a NotFound domain error that wraps the record-not-found error, with
// "DB.GetCollectionJob: " before its message.
Result<Job> DB::GetCollectionJob(const std::string& id) {
  return WithReader([&](sqlite::Conn& c) -> Result<Job> {
    auto row = c.QueryRow("SELECT * FROM collection_jobs WHERE ID = ? ORDER BY id LIMIT 1", id);
    if (!row) return Errorf("DB.GetCollectionJob: %w", row.error());
    if (!*row) {
      return MakeError<domainerrors::NotFound>(
          Errorf("DB.GetCollectionJob: %w", ErrRecordNotFound()));
    }
    return convert::ToDomainCollectionJob(convert::ScanCollectionJob(**row));
  });
}

Result<frames::Frame> DB::GetFrame(const Context&, const std::string& id) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<frames::Frame> {
    auto row = c.QueryRow("SELECT * FROM frames WHERE ID = ? ORDER BY id LIMIT 1", id);
    if (!row) return row.error();
    // A missing frame gives the plain record-not-found error, not one wrapped as NotFound.
    if (!*row) return ErrRecordNotFound();
    return convert::ToDomainFrame(convert::ScanFrame(**row), *enc);
  });
}

// Maps each given job id to its stored error. Ids of missing jobs or of jobs without an error are
// left out, and duplicate ids collapse into one entry.
Result<std::map<std::string, std::string>> DB::ListCollectionErrors(
    const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  return WithReader([&](sqlite::Conn& c) -> Result<std::map<std::string, std::string>> {
    // Ids go in chunks of 10000, so each IN list binds at most 10000 parameters.
    for (size_t start = 0; start < ids.size(); start += 10000) {
      const size_t end = std::min(ids.size(), start + 10000);
      std::vector<Arg> args;
      for (size_t i = start; i < end; ++i) args.emplace_back(ids[i]);
      auto rows = c.QueryArgs(
          "SELECT id, error FROM collection_jobs WHERE id IN (" + InPlaceholders(end - start) + ")",
          args);
      if (!rows) return rows.error();
      for (const Row& r : *rows) {
        if (auto e = r.OptText("error")) out[r.Text("id")] = *e;
      }
    }
    return out;
  });
}

Result<std::vector<Job>> DB::ListCollectionJobs(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<Job>> {
    auto rows = c.Query("SELECT * FROM collection_jobs");
    if (!rows) return Errorf("DB.ListCollectionJobs: %w", rows.error());
    std::vector<Job> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(convert::ToDomainCollectionJob(convert::ScanCollectionJob(r)));
    return out;
  });
}

Result<std::vector<frames::Frame>> DB::ListFrames(const Context&) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<frames::Frame>> {
    auto rows = c.Query("SELECT * FROM frames");
    if (!rows) return Errorf("DB.ListFrames: %w", rows.error());
    return DecodeFrames(*rows, *enc);
  });
}

Result<dataaccess::Page<frames::Frame>> DB::ListFramesPendingExport(
    const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) {
  return listFramesPendingExport(ctx, page_size, cursor, false);
}

Result<dataaccess::Page<frames::Frame>> DB::ListFramesPendingExportForward(
    const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) {
  return listFramesPendingExport(ctx, page_size, cursor, true);
}

// Pages through pending frames in order of collection time, with the id breaking ties. forwardOnly
// sets NoPrevious on the paginator.
Result<dataaccess::Page<frames::Frame>> DB::listFramesPendingExport(
    const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor,
    bool forwardOnly) {
  sqlitepaginator::Paginator<model::Frame> p;
  p.DB = this;
  p.BaseQuery = {"frames.*", "frames", {}};
  p.SortColumns = {{"collected_at",
                    [](const model::Frame& f) -> page::Value { return f.CollectedAt; },
                    page::ValueType::Time, false, /*NotNull=*/true}};
  p.IDCol = "id";
  p.IDGetter = [](const model::Frame& f) { return f.ID; };
  p.WhereClauses = {{std::string(kPending), {}}};
  p.Scan = [](const Row& r) -> Result<model::Frame> { return convert::ScanFrame(r); };
  p.NoPrevious = forwardOnly;
  auto res = p.ReadPage(ctx, cursor, page_size);
  if (!res) return Errorf("DB.ListFramesPendingExport: %w", res.error());
  // Frames are decrypted after the page is read, and one frame that fails fails the whole page,
  // cursors included.
  auto enc = Encryption();
  dataaccess::Page<frames::Frame> out;
  out.Items.reserve(res->Rows.size());
  for (const model::Frame& m : res->Rows) {
    auto f = convert::ToDomainFrame(m, *enc);
    if (!f) return f.error();
    out.Items.push_back(std::move(*f));
  }
  out.Cursors = std::move(res->Cursors);
  return out;
}

Result<dataaccess::Page<frames::FrameWithAssetID>> DB::ListFramesPendingExportByServerAndType(
    const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) {
  using model::ModelFrameWithServerID;
  sqlitepaginator::Paginator<ModelFrameWithServerID> p;
  p.DB = this;
  // The inner join leaves out frames whose job row is missing. Each item also carries its job's
  // server id.
  p.BaseQuery = {"frames.*, collection_jobs.server_id",
                 "frames JOIN collection_jobs ON frames.collection_job_id = collection_jobs.id",
                 {}};
  // Keeps each server's frames together, ordered by type, then by time, then by frames.id.
  p.SortColumns = {
      {"collection_jobs.server_id",
       [](const ModelFrameWithServerID& f) -> page::Value { return f.ServerID; },
       page::ValueType::String, false},
      {"frames.type", [](const ModelFrameWithServerID& f) -> page::Value { return f.Type; },
       page::ValueType::String, false},
      {"frames.collected_at",
       [](const ModelFrameWithServerID& f) -> page::Value { return f.CollectedAt; },
       page::ValueType::Time, false, /*NotNull=*/true},
  };
  p.IDCol = "frames.id";
  p.IDGetter = [](const ModelFrameWithServerID& f) { return f.ID; };
  // The pending filter, with each column qualified by its table because the query joins
  // collection_jobs.
  p.WhereClauses = {{"frames.uploaded_at IS NULL AND (frames.upload_error IS NULL OR "
                     "frames.upload_error_retriable IS TRUE)",
                     {}}};
  p.Scan = [](const Row& r) -> Result<ModelFrameWithServerID> {
    return convert::ScanFrameWithServerID(r);
  };
  auto res = p.ReadPage(ctx, cursor, page_size);
  if (!res) return Errorf("DB.ListFramesPendingExportByServerAndType: %w", res.error());
  auto enc = Encryption();
  dataaccess::Page<frames::FrameWithAssetID> out;
  out.Items.reserve(res->Rows.size());
  for (const ModelFrameWithServerID& m : res->Rows) {
    auto f = convert::ToDomainFrame(m, *enc);
    if (!f) return f.error();
    out.Items.push_back({std::make_shared<frames::Frame>(std::move(*f)), m.ServerID});
  }
  out.Cursors = std::move(res->Cursors);
  return out;
}

// Reads frames of the server's jobs that have no error, newest job first. A negative limit is
// passed as -1, which SQLite takes as no limit, and a limit of 0 returns none.
Result<std::vector<frames::Frame>> DB::ListServerFrames(const Context&, const std::string& server_id,
                                                        const frames::Type& type, int limit) {
  auto enc = Encryption();
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<frames::Frame>> {
    // The select leaves out collection_job_id, so these frames come back without it.
    auto rows = c.Query(
        "SELECT f.id, f.collected_at, f.type, f.frame, f.uploaded_at, f.upload_error, "
        "f.upload_error_retriable FROM collection_jobs AS j INNER JOIN frames as f ON "
        "f.collection_job_id = j.id WHERE j.server_id = ? AND j.error IS NULL AND f.type = ? "
        "ORDER BY j.collected_at DESC, f.uploaded_at DESC, f.id ASC LIMIT ?",
        server_id, type, static_cast<int64_t>(limit < 0 ? -1 : limit));
    if (!rows) return Errorf("DB.ListServerFrames: %w", rows.error());
    std::vector<frames::Frame> out;
    std::vector<Error> errs;
    // Every row is tried, and all decoding errors are joined into one. Any error means no frames
    // are returned.
    for (const Row& r : *rows) {
      auto f = convert::ToDomainFrame(convert::ScanFrame(r), *enc);
      if (!f) {
        errs.push_back(f.error());
        continue;
      }
      out.push_back(std::move(*f));
    }
    if (!errs.empty()) return Join(std::move(errs));
    return out;
  });
}

// Sets the same upload time, error and retriable flag on every listed frame. Passing no time and
// an empty error makes a frame pending again.
Status DB::UpdateFramesUploadStatus(const Context&, const std::vector<std::string>& ids,
                                    const std::optional<Time>& uploaded_at,
                                    const Error& upload_error, bool retriable) {
  if (ids.empty()) return Ok();
  const std::optional<Time> at = convert::StoreTime(uploaded_at);
  const std::optional<std::string> err = convert::ErrorToNullString(upload_error);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    // A transaction is opened here only when more than one chunk is needed and none is open yet.
    // Example: 25000 ids run three statements of 10000, 10000 and 5000 inside one transaction,
    // while 10000 ids run one statement with no transaction.
    const bool own_tx = ids.size() > 10000 && c.TxDepth() == 0;
    if (own_tx) {
      if (Status st = c.Begin(); !st) return st;
    }
    for (size_t start = 0; start < ids.size(); start += 10000) {
      const size_t end = std::min(ids.size(), start + 10000);
      // The three fixed values come first, matching the order of the placeholders in SET.
      std::vector<Arg> args{Arg(at), Arg(err), Arg(retriable)};
      for (size_t i = start; i < end; ++i) args.emplace_back(ids[i]);
      auto n = c.ExecArgs(
          "UPDATE frames SET uploaded_at = ?, upload_error = ?, upload_error_retriable = ? WHERE id "
          "IN (" + InPlaceholders(end - start) + ")",
          args);
      if (!n) {
        if (own_tx) (void)c.Rollback();
        return n.error();
      }
    }
    return own_tx ? c.Commit() : Ok();
  });
}

}  // namespace kavet::sqlite
