// Parsing of "address/prefix" texts with the rules of Go's net.ParseCIDR: the address as
// ParseIP reads it (no zone), a decimal prefix length of at most 32 bits for IPv4 text and 128
// for IPv6 text. Stateless; any thread may call.
#pragma once

#include <string_view>

#include "base/error.h"
#include "util/net/ip.h"

namespace kavet::net {

// The address as written (16-byte form) and its network: the address with the host bits
// cleared and the prefix mask (4 bytes each for IPv4 text, 16 for IPv6).
struct CIDR {
  ::kavet::net::IP IP;
  IPNet Net;
};

// Error: "invalid CIDR address: <s>".
Result<CIDR> ParseCIDR(std::string_view s);

}  // namespace kavet::net
