// The ip_scan_results table: one row per scanned address of a range, written in batches of at
// most 1000 rows, listed a page at a time, sampled and deleted. The address column is TEXT, so
// addresses are kept, sorted and compared as the decimal text of their number.
#include <algorithm>

#include "service/internal/ipranges/scans/scans.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"
#include "shared/dataaccess/sqlite/inventoryconverters.h"
#include "shared/dataaccess/sqlite/paginator.h"

namespace kavet::sqlite {
namespace {

// The batch size for each INSERT; at five values per row, a full batch binds 5000 parameters.
constexpr size_t kScanResultsPerStatement = 1000;

// Builds one multi-row INSERT, one group of five placeholders per row, with arguments in column
// order; callers pass at least one row. On a (range_id, ip) conflict the row's status, reason and
// scan time are overwritten, so sending the same address again replaces its result.
Status InsertScanResults(Conn& c, std::span<const model::IPScanResult> rows) {
  std::string sql =
      "INSERT INTO ip_scan_results (range_id, ip, status, fail_reason, last_scanned_at) VALUES ";
  std::vector<Arg> args;
  args.reserve(rows.size() * 5);
  for (size_t i = 0; i < rows.size(); ++i) {
    sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
    const model::IPScanResult& r = rows[i];
    args.emplace_back(r.RangeID);
    args.emplace_back(r.IP);
    args.emplace_back(r.Status);
    args.emplace_back(r.FailReason);
    args.emplace_back(r.LastScannedAt);
  }
  sql +=
      " ON CONFLICT (range_id, ip) DO UPDATE SET "
      "status = excluded.status, fail_reason = excluded.fail_reason, "
      "last_scanned_at = excluded.last_scanned_at";
  auto n = c.ExecArgs(sql, args);
  if (!n) return n.error();
  return Ok();
}

}  // namespace

// Returns before opening a connection when no IDs are given; only result rows are deleted, and the
// ranges stay.
Status DB::DeleteAllScanResultsOf(const Context&, const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithWriter([&](sqlite::Conn& c) -> Status {
    auto n = c.ExecArgs(
        "DELETE FROM ip_scan_results WHERE range_id IN (" + InPlaceholders(ids.size()) + ")", args);
    if (!n) return n.error();
    return Ok();
  });
}

// Ranks each range's rows by ip with ROW_NUMBER and keeps ranks 1 and 2, so the samples are the
// two first addresses in the column's order. Ranges with no results get no map entry, and the ip
// value is read as an integer and narrowed to 32 bits.
Result<std::map<std::string, std::vector<ip::IPv4Addr>>> DB::IPAddressSamplesFromRanges(
    const Context&, const std::vector<std::string>& ids) {
  using Samples = std::map<std::string, std::vector<ip::IPv4Addr>>;
  if (ids.empty()) return Samples{};
  std::vector<Arg> args;
  AppendArgs(args, ids);
  return WithReader([&](sqlite::Conn& c) -> Result<Samples> {
    auto rows = c.QueryArgs(
        "SELECT range_id, ip FROM (SELECT range_id, ip, "
        "ROW_NUMBER() OVER (PARTITION BY range_id ORDER BY ip) AS rank FROM ip_scan_results "
        "WHERE range_id IN (" +
            InPlaceholders(ids.size()) + ")) WHERE rank <= 2",
        args);
    if (!rows) return Errorf("DB.IPAddressSamplesFromRanges: %w", rows.error());
    Samples out;
    for (const Row& r : *rows) {
      out[r.Text("range_id")].push_back(ip::IPv4Addr(static_cast<uint32_t>(r.Int64("ip"))));
    }
    return out;
  });
}

// Converts each result to a model row, which translates the status and reason names. Up to 1000
// rows go in one statement; more are split across statements inside one transaction, so a failure
// in any batch leaves none stored.
Status DB::UpsertIPRangeScanResults(const Context& ctx, const std::vector<scans::Result>& results) {
  if (results.empty()) return Ok();
  std::vector<model::IPScanResult> rows;
  rows.reserve(results.size());
  for (const scans::Result& r : results) rows.push_back(convert::ToModelIPScanResult(r));
  const std::span<const model::IPScanResult> all(rows);
  Status st;
  if (rows.size() <= kScanResultsPerStatement) {
    st = WithWriter([&](sqlite::Conn& c) { return InsertScanResults(c, all); });
  } else {
    st = InTransaction(ctx, [&](DB& tx) {
      return tx.WithWriter([&](sqlite::Conn& c) -> Status {
        for (size_t i = 0; i < all.size(); i += kScanResultsPerStatement) {
          // For 1001 rows the first batch takes 1000 and the second takes min(1000, 1) = 1.
          const size_t n = std::min(kScanResultsPerStatement, all.size() - i);
          if (auto s = InsertScanResults(c, all.subspan(i, n)); !s) return s;
        }
        return Ok();
      });
    });
  }
  // Both paths share this prefix, whichever one failed.
  if (!st) return Errorf("DB.UpsertIPRangeScanResult: %w", st.error());
  return Ok();
}

// Builds a paginator over one range's rows. The cursor value is the address as a number, and the
// row ID is its decimal string, which matches the text stored in ip.
Result<dataaccess::Page<scans::Result>> DB::ListIPRangeScanResults(const Context& ctx,
                                                                   const std::string& range_id,
                                                                   int page_size,
                                                                   const scans::PagedQuery& query) {
  using Row_ = model::IPScanResult;
  sqlitepaginator::Paginator<Row_> p;
  p.DB = this;
  p.BaseQuery = {"*", "ip_scan_results", {}};
  // The address is the sort key and the tie-break; the order's field is not consulted.
  p.SortColumns = {{"ip", [](const Row_& r) -> page::Value { return static_cast<int64_t>(r.IP); },
                    page::ValueType::Int, query.Order.Descending}};
  p.IDCol = "ip";
  p.IDGetter = [](const Row_& r) { return std::to_string(r.IP); };
  p.WhereClauses = {{"range_id = ?", {range_id}}};
  // Each raw row is read into a model result and then converted to a domain result, translating
  // the stored names back; the cursors pass through unchanged.
  p.Scan = [](const Row& r) -> Result<Row_> { return convert::ReadIPScanResultRow(r); };
  auto page = p.ReadPage(ctx, query.Cursor, page_size);
  if (!page) return Errorf("DB.ListIPRangeScanResults: %w", page.error());
  dataaccess::Page<scans::Result> out;
  out.Items.reserve(page->Rows.size());
  for (const Row_& r : page->Rows) out.Items.push_back(convert::ToDomainIPScanResult(r));
  out.Cursors = std::move(page->Cursors);
  return out;
}

}  // namespace kavet::sqlite
