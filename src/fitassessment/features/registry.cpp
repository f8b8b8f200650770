/*
 * Builds one process-wide registry on first use: the table of feature identifiers and value types
 * filled in four parts, a sorted map and a hash map over the same identifiers, and a codec table
 * keyed by type descriptor. ValueType answers from the hash map once the fingerprint prefix is
 * ruled out, and CodecFor finds a type's JSON codec. Nothing changes the registry after
 * construction, and the function-local static makes first-use construction happen once even under
 * concurrent callers.
 */
#include "fitassessment/features/registry.h"

#include <string_view>
#include <unordered_map>

#include "fitassessment/features/codec.h"
#include "fitassessment/features/registry_slice.h"

namespace kavet::features {
namespace {

struct Registry {
  std::vector<TypeMapEntry> entries;
  std::map<std::string, const TypeInfo*, std::less<>> by_id;
  // by_id hashed, over its own keys: ValueType runs for every feature read of every rule.
  std::unordered_map<std::string_view, const TypeInfo*> by_id_hashed;
  registryinternal::CodecTable codecs;

  template <class T>
  void AddCodec() {
    // emplace keeps a codec already stored for the type, so adding a type that a part has already
    // filled changes nothing.
    codecs.emplace(&TypeOf<T>(), MakeCodec<T>());
  }
};

const Registry& TheRegistry() {
  static const Registry reg = [] {
    Registry r;
    // Each part assigns entries[i] by position, so every slot must exist before any part runs.
    r.entries.resize(registryinternal::kRegisteredCount);
    registryinternal::FillPart<0>(r.entries, r.codecs);
    registryinternal::FillPart<1>(r.entries, r.codecs);
    registryinternal::FillPart<2>(r.entries, r.codecs);
    registryinternal::FillPart<3>(r.entries, r.codecs);
    static_assert(registryinternal::kParts == 4);
    // If an identifier repeats, emplace keeps its first entry.
    for (const TypeMapEntry& e : r.entries) r.by_id.emplace(std::string(e.id), e.type);
    // The keys are views into by_id's own strings, which std::map nodes keep in place; by_id must
    // therefore be complete first and never change afterwards.
    for (const auto& [id, type] : r.by_id) r.by_id_hashed.emplace(id, type);
    // Plain values a source may hand out before conversion to the registered type.
    r.AddCodec<int8_t>();
    r.AddCodec<int16_t>();
    r.AddCodec<uint8_t>();
    r.AddCodec<uint16_t>();
    r.AddCodec<uint64_t>();
    r.AddCodec<float>();
    r.AddCodec<Bytes>();
    // The plain lists and maps of the registered list and map types (stored null when empty).
    r.AddCodec<std::vector<std::string>>();
    r.AddCodec<std::vector<DiskPartitionInfo>>();
    r.AddCodec<std::vector<InventoryPerfSample>>();
    r.AddCodec<std::vector<IISVirtualDirectory>>();
    r.AddCodec<std::map<std::string, std::string>>();
    r.AddCodec<std::map<std::string, int64_t>>();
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
  // The prefix match is case-sensitive: "Fingerprint-" alone gives text, while "fingerprint-X" and
  // "Fingerprint" fall through to the registry lookup.
  if (id.size() >= kFingerprintPrefix.size() && id.starts_with(kFingerprintPrefix)) {
    return &TypeOf<std::string>();
  }
  const auto& m = TheRegistry().by_id_hashed;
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
