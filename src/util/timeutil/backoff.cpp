#include "util/timeutil/backoff.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace kavet::timeutil {
namespace {

// A uniform draw from [0, 1) built from 53 random bits, like a float64 source would give.
double RandomFloat64() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t bits;
  {
    std::lock_guard lock(mu);
    bits = gen() >> 11;
  }
  return static_cast<double>(bits) * 0x1p-53;
}

}  // namespace

Duration backoff(Duration base, Duration max, uint64_t retries, double factor, double range) {
  const double maximum = static_cast<double>(max.count());
  double d = static_cast<double>(base.count());
  while (d < maximum && retries > 0) {
    d *= factor;
    --retries;
  }
  if (d > maximum) d = maximum;
  d -= range * d * RandomFloat64();
  // A maximum near the int64 limit can round up to 2^63 as a double; keep the cast defined.
  constexpr double kLimit = 0x1p63;
  const int64_t ns = d >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
  const Duration result(ns);
  return result < base ? base : result;
}

}  // namespace kavet::timeutil
