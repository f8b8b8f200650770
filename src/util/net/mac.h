// Reading hardware addresses from text, by the rules of Go's net.ParseMAC: IEEE 802 MAC-48,
// EUI-48, EUI-64 and 20-octet IP-over-InfiniBand addresses, written as hex pairs separated by
// ":" or "-" ("00:00:5e:00:53:01") or as dot-separated groups of four hex digits
// ("0000.5e00.5301"). Pure function, safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "util/net/ip.h"

namespace kavet::net {

// The address's bytes (6, 8 or 20). Any other text, mixed separators included, fails with
// "address <text>: invalid MAC address" ("invalid MAC address" for the empty text).
Result<HardwareAddr> ParseMAC(std::string_view s);

}  // namespace kavet::net
