// Typed reads of a feature in one call: TypedValue<T> gives the value when it has exactly type T
// (no conversion; values from the registry-aware getters already have the registered type),
// TypedValueRef<T> the same in place, TypedValueOrDefault<T> falls back to a default on any
// failure, Value gives the untyped value.
// Stateless; thread-safe as the getter is.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "fitassessment/features/getter.h"

namespace kavet::features {

// A typed value read in place: the feature is held, so the value stays valid (and unchanged)
// as long as the reference lives.
template <class T>
struct TypedRef {
  FeaturePtr feature;
  const T* value = nullptr;
  const T& operator*() const { return *value; }
  const T* operator->() const { return value; }
};

namespace typedinternal {
// Out of line: the hot path of every typed read stays small.
template <class T>
[[gnu::noinline, gnu::cold]] Error NotAssignable(const AnyValue& v) {
  return Errorf("expected '%s' of type '%s' to be assignable to '%s', but was not", v.String(),
                v.TypeName(), GoTypeName<T>());
}
}  // namespace typedinternal

// TypedValue without the copy, for large values read often (lists of processes, sockets).
template <class T>
Result<TypedRef<T>> TypedValueRef(const Context& ctx, const FeatureGetter& getter,
                                  std::string_view id) {
  auto f = getter.Get(ctx, id);
  if (!f) return f.error();
  static const AnyValue kNoValue;
  const AnyValue& v = *f ? (*f)->Value : kNoValue;
  if (const T* typed = v.Get<T>()) return TypedRef<T>{std::move(*f), typed};
  return typedinternal::NotAssignable<T>(v);
}

template <class T>
Result<T> TypedValue(const Context& ctx, const FeatureGetter& getter, std::string_view id) {
  auto ref = TypedValueRef<T>(ctx, getter, id);
  if (!ref) return ref.error();
  return **ref;
}

template <class T>
T TypedValueOrDefault(const Context& ctx, const FeatureGetter& getter, std::string_view id,
                      T def) {
  auto v = TypedValue<T>(ctx, getter, id);
  if (!v) return def;
  return std::move(*v);
}

inline Result<AnyValue> Value(const Context& ctx, const FeatureGetter& getter,
                              std::string_view id) {
  auto f = getter.Get(ctx, id);
  if (!f) return f.error();
  if (!*f) return AnyValue();
  return (*f)->Value;
}

}  // namespace kavet::features
