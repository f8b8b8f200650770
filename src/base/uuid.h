// UUIDs: random version-4 UUIDs drawn from the kernel's CSPRNG (getrandom), written in the
// usual lower-case 8-4-4-4-12 form, and parsing of that form (either case). The program uses
// them as record IDs and action IDs. Values are plain data; NewUUID is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet {

class UUID {
 public:
  UUID() = default;  // the nil UUID, all zeros
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random UUID (version 4, RFC 4122 variant).
  static UUID NewRandom();
  // Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case).
  static Result<UUID> Parse(std::string_view s);

  std::string String() const;  // lower case
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const { return bytes_ == std::array<uint8_t, 16>{}; }

  friend bool operator==(const UUID& a, const UUID& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
};

// The text of a new random UUID.
std::string NewUUID();

// Whether s is a UUID in the 8-4-4-4-12 text form.
bool IsValidUUID(std::string_view s);

}  // namespace kavet
