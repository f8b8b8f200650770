#include "shared/collect/scanner/ip/ip.h"

#include "base/format.h"

namespace kavet::ip {

std::string IPv4Addr::String() const {
  auto b = ToIP();
  return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

Result<IPv4Addr> IPv4Addr::Next() const {
  if (value_ == UINT32_MAX) return NewError("Reacehed Max addresses capacity (2^32)");
  return IPv4Addr(value_ + 1);
}

std::array<uint8_t, 4> IPv4Addr::ToIP() const {
  return {static_cast<uint8_t>(value_ >> 24), static_cast<uint8_t>(value_ >> 16),
          static_cast<uint8_t>(value_ >> 8), static_cast<uint8_t>(value_)};
}

Result<IPv4Addr> FromNetIP(const net::IP& address) {
  net::IP v4 = address.To4();
  if (v4.empty()) return Errorf("invalid IPV4 format: %s", address.String());
  const Bytes& b = v4.bytes();
  return IPv4Addr(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
}

Result<IPv4Addr> Parse(std::string_view text) { return FromNetIP(net::ParseIP(text)); }

}  // namespace kavet::ip
