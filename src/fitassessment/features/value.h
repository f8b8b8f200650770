// Feature values of any type behind one handle: `AnyValue` holds an immutable value with a
// descriptor (`TypeInfo`) of its type as the data model sees it: the Go-style name
// ("features.PlatformType", "[]string"), the underlying representation and the conversions
// (`ConvertTo`: same representation, numeric casts, text <-> bytes). Exact-type checks compare
// descriptors. Values are never changed once built: copy freely, use from any thread.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "fitassessment/features/named.h"

namespace kavet::features {

class AnyValue;

enum class GoKind : uint8_t {
  kBool, kInt, kInt8, kInt16, kInt32, kInt64, kUint, kUint8, kUint16, kUint32, kUint64,
  kFloat32, kFloat64, kString, kSlice, kMap, kStruct, kPointer, kInterface,
};

// A number on its way between numeric types.
struct Number {
  enum class Tag : uint8_t { kInt, kUint, kFloat } tag = Tag::kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

using ValueData = std::shared_ptr<const void>;

struct TypeInfo {
  std::string name;        // as %T prints it
  std::string underlying;  // two types convert when these are equal (and rep is the same)
  GoKind kind;
  const TypeInfo* rep;     // the C++ representation shared by types of this underlying type
  // A copy of the value (`const T*`) as its representation type, and back.
  ValueData (*to_rep)(const void* value);
  ValueData (*from_rep)(const void* rep_value);
  // Numbers only (kind kInt..kFloat64).
  Number (*to_number)(const void* value);
  ValueData (*from_number)(const Number& n);  // null: out of the target's range
  // Go's %v form.
  std::string (*format)(const void* value);
};

template <class T>
const TypeInfo& TypeOf();

namespace valueinternal {

// The data model's lists and maps (ListOf, MapOf) count as Go slices and maps, as do the plain
// standard containers.
template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type {};
template <class E> struct IsVector<ListOf<E>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V> struct IsMap<MapOf<K, V>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class E> struct IsOptional<std::optional<E>> : std::true_type {};
template <class T> struct IsShared : std::false_type {};
template <class E> struct IsShared<std::shared_ptr<E>> : std::true_type {};

// A named type over another: `using GoUnderlying = U;`, `const U& Rep() const`, `T(U)`.
template <class T>
concept Named = requires(const T& t) {
  typename T::GoUnderlying;
  { t.Rep() } -> std::convertible_to<const typename T::GoUnderlying&>;
};

// Types that cannot hold a kGoTypeName (enumerations, others' records) name themselves through
// an ADL function `const char* KavetGoTypeName(const T*)`.
template <class T>
concept NamedByFunction = requires(const T* p) {
  { KavetGoTypeName(p) } -> std::convertible_to<const char*>;
};

template <class T>
concept HasGoName = requires { T::kGoTypeName; };

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

}  // namespace valueinternal

// The Go-style name of T.
template <class T>
std::string GoTypeName() {
  using namespace valueinternal;
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, int32_t>) return "int32";
  else if constexpr (HasGoName<U>) return U::kGoTypeName;
  else if constexpr (requires { U::GoName(); }) return U::GoName();
  else if constexpr (NamedByFunction<U>) return KavetGoTypeName(static_cast<const U*>(nullptr));
  else if constexpr (std::is_same_v<U, Time>) return "time.Time";
  else if constexpr (std::is_same_v<U, Error>) return "*errors.errorString";
  else if constexpr (std::is_same_v<U, Bytes>) return "[]uint8";
  else if constexpr (IsVector<U>::value) return "[]" + GoTypeName<typename U::value_type>();
  else if constexpr (IsMap<U>::value)
    return "map[" + GoTypeName<typename U::key_type>() + "]" +
           GoTypeName<typename U::mapped_type>();
  else if constexpr (IsOptional<U>::value) return '*' + GoTypeName<typename U::value_type>();
  else if constexpr (IsShared<U>::value) return '*' + GoTypeName<typename U::element_type>();
  else return fmtinternal::TypeName<U>();
}

// Go's %v form of a value (records through their JSON form).
template <class T>
std::string FormatV(const T& v);

namespace valueinternal {

template <class T>
constexpr GoKind KindOf() {
  if constexpr (std::is_same_v<T, bool>) return GoKind::kBool;
  else if constexpr (std::is_same_v<T, int8_t>) return GoKind::kInt8;
  else if constexpr (std::is_same_v<T, int16_t>) return GoKind::kInt16;
  else if constexpr (std::is_same_v<T, int32_t>) return GoKind::kInt32;
  else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long>)
    return GoKind::kInt64;
  else if constexpr (std::is_same_v<T, uint8_t>) return GoKind::kUint8;
  else if constexpr (std::is_same_v<T, uint16_t>) return GoKind::kUint16;
  else if constexpr (std::is_same_v<T, uint32_t>) return GoKind::kUint32;
  else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>)
    return GoKind::kUint64;
  else if constexpr (std::is_same_v<T, float>) return GoKind::kFloat32;
  else if constexpr (std::is_same_v<T, double>) return GoKind::kFloat64;
  else if constexpr (std::is_same_v<T, std::string>) return GoKind::kString;
  else if constexpr (std::is_same_v<T, Error>) return GoKind::kInterface;
  else if constexpr (IsVector<T>::value) return GoKind::kSlice;
  else if constexpr (IsMap<T>::value) return GoKind::kMap;
  else if constexpr (IsOptional<T>::value || IsShared<T>::value) return GoKind::kPointer;
  else return GoKind::kStruct;
}

inline bool IsNumberKind(GoKind k) { return k >= GoKind::kInt && k <= GoKind::kFloat64; }

// The representation of T: the underlying type of a named type (recursively), through
// pointers; T itself otherwise.
template <class T>
struct RepOf {
  using type = T;
  static ValueData To(const T& v) { return std::make_shared<const T>(v); }
  static ValueData From(const T& r) { return std::make_shared<const T>(r); }
};
template <Named T>
struct RepOf<T> {
  using type = typename RepOf<typename T::GoUnderlying>::type;
  static ValueData To(const T& v) { return RepOf<typename T::GoUnderlying>::To(v.Rep()); }
  static ValueData From(const type& r) {
    auto inner = RepOf<typename T::GoUnderlying>::From(r);
    return std::make_shared<const T>(
        T(*static_cast<const typename T::GoUnderlying*>(inner.get())));
  }
};
template <class T>
  requires std::is_enum_v<T>
struct RepOf<T> {
  using type = std::underlying_type_t<T>;
  static ValueData To(const T& v) { return std::make_shared<const type>(static_cast<type>(v)); }
  static ValueData From(const type& r) { return std::make_shared<const T>(static_cast<T>(r)); }
};
// A plain list or map is represented by the data model's own, which converts it and named
// collections of the same elements into each other without losing absent versus empty (a plain
// empty container counts as absent). Byte lists keep their own representation.
template <class E>
  requires(!std::is_same_v<E, uint8_t>)
struct RepOf<std::vector<E>> {
  using type = ListOf<E>;
  static ValueData To(const std::vector<E>& v) { return std::make_shared<const type>(v); }
  static ValueData From(const type& r) {
    return std::make_shared<const std::vector<E>>(static_cast<const std::vector<E>&>(r));
  }
};
template <class K, class V>
struct RepOf<std::map<K, V>> {
  using type = MapOf<K, V>;
  static ValueData To(const std::map<K, V>& m) { return std::make_shared<const type>(m); }
  static ValueData From(const type& r) {
    return std::make_shared<const std::map<K, V>>(static_cast<const std::map<K, V>&>(r));
  }
};
template <class E>
struct RepOf<std::optional<E>> {
  using type = std::optional<typename RepOf<E>::type>;
  static ValueData To(const std::optional<E>& v) {
    if (!v) return std::make_shared<const type>();
    auto inner = RepOf<E>::To(*v);
    return std::make_shared<const type>(*static_cast<const typename RepOf<E>::type*>(inner.get()));
  }
  static ValueData From(const type& r) {
    if (!r) return std::make_shared<const std::optional<E>>();
    auto inner = RepOf<E>::From(*r);
    return std::make_shared<const std::optional<E>>(*static_cast<const E*>(inner.get()));
  }
};

template <class T>
std::string UnderlyingName() {
  if constexpr (Named<T>) return UnderlyingName<typename T::GoUnderlying>();
  else if constexpr (std::is_enum_v<T>) return GoTypeName<std::underlying_type_t<T>>();
  else if constexpr (IsOptional<T>::value) return '*' + UnderlyingName<typename T::value_type>();
  else if constexpr (IsShared<T>::value) return '*' + UnderlyingName<typename T::element_type>();
  else if constexpr (KindOf<T>() == GoKind::kStruct || KindOf<T>() == GoKind::kInterface)
    return "struct " + GoTypeName<T>();  // records convert only to themselves
  else return GoTypeName<T>();
}

template <class T>
Number ToNumber(const void* p) {
  Number n;
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    using A = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                 std::type_identity<T>>::type;
    A v = static_cast<A>(*static_cast<const T*>(p));
    if constexpr (std::is_floating_point_v<A>) {
      n.tag = Number::Tag::kFloat;
      n.f = static_cast<double>(v);
    } else if constexpr (std::is_signed_v<A>) {
      n.tag = Number::Tag::kInt;
      n.i = static_cast<int64_t>(v);
    } else {
      n.tag = Number::Tag::kUint;
      n.u = static_cast<uint64_t>(v);
    }
  }
  return n;
}

// A numeric cast as Go does it: integers wrap to the target width, floats lose their fraction
// towards zero. A float outside the target integer's range (or NaN) gives null.
template <class T>
ValueData FromNumber(const Number& n) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    using A = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                 std::type_identity<T>>::type;
    A out{};
    if constexpr (std::is_floating_point_v<A>) {
      if (n.tag == Number::Tag::kInt) out = static_cast<A>(n.i);
      else if (n.tag == Number::Tag::kUint) out = static_cast<A>(n.u);
      else if constexpr (std::is_same_v<A, float>) {
        if (std::isfinite(n.f) && std::fabs(n.f) > std::numeric_limits<float>::max()) {
          out = n.f > 0 ? std::numeric_limits<float>::infinity()
                        : -std::numeric_limits<float>::infinity();
        } else {
          out = static_cast<float>(n.f);
        }
      } else {
        out = static_cast<A>(n.f);
      }
    } else if constexpr (std::is_same_v<A, bool>) {
      return nullptr;
    } else {
      if (n.tag == Number::Tag::kInt) out = static_cast<A>(n.i);
      else if (n.tag == Number::Tag::kUint) out = static_cast<A>(n.u);
      else {
        double t = std::trunc(n.f);
        constexpr double lo = static_cast<double>(std::numeric_limits<A>::min());
        // max + 1 is a power of two, exact in a double even for 64 bits.
        constexpr double hi = static_cast<double>(std::numeric_limits<A>::max() / 2 + 1) * 2.0;
        if (!(t >= lo && t < hi)) return nullptr;
        out = static_cast<A>(t);
      }
    }
    return std::make_shared<const T>(static_cast<T>(out));
  } else {
    (void)n;
    return nullptr;
  }
}

template <class T>
TypeInfo MakeTypeInfo() {
  using Rep = typename RepOf<T>::type;
  TypeInfo info;
  info.name = GoTypeName<T>();
  info.underlying = UnderlyingName<T>();
  if constexpr (std::is_enum_v<T>) info.kind = KindOf<std::underlying_type_t<T>>();
  else info.kind = KindOf<Rep>();
  if constexpr (std::is_same_v<Rep, T>) info.rep = nullptr;  // itself; set by TypeOf
  else info.rep = &TypeOf<Rep>();
  info.to_rep = [](const void* p) { return RepOf<T>::To(*static_cast<const T*>(p)); };
  info.from_rep = [](const void* p) { return RepOf<T>::From(*static_cast<const Rep*>(p)); };
  info.to_number = &ToNumber<T>;
  info.from_number = &FromNumber<T>;
  info.format = [](const void* p) { return FormatV(*static_cast<const T*>(p)); };
  return info;
}

}  // namespace valueinternal

template <class T>
const TypeInfo& TypeOf() {
  static_assert(std::is_same_v<T, std::remove_cvref_t<T>>);
  static const TypeInfo info = [] {
    TypeInfo i = valueinternal::MakeTypeInfo<T>();
    return i;
  }();
  return info;
}

// The type that carries the representation of `t` (t itself for unnamed types and records).
inline const TypeInfo& RepType(const TypeInfo& t) { return t.rep ? *t.rep : t; }

class AnyValue {
 public:
  AnyValue() = default;  // no value
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AnyValue> &&
             !std::is_same_v<std::remove_cvref_t<T>, Error> &&
             !std::is_same_v<std::remove_cvref_t<T>, std::string_view> &&
             !std::is_pointer_v<std::decay_t<T>> && !std::is_array_v<std::remove_cvref_t<T>>)
  AnyValue(T&& v)  // NOLINT: implicit, values are assigned like Go interface values
      : type_(&TypeOf<std::remove_cvref_t<T>>()),
        data_(std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(v))) {}
  // Texts are held as std::string, never as a view.
  AnyValue(const char* s) : AnyValue(std::string(s ? s : "")) {}  // NOLINT
  AnyValue(std::string_view s) : AnyValue(std::string(s)) {}       // NOLINT
  // An error held as a value (a fake source that fails). A named factory, not a constructor, so
  // that returning an Error where a Result<AnyValue> is expected always stays an error.
  static AnyValue OfError(Error e) {
    return FromData(&TypeOf<Error>(), std::make_shared<const Error>(std::move(e)));
  }

  // A value from a descriptor and data of that type (as the conversions produce them).
  static AnyValue FromData(const TypeInfo* type, ValueData data) {
    AnyValue v;
    v.type_ = type;
    v.data_ = std::move(data);
    return v;
  }

  bool HasValue() const { return type_ != nullptr; }
  const TypeInfo* Type() const { return type_; }
  const void* Data() const { return data_.get(); }
  const ValueData& SharedData() const { return data_; }

  // The value when it has exactly type T, else nullptr.
  template <class T>
  const T* Get() const {
    return type_ == &TypeOf<T>() ? static_cast<const T*>(data_.get()) : nullptr;
  }
  template <class T>
  bool Is() const {
    return type_ == &TypeOf<T>();
  }

  // Go's %v of the value; "<nil>" without one.
  std::string String() const { return type_ ? type_->format(data_.get()) : "<nil>"; }
  // Go's %T of the value; "<nil>" without one.
  std::string TypeName() const { return type_ ? type_->name : "<nil>"; }

 private:
  const TypeInfo* type_ = nullptr;
  ValueData data_;
};

// The value converted to `target` by the data model's rules: the same type unchanged; the same
// underlying representation (text and a text enumeration, a list and a named list of the same
// element, ...); a numeric cast between any two number types (a float outside an integer
// target's range does not convert); text to bytes and bytes to text. Null when the value has
// none or does not convert.
std::optional<AnyValue> ConvertTo(const AnyValue& v, const TypeInfo& target);

namespace valueinternal {
// Go's %v of a record from its JSON form: member values in order, separated by blanks, in
// braces; texts unquoted, null as <nil>.
std::string FormatRecordFromJSON(const Result<std::string>& json);
}  // namespace valueinternal

template <class T>
std::string FormatV(const T& v) {
  using namespace valueinternal;
  if constexpr (std::is_same_v<T, Error>) {
    return v.Message();
  } else if constexpr (Stringer<T>) {
    return v.String();
  } else if constexpr (!std::is_enum_v<T> && fmtinternal::FreeStringer<T>) {
    return String(v);  // a named collection with its own rendering
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                       std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return Sprintf("%v", v);
  } else if constexpr (std::is_enum_v<T>) {
    return Sprintf("%v", static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return "<nil>";
    if constexpr (Stringer<typename T::value_type>) return v->String();
    else if constexpr (KindOf<typename T::value_type>() == GoKind::kStruct) return '&' + FormatV(*v);
    else return FormatV(*v);
  } else if constexpr (IsShared<T>::value) {
    if (!v) return "<nil>";
    if constexpr (Stringer<typename T::element_type>) return v->String();
    else return '&' + FormatV(*v);
  } else if constexpr (Named<T>) {
    return FormatV(v.Rep());
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += FormatV(e);
    }
    return out + "]";
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, e] : v) entries.emplace_back(FormatV(k), FormatV(e));
    fmtinternal::AppendMapOrder(entries);
    std::string out = "map[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ' ';
      out += entries[i].first + ":" + entries[i].second;
    }
    return out + "]";
  } else if constexpr (jsoninternal::Record<T> || jsoninternal::EncodeHook<T>) {
    return FormatRecordFromJSON(ToJSON(v));
  } else {
    return '{' + GoTypeName<T>() + "}";
  }
}

}  // namespace kavet::features
