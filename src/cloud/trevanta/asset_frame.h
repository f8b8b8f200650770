// Stand-in for the asset frame record of the migration-planning service's REST API until its
// client is built: the frame is kept as the API's JSON object itself (members in their order),
// so it is stored and read back in the API's own form. Plain data; safe to share once built.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace kavet::trevanta {

struct AssetFrame {
  static constexpr const char* kGoTypeName = "trevanta.AssetFrame";
  JsonValue Object;  // null for an empty frame, else the API's JSON object
  friend bool operator==(const AssetFrame&, const AssetFrame&) = default;
};

inline void EncodeJSON(JsonWriter& w, const AssetFrame& f) {
  if (f.Object.IsNull()) {
    // An empty frame is an object whose members are all left out.
    w.BeginObject();
    w.EndObject();
    return;
  }
  w.Value(f.Object);
}

inline Status DecodeJSON(JsonReader& r, AssetFrame& f) {
  if (r.ConsumeNull()) return Ok();
  if (r.Peek() != JsonKind::kObject) {
    r.Mismatch("trevanta.AssetFrame");
    return r.Err();
  }
  return r.Read(f.Object);
}

}  // namespace kavet::trevanta
