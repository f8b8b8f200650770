/*
 * Gives the text form of an IP address collection and the JSON forms of the feature maps whose
 * keys need special handling. The performance metric map is keyed by integer metrics but stored
 * with decimal text keys sorted as text, and the two IIS maps are keyed by physical path. Each
 * encoder writes null for an absent map and an object otherwise. Each decoder turns null back into
 * an absent map and rejects anything but an object as a mismatch named after the Go type.
 */
#include "fitassessment/features/types.h"

#include <string>

namespace kavet::features {

std::vector<std::string> IPAddressesCollection::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const net::IP& ip : *this) out.push_back(ip.String());
  return out;
}

namespace {

// A Go map with text keys: null when absent, members in byte order of the keys.
template <class M>
void EncodeTextKeyed(JsonWriter& w, const M& m) {
  if (m.IsNil()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) {  // std::map of Text keys is in byte order already
    w.Key(k.String());
    w.Value(v);
  }
  w.EndObject();
}

template <class M>
Status DecodeTextKeyed(JsonReader& r, M& m, std::string_view type_name) {
  if (r.ConsumeNull()) {
    m.SetNil();
    return Ok();
  }
  if (r.Peek() != JsonKind::kObject) {
    r.Mismatch(type_name);
    return r.Err();
  }
  // Marked filled before any member is read, so {} decodes to a present but empty map rather than
  // an absent one.
  m.SetFilled();
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    typename M::key_type k(key);
    typename M::mapped_type v{};
    r.Read(v);
    // Stops at the first member that fails; the members read before it stay in the map.
    if (r.Err()) return r.Err();
    m.insert_or_assign(std::move(k), std::move(v));
  }
  return r.Err();
}

}  // namespace

void EncodeJSON(JsonWriter& w, const PerformanceMetrics& m) {
  if (m.IsNil()) {
    w.Null();
    return;
  }
  // Keys are written as decimal text and sorted as text ("10" before "2").
  std::map<std::string, double> by_text;
  for (const auto& [k, v] : m) by_text.emplace(std::to_string(static_cast<int64_t>(k)), v);
  w.BeginObject();
  for (const auto& [k, v] : by_text) {
    w.Key(k);
    w.Double(v);
  }
  w.EndObject();
}

Status DecodeJSON(JsonReader& r, PerformanceMetrics& m) {
  std::map<int64_t, double> plain;
  if (r.ConsumeNull()) {
    m.SetNil();
    return Ok();
  }
  if (r.Peek() != JsonKind::kObject) {
    r.Mismatch("map[features.PerformanceMetric]float64");
    return r.Err();
  }
  // Keys are read as integers through a plain map first, so a key that is not decimal text fails
  // here before anything is inserted into m.
  r.Read(plain);
  if (r.Err()) return r.Err();
  for (const auto& [k, v] : plain) m.insert_or_assign(static_cast<PerformanceMetric>(k), v);
  // Reached only when every key converted, so a failed decode leaves m as it was.
  m.SetFilled();
  return Ok();
}

void EncodeJSON(JsonWriter& w, const IISPathInfos& m) { EncodeTextKeyed(w, m); }
Status DecodeJSON(JsonReader& r, IISPathInfos& m) {
  return DecodeTextKeyed(r, m, "features.IISPathInfos");
}
void EncodeJSON(JsonWriter& w, const IISWebConfigs& m) { EncodeTextKeyed(w, m); }
Status DecodeJSON(JsonReader& r, IISWebConfigs& m) {
  return DecodeTextKeyed(r, m, "features.IISWebConfigs");
}

}  // namespace kavet::features
