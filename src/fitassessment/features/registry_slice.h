// Internal to the features package: the registry's table of identifiers and value types and the
// JSON codecs of those types, filled in kParts units (registry_slice_N.cpp) so that no single
// unit instantiates the descriptors and codecs of every registered type. registry.cpp calls the
// parts once, at first use.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/trevanta/asset_frame.h"
#include "fitassessment/features/codec.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/registry.h"
#include "fitassessment/features/tomcat/server.h"
#include "fitassessment/features/types.h"
#include "util/date/date.h"

namespace kavet::features::registryinternal {

using CodecTable = std::unordered_map<const TypeInfo*, Codec>;
// A value type of the registry list.
using AssetFrameRef = std::shared_ptr<trevanta::AssetFrame>;

inline constexpr int kParts = 4;

#define KAVET_REGISTRY_COUNT_ONE(...) +1
inline constexpr int kRegisteredCount = 0 KAVET_FEATURE_REGISTRY(KAVET_REGISTRY_COUNT_ONE);
#undef KAVET_REGISTRY_COUNT_ONE

// Sets entries[i] (entries holds kRegisteredCount slots) and adds the codec of its type, for
// every registry position i with i % kParts == Part.
template <int Part>
void FillPart(std::vector<TypeMapEntry>& entries, CodecTable& codecs);

template <int Part, int Index, class T>
void FillIfInPart(std::vector<TypeMapEntry>& entries, CodecTable& codecs, std::string_view id) {
  if constexpr (Index % kParts == Part) {
    const TypeInfo* t = &TypeOf<T>();
    entries[Index] = {id, t};
    codecs.emplace(t, MakeCodec<T>());
  }
}

}  // namespace kavet::features::registryinternal

// The definition of FillPart<P>: each entry's position comes from __COUNTER__, counted from the
// start of this expansion.
#define KAVET_REGISTRY_FILL_ENTRY(Name, ...) \
  FillIfInPart<kPart, __COUNTER__ - kBase, __VA_ARGS__>(entries, codecs, k##Name);
#define KAVET_REGISTRY_DEFINE_PART(P)                                                    \
  namespace kavet::features::registryinternal {                                         \
  template <>                                                                            \
  void FillPart<P>(std::vector<TypeMapEntry> & entries, CodecTable & codecs) {           \
    constexpr int kPart = P;                                                             \
    constexpr int kBase = __COUNTER__ + 1;                                               \
    KAVET_FEATURE_REGISTRY(KAVET_REGISTRY_FILL_ENTRY)                                    \
    static_assert(__COUNTER__ - kBase == kRegisteredCount, "every entry has a position"); \
  }                                                                                      \
  }
