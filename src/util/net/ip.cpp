/*
 * Parses and prints IP addresses, masks, networks and hardware addresses. ParseIP picks the family
 * from the first '.' or ':' in the text: ParseV4 reads strict dotted decimal, and ParseV6 reads
 * colon groups, at most one "::" and an optional trailing IPv4 part, then widens the "::". IPv4 is
 * kept in the 16-byte IPv4-mapped form that V4 builds, and To4 recognizes that prefix, so String
 * prints such addresses dotted. MarshalText, UnmarshalText and the JSON functions connect these
 * text forms to stored data.
 */
#include "util/net/ip.h"

#include <array>

namespace kavet::net {
namespace {

// The first 12 bytes of an IPv4-mapped address: V4 prepends them and To4 looks for them.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr char kHex[] = "0123456789abcdef";

std::string HexString(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Dotted decimal, each part 0-255 without leading zeros. Writes 4 bytes to out.
bool ParseV4(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked per digit, so "256" fails and a long run of digits cannot overflow v.
      if (v > 255) return false;
      ++i;
    }
    // Refuses a part of two or more digits that starts with 0, such as "010". A lone "0" passes.
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Text left after the fourth part, as in "1.2.3.4.", fails.
  return i == s.size();
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseV6(std::string_view s, uint8_t* ip) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;
  size_t i = 0;
  // A leading "::" sets the ellipsis at byte 0, and "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::copy(out.begin(), out.end(), ip);
      return true;
    }
  }
  int n = 0;  // bytes written
  while (n < 16) {
    // A hexadecimal group of up to 4 digits.
    size_t start = i;
    int v = 0;
    while (i < s.size() && HexVal(s[i]) >= 0 && i - start < 4) {
      v = v * 16 + HexVal(s[i]);
      ++i;
    }
    if (i == start) return false;
    // For "12345::", four digits are read and a fifth hex digit follows, so the text is refused.
    if (i < s.size() && HexVal(s[i]) >= 0) return false;  // more than 4 digits
    // An embedded IPv4 address ends the text.
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      if (!ParseV4(s.substr(start), &out[n])) return false;
      n += 4;
      i = s.size();
      break;
    }
    out[n] = static_cast<uint8_t>(v >> 8);
    out[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    // A single ':' at the end of the text fails.
    if (s[i] != ':' || i + 1 == s.size()) return false;
    ++i;
    // s[i] is in range because the check above ensured i + 1 < size.
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  // Widens the "::". For "fe80::1", n=4 and ellipsis=2, so shift=12 moves bytes 2-3 to 14-15 and
  // zeroes 2-13. The copy runs from the back so overlapping moves never overwrite unread bytes.
  if (n < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - n;
    for (int j = n - 1; j >= ellipsis; --j) out[j + shift] = out[j];
    for (int j = ellipsis; j < ellipsis + shift; ++j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  std::copy(out.begin(), out.end(), ip);
  return true;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Bytes out(kV4InV6Prefix, kV4InV6Prefix + 12);
  out.insert(out.end(), {a, b, c, d});
  return IP(std::move(out));
}

IP ParseIP(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      uint8_t v4[4];
      if (!ParseV4(s, v4)) return IP();
      return IP::V4(v4[0], v4[1], v4[2], v4[3]);
    }
    if (c == ':') {
      Bytes out(16);
      if (!ParseV6(s, out.data())) return IP();
      return IP(std::move(out));
    }
  }
  return IP();
}

IP IP::To4() const {
  if (bytes_.size() == 4) return *this;
  if (bytes_.size() == 16 && std::equal(kV4InV6Prefix, kV4InV6Prefix + 12, bytes_.begin())) {
    return IP(Bytes(bytes_.begin() + 12, bytes_.end()));
  }
  return IP();
}

IP IP::To16() const {
  if (bytes_.size() == 4) return V4(bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (bytes_.size() == 16) return *this;
  return IP();
}

bool IP::Equal(const IP& other) const {
  // Addresses of different lengths are both widened to 16 bytes. A length other than 4 or 16
  // widens to empty, which makes the result false.
  if (bytes_.size() == other.bytes_.size()) return bytes_ == other.bytes_;
  IP a = To16(), b = other.To16();
  return !a.empty() && a.bytes_ == b.bytes_;
}

std::string IP::String() const {
  if (bytes_.empty()) return "<nil>";
  IP v4 = To4();
  if (!v4.empty()) {
    const Bytes& b = v4.bytes_;
    return Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  // For example, the 3-byte address 01 02 03 prints as "?010203".
  if (bytes_.size() != 16) return '?' + HexString(bytes_);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = bytes_[2 * g] << 8 | bytes_[2 * g + 1];
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    // A strictly greater length keeps the first of equal runs, and a single zero group stays "0".
    // For 2001:db8:0:0:1:0:0:1, both zero runs have length 2, so the first wins:
    // "2001:db8::1:0:0:1".
    if (g - start > best_len && g - start >= 2) {
      best = start;
      best_len = g - start;
    }
  }
  std::string s;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      s += "::";
      // Together with the loop's ++g, this resumes after the run. The next group adds no ':'
      // because s already ends with one.
      g += best_len - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += Sprintf("%x", groups[g]);
  }
  return s;
}

Result<std::string> IP::MarshalText() const {
  // An empty address becomes "", which UnmarshalText turns back into an empty address.
  if (bytes_.empty()) return std::string();
  if (bytes_.size() != 4 && bytes_.size() != 16) {
    return Errorf("address %s: invalid IP address", HexString(bytes_));
  }
  return String();
}

Result<IP> IP::UnmarshalText(std::string_view text) {
  if (text.empty()) return IP();
  IP ip = ParseIP(text);
  if (ip.empty()) return Errorf("invalid IP address: %s", text);
  return ip;
}

std::string IPMask::String() const {
  if (bytes_.empty()) return "<nil>";
  return HexString(bytes_);
}

std::string IPNet::String() const {
  // The prefix length when the mask is a run of ones followed by zeros.
  int ones = 0;
  bool canonical = true, zero_seen = false;
  // Finds the prefix length. For example, ff ff ff 00 gives 24, while ff 00 ff 00 has a one after
  // a zero and prints as hex.
  for (uint8_t b : Mask.bytes()) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (b >> bit) & 1;
      if (one && zero_seen) canonical = false;
      if (one) ++ones;
      else zero_seen = true;
    }
  }
  // Without this, an empty mask would print as "/0".
  if (Mask.empty()) canonical = false;
  std::string ip = IP.String();
  if (!canonical) return ip + "/" + HexString(Mask.bytes());
  return ip + "/" + std::to_string(ones);
}

std::string HardwareAddr::String() const {
  std::string s;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i) s += ':';
    s += kHex[bytes_[i] >> 4];
    s += kHex[bytes_[i] & 15];
  }
  return s;
}

void EncodeJSON(JsonWriter& w, const IP& ip) {
  auto text = ip.MarshalText();
  // The failure is recorded on the writer and null is written in place of the text.
  if (!text) {
    w.Fail(Errorf("json: error calling MarshalText for type net.IP: %w", text.error()));
    w.Null();
    return;
  }
  w.String(*text);
}

Status DecodeJSON(JsonReader& r, IP& ip) {
  // A JSON null leaves ip unchanged.
  if (r.ConsumeNull()) return Ok();
  std::string text;
  r.Read(text);
  if (r.Err()) return r.Err();
  auto parsed = IP::UnmarshalText(text);
  if (!parsed) return parsed.error();
  ip = std::move(*parsed);
  return Ok();
}

void EncodeJSON(JsonWriter& w, const IPMask& m) { w.Value(m.bytes()); }
Status DecodeJSON(JsonReader& r, IPMask& m) { return r.Read(m.mutable_bytes()); }
void EncodeJSON(JsonWriter& w, const HardwareAddr& a) { w.Value(a.bytes()); }
Status DecodeJSON(JsonReader& r, HardwareAddr& a) { return r.Read(a.mutable_bytes()); }

}  // namespace kavet::net
