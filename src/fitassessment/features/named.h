// Named types of the data model: distinct C++ types over a representation, told apart from it
// by exact-type checks yet convertible to and from it. `Text<Tag>` is a text enumeration,
// `List<Tag, E>` a named collection that keeps a list never filled (null) apart from an empty
// one ([]), `NamedMap<Tag, K, V>` a named map; each has `GoUnderlying`/`Rep()` and its own JSON
// form. Plain values, safe to share.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavet::features {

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
class List : public std::vector<E> {
 public:
  using GoUnderlying = std::vector<E>;
  static constexpr const char* kGoTypeName = Tag::kName;

  using std::vector<E>::vector;
  List() = default;
  // From a plain list: an empty one counts as never filled.
  explicit List(std::vector<E> v) : std::vector<E>(std::move(v)) {}
  // An empty list that is written as [] rather than null.
  static List Empty() {
    List l;
    l.filled_ = true;
    return l;
  }

  const std::vector<E>& Rep() const { return *this; }
  // Never filled: empty and not made by Empty() or decoded from [].
  bool IsNil() const { return this->empty() && !filled_; }
  void SetFilled() { filled_ = true; }

 private:
  bool filled_ = false;
};

template <class Tag, class E>
void EncodeJSON(JsonWriter& w, const List<Tag, E>& v) {
  if (v.IsNil()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const E& e : v) w.Value(e);
  w.EndArray();
}
// omitempty leaves out an empty list, filled or not (as for any Go slice).
template <class Tag, class E>
bool IsEmptyJSON(const List<Tag, E>& v) {
  return v.empty();
}
template <class Tag, class E>
Status DecodeJSON(JsonReader& r, List<Tag, E>& v) {
  if (r.ConsumeNull()) {
    v = List<Tag, E>();
    return Ok();
  }
  std::vector<E>& base = v;
  r.Read(base);
  v.SetFilled();
  return r.Err();
}

template <class Tag, class K, class V>
class NamedMap : public std::map<K, V> {
 public:
  using GoUnderlying = std::map<K, V>;
  static constexpr const char* kGoTypeName = Tag::kName;

  using std::map<K, V>::map;
  NamedMap() = default;
  explicit NamedMap(std::map<K, V> m) : std::map<K, V>(std::move(m)) {}
  const std::map<K, V>& Rep() const { return *this; }
};

template <class Tag, class K, class V>
bool IsEmptyJSON(const NamedMap<Tag, K, V>& m) {
  return m.empty();
}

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
