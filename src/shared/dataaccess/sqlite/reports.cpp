// The reports table: one row per assessment report or frame export, saved by id, read, listed
// a page at a time and deleted; `BatchUpdateReportsStatus` moves every report of one status.
#include "service/internal/reports/reports.h"

#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/paginator.h"

namespace kavet::sqlite {
namespace {

// Fills every Report field from a full reports row. GetReport uses it, and ListReports uses it as
// the paginator's scan, so both must select all these columns. The two frame counts are read as
// 64-bit values and narrowed to int32_t.
reports::Report ReadReportRow(const Row& r) {
  reports::Report rep;
  rep.ID = r.Text("id");
  rep.Name = r.Text("name");
  rep.ReportType = r.Text("report_type");
  rep.ReportStatus = r.Text("report_status");
  rep.ReportCreationError = r.Text("report_creation_error");
  rep.FileName = r.Text("file_name");
  rep.CreatedAt = r.OptTime("created_at");
  rep.FramesExportTotalFrames = static_cast<int32_t>(r.Int64("frames_export_total_frames"));
  rep.FramesExportCompletedFrames = static_cast<int32_t>(r.Int64("frames_export_completed_frames"));
  rep.FramesExportDirPath = r.Text("frames_export_dir_path");
  return rep;
}

// created_at is left out of the SET list. This is how an existing row keeps its first creation
// time, whatever CreatedAt the caller passes.
constexpr std::string_view kUpdateReport =
    "UPDATE reports SET name = ?, report_type = ?, report_status = ?, report_creation_error = ?, "
    "file_name = ?, frames_export_total_frames = ?, frames_export_completed_frames = ?, "
    "frames_export_dir_path = ? WHERE id = ?";
constexpr std::string_view kInsertReport =
    "INSERT INTO reports (id, name, report_type, report_status, report_creation_error, "
    "file_name, frames_export_total_frames, frames_export_completed_frames, "
    "frames_export_dir_path, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Appended to the insert when the update matched no row. If a row with that id appears in between,
// the conflict becomes an update of the same columns, again leaving created_at alone.
constexpr std::string_view kUpsertReportTail =
    " ON CONFLICT (id) DO UPDATE SET name = excluded.name, report_type = excluded.report_type, "
    "report_status = excluded.report_status, "
    "report_creation_error = excluded.report_creation_error, file_name = excluded.file_name, "
    "frames_export_total_frames = excluded.frames_export_total_frames, "
    "frames_export_completed_frames = excluded.frames_export_completed_frames, "
    "frames_export_dir_path = excluded.frames_export_dir_path";

// Save by id: every column but created_at is overwritten; a new row gets the given creation
// time, or now.
Status SaveReport(Conn& c, const reports::Report& r) {
  // Computed before branching so that both insert paths store UTC. The update path does not use
  // it.
  const Time created = r.CreatedAt ? r.CreatedAt->UTC() : Time::Now().UTC();
  // An empty id skips update-then-upsert and does a plain insert. A second save with an empty id
  // therefore conflicts on id, and UpsertReport turns that into a DuplicateKeyError.
  if (r.ID.empty()) {
    return c.Exec(kInsertReport, r.ID, r.Name, r.ReportType, r.ReportStatus, r.ReportCreationError,
                  r.FileName, r.FramesExportTotalFrames, r.FramesExportCompletedFrames,
                  r.FramesExportDirPath, created);
  }
  // n is the number of rows the update changed; an id with no row gives 0, which falls through to
  // the insert below.
  auto n = c.ExecChanges(kUpdateReport, r.Name, r.ReportType, r.ReportStatus, r.ReportCreationError,
                         r.FileName, r.FramesExportTotalFrames, r.FramesExportCompletedFrames,
                         r.FramesExportDirPath, r.ID);
  if (!n) return n.error();
  // Example: the first save of "r1" updates 0 rows and inserts. A second save updates 1 row and
  // returns here, leaving created_at unchanged.
  if (*n > 0) return Ok();
  return c.Exec(std::string(kInsertReport) + std::string(kUpsertReportTail), r.ID, r.Name,
                r.ReportType, r.ReportStatus, r.ReportCreationError, r.FileName,
                r.FramesExportTotalFrames, r.FramesExportCompletedFrames, r.FramesExportDirPath,
                created);
}

// True only for a SqliteError whose extended code is the unique-constraint code. Any other error,
// or an error of another type, gives false.
bool IsUniqueViolation(const Error& err) {
  const auto* e = As<SqliteError>(err);
  return e && e->ExtendedCode() == kSqliteConstraintUnique;
}

}  // namespace

// A single statement: every row whose status equals old_status gets new_status. Zero matching rows
// still counts as success. ForceFailAllInProgressReports reaches it to move IN_PROGRESS reports to
// FAILED.
Status DB::BatchUpdateReportsStatus(const Context&, const reports::ReportStatus& old_status,
                                    const reports::ReportStatus& new_status) {
  return WithWriter([&](sqlite::Conn& c) {
    return c.Exec("UPDATE reports SET report_status = ? WHERE report_status = ?", new_status,
                  old_status);
  });
}

Status DB::DeleteReports(const Context&, const std::vector<std::string>& ids) {
  // Returns before opening a writer, so an empty list runs no statement.
  if (ids.empty()) return Ok();
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    // One placeholder per id. Ids with no row are ignored, and the changed-row count is not
    // checked.
    auto n =
        c.ExecArgs("DELETE FROM reports WHERE id IN (" + InPlaceholders(ids.size()) + ")", args);
    if (!n) return n.error();
    return Ok();
  });
}

Result<reports::Report> DB::GetReport(const Context&, const std::string& id) {
  return WithReader([&](sqlite::Conn& c) -> Result<reports::Report> {
    // ORDER BY with LIMIT 1 keeps the chosen row deterministic.
    auto row = c.QueryRow("SELECT * FROM reports WHERE id = ? ORDER BY id LIMIT 1", id);
    if (!row) return Errorf("DB.GetReport: %w", row.error());
    // A query that succeeds but returns no row becomes NotFound wrapping ErrRecordNotFound. Its
    // message reads "DB.GetReport: record not found".
    if (!*row) {
      return MakeError<domainerrors::NotFound>(Errorf("DB.GetReport: %w", ErrRecordNotFound()));
    }
    return ReadReportRow(**row);
  });
}

Result<std::vector<reports::Report>> DB::ListReportsFiles(const Context&,
                                                          const std::vector<std::string>& ids) {
  // Returns an empty list without touching the database.
  if (ids.empty()) return std::vector<reports::Report>{};
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithReader([&](sqlite::Conn& c) -> Result<std::vector<reports::Report>> {
    // Only four columns are fetched, so status, type, counts and creation time keep their
    // defaults. Ids with no row are simply absent, and no ORDER BY is given.
    auto rows = c.QueryArgs(
        "SELECT id, name, file_name, frames_export_dir_path FROM reports "
        "WHERE id IN (" +
            InPlaceholders(ids.size()) + ")",
        args);
    if (!rows) return Errorf("DB.ListReportsFiles: %w", rows.error());
    std::vector<reports::Report> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      reports::Report rep;
      rep.ID = r.Text("id");
      rep.Name = r.Text("name");
      rep.FileName = r.Text("file_name");
      rep.FramesExportDirPath = r.Text("frames_export_dir_path");
      out.push_back(std::move(rep));
    }
    return out;
  });
}

Status DB::UpdateReport(const Context& ctx, const std::string& id,
                        const dataaccess::Mutator<reports::Report>& fn) {
  // Read, change and save all go through the transaction's tx. A missing id fails at GetReport
  // before fn runs, and the NotFound kind is kept inside the wrapped error.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    auto rep = tx.GetReport(ctx, id);
    if (!rep) return Errorf("DB.UpdateReport: %w", rep.error());
    fn(*rep);
    // A found row is saved through the update path, so any change fn makes to CreatedAt is
    // dropped.
    if (auto st = tx.UpsertReport(ctx, *rep); !st) return Errorf("DB.UpdateReport: %w", st.error());
    return Ok();
  });
}

Status DB::UpsertReport(const Context&, const reports::Report& report) {
  return WithWriter([&](sqlite::Conn& c) -> Status {
    auto st = SaveReport(c, report);
    if (st) return Ok();
    Error err = Errorf("DB.UpsertReport: %w", st.error());
    // Only unique violations become DuplicateKeyError; the wrapped message is kept inside it.
    if (IsUniqueViolation(st.error())) return MakeError<domainerrors::DuplicateKeyError>(err);
    return err;
  });
}

Result<dataaccess::Page<reports::Report>> DB::ListReports(const Context& ctx, int page_size,
                                                          const reports::PagedQuery& query) {
  using P = sqlitepaginator::Paginator<reports::Report>;
  using Col = sqlitepaginator::SortColumn<reports::Report>;
  // Maps the public sort name to a column, a getter that reads that column's cursor value from a
  // report, and the value's type.
  const std::string& field = query.Order.Field;
  Col col;
  if (field == reports::kSortName) {
    col = Col{"name", [](const reports::Report& r) -> page::Value { return r.Name; },
              page::ValueType::String};
  } else if (field == reports::kSortReportType) {
    col = Col{"report_type", [](const reports::Report& r) -> page::Value { return r.ReportType; },
              page::ValueType::String};
  } else if (field == reports::kSortReportStatus) {
    col =
        Col{"report_status", [](const reports::Report& r) -> page::Value { return r.ReportStatus; },
            page::ValueType::String};
  } else if (field.empty() || field == reports::kSortCreatedAt) {
    col = Col{"created_at",
              [](const reports::Report& r) -> page::Value {
                // A report without a creation time yields an empty value rather than a zero time.
                if (!r.CreatedAt) return std::monostate{};
                return *r.CreatedAt;
              },
              page::ValueType::Time};
  } else {
    // The field is checked before page_size, so an unknown field is an error even when page_size
    // is 0.
    return MakeError<domainerrors::InvalidListQuery>(
        Errorf("db.ListReports: unknown column %s", field));
  }
  col.Desc = query.Order.Descending;
  // A non-positive page size returns an empty page with no cursors and runs no query.
  if (page_size < 1) return dataaccess::Page<reports::Report>{};

  P p;
  p.DB = this;
  p.BaseQuery = {"*", "reports", {}};
  p.SortColumns = {std::move(col)};
  // The tests show id breaking ties in ascending order, even when the sort column is descending.
  p.IDCol = "id";
  p.IDGetter = [](const reports::Report& r) { return r.ID; };
  p.Scan = [](const Row& r) -> Result<reports::Report> { return ReadReportRow(r); };
  // query.Cursor, when set, marks where the page starts. The rows and the next and previous
  // cursors are passed back unchanged.
  auto page = p.ReadPage(ctx, query.Cursor, page_size);
  if (!page) return Errorf("DB.ListReports: %w", page.error());
  return dataaccess::Page<reports::Report>{std::move(page->Rows), std::move(page->Cursors)};
}

}  // namespace kavet::sqlite
