// IP addresses, masks, networks and hardware (MAC) addresses as byte sequences, with the text
// forms and parse rules of Go's net package: ParseIP gives the 16-byte form (IPv4 too), IPv4
// is shown dotted, IPv6 in its shortest colon form; no leading zeros and no zones are accepted.
// Values are plain data, safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"  // Bytes
#include "base/json.h"

namespace kavet::net {

// What the byte-sequence types below share: their bytes, converted to and from a plain byte
// list, and equality by bytes.
template <class Self>
class ByteSequence {
 public:
  using GoUnderlying = Bytes;
  ByteSequence() = default;
  explicit ByteSequence(Bytes b) : bytes_(std::move(b)) {}
  ByteSequence(std::initializer_list<uint8_t> b) : bytes_(b) {}

  const Bytes& bytes() const { return bytes_; }
  const Bytes& Rep() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }

  friend bool operator==(const Self& a, const Self& b) { return a.bytes() == b.bytes(); }

 protected:
  Bytes bytes_;
};

// An IP address: empty (no address), 4 bytes or 16 bytes.
class IP : public ByteSequence<IP> {
 public:
  static constexpr const char* kGoTypeName = "net.IP";
  using ByteSequence::ByteSequence;
  // The 16-byte IPv4-mapped form of a.b.c.d.
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // The 4-byte form of an IPv4 (or IPv4-mapped) address; empty otherwise.
  IP To4() const;
  // The 16-byte form; empty when the address has another length.
  IP To16() const;
  // Same address, whatever its length (4 or 16 bytes).
  bool Equal(const IP& other) const;

  // "<nil>" when empty, dotted for IPv4, RFC 5952 form for IPv6, "?" + hex for other lengths.
  std::string String() const;
  // The text written where the address is stored: "" when empty, else String(). Fails for a
  // length other than 0, 4 and 16.
  Result<std::string> MarshalText() const;
  // The inverse: "" gives no address; other text must parse with ParseIP.
  static Result<IP> UnmarshalText(std::string_view text);
};

// An empty IP when the text is not an IPv4 or IPv6 address.
IP ParseIP(std::string_view s);

// A network mask (bytes). Stored as base64 like any byte sequence.
class IPMask : public ByteSequence<IPMask> {
 public:
  static constexpr const char* kGoTypeName = "net.IPMask";
  using ByteSequence::ByteSequence;
  Bytes& mutable_bytes() { return bytes_; }
  // Hexadecimal digits, "<nil>" when empty.
  std::string String() const;
};

// An IP network: an address and its mask.
struct IPNet {
  static constexpr const char* kGoTypeName = "net.IPNet";
  ::kavet::net::IP IP;
  IPMask Mask;
  // "address/prefix length", or "address/hex mask" when the mask is not a prefix.
  std::string String() const;
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// A hardware address (bytes). Stored as base64 like any byte sequence.
class HardwareAddr : public ByteSequence<HardwareAddr> {
 public:
  static constexpr const char* kGoTypeName = "net.HardwareAddr";
  using ByteSequence::ByteSequence;
  Bytes& mutable_bytes() { return bytes_; }
  // Lower-case hexadecimal bytes separated by ":" ("00:50:56:01:02:03"); empty text when empty.
  std::string String() const;
};

// Stored forms: an IP is its text ("" when empty); masks and hardware addresses are base64
// (null when empty); a network is {"IP":...,"Mask":...}.
void EncodeJSON(JsonWriter& w, const IP& ip);
Status DecodeJSON(JsonReader& r, IP& ip);
void EncodeJSON(JsonWriter& w, const IPMask& m);
Status DecodeJSON(JsonReader& r, IPMask& m);
void EncodeJSON(JsonWriter& w, const HardwareAddr& a);
Status DecodeJSON(JsonReader& r, HardwareAddr& a);
inline bool IsEmptyJSON(const IP& ip) { return ip.empty(); }
inline bool IsEmptyJSON(const IPMask& m) { return m.empty(); }
inline bool IsEmptyJSON(const HardwareAddr& a) { return a.empty(); }
KAVET_JSON_FIELDS(IPNet, IP, Mask)

}  // namespace kavet::net
