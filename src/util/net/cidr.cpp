#include "util/net/cidr.h"

#include <string>

namespace kavet::net {

namespace {

constexpr int kBig = 0xFFFFFF;

Error cidrError(std::string_view s) { return NewError("invalid CIDR address: " + std::string(s)); }

// Leading decimal digits of s: the number, how many characters it took, and whether it read
// (at least one digit, below kBig).
bool dtoi(std::string_view s, int& n, size_t& used) {
  n = 0;
  for (used = 0; used < s.size() && s[used] >= '0' && s[used] <= '9'; ++used) {
    n = n * 10 + (s[used] - '0');
    if (n >= kBig) return false;
  }
  return used != 0;
}

IPMask cidrMask(int ones, int bits) {
  IPMask m;
  Bytes& b = m.mutable_bytes();
  b.assign(static_cast<size_t>(bits / 8), 0);
  for (size_t i = 0; i < b.size() && ones > 0; ++i, ones -= 8) {
    b[i] = ones >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - ones));
  }
  return m;
}

// The address with the mask applied: an IPv4-mapped address and a 4-byte mask give a 4-byte
// network, as Go's IP.Mask does.
IP applyMask(const IP& ip, const IPMask& mask) {
  Bytes a = ip.bytes();
  const Bytes& m = mask.bytes();
  if (m.size() == 4 && a.size() == 16) {
    IP v4 = ip.To4();
    if (!v4.empty()) a = v4.bytes();
  }
  if (a.size() != m.size()) return IP();
  for (size_t i = 0; i < a.size(); ++i) a[i] &= m[i];
  return IP(std::move(a));
}

}  // namespace

Result<CIDR> ParseCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return cidrError(s);
  const std::string_view addr = s.substr(0, slash);
  const std::string_view prefix = s.substr(slash + 1);

  IP ip = ParseIP(addr);
  if (ip.empty()) return cidrError(s);
  // The text's own family sets the width: "::ffff:1.2.3.4" is a 128-bit address.
  const size_t sep = addr.find_first_of(".:");
  const int bits = addr[sep] == '.' ? 32 : 128;

  int ones = 0;
  size_t used = 0;
  if (!dtoi(prefix, ones, used) || used != prefix.size() || ones > bits) return cidrError(s);

  CIDR out;
  out.Net.Mask = cidrMask(ones, bits);
  out.Net.IP = applyMask(ip, out.Net.Mask);
  out.IP = std::move(ip);
  return out;
}

}  // namespace kavet::net
