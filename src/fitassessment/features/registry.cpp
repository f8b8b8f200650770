#include "fitassessment/features/registry.h"

#include <unordered_map>

#include "cloud/trevanta/asset_frame.h"
#include "fitassessment/features/codec.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/tomcat/server.h"
#include "fitassessment/features/types.h"
#include "util/date/date.h"

namespace kavet::features {
namespace {

using AssetFrameRef = std::shared_ptr<trevanta::AssetFrame>;

struct Registry {
  std::vector<TypeMapEntry> entries;
  std::map<std::string, const TypeInfo*, std::less<>> by_id;
  std::unordered_map<const TypeInfo*, Codec> codecs;

  template <class T>
  void Add(std::string_view id) {
    const TypeInfo* t = &TypeOf<T>();
    entries.push_back({id, t});
    by_id.emplace(std::string(id), t);
    AddCodec<T>();
  }
  template <class T>
  void AddCodec() {
    codecs.emplace(&TypeOf<T>(), MakeCodec<T>());
  }
};

const Registry& TheRegistry() {
  static const Registry reg = [] {
    Registry r;
#define KAVET_REGISTER_FEATURE(Name, ...) r.Add<__VA_ARGS__>(k##Name);
    KAVET_FEATURE_REGISTRY(KAVET_REGISTER_FEATURE)
#undef KAVET_REGISTER_FEATURE
    // Plain values a source may hand out before conversion to the registered type.
    r.AddCodec<int8_t>();
    r.AddCodec<int16_t>();
    r.AddCodec<uint8_t>();
    r.AddCodec<uint16_t>();
    r.AddCodec<uint64_t>();
    r.AddCodec<float>();
    r.AddCodec<Bytes>();
    r.AddCodec<StringMap>();
    return r;
  }();
  return reg;
}

}  // namespace

const std::vector<TypeMapEntry>& TypeMapEntries() { return TheRegistry().entries; }

const std::map<std::string, const TypeInfo*, std::less<>>& TypeMap() {
  return TheRegistry().by_id;
}

const TypeInfo* ValueType(std::string_view id) {
  if (id.size() >= kFingerprintPrefix.size() && id.starts_with(kFingerprintPrefix)) {
    return &TypeOf<std::string>();
  }
  const auto& m = TheRegistry().by_id;
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

const Codec* CodecFor(const TypeInfo* type) {
  const auto& c = TheRegistry().codecs;
  auto it = c.find(type);
  return it == c.end() ? nullptr : &it->second;
}

const std::vector<std::string>& GuestRawDataTypes() {
  static const std::vector<std::string> types = {"GuestLinux", "GuestWindows"};
  return types;
}

}  // namespace kavet::features
