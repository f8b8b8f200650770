// The two sources of randomness the example generator draws from: `Rand`, seeded per call and
// owned by one generator (not for concurrent use), and the process-wide source, one engine per
// thread, which any thread may draw from at any time.
#pragma once

#include <cstdint>
#include <random>

namespace kavet::examples {

class Rand {
 public:
  explicit Rand(int64_t seed) : engine_(static_cast<uint64_t>(seed)) {}
  // A uniform integer from [0, n); n must be positive.
  int64_t Intn(int64_t n);

 private:
  std::mt19937_64 engine_;
};

// A uniform integer from [0, n) from the calling thread's engine, seeded once per thread from
// the system's entropy; n must be positive.
int64_t GlobalIntn(int64_t n);

// Reseeds the calling thread's engine of the process-wide source, so that a seeded example
// drawn afterwards on this thread comes out the same every time (the developer driver does
// this when given a seed).
void SeedGlobalSource(int64_t seed);

}  // namespace kavet::examples
