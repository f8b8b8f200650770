/*
 * Defines the codec's three process-wide switches, each a name, a fixed default and help text.
 * Only the inline writes of low-numbered extensions default to on; the message-ID switch and the
 * switch that writes unsafe 64-bit integers as strings both default to off.
 */
#include "jsonarray/lattixinternal/lattixinternal.h"

namespace kavet::lattixinternal {

const BoolSwitch lattix_enable_inline_low_index_extension_writes{
    "lattix_enable_inline_low_index_extension_writes", true,
    "If enabled, extensions with low extension numbers will be written inline in the wireformat "
    "instead of sparse object storage."};

const BoolSwitch support_lattix_message_id{
    "support_lattix_message_id", false,
    "If enabled, message ID option defined in the proto is expected to be the first element in "
    "the serialized array."};

const BoolSwitch lattix_serialize_unsafe_64bit_ints_as_strings{
    "lattix_serialize_unsafe_64bit_ints_as_strings", false,
    "If enabled, 64-bit integer values outside of the JavaScript safe integer range will be "
    "serialized as strings."};

}  // namespace kavet::lattixinternal
