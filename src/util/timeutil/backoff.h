// Randomised exponential backoff delays for retry loops. `backoff` is a pure function of its
// arguments and one draw from a process-wide random source; safe to call from any thread.
#pragma once

#include <cstdint>

#include "base/format.h"  // Duration

namespace kavet::timeutil {

// The delay after `retries` retries: base grown by `factor` per retry up to `max`, then reduced
// by a random share of up to `range` of itself, and never below `base`.
Duration backoff(Duration base, Duration max, uint64_t retries, double factor, double range);

}  // namespace kavet::timeutil
