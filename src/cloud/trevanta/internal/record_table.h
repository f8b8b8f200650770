// Internal to package trevanta: how the records' JSON tables are built. Only the package's
// codec units include this header; it declares every record's table so that each unit can
// nest records whose table another unit builds, and gives the out-of-line form of
// KAVET_JSON_FIELDS (same entries, same Go-style tags) whose instantiations stay in the unit
// that writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"
#include "cloud/trevanta/service_records.h"

namespace kavet::trevanta {

#define KAVET_TRV_DECLARE_TABLE(T) const ::kavet::jsoninternal::RecordInfo& KavetJsonRecord(const T*);
KAVET_TRV_NETWORK_RECORDS(KAVET_TRV_DECLARE_TABLE)
KAVET_TRV_PERFORMANCE_RECORDS(KAVET_TRV_DECLARE_TABLE)
KAVET_TRV_GUEST_OS_RECORDS(KAVET_TRV_DECLARE_TABLE)
KAVET_TRV_MACHINE_RECORDS(KAVET_TRV_DECLARE_TABLE)
KAVET_TRV_UNFILLED_RECORDS(KAVET_TRV_DECLARE_TABLE)
KAVET_TRV_FRAME_RECORDS(KAVET_TRV_DECLARE_TABLE)
KAVET_TRV_SERVICE_RECORDS(KAVET_TRV_DECLARE_TABLE)
#undef KAVET_TRV_DECLARE_TABLE

namespace recordinternal {

// What rule 3 (ForceSendFields, NullFields) needs to know of a member beyond its codec.
enum class Shape : uint8_t {
  kScalar,  // text, number, boolean, any JSON value
  kRecord,  // an optional record: never forced out when absent
  kList,    // forced when empty: []
  kMap,     // an object of texts: forced when empty: {}; "Member.key" entries apply
};

// A member's codec and shape; FieldInfo::ops points at `ops`, the first member.
struct ShapedOps {
  jsoninternal::Ops ops;
  Shape shape;
};
static_assert(std::is_standard_layout_v<ShapedOps>);

inline const ShapedOps& ShapedOf(const jsoninternal::FieldInfo& f) {
  return *reinterpret_cast<const ShapedOps*>(f.ops);
}

template <class M>
constexpr Shape ShapeOf() {
  if constexpr (std::is_same_v<M, StringMap>) return Shape::kMap;
  else if constexpr (jsoninternal::IsVector<M>::value) return Shape::kList;
  else if constexpr (jsoninternal::SliceOptional<M>) return Shape::kList;
  else if constexpr (jsoninternal::IsOptional<M>::value) return Shape::kRecord;
  else return Shape::kScalar;
}

// Number members (the usage samples', PostgreSqlSetting.realValue) read a JSON number or one
// of the strings "NaN", "Infinity", "-Infinity".
void DecodeLenientDouble(JsonReader& r, void* p);
inline constexpr ShapedOps kLenientDoubleOps = {
    {&jsoninternal::EncodeErased<double>, &DecodeLenientDouble, &jsoninternal::EmptyErased<double>,
     nullptr, nullptr, nullptr},
    Shape::kScalar};

// jsoninternal::kOps, without the ,string codecs where they cannot apply: records and lists
// would otherwise instantiate them for nothing.
template <class M>
constexpr jsoninternal::Ops OpsOf() {
  if constexpr (jsoninternal::QuotableField<M>()) {
    return jsoninternal::kOps<M>;
  } else {
    return {&jsoninternal::EncodeErased<M>, &jsoninternal::DecodeErased<M>,
            &jsoninternal::EmptyErased<M>, nullptr, nullptr, jsoninternal::RecordFn<M>()};
  }
}

template <class M>
inline constexpr ShapedOps kShapedOps = {OpsOf<M>(), ShapeOf<M>()};

// Builds one record's table, as jsoninternal::RecordBuilder does.
template <class C>
class TableBuilder {
 public:
  explicit TableBuilder(const char* name) { info_.name = name; }

  template <class M>
  void Member(M C::*member, const char* cpp_name, const char* tag = "") {
    const size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(&(sample_.*member)) -
                                              reinterpret_cast<const char*>(&sample_));
    const ShapedOps* ops = &kShapedOps<M>;
    if constexpr (std::is_same_v<M, double>) ops = &kLenientDoubleOps;
    jsoninternal::AddMember(info_, cpp_name, tag, offset, &ops->ops);
  }

  jsoninternal::RecordInfo Build() {
    jsoninternal::FinishRecord(info_);
    return std::move(info_);
  }

 private:
  C sample_{};
  jsoninternal::RecordInfo info_;
};

// Rule 3 around EncodeRecord: the plain encoding when both lists are empty.
void EncodeSteered(JsonWriter& w, const jsoninternal::RecordInfo& info, const void* obj,
                   const StringList& force, const StringList& nulls);
Result<std::string> Marshal(void (*encode)(JsonWriter&, const void*), const void* obj);
// A whole JSON text into a record (null leaves it unchanged).
::kavet::Status Unmarshal(std::string_view data, const jsoninternal::RecordInfo& info, void* obj);
// The reader hook of a record read alone: r holds exactly the value.
::kavet::Status DecodeAlone(JsonReader& r, const jsoninternal::RecordInfo& info, void* obj);

}  // namespace recordinternal

// KAVET_JSON_FIELDS, defined out of line (declared above for every record), plus the record's
// codec functions of record_base.h.
#define KAVET_TRV_JSON_FIELDS(Type, ...)                                                        \
  const ::kavet::jsoninternal::RecordInfo& KavetJsonRecord(const Type*) {                      \
    static const ::kavet::jsoninternal::RecordInfo kInfo = [] {                                 \
      ::kavet::trevanta::recordinternal::TableBuilder<Type> b(#Type);                           \
      __VA_OPT__(KAVET_JSON_FOR_EACH_(KAVET_JSON_ENTRY_, Type, __VA_ARGS__))                    \
      return b.Build();                                                                         \
    }();                                                                                        \
    return kInfo;                                                                               \
  }                                                                                             \
  void EncodeJSON(::kavet::JsonWriter& w, const Type& v) {                                      \
    ::kavet::trevanta::recordinternal::EncodeSteered(w, KavetJsonRecord(&v), &v,                \
                                                     v.ForceSendFields, v.NullFields);          \
  }                                                                                             \
  ::kavet::Result<std::string> MarshalJSON(const Type& v) {                                     \
    return ::kavet::trevanta::recordinternal::Marshal(                                          \
        [](::kavet::JsonWriter& w, const void* p) { EncodeJSON(w, *static_cast<const Type*>(p)); }, \
        &v);                                                                                    \
  }                                                                                             \
  ::kavet::Status UnmarshalJSON(std::string_view data, Type& v) {                               \
    return ::kavet::trevanta::recordinternal::Unmarshal(data, KavetJsonRecord(&v), &v);         \
  }

}  // namespace kavet::trevanta
