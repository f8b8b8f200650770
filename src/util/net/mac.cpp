/*
 * Parses hardware-address text into its bytes. The character at s[2] or s[4] picks the
 * colon/hyphen form or the dotted form, and the text's length fixes the octet count. hexPair then
 * reads each octet and checks that the character after it repeats the first separator, so mixed
 * separators fail.
 */
#include "util/net/mac.h"

#include <cstdint>
#include <string>

namespace kavet::net {
namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for any other character, which hexPair
// treats as failure.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the two hex digits at s[0..1]; when s goes on, s[2] must be the separator `sep`.
bool hexPair(std::string_view s, char sep, uint8_t& out) {
  if (s.size() < 2) return false;
  if (s.size() > 2 && s[2] != sep) return false;
  int hi = hexDigit(s[0]);
  int lo = hexDigit(s[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

bool validLength(size_t n) { return n == 6 || n == 8 || n == 20; }

Error invalidMAC(std::string_view s) {
  if (s.empty()) return NewError("invalid MAC address");
  return NewError("address " + std::string(s) + ": invalid MAC address");
}

}  // namespace

Result<HardwareAddr> ParseMAC(std::string_view s) {
  // The shortest form, six octets in dot notation, has 14 characters.
  if (s.size() < 14) return invalidMAC(s);
  HardwareAddr hw;
  Bytes& b = hw.mutable_bytes();
  if (s[2] == ':' || s[2] == '-') {
    // Pairs and separators take 3n-1 characters, so 17 characters give (17+1)/3 = 6 octets.
    if ((s.size() + 1) % 3 != 0) return invalidMAC(s);
    const size_t n = (s.size() + 1) / 3;
    if (!validLength(n)) return invalidMAC(s);
    b.resize(n);
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!hexPair(s.substr(x), s[2], b[i])) return invalidMAC(s);
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return invalidMAC(s);
    // Each four-digit group and its dot take 5 characters and hold 2 octets, so 14 characters give
    // 2*15/5 = 6.
    const size_t n = 2 * (s.size() + 1) / 5;
    if (!validLength(n)) return invalidMAC(s);
    b.resize(n);
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      if (!hexPair(s.substr(x, 2), 0, b[i]) || !hexPair(s.substr(x + 2), s[4], b[i + 1])) {
        return invalidMAC(s);
      }
    }
  } else {
    return invalidMAC(s);
  }
  return hw;
}

}  // namespace kavet::net
