// Printf-style formatting with Go's verbs, so messages read exactly as the system's texts:
// %v %s %d %q %t %T %x %X %f %e %g %c %o %b %w and %%, with flags (+ - # 0 space), width and
// precision ("%02d", "%-10s", "%.1f"). Bad verbs and missing arguments print Go's "%!d(...)"
// forms. Arguments: integers, floats, bool, texts, byte vectors, Error, Duration, optionals,
// vectors and maps (formatted element by element), and any type with a `String()` member or a
// free `String(x)` found by argument lookup. `Errorf` keeps the errors given to %w reachable.
// %T prints Go-style names; a class may give its own as `static constexpr const char*
// kGoTypeName`.
// Thread safety: all functions are reentrant.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kavet {

using Duration = std::chrono::nanoseconds;
using Bytes = std::vector<uint8_t>;

// Go strconv.Quote: double-quoted, Go escapes, \x for invalid UTF-8, printable Unicode kept.
std::string Quote(std::string_view s);

namespace fmtinternal {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

struct Arg;
using CustomFn = void (*)(std::string& out, const void* obj, char verb, const Spec& spec);
using TypeNameFn = std::string (*)();

struct Arg {
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kFloat32, kString, kBytes, kError,
                    kDuration, kCustom };
  Kind kind = Kind::kNil;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  std::string_view s;            // kString, kBytes (raw bytes)
  const Error* err = nullptr;    // kError
  const void* obj = nullptr;     // kCustom
  CustomFn custom = nullptr;     // kCustom: writes the value for a verb
  bool stringer = false;         // kCustom: a text-like value (String()), so %s and %q apply
  bool has_int = false;          // kCustom enumeration: `i` holds its number for %d
  TypeNameFn type_name = nullptr;
  Arg() : i(0) {}
};

// Appends one argument for one verb, with Go's rules; used by container formatters.
void AppendArg(std::string& out, const Arg& arg, char verb, const Spec& spec);

template <class T>
std::string TypeName();

template <class T>
concept MemberStringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept FreeStringer = !MemberStringer<T> && requires(const T& t) {
  { String(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoTypeName = requires { T::kGoTypeName; };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v);

std::string DemangledName(const char* mangled);
void AppendMapOrder(std::vector<std::pair<std::string, std::string>>& entries);

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
    return "string";
  else if constexpr (std::is_same_v<U, Error>) return "error";
  else if constexpr (std::is_same_v<U, Duration>) return "time.Duration";
  else if constexpr (std::is_same_v<U, Bytes>) return "[]uint8";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, int>) return "int";  // Go's default integer
  else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>) return "int64";
  else if constexpr (std::is_same_v<U, uint8_t> || std::is_same_v<U, char>) return "uint8";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<U, uint64_t> || std::is_same_v<U, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<U, std::nullptr_t>) return "<nil>";
  else if constexpr (HasGoTypeName<U>) return U::kGoTypeName;
  else if constexpr (IsVector<U>::value) return "[]" + TypeName<typename U::value_type>();
  else if constexpr (IsMap<U>::value)
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  else if constexpr (IsOptional<U>::value) return "*" + TypeName<typename U::value_type>();
  else if constexpr (std::is_pointer_v<U>) return "*" + TypeName<std::remove_pointer_t<U>>();
  else return DemangledName(typeid(U).name());
}

template <class C>
void FormatSequence(std::string& out, const void* obj, char verb, const Spec& spec) {
  const C& c = *static_cast<const C*>(obj);
  out += '[';
  bool first = true;
  for (const auto& e : c) {
    if (!first) out += ' ';
    first = false;
    AppendArg(out, MakeArg(e), verb, spec);
  }
  out += ']';
}

template <class M>
void FormatMap(std::string& out, const void* obj, char verb, const Spec& spec) {
  const M& m = *static_cast<const M*>(obj);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) {
    std::string ks, vs;
    AppendArg(ks, MakeArg(k), verb, spec);
    AppendArg(vs, MakeArg(v), verb, spec);
    entries.emplace_back(std::move(ks), std::move(vs));
  }
  AppendMapOrder(entries);
  out += "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ' ';
    out += entries[i].first;
    out += ':';
    out += entries[i].second;
  }
  out += ']';
}

template <class O>
void FormatOptional(std::string& out, const void* obj, char verb, const Spec& spec) {
  const O& o = *static_cast<const O*>(obj);
  if (!o) {
    out += "<nil>";
    return;
  }
  AppendArg(out, MakeArg(*o), verb, spec);
}

template <class T>
void FormatStringer(std::string& out, const void* obj, char verb, const Spec& spec) {
  const T& t = *static_cast<const T*>(obj);
  std::string text;
  if constexpr (MemberStringer<T>) text = t.String();
  else text = String(t);
  Arg a;
  a.kind = Arg::Kind::kString;
  a.s = text;
  a.type_name = &TypeName<T>;
  AppendArg(out, a, verb, spec);
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.type_name = &TypeName<U>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (std::is_enum_v<U> && !FreeStringer<U>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_enum_v<U>) {
    // An enumeration with a String(): text for %v/%s/%q, its number for %d.
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.custom = &FormatStringer<U>;
    a.stringer = true;
    a.has_int = true;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_same_v<U, float>) {
    a.kind = Arg::Kind::kFloat32;
    a.f = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    a.kind = Arg::Kind::kString;
    a.s = v;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    a.kind = Arg::Kind::kString;
    a.s = v ? std::string_view(v) : std::string_view();
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    a.kind = Arg::Kind::kString;
    a.s = std::string_view(v);
    a.type_name = &TypeName<std::string>;
  } else if constexpr (std::is_same_v<U, Bytes>) {
    a.kind = Arg::Kind::kBytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = Arg::Kind::kError;
    a.err = &v;
  } else if constexpr (std::is_same_v<U, Duration>) {
    a.kind = Arg::Kind::kDuration;
    a.i = v.count();
  } else if constexpr (MemberStringer<U> || FreeStringer<U>) {
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.custom = &FormatStringer<U>;
    a.stringer = true;
  } else if constexpr (IsOptional<U>::value) {
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.custom = &FormatOptional<U>;
  } else if constexpr (IsMap<U>::value) {
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.custom = &FormatMap<U>;
  } else if constexpr (IsVector<U>::value) {
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.custom = &FormatSequence<U>;
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      a.kind = Arg::Kind::kNil;
    } else {
      a.kind = Arg::Kind::kUint;
      a.u = reinterpret_cast<uintptr_t>(v);
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it a String() member");
  }
  return a;
}

// The formatter behind Sprintf and Errorf. With `wrapped` set, %w is allowed and the errors
// it names are appended there.
std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<Error>* wrapped);

}  // namespace fmtinternal

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmtinternal::Format(format, {}, nullptr);
  } else {
    const fmtinternal::Arg list[] = {fmtinternal::MakeArg(args)...};
    return fmtinternal::Format(format, list, nullptr);
  }
}

// Builds an error from a Go-verb format. Errors given to %w stay reachable through Is/As.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string msg;
  if constexpr (sizeof...(Args) == 0) {
    msg = fmtinternal::Format(format, {}, &wrapped);
  } else {
    const fmtinternal::Arg list[] = {fmtinternal::MakeArg(args)...};
    msg = fmtinternal::Format(format, list, &wrapped);
  }
  if (wrapped.empty()) return NewError(std::move(msg));
  return WrapError(std::move(msg), std::move(wrapped));
}

}  // namespace kavet
