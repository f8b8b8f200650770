// IPv4 addresses as the IP range scanner, the store and the API share them: one unsigned 32-bit
// integer, first octet in the most significant byte, so numeric order is address order.
// Parsing follows the standard IP text rules (dotted decimal without leading zeros, IPv6 text
// of which only IPv4-mapped addresses convert). Values are plain data; functions are reentrant.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/net/ip.h"

namespace kavet::ip {

class IPv4Addr {
 public:
  constexpr IPv4Addr() = default;
  constexpr explicit IPv4Addr(uint32_t value) : value_(value) {}

  constexpr uint32_t Uint32() const { return value_; }

  // Dotted decimal, no leading zeros.
  std::string String() const;
  // The next address; fails at 255.255.255.255.
  Result<IPv4Addr> Next() const;
  // The four bytes in network order.
  std::array<uint8_t, 4> ToIP() const;

  friend constexpr auto operator<=>(IPv4Addr a, IPv4Addr b) = default;

 private:
  uint32_t value_ = 0;
};

// Reads an IP address text with net::ParseIP and converts it; fails with "invalid IPV4 format:
// %s" naming the parsed address's text form, or "<nil>" when the text is no IP address at all.
Result<IPv4Addr> Parse(std::string_view text);

// Converts 4-byte addresses and 16-byte IPv4-mapped addresses.
Result<IPv4Addr> FromNetIP(const net::IP& address);

}  // namespace kavet::ip
