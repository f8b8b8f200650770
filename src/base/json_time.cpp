// JSON forms of Time, apart from json.cpp so that JSON links without the time formatting.
#include "base/json.h"

namespace kavet {

void EncodeJSON(JsonWriter& w, const Time& t) {
  if (const int y = t.Year(); y < 0 || y > 9999) {
    w.Fail(NewError("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
                    "outside of range [0,9999]"));
    w.Null();
    return;
  }
  w.String(FormatRFC3339Nano(t));
}

Status DecodeJSON(JsonReader& r, Time& t) {
  if (r.ConsumeNull()) return Ok();  // null leaves the time as it is
  if (r.Peek() != JsonKind::kString) return NewError("Time.UnmarshalJSON: input is not a JSON string");
  std::string_view text;
  if (!r.ReadStringView(text)) return r.Err();
  Result<Time> parsed = ParseRFC3339(text);
  if (!parsed) return parsed.error();
  t = *std::move(parsed);
  return Ok();
}

namespace jsoninternal {

// The hook route first scans the value (RawValue) and then decodes its text in a second
// reader; the steps below meet every error at the same place with the same text.
void DecodeTime(JsonReader& r, Time& t) {
  if (r.ConsumeNull() || r.Stopped()) return;
  if (r.Peek() != JsonKind::kString) {
    r.Skip();  // a syntax error inside the value comes first
    if (!r.Stopped()) r.Fail(NewError("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  std::string_view text;
  if (!r.ReadStringView(text)) return;
  Result<Time> parsed = ParseRFC3339(text);
  if (!parsed) {
    r.Fail(parsed.error());
    return;
  }
  t = *std::move(parsed);
}

}  // namespace jsoninternal

}  // namespace kavet
