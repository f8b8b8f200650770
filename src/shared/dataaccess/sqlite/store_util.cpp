/*
 * Builds the generic save and upsert statements for the package's stores from lists of column name
 * and value pairs. SaveByID first tries an UPDATE by id and only inserts when that changes no row.
 * UpsertRows writes many rows in chunks of INSERT ... ON CONFLICT(id) DO UPDATE statements. Both
 * use ColumnList for the insert's column names and ExcludedSet for the conflict update. When
 * has_created_at is set, one created_at value is appended after each row's own values. Because
 * ExcludedSet only lists the given columns, a conflict never overwrites created_at.
 */
#include "shared/dataaccess/sqlite/store_util.h"

#include "base/format.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/inlist.h"

namespace kavet::sqlite {

// Copies the values in column order. One extra slot is reserved for the created_at value that
// SaveByID may append.
std::vector<Arg> ArgsOf(const std::vector<convert::ColumnValue>& cols) {
  std::vector<Arg> args;
  args.reserve(cols.size() + 1);
  for (const convert::ColumnValue& c : cols) args.push_back(c.value);
  return args;
}

namespace {

// Quotes each column name and, when asked, adds "created_at" last. This matches the argument order
// in which the time is appended after a row's values.
std::string ColumnList(const std::vector<convert::ColumnValue>& cols, bool has_created_at) {
  std::string out;
  for (const convert::ColumnValue& c : cols) {
    if (!out.empty()) out += ", ";
    out += Sprintf("\"%s\"", c.name);
  }
  if (has_created_at) out += ", \"created_at\"";
  return out;
}

std::string ExcludedSet(const std::vector<convert::ColumnValue>& cols) {
  std::string out;
  for (const convert::ColumnValue& c : cols) {
    // id is left out because it is the conflict target. created_at is never in cols, so a conflict
    // keeps the stored creation time.
    if (c.name == "id") continue;
    if (!out.empty()) out += ", ";
    out += Sprintf("\"%s\" = excluded.\"%s\"", c.name, c.name);
  }
  return out;
}

}  // namespace

Status SaveByID(sqlite::Conn& c, std::string_view table, const std::vector<convert::ColumnValue>& cols,
                bool has_created_at) {
  // The first column is taken as the id, so cols must not be empty and must start with "id".
  const std::string_view id = cols.front().value.Text();
  if (!id.empty()) {
    std::string set;
    std::vector<Arg> args;
    for (const convert::ColumnValue& col : cols) {
      if (col.name == "id") continue;
      if (!set.empty()) set += ", ";
      set += Sprintf("\"%s\" = ?", col.name);
      args.push_back(col.value);
    }
    // The id is bound last because it fills the WHERE placeholder that follows all the SET
    // placeholders.
    args.push_back(cols.front().value);
    auto n = c.ExecArgs(Sprintf("UPDATE \"%s\" SET %s WHERE id = ?", table, set), args);
    if (!n) return n.error();
    // A positive change count means the row existed, so nothing is inserted. Zero falls through to
    // the insert.
    if (*n > 0) return Ok();
  }
  std::vector<Arg> args = ArgsOf(cols);
  const Time now = convert::StoreTime(Time::Now());
  // created_at is added only on the insert path, so an updated row keeps its original creation
  // time.
  if (has_created_at) args.emplace_back(now);
  std::string sql = Sprintf("INSERT INTO \"%s\" (%s) VALUES (%s)", table,
                            ColumnList(cols, has_created_at), InPlaceholders(args.size()));
  // The conflict clause is only added when there is an id. A row with an empty id is always
  // inserted plainly.
  if (!id.empty()) sql += " ON CONFLICT(id) DO UPDATE SET " + ExcludedSet(cols);
  return Done(c.ExecArgs(sql, args));
}

// Every row must have the same columns, in the same order, as the first row: the column list,
// placeholders and conflict set are all built from the first row alone.
Status UpsertRows(sqlite::Conn& c, std::string_view table,
                  const std::vector<std::vector<convert::ColumnValue>>& rows, bool has_created_at) {
  if (rows.empty()) return Ok();
  const std::vector<convert::ColumnValue>& first = rows.front();
  const size_t per_row = first.size() + (has_created_at ? 1 : 0);
  const std::string row_marks = '(' + InPlaceholders(per_row) + ")";
  // The time is taken once, so every row written in this call gets the same created_at.
  const Time now = convert::StoreTime(Time::Now());
  // Rows are split into statements of at most kRowsPerStatement. For example, 1200 rows give
  // statements of 500, 500 and 200 rows.
  for (size_t start = 0; start < rows.size(); start += kRowsPerStatement) {
    const size_t end = std::min(rows.size(), start + kRowsPerStatement);
    std::string values;
    std::vector<Arg> args;
    args.reserve((end - start) * per_row);
    for (size_t i = start; i < end; ++i) {
      if (!values.empty()) values += ", ";
      values += row_marks;
      for (const convert::ColumnValue& col : rows[i]) args.push_back(col.value);
      if (has_created_at) args.emplace_back(now);
    }
    std::string sql = Sprintf("INSERT INTO \"%s\" (%s) VALUES %s ON CONFLICT(id) DO UPDATE SET %s",
                              table, ColumnList(first, has_created_at), values, ExcludedSet(first));
    // The first failing chunk ends the call. Chunks before it have already been executed on the
    // connection.
    if (auto n = c.ExecArgs(sql, args); !n) return n.error();
  }
  return Ok();
}

}  // namespace kavet::sqlite
