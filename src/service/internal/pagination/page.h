// Keyset page cursors: the sort-key values and row ID of the row at a page boundary, carried
// to the browser as a page token (JSON) and back. The JSON form restores each value with the
// type its position declares (text, 64-bit integer or time); a cursor whose value and type
// lists differ in length is rejected. Plain values; functions are reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kavet::page {

// 0 String (also any other number), 1 Int, 2 Time. Any number survives a round trip.
enum class ValueType : int64_t { String = 0, Int = 1, Time = 2 };

// One sort-column value: absent, a text, a signed integer or a point in time.
using Value = std::variant<std::monostate, std::string, int64_t, kavet::Time>;

struct Cursor {
  std::vector<Value> Values;          // "values"
  std::vector<ValueType> ValueTypes;  // "valueTypes"
  std::string ID;                     // "id": the boundary row's ID, the final tie-break
};

struct Cursors {
  std::optional<Cursor> Next;      // "next"
  std::optional<Cursor> Previous;  // "previous"
};

// JSON: {"values":[...],"valueTypes":[...],"id":"..."}; each value in its natural form (time as
// RFC 3339 with its own offset, absent as null). Decoding reads each value by the type at its
// position (1 Int, 2 Time, anything else String); null stays absent; a mismatch fails.
void EncodeJSON(JsonWriter& w, const Cursor& c);
Status DecodeJSON(JsonReader& r, Cursor& c);

KAVET_JSON_FIELDS(Cursors, (Next, "next"), (Previous, "previous"))

// Implemented by the list queries: stores the cursor in the query.
class QueryWithCursor {
 public:
  virtual ~QueryWithCursor() = default;
  virtual void SetCursor(std::optional<Cursor> cursor) = 0;
};

}  // namespace kavet::page
