// The ip_ranges table: IPv4 start-end ranges and address lists with their scan state, read
// with the counts of their scan results, moved between scan states (the re-scheduling and
// stopping transitions also reset their results), and deleted with their results.
#include "service/internal/ipranges/ipranges.h"

#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/inventoryconverters.h"
#include "shared/dataaccess/sqlite/paginator.h"

namespace kavet::sqlite {
namespace {

// The column order must match AppendRangeArgs. "end" is quoted because END is an SQL keyword.
constexpr std::string_view kRangeColumns =
    "id, start, \"end\", is_address_list, status, error, last_scan_start, last_scan_end, "
    "created_at";

// Nine values per range, in kRangeColumns order; every row gets the caller's single creation time.
void AppendRangeArgs(std::vector<Arg>& args, const model::IPRange& r, const Time& created) {
  args.emplace_back(r.ID);
  args.emplace_back(r.Start);
  args.emplace_back(r.End);
  args.emplace_back(r.IsAddressList);
  args.emplace_back(r.Status);
  args.emplace_back("");  // a new range has no error yet
  args.emplace_back(r.LastScanStart);
  args.emplace_back(r.LastScanEnd);
  args.emplace_back(created);
}

// All rows go into one INSERT with one placeholder group each, so they are stored together or not
// at all. E.g. two ranges give two groups and 18 arguments. Callers pass at least one row.
Status InsertRanges(Conn& c, const std::vector<model::IPRange>& rows) {
  const Time created = Time::Now().UTC();
  std::string sql = "INSERT INTO ip_ranges (" + std::string(kRangeColumns) + ") VALUES ";
  std::vector<Arg> args;
  args.reserve(rows.size() * 9);
  for (size_t i = 0; i < rows.size(); ++i) {
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    AppendRangeArgs(args, rows[i], created);
  }
  auto n = c.ExecArgs(sql, args);
  if (!n) return n.error();
  return Ok();
}

// One IN condition. The clause is a column name put into the SQL as it stands, and the values are
// bound. The values must not be empty, since InPlaceholders needs n >= 1.
struct Filter {
  std::string clause;
  std::vector<std::string> values;
};

}  // namespace

// `updateIPRangesStatusAndClearResultsByFilters`.
static Status UpdateIPRangesStatusAndClearResultsByFilters(DB& db, const Context& ctx,
                                                           const ipranges::Status& next,
                                                           const std::vector<Filter>& filters) {
  // Selects the matching ranges, sets their status and resets their results, all in one
  // transaction. Filters are joined with AND: ids {a, b} plus three statuses give WHERE id IN (?,
  // ?) AND status IN (?, ?, ?) with five bound values.
  return db.InTransaction(ctx, [&](DB& tx) {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      std::string where;
      std::vector<Arg> args;
      for (const Filter& f : filters) {
        if (!where.empty()) where += " AND ";
        where += f.clause + " IN (" + InPlaceholders(f.values.size()) + ")";
        AppendArgs(args, f.values);
      }
      auto rows = c.QueryArgs("SELECT id, is_address_list FROM ip_ranges WHERE " + where, args);
      if (!rows) return Errorf("DB.UpdateIPRangesStatusToScheduled: %w", rows.error());
      // When no range matches, the result is an error, so callers learn that nothing changed.
      if (rows->empty()) return MakeError<domainerrors::NoIPRangesToBeUpdated>();

      // Span ranges lose their result rows. Address lists keep theirs, because those rows hold the
      // list's addresses, and have them set back to Pending with no reason.
      std::vector<std::string> all, spans, lists;
      for (const Row& r : *rows) {
        std::string id = r.Text("id");
        (r.Bool("is_address_list") ? lists : spans).push_back(id);
        all.push_back(std::move(id));
      }
      const std::string status = convert::ToRangeScanStatus(next);
      // A range scheduled again starts without the failure text of its earlier scan.
      const bool clear_error = status == ipranges::kStatusScheduled;
      std::vector<Arg> upd = {status};
      AppendArgs(upd, all);
      // The UPDATE uses the ids selected above rather than the filters, so the rows changed are
      // exactly the rows that were classified. Scan start and end are cleared in every case.
      auto n = c.ExecArgs(std::string("UPDATE ip_ranges SET last_scan_start = NULL, "
                                      "last_scan_end = NULL, status = ?") +
                              (clear_error ? ", error = ''" : "") + " WHERE id IN (" +
                              InPlaceholders(all.size()) + ")",
                          upd);
      if (!n) return Errorf("DB.UpdateIPRangesStatusToScheduled: %w", n.error());
      if (!spans.empty()) {
        std::vector<Arg> del;
        AppendArgs(del, spans);
        auto d = c.ExecArgs(
            "DELETE FROM ip_scan_results WHERE range_id IN (" + InPlaceholders(spans.size()) + ")",
            del);
        if (!d) return Errorf("DB.UpdateIPRangesStatusToScheduled: %w", d.error());
      }
      if (!lists.empty()) {
        std::vector<Arg> res = {"Pending", ""};
        AppendArgs(res, lists);
        auto u = c.ExecArgs(
            "UPDATE ip_scan_results SET status = ?, fail_reason = ? WHERE range_id IN (" +
                InPlaceholders(lists.size()) + ")",
            res);
        if (!u) return u.error();
      }
      return Ok();
    });
  });
}

// The range row and its scan results are written in one transaction, so a failed result upsert
// also drops the range.
Status DB::CreateIPAddressList(const Context& ctx, const ipranges::ScannedRange& range,
                               const std::vector<scans::Result>& results) {
  return InTransaction(ctx, [&](DB& tx) -> Status {
    auto st = tx.WithWriter(
        [&](sqlite::Conn& c) { return InsertRanges(c, {convert::ToModelIPRange(range)}); });
    if (!st) return Errorf("DB.CreateIPAddressList: %w", st.error());
    return tx.UpsertIPRangeScanResults(ctx, results);
  });
}

// Inserts with no limit; an empty list is a no-op.
Status DB::CreateIPRanges(const Context&, const std::vector<ipranges::ScannedRange>& ranges) {
  if (ranges.empty()) return Ok();
  std::vector<model::IPRange> rows;
  rows.reserve(ranges.size());
  for (const auto& r : ranges) rows.push_back(convert::ToModelIPRange(r));
  auto st = WithWriter([&](sqlite::Conn& c) { return InsertRanges(c, rows); });
  if (!st) return Errorf("DB.CreateIPRanges: %w", st.error());
  return Ok();
}

Status DB::CreateIPRangesCapped(const Context& ctx,
                                const std::vector<ipranges::ScannedRange>& ranges,
                                int64_t max_count) {
  std::vector<model::IPRange> rows;
  rows.reserve(ranges.size());
  for (const auto& r : ranges) rows.push_back(convert::ToModelIPRange(r));
  // Counting and inserting share one transaction, so the limit holds for what is actually stored.
  // E.g. with max 100: 95 stored plus 10 new gives 105 > 100, which fails with nothing inserted;
  // 90 plus 10 is allowed. The check also runs for an empty list.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      auto row = c.QueryRow("SELECT COUNT(*) AS n FROM ip_ranges");
      if (!row) return Errorf("DB.CreateIPRanges: %w", row.error());
      const int64_t stored = *row ? (*row)->Int64("n") : 0;
      if (stored + static_cast<int64_t>(rows.size()) > max_count) {
        return MakeError<domainerrors::RecordLimitExceeded>(max_count);
      }
      if (rows.empty()) return Ok();
      if (Status st = InsertRanges(c, rows); !st) return Errorf("DB.CreateIPRanges: %w", st.error());
      return Ok();
    });
  });
}

// Deletes only the ip_ranges rows named; an empty id list is a no-op.
Status DB::DeleteIPRanges(const Context&, const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    auto n =
        c.ExecArgs("DELETE FROM ip_ranges WHERE id IN (" + InPlaceholders(ids.size()) + ")", args);
    if (!n) return n.error();
    return Ok();
  });
}

Result<ipranges::Out> DB::GetIPRange(const Context&, const std::string& id) {
  return WithReader([&](sqlite::Conn& c) -> Result<ipranges::Out> {
    // SELECT * carries no statistics columns, so the counts are filled in by the second query.
    auto row = c.QueryRow("SELECT * FROM ip_ranges WHERE ID = ? ORDER BY id LIMIT 1", id);
    if (!row) return Errorf("DB.GetIPRange: %w", row.error());
    if (!*row) {
      return MakeError<domainerrors::NotFound>(Errorf("DB.GetIPRange: %w", ErrRecordNotFound()));
    }
    model::IPRangeWithStats r = convert::ReadIPRangeWithStatsRow(**row);
    // A COUNT without GROUP BY returns one row even for a range with no results, which gives
    // zeros. The three bound values are the stored names for collected, failed-validation and
    // duplicate results.
    auto counts = c.QueryRow(
        "SELECT COUNT(*) AS total, "
        "COUNT(*) FILTER (WHERE ip_scan_results.status = ?) AS successful, "
        "COUNT(*) FILTER (WHERE ip_scan_results.status = ?) AS auth_failed, "
        "COUNT(*) FILTER (WHERE ip_scan_results.status = ?) AS duplicate "
        "FROM ip_scan_results WHERE range_id = ?",
        "Collected", "CredentialsValidationFailed", "Duplicate", id);
    if (!counts) return Errorf("DB.GetIPRange: %w", counts.error());
    if (*counts) {
      r.Total = (*counts)->Int64("total");
      r.Successful = (*counts)->Int64("successful");
      r.AuthFailed = (*counts)->Int64("auth_failed");
      r.Duplicate = (*counts)->Int64("duplicate");
    }
    return convert::ToDomainIPRangeWithStats(r);
  });
}

Result<std::string> DB::GetInProgressRangeScanID(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<std::string> {
    auto row = c.QueryRow("SELECT id FROM ip_ranges WHERE status = ? ORDER BY id LIMIT 1",
                          ipranges::kStatusInProgress);
    if (!row) return row.error();
    // No range in progress gives an empty id and no error. With several in progress, the smallest
    // id wins.
    if (!*row) return std::string();
    return (*row)->Text("id");
  });
}

Result<int64_t> DB::IPRangesCount(const Context&) {
  return WithReader([&](sqlite::Conn& c) -> Result<int64_t> {
    auto row = c.QueryRow("SELECT COUNT(*) AS n FROM ip_ranges");
    if (!row) return Errorf("DB.IPRangesCount: %w", row.error());
    return *row ? (*row)->Int64("n") : 0;
  });
}

// The first page only: callers get the oldest ranges and no cursor (see the header note of
// the store's list operations).
Result<std::vector<ipranges::Out>> DB::ListIPRanges(const Context& ctx, int page_size) {
  // Passing no cursor reads the first page.
  auto page = ListIPRangesPage(ctx, page_size, std::nullopt);
  if (!page) return page.error();
  return std::move(page->Items);
}

Result<dataaccess::Page<ipranges::Out>> DB::ListIPRangesPage(
    const Context& ctx, int page_size, const std::optional<page::Cursor>& cursor) {
  using Row_ = model::IPRangeWithStats;
  // The LEFT JOIN keeps ranges that have no scan results. The three status values bind to the
  // three FILTER placeholders in order. Rows are sorted on created_at, and the id column and
  // getter name the same id in SQL and in a read row.
  sqlitepaginator::Paginator<Row_> p;
  p.DB = this;
  // `joinIPRangesWithScanResults`.
  p.BaseQuery = {
      "ip_ranges.*, st.total AS total, st.cllctd AS successful, st.failed AS auth_failed, "
      "st.dup AS duplicate",
      "ip_ranges LEFT JOIN (SELECT range_id AS id, COUNT(*) AS total, "
      "COUNT(*) FILTER (WHERE status = ?) AS cllctd, "
      "COUNT(*) FILTER (WHERE status = ?) AS failed, "
      "COUNT(*) FILTER (WHERE status = ?) AS dup "
      "FROM ip_scan_results GROUP BY range_id) AS st ON ip_ranges.id = st.id",
      {"Collected", "CredentialsValidationFailed", "Duplicate"}};
  p.SortColumns = {{"ip_ranges.created_at",
                    [](const Row_& r) -> page::Value {
                      // A range without a creation time gives an empty sort value.
                      if (!r.CreatedAt) return std::monostate{};
                      return *r.CreatedAt;
                    },
                    page::ValueType::Time, false}};
  p.IDCol = "ip_ranges.id";
  p.IDGetter = [](const Row_& r) { return r.ID; };
  p.Scan = [](const Row& r) -> Result<Row_> { return convert::ReadIPRangeWithStatsRow(r); };
  auto page = p.ReadPage(ctx, cursor, page_size);
  if (!page) return Errorf("DB.ListIPRanges: %w", page.error());
  dataaccess::Page<ipranges::Out> out;
  out.Items.reserve(page->Rows.size());
  for (const Row_& r : page->Rows) out.Items.push_back(convert::ToDomainIPRangeWithStats(r));
  out.Cursors = std::move(page->Cursors);
  return out;
}

// Every InProgress range becomes Stopped, with its scan times cleared and its results reset; its
// error text is kept. With no range in progress, the call fails with NoIPRangesToBeUpdated.
Status DB::StopInProgressIPRanges(const Context& ctx) {
  return UpdateIPRangesStatusAndClearResultsByFilters(*this, ctx, ipranges::kStatusStopped,
                                                      {{"status", {ipranges::kStatusInProgress}}});
}

Status DB::UpdateIPRangesStatus(const Context&, const std::vector<std::string>& ids,
                                const std::vector<ipranges::Status>& current,
                                const ipranges::Status& next,
                                const std::optional<ipranges::TimeUpdate>& start,
                                const std::optional<ipranges::TimeUpdate>& end) {
  // Scheduled and Failed are refused here; each needs more than a status change and has its own
  // method.
  if (next == ipranges::kStatusScheduled) {
    return MakeError<domainerrors::NotSupportedOp>("use UpdateIPRangesStatusToScheduled");
  }
  if (next == ipranges::kStatusFailed) {
    return MakeError<domainerrors::NotSupportedOp>("use UpdateIPRangesWithFailure");
  }
  std::vector<std::string> statuses;
  statuses.reserve(current.size());
  // Current statuses are normalised like stored ones, so an unknown name matches Scheduled ranges.
  for (const auto& s : current) statuses.push_back(convert::ToRangeScanStatus(s));
  const std::string status = convert::ToRangeScanStatus(next);
  std::string sql = "UPDATE ip_ranges SET status = ?";
  std::vector<Arg> args = {status};
  // An update without a value writes NULL; no update leaves the column alone.
  if (start) {
    sql += ", last_scan_start = ?";
    args.emplace_back(convert::StoreTime(start->Value));
  }
  if (end) {
    sql += ", last_scan_end = ?";
    args.emplace_back(convert::StoreTime(end->Value));
  }
  // Only ranges whose id is listed and whose status is among current change. The others are left
  // as they are, e.g. an InProgress range when current is {Scheduled}.
  sql += " WHERE id IN (" + InPlaceholders(ids.size()) + ") AND status IN (" +
         InPlaceholders(statuses.size()) + ")";
  AppendArgs(args, ids);
  AppendArgs(args, statuses);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    auto n = c.ExecArgs(sql, args);
    if (!n) return n.error();
    return Ok();
  });
}

Status DB::UpdateIPRangesStatusToScheduledAndClearResults(const Context& ctx,
                                                          const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  // Only stopped, failed or completed ranges are rescheduled; scheduled or in-progress ids among
  // them are left alone. Their error text is cleared because the target status is Scheduled.
  return UpdateIPRangesStatusAndClearResultsByFilters(
      *this, ctx, ipranges::kStatusScheduled,
      {{"id", ids},
       {"status",
        {ipranges::kStatusStopped, ipranges::kStatusFailed, ipranges::kStatusCompleted}}});
}

// Sets one range's status without checking its current one. An empty error_text keeps the stored
// error, and no time keeps last_scan_end. An unknown id changes no row and still returns Ok.
Status DB::UpdateIPRangesWithFailure(const Context&, const std::string& id,
                                     const ipranges::Status& status, const std::string& error_text,
                                     const std::optional<Time>& at) {
  const std::string stored_status = convert::ToRangeScanStatus(status);
  std::string sql = "UPDATE ip_ranges SET status = ?";
  std::vector<Arg> args = {stored_status};
  if (!error_text.empty()) {
    sql += ", error = ?";
    args.emplace_back(error_text);
  }
  if (at) {
    sql += ", last_scan_end = ?";
    args.emplace_back(convert::StoreTime(*at));
  }
  sql += " WHERE id = ?";
  args.emplace_back(id);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    auto n = c.ExecArgs(sql, args);
    if (!n) return n.error();
    return Ok();
  });
}

}  // namespace kavet::sqlite
