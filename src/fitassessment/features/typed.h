// Typed reads of a feature in one call: TypedValue<T> gives the value when it has exactly type T
// (no conversion; values from the registry-aware getters already have the registered type),
// TypedValueOrDefault<T> falls back to a default on any failure, Value gives the untyped value.
// Stateless; thread-safe as the getter is.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "fitassessment/features/getter.h"

namespace kavet::features {

template <class T>
Result<T> TypedValue(const Context& ctx, const FeatureGetter& getter, std::string_view id) {
  auto f = getter.Get(ctx, id);
  if (!f) return f.error();
  static const AnyValue kNoValue;
  const AnyValue& v = *f ? (*f)->Value : kNoValue;
  if (const T* typed = v.Get<T>()) return *typed;
  return Errorf("expected '%s' of type '%s' to be assignable to '%s', but was not", v.String(),
                v.TypeName(), GoTypeName<T>());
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
