// Internal to the features package: the JSON codec of one value type behind a type-erased
// value, and the table lookup by type descriptor (registry.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "fitassessment/features/named.h"
#include "fitassessment/features/value.h"

namespace kavet::features {

struct Codec {
  Result<AnyValue> (*decode)(std::string_view json);
  Result<std::string> (*encode)(const AnyValue& v);
};

// The codec of a registered value type (or of a plain type a source may hand out), or nullptr.
const Codec* CodecFor(const TypeInfo* type);

namespace codecinternal {
std::false_type IsListBase(const void*);
template <class E>
std::true_type IsListBase(const ListOf<E>*);
// Lists of the data model, named or not.
template <class T>
inline constexpr bool kIsList = decltype(IsListBase(static_cast<const T*>(nullptr)))::value;
}  // namespace codecinternal

template <class T>
Codec MakeCodec() {
  Codec c;
  c.decode = [](std::string_view json) -> Result<AnyValue> {
    T v{};
    if constexpr (codecinternal::kIsList<T>) {
      // The list itself, without the detour of the list's decode hook.
      if (Status st = ValidateJSON(json); !st) return st.error();
      JsonReader r(json);
      if (!r.ConsumeNull()) {
        if (Status st = r.Read(static_cast<std::vector<typename T::value_type>&>(v)); !st) {
          return st.error();
        }
        v.SetFilled();
      }
    } else {
      if (Status st = FromJSON(json, v); !st) return st.error();
    }
    return AnyValue(std::move(v));
  };
  c.encode = [](const AnyValue& v) -> Result<std::string> {
    const T* p = v.Get<T>();
    if (!p) return NewError("json: value of another type");
    return ToJSON(*p);
  };
  return c;
}

}  // namespace kavet::features
