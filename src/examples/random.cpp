#include "examples/random.h"

namespace kavet::examples {

int64_t Rand::Intn(int64_t n) {
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
}

namespace {

// One engine per thread: no lock, and no two threads ever share an engine's state.
std::mt19937_64& threadEngine() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return engine;
}

}  // namespace

int64_t GlobalIntn(int64_t n) {
  return std::uniform_int_distribution<int64_t>(0, n - 1)(threadEngine());
}

void SeedGlobalSource(int64_t seed) {
  // Apart from the per-call stream of the same seed.
  threadEngine().seed(static_cast<uint64_t>(seed) ^ 0x9E3779B97F4A7C15ULL);
}

}  // namespace kavet::examples
