// Keyset (cursor) paging over one query of the store: a page starts at the row a cursor names and
// runs on in the sort order; rows are never counted or skipped by offset. Every paged list of
// the installed-mode store builds one Paginator per call and calls ReadPage.
// A Paginator holds no state between calls and is used by one thread. Column names come from the
// calling list's fixed set, never from outside input; every value is bound.
// Paging visits every row exactly once in both directions: a text column is ordered by the same
// COALESCE(col, '') it is compared by, and NULL integer and time values page as the smallest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "service/internal/pagination/page.h"
#include "shared/dataaccess/sqlite/conn.h"
#include "shared/dataaccess/sqlite/db.h"

namespace kavet::sqlitepaginator {

// One bound value that owns what it holds (sqlite::Arg only borrows texts).
class QueryArg {
 public:
  QueryArg() = default;
  QueryArg(std::nullptr_t) {}                  // NOLINT
  QueryArg(bool v) : v_(int64_t{v ? 1 : 0}) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  QueryArg(T v) : v_(static_cast<int64_t>(v)) {}                // NOLINT
  QueryArg(double v) : v_(v) {}                                 // NOLINT
  QueryArg(const char* v) : v_(std::string(v ? v : "")) {}      // NOLINT
  QueryArg(std::string v) : v_(std::move(v)) {}                 // NOLINT
  QueryArg(std::string_view v) : v_(std::string(v)) {}          // NOLINT
  QueryArg(const Time& v) : v_(v) {}                            // NOLINT
  QueryArg(Bytes v) : v_(std::move(v)) {}                       // NOLINT
  // A cursor value: absent binds NULL.
  static QueryArg FromValue(const page::Value& v);
  template <class T>
  QueryArg(const std::optional<T>& v) {  // NOLINT
    if (v) *this = QueryArg(*v);
  }

  // Valid while this value lives.
  sqlite::Arg ToArg() const;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Time, Bytes> v_;
};

// Converts a list of owned values into the borrowed form a statement binds.
std::vector<sqlite::Arg> ToArgs(const std::vector<QueryArg>& args);

// The table, joins and selected columns of a list.
struct Source {
  std::string Select;  // e.g. "servers.*" or "frames.*, collection_jobs.server_id"
  std::string From;    // e.g. "frames JOIN collection_jobs ON frames.collection_job_id = ..."
  std::vector<QueryArg> Args;  // for placeholders in From (sub-queries), bound first
};

template <class R>
struct SortColumn {
  std::string Col;  // a column name, optionally qualified ("frames.type"); never an expression
  std::function<page::Value(const R&)> ValueGetter;  // the row's value, as put into a cursor
  page::ValueType ValueType = page::ValueType::String;
  bool Desc = false;
  // The column never holds NULL (an integer or time column declared NOT NULL): the conditions
  // can then leave NULLs out, and an index on the column serves the reads in both directions.
  bool NotNull = false;
};

struct WhereClause {
  std::string Clause;  // SQL condition with "?" placeholders
  std::vector<QueryArg> Args;
};

// The conditions joined with AND, each in parentheses ("" for none); their values are
// appended to args in order.
std::string JoinWhere(const std::vector<WhereClause>& clauses, std::vector<QueryArg>& args);

template <class R>
struct PageResult {
  std::vector<R> Rows;
  page::Cursors Cursors;
};

// The parts of a sort column the SQL builder needs (the template-free half of a Paginator).
struct ColumnSpec {
  std::string Col;
  page::ValueType ValueType = page::ValueType::String;
  bool Desc = false;
  bool NotNull = false;
};

namespace internal {
// The statement of one read: `select` columns from the source, the filters, the keyset condition
// of the cursor (none: first page), ordered for the direction (prev: backwards), at most `limit`
// rows. Fails when the cursor has fewer values than there are sort columns.
Result<std::string> BuildQuery(const Source& base, std::string_view select,
                               const std::vector<ColumnSpec>& cols, std::string_view id_col,
                               const std::vector<WhereClause>& where,
                               const page::Cursor* cursor, int64_t limit, bool prev,
                               std::vector<QueryArg>& args);
// The keyset condition alone (exposed for tests).
std::string BuildCursorWhere(const std::vector<ColumnSpec>& cols, std::string_view id_col,
                             const page::Cursor& cursor, bool prev, std::vector<QueryArg>& args);
// "frames.type" -> "\"frames\".\"type\"".
std::string QuoteIdent(std::string_view col);
// The select list of the previous-page read: the ID column and the sort columns, aliased so
// that they read back by position-free names.
std::string PrevSelect(const std::vector<ColumnSpec>& cols, std::string_view id_col);
// The cursor of a row read with PrevSelect.
page::Cursor CursorFromPrevRow(const std::vector<ColumnSpec>& cols, const sqlite::Row& row);
}  // namespace internal

template <class R>
struct Paginator {
  sqlite::DB* DB = nullptr;  // the database (or transaction-bound) object the reads run on
  Source BaseQuery;
  std::vector<SortColumn<R>> SortColumns;
  std::string IDCol = "id";
  std::function<std::string(const R&)> IDGetter;
  std::vector<WhereClause> WhereClauses;
  // Reads one result row of BaseQuery into R.
  std::function<Result<R>(const sqlite::Row&)> Scan;
  // Leaves Cursors.Previous absent without looking for it. For readers that only go forward
  // over rows they change as they go: the backward look would walk every changed row before
  // the cursor on each page.
  bool NoPrevious = false;

  // One page of at most page_size rows in sort order (a negative size counts as 0), with the
  // cursors of the next page (its first row) and, when a cursor was given, of the previous
  // page. A query failure is returned unchanged.
  Result<PageResult<R>> ReadPage(const Context& ctx, const std::optional<page::Cursor>& cursor,
                                 int page_size) const {
    if (Error err = ctx.Err()) return err;
    const int64_t size = page_size < 0 ? 0 : page_size;
    std::vector<ColumnSpec> cols = Specs();
    return DB->WithReader([&](sqlite::Conn& conn) -> Result<PageResult<R>> {
      std::vector<QueryArg> args;
      auto sql = internal::BuildQuery(BaseQuery, BaseQuery.Select, cols, IDCol, WhereClauses,
                                      cursor ? &*cursor : nullptr, size + 1, false, args);
      if (!sql) return sql.error();
      auto rows = conn.QueryArgs(*sql, ToArgs(args));
      if (!rows) return rows.error();
      PageResult<R> out;
      out.Rows.reserve(rows->size());
      for (const sqlite::Row& row : *rows) {
        auto r = Scan(row);
        if (!r) return r.error();
        out.Rows.push_back(std::move(*r));
      }
      if (static_cast<int64_t>(out.Rows.size()) > size) {
        const R& extra = out.Rows.back();
        page::Cursor next;
        for (const SortColumn<R>& c : SortColumns) {
          next.Values.push_back(c.ValueGetter(extra));
          next.ValueTypes.push_back(c.ValueType);
        }
        next.ID = IDGetter(extra);
        out.Cursors.Next = std::move(next);
        out.Rows.pop_back();
      }
      if (cursor && !NoPrevious) {
        std::vector<QueryArg> pargs;
        auto psql = internal::BuildQuery(BaseQuery, internal::PrevSelect(cols, IDCol), cols,
                                         IDCol, WhereClauses, &*cursor, size, true, pargs);
        if (!psql) return psql.error();
        auto prows = conn.QueryArgs(*psql, ToArgs(pargs));
        if (!prows) return prows.error();
        if (!prows->empty()) out.Cursors.Previous = internal::CursorFromPrevRow(cols, prows->back());
      }
      return out;
    });
  }

 private:
  std::vector<ColumnSpec> Specs() const {
    std::vector<ColumnSpec> cols;
    cols.reserve(SortColumns.size());
    for (const SortColumn<R>& c : SortColumns) {
      cols.push_back({c.Col, c.ValueType, c.Desc, c.NotNull});
    }
    return cols;
  }
};

}  // namespace kavet::sqlitepaginator
