// The non-template half of the records' codecs: rule 3 (ForceSendFields, NullFields), the
// lenient number members, whole-text encoding and decoding.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "base/format.h"
#include "cloud/trevanta/internal/record_table.h"

namespace kavet::trevanta {
namespace recordinternal {
namespace {

bool Contains(const StringList& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The member name of a key: its first letter in upper case.
std::string MemberName(std::string_view key) {
  std::string out(key);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

void DecodeLenientDouble(JsonReader& r, void* p) {
  if (r.Peek() != JsonKind::kString) {
    jsoninternal::DecodeErased<double>(r, p);
    return;
  }
  std::string_view s;
  if (!r.ReadStringView(s)) return;
  double v = 0;
  if (s == "NaN") v = std::numeric_limits<double>::quiet_NaN();
  else if (s == "Infinity") v = std::numeric_limits<double>::infinity();
  else if (s == "-Infinity") v = -std::numeric_limits<double>::infinity();
  else {
    r.Fail(Errorf("bad float string %q", s));
    return;
  }
  std::memcpy(p, &v, sizeof v);
}

void EncodeSteered(JsonWriter& w, const jsoninternal::RecordInfo& info, const void* obj,
                   const StringList& force, const StringList& nulls) {
  if (force.empty() && nulls.empty()) {
    jsoninternal::EncodeRecord(w, info, obj);
    return;
  }
  // "Member" makes the member null; "Member.key" one key of an object-of-texts member.
  StringList whole;
  std::map<std::string, StringList, std::less<>> keys;
  for (const std::string& n : nulls) {
    const size_t dot = n.find('.');
    if (dot == std::string::npos) whole.push_back(n);
    else keys[n.substr(0, dot)].push_back(n.substr(dot + 1));
  }
  w.BeginObject();
  for (const jsoninternal::FieldInfo& f : info.fields) {
    const void* p = static_cast<const char*>(obj) + f.offset;
    const std::string name = MemberName(f.name);
    const Shape shape = ShapedOf(f).shape;
    const bool empty = f.ops->empty(p);
    if (Contains(whole, name)) {
      if (!empty) {
        w.Fail(Errorf("field %q in NullFields has non-empty value", name));
        break;
      }
      w.QuotedKey(f.key);
      w.Null();
      continue;
    }
    if (shape == Shape::kRecord && empty) continue;  // an absent record stays absent
    if (empty && !Contains(force, name)) continue;
    w.QuotedKey(f.key);
    const auto null_keys = shape == Shape::kMap ? keys.find(name) : keys.end();
    if (null_keys != keys.end()) {
      // The map's entries and the null keys, in key order.
      std::map<std::string_view, const std::string*> merged;
      for (const auto& [k, v] : *static_cast<const StringMap*>(p)) merged[k] = &v;
      for (const std::string& k : null_keys->second) merged[k] = nullptr;
      w.BeginObject();
      for (const auto& [k, v] : merged) {
        w.Key(k);
        if (v) w.String(*v);
        else w.Null();
      }
      w.EndObject();
    } else if (empty && shape == Shape::kList) {
      w.BeginArray();
      w.EndArray();
    } else if (empty && shape == Shape::kMap) {
      w.BeginObject();
      w.EndObject();
    } else if (f.quoted && f.ops->encode_quoted) {
      f.ops->encode_quoted(w, p);
    } else {
      f.ops->encode(w, p);
    }
  }
  w.EndObject();
}

Result<std::string> Marshal(void (*encode)(JsonWriter&, const void*), const void* obj) {
  JsonWriter w;
  encode(w, obj);
  if (w.Failed()) return w.Err();
  return w.Take();
}

::kavet::Status DecodeAlone(JsonReader& r, const jsoninternal::RecordInfo& info, void* obj) {
  if (r.ConsumeNull()) return r.Err();
  if (r.Peek() != JsonKind::kObject) {
    r.Mismatch("trevanta." + info.name);
    return r.Err();
  }
  jsoninternal::DecodeRecord(r, info, obj);
  return r.Err();
}

::kavet::Status Unmarshal(std::string_view data, const jsoninternal::RecordInfo& info, void* obj) {
  // One pass: the reader reports every syntax error itself. Only a failed or unfinished text
  // is checked as a whole, so that a syntax error anywhere wins over a type error before it
  // (the order a check first, decode after, gives). A failed record is left to be dropped.
  JsonReader r(data);
  ::kavet::Status st = DecodeAlone(r, info, obj);
  if (st && r.AtEnd()) return st;
  if (::kavet::Status valid = ValidateJSON(data); !valid) return valid;
  return st;
}

}  // namespace recordinternal

::kavet::Status DecodeJSON(JsonReader& r, AssetFrame& v) {
  return recordinternal::DecodeAlone(r, KavetJsonRecord(&v), &v);
}

::kavet::Status DecodeJSON(JsonReader& r, Frames& v) {
  return recordinternal::DecodeAlone(r, KavetJsonRecord(&v), &v);
}

}  // namespace kavet::trevanta
