// Arithmetic on a guest's figures, which may be absurd: results stop at the int64 limits
// instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace kavet::featureextractors::bash {

// The int64 limit on the side of `towards`'s sign.
inline int64_t Saturated(int64_t towards) {
  return towards > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? Saturated(b) : sum;
}

inline int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t diff = 0;
  return __builtin_sub_overflow(a, b, &diff) ? Saturated(b < 0 ? 1 : -1) : diff;
}

}  // namespace kavet::featureextractors::bash
