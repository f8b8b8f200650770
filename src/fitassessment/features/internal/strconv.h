// Decimal integer parsing with the rules and error texts of the number parser the collected
// data was first read with: an optional sign, ASCII digits only, a range check per bit width,
// and messages such as `strconv.Atoi: parsing "x": invalid syntax`. Reentrant.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace kavet::features::internal {

// Parses `s` as a signed decimal of `bits` bits (8..64). `fn` names the parser in the error
// ("ParseInt", "Atoi").
inline Result<int64_t> ParseDecimal(std::string_view s, int bits, const char* fn) {
  auto fail = [&](const char* why) {
    return Errorf("strconv.%s: parsing %s: %s", fn, Quote(s), why);
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  const uint64_t max_unsigned = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (max_unsigned - d) / 10) return fail("value out of range");
    n = n * 10 + d;
  }
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && n >= cutoff) return fail("value out of range");
  if (neg && n > cutoff) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace kavet::features::internal
