// Statements shared by the stores of this package: the save by id of one row (update every
// column but created_at; insert with created_at = now when no row has the id), the multi-row
// upsert (INSERT ... ON CONFLICT(id) DO UPDATE, never INSERT OR REPLACE, whose delete would
// cascade into the row's children), and record-not-found mapping. Called with a connection the
// caller holds; reentrant.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "shared/dataaccess/sqlite/conn.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"

namespace kavet::sqlite {

// The first column must be "id". An empty id is always inserted.
Status SaveByID(Conn& c, std::string_view table, const std::vector<convert::ColumnValue>& cols,
                bool has_created_at = true);

// One statement per chunk of rows (all with the same columns, the first "id"): inserts, and on
// an id clash overwrites every column but id (and created_at, written on insert only).
Status UpsertRows(Conn& c, std::string_view table,
                  const std::vector<std::vector<convert::ColumnValue>>& rows,
                  bool has_created_at = true);

// The status of a statement whose change count is not needed.
inline Status Done(const Result<int64_t>& r) {
  if (!r) return r.error();
  return Ok();
}

// Rows per multi-row statement, well below SQLite's limit on bound values.
inline constexpr size_t kRowsPerStatement = 500;

// A statement whose values list has `count` placeholders.
std::vector<Arg> ArgsOf(const std::vector<convert::ColumnValue>& cols);

}  // namespace kavet::sqlite
