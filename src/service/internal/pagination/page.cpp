/*
 * Converts page cursors to and from JSON. Encoding writes each variant value in its natural JSON
 * form, and writes null for an absent value. Decoding first reads every value as raw JSON text
 * next to its numeric type and checks that the two lists have the same length. It then parses each
 * text by the type at its position, so a value whose JSON kind disagrees with its declared type
 * fails the whole decode.
 */
#include "service/internal/pagination/page.h"

#include "base/format.h"

namespace kavet::page {
namespace {

// The stored form with every value kept as its JSON text.
struct RawCursor {
  std::vector<RawJSON> Values;
  std::vector<int64_t> ValueTypes;
  std::string ID;
};
KAVET_JSON_FIELDS(RawCursor, (Values, "values"), (ValueTypes, "valueTypes"), (ID, "id"))

}  // namespace

void EncodeJSON(JsonWriter& w, const Cursor& c) {
  w.BeginObject();
  w.Key("values");
  // An empty list is written as null rather than []. Decoding takes null back as empty, so a
  // cursor with no values round-trips.
  if (c.Values.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // The monostate alternative matches none of the three checks and falls to the last branch,
    // which writes null.
    for (const Value& v : c.Values) {
      if (const auto* s = std::get_if<std::string>(&v)) w.String(*s);
      else if (const auto* i = std::get_if<int64_t>(&v)) w.Int(*i);
      else if (const auto* t = std::get_if<Time>(&v)) w.Value(*t);
      else w.Null();
    }
    w.EndArray();
  }
  w.Key("valueTypes");
  w.Value(c.ValueTypes);
  w.Key("id");
  w.String(c.ID);
  w.EndObject();
}

Status DecodeJSON(JsonReader& r, Cursor& c) {
  RawCursor raw;
  if (Status st = r.Read(raw); !st) return st;
  // Every value needs its type, and a type without a value would shift later positions.
  if (raw.Values.size() != raw.ValueTypes.size()) {
    return Errorf("page cursor has %d values but %d value types", raw.Values.size(),
                  raw.ValueTypes.size());
  }
  Cursor out;
  out.ID = std::move(raw.ID);
  out.ValueTypes.reserve(raw.ValueTypes.size());
  // Any number is cast unchanged, including ones outside 0 to 2. The switch below parses those as
  // text, and encoding writes the number back as it came.
  for (int64_t t : raw.ValueTypes) out.ValueTypes.push_back(static_cast<ValueType>(t));
  out.Values.resize(raw.Values.size());
  for (size_t i = 0; i < raw.Values.size(); ++i) {
    const std::string& text = raw.Values[i].text;
    // A null keeps the default monostate whatever type is declared. This lets a Time or Int
    // position still hold an absent value.
    if (text == "null") continue;
    switch (out.ValueTypes[i]) {
      case ValueType::Int: {
        int64_t n = 0;
        if (Status st = FromJSON(text, n); !st) return st;
        out.Values[i] = n;
        break;
      }
      case ValueType::Time: {
        Time t;
        if (Status st = FromJSON(text, t); !st) return st;
        out.Values[i] = t;
        break;
      }
      default: {
        std::string s;
        if (Status st = FromJSON(text, s); !st) return st;
        out.Values[i] = std::move(s);
        break;
      }
    }
  }
  // The cursor is assigned only after every value has parsed, so on any failure c keeps its old
  // contents.
  c = std::move(out);
  return Ok();
}

}  // namespace kavet::page
