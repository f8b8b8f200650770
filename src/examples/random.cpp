#include "examples/random.h"

namespace kavet::examples {

int64_t Rand::Intn(int64_t n) {
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
}

int64_t GlobalIntn(int64_t n) {
  // One engine per thread: no lock, and no two threads ever share an engine's state.
  thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine);
}

}  // namespace kavet::examples
