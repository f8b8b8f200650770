// Unsigned decimal parsing with the rules and error texts of the number parser the collected
// counters were first read with: ASCII digits only, no sign, a 64-bit range check, and
// messages such as `strconv.ParseUint: parsing "x": invalid syntax`. Reentrant.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace kavet::artifacts::internal {

inline Result<uint64_t> ParseUint64(std::string_view s) {
  auto fail = [&](const char* why) {
    return Errorf("strconv.ParseUint: parsing %s: %s", Quote(s), why);
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return fail("value out of range");
    n = n * 10 + d;
  }
  return n;
}

}  // namespace kavet::artifacts::internal
