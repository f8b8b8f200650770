// Switches of the JSON-array codec. They are process-wide values with fixed defaults: no
// command-line flag or setting changes them, so readers see the defaults for the process's life.
#pragma once

#include <string_view>

namespace kavet::lattixinternal {

struct BoolSwitch {
  std::string_view name;
  bool value;  // the default, never changed
  std::string_view help;
};

extern const BoolSwitch lattix_enable_inline_low_index_extension_writes;
extern const BoolSwitch support_lattix_message_id;
// Read by NewLattixEncoder.
extern const BoolSwitch lattix_serialize_unsafe_64bit_ints_as_strings;

}  // namespace kavet::lattixinternal
