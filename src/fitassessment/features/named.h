// Collections and named types of the data model. `ListOf<E>` and `MapOf<K, V>` are the lists
// and maps of feature values: a std::vector or std::map that also remembers whether it was ever
// filled, so that a list never filled is stored as null and an empty one as [] (a map: null or
// {}), like Go's nil and empty slices and maps. They read exactly like the standard containers;
// a default one is absent (nil), adding an element fills it, and `Empty()` or `SetFilled()` make
// an empty one that is present. Named types: `Text<Tag>` is a text enumeration, `List<Tag, E>` a
// named list over ListOf<E>, `NamedMap<Tag, K, V>` a named map over MapOf<K, V>; each has
// `GoUnderlying`/`Rep()` and its own JSON form. Plain values, safe to share.
#pragma once

#include <compare>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavet::features {

// A list that tells absent (never filled: null) from empty (filled with nothing: []).
template <class E>
class ListOf : public std::vector<E> {
 public:
  using std::vector<E>::vector;
  ListOf() = default;
  // From a plain list: an empty one counts as never filled.
  explicit ListOf(std::vector<E> v) : std::vector<E>(std::move(v)) {}
  ListOf(std::initializer_list<E> init) : std::vector<E>(init) {}
  // An empty list that is present: written as [] rather than null.
  static ListOf Empty() {
    ListOf l;
    l.filled_ = true;
    return l;
  }

  // Never filled: empty, and neither made by Empty() nor SetFilled() nor decoded from [].
  bool IsNil() const { return this->empty() && !filled_; }
  void SetFilled() { filled_ = true; }
  // Back to never filled (Go's `s = nil`).
  void SetNil() {
    this->clear();
    filled_ = false;
  }

 private:
  bool filled_ = false;
};

// A map that tells absent (never filled: null) from empty (filled with nothing: {}).
template <class K, class V>
class MapOf : public std::map<K, V> {
 public:
  using std::map<K, V>::map;
  MapOf() = default;
  // From a plain map: an empty one counts as never filled.
  explicit MapOf(std::map<K, V> m) : std::map<K, V>(std::move(m)) {}
  MapOf(std::initializer_list<typename std::map<K, V>::value_type> init) : std::map<K, V>(init) {}
  // An empty map that is present: written as {} rather than null.
  static MapOf Empty() {
    MapOf m;
    m.filled_ = true;
    return m;
  }

  bool IsNil() const { return this->empty() && !filled_; }
  void SetFilled() { filled_ = true; }
  void SetNil() {
    this->clear();
    filled_ = false;
  }

 private:
  bool filled_ = false;
};

template <class E>
void EncodeJSON(JsonWriter& w, const ListOf<E>& v) {
  if (v.IsNil()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : v) w.Value(static_cast<const E&>(e));
  w.EndArray();
}
// null gives an absent list; [] an empty one that is present.
template <class E>
Status DecodeJSON(JsonReader& r, ListOf<E>& v) {
  if (r.ConsumeNull()) {
    v.SetNil();
    return Ok();
  }
  r.Read(static_cast<std::vector<E>&>(v));
  if (!r.Err()) v.SetFilled();
  return r.Err();
}
// omitempty leaves out an empty list, filled or not (as for any Go slice).
template <class E>
bool IsEmptyJSON(const ListOf<E>& v) {
  return v.empty();
}

// Maps whose keys the JSON module writes and reads itself (text and integer keys); maps with
// other keys give their own codec.
template <class K, class V>
void EncodeJSON(JsonWriter& w, const MapOf<K, V>& m) {
  if (m.IsNil()) {
    w.Null();
    return;
  }
  if (m.empty()) {
    w.BeginObject();
    w.EndObject();
    return;
  }
  w.Value(static_cast<const std::map<K, V>&>(m));
}
template <class K, class V>
Status DecodeJSON(JsonReader& r, MapOf<K, V>& m) {
  if (r.ConsumeNull()) {
    m.SetNil();
    return Ok();
  }
  r.Read(static_cast<std::map<K, V>&>(m));
  if (!r.Err()) m.SetFilled();
  return r.Err();
}
template <class K, class V>
bool IsEmptyJSON(const MapOf<K, V>& m) {
  return m.empty();
}

// Tag carries the Go-style type name: `struct Tag { static constexpr const char* kName = ...; }`.
template <class Tag>
class Text {
 public:
  using GoUnderlying = std::string;
  static constexpr const char* kGoTypeName = Tag::kName;

  Text() = default;
  explicit Text(std::string v) : v_(std::move(v)) {}
  explicit Text(const char* v) : v_(v) {}
  explicit Text(std::string_view v) : v_(v) {}

  const std::string& String() const { return v_; }
  const std::string& Rep() const { return v_; }
  bool empty() const { return v_.empty(); }

  friend bool operator==(const Text&, const Text&) = default;
  friend auto operator<=>(const Text&, const Text&) = default;
  friend bool operator==(const Text& a, std::string_view b) { return a.v_ == b; }

 private:
  std::string v_;
};

template <class Tag>
void EncodeJSON(JsonWriter& w, const Text<Tag>& v) {
  w.String(v.String());
}
template <class Tag>
Status DecodeJSON(JsonReader& r, Text<Tag>& v) {
  if (r.ConsumeNull()) return Ok();
  std::string s;
  r.Read(s);
  if (r.Err()) return r.Err();
  v = Text<Tag>(std::move(s));
  return Ok();
}
template <class Tag>
bool IsEmptyJSON(const Text<Tag>& v) {
  return v.empty();
}

template <class Tag, class E>
class List : public ListOf<E> {
 public:
  using GoUnderlying = ListOf<E>;
  static constexpr const char* kGoTypeName = Tag::kName;

  using ListOf<E>::ListOf;
  List() = default;
  explicit List(ListOf<E> v) : ListOf<E>(std::move(v)) {}
  List(std::initializer_list<E> init) : ListOf<E>(init) {}
  static List Empty() { return List(ListOf<E>::Empty()); }

  const ListOf<E>& Rep() const { return *this; }
};

template <class Tag, class K, class V>
class NamedMap : public MapOf<K, V> {
 public:
  using GoUnderlying = MapOf<K, V>;
  static constexpr const char* kGoTypeName = Tag::kName;

  using MapOf<K, V>::MapOf;
  NamedMap() = default;
  explicit NamedMap(MapOf<K, V> m) : MapOf<K, V>(std::move(m)) {}
  NamedMap(std::initializer_list<typename std::map<K, V>::value_type> init)
      : MapOf<K, V>(init) {}
  static NamedMap Empty() { return NamedMap(MapOf<K, V>::Empty()); }

  const MapOf<K, V>& Rep() const { return *this; }
};

}  // namespace kavet::features

// Declares `Name` as a text type whose Go-style name is "<package>.Name".
#define KAVET_TEXT_TYPE_IN(Package, Name)                   \
  struct Name##Tag {                                        \
    static constexpr const char* kName = Package "." #Name; \
  };                                                        \
  using Name = ::kavet::features::Text<Name##Tag>

#define KAVET_FEATURES_TEXT_TYPE(Name) KAVET_TEXT_TYPE_IN("features", Name)

// Declares `Name` as a named list of E ("<package>.Name").
#define KAVET_LIST_TYPE_IN(Package, Name, ...)              \
  struct Name##Tag {                                        \
    static constexpr const char* kName = Package "." #Name; \
  };                                                        \
  using Name = ::kavet::features::List<Name##Tag, __VA_ARGS__>

#define KAVET_FEATURES_LIST_TYPE(Name, ...) KAVET_LIST_TYPE_IN("features", Name, __VA_ARGS__)
