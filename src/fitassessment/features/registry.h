// The feature registry: the value type of every registered feature identifier, the rule that
// "Fingerprint-" identifiers are text, the raw data types that count as guest data, and the
// mapping of identifiers onto Linux artifact kinds. Built on first use, read-only afterwards:
// safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fitassessment/features/feature.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/value.h"

namespace kavet::features {

struct TypeMapEntry {
  std::string_view id;
  const TypeInfo* type;
};

// The 131 registered identifiers with their value types, in registry order.
const std::vector<TypeMapEntry>& TypeMapEntries();
// The same as a map.
const std::map<std::string, const TypeInfo*, std::less<>>& TypeMap();

inline constexpr std::string_view kFingerprintPrefix = "Fingerprint-";

// The value type of id: text for "Fingerprint-" identifiers, else the registry's entry, else
// nullptr.
const TypeInfo* ValueType(std::string_view id);

// The raw data types that count as guest-level data, in order.
const std::vector<std::string>& GuestRawDataTypes();

// The Linux artifact kind with the same text as id (any text is accepted).
inline InputType ToLDTInputType(std::string_view id) { return InputType(id); }

}  // namespace kavet::features
