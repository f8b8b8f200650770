// Runs an operation again until it succeeds, its error is not worth retrying, the context ends
// or a budget of attempts is spent, waiting an exponentially growing, randomised delay between
// attempts. Attempts run one at a time on the caller's thread; each failure that is retried is
// logged at verbosity 2 on the context's logger.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavet::retry {

using Attempts = uint64_t;
inline constexpr Attempts UnlimitedAttempts = 0;

struct BackoffPolicy {
  Duration BaseDelay{0};
  Duration MaxDelay{0};
  Attempts MaxAttempts = UnlimitedAttempts;
};

// True when the operation is to be tried again after this error.
using ShouldRetry = std::function<bool(const Error&)>;

// The ShouldRetry that retries every error.
bool Always(const Error& err);

// Runs op until it succeeds (success), shouldRetry rejects its error (that error), the budget
// is spent ("retry budget exhausted (%d attempts): %w", wrapping the last error) or ctx ends
// (ctx's error). An empty shouldRetry retries every error.
Status WithPolicy(const Context& ctx, const ShouldRetry& shouldRetry, const BackoffPolicy& policy,
                  const std::function<Status()>& op);

// A replacement for the waiting function: gives a channel that receives one time value once
// the duration has passed.
using TimeAfterFunc = std::function<std::shared_ptr<Channel<Time>>(Duration)>;

// A child of ctx under which WithPolicy waits with f instead of a real timer (for tests).
Context WithTimeAfter(const Context& ctx, TimeAfterFunc f);

}  // namespace kavet::retry
