/*
 * Runs op in a loop. Each failure is checked against shouldRetry and the attempt budget, logged,
 * and followed by a backoff delay. The wait uses a channel from a context-supplied TimeAfterFunc,
 * or else the context's own timed wait. The context's error is checked after every wait and ends
 * the loop.
 */
#include "util/retry/retry.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "util/timeutil/backoff.h"

namespace kavet::retry {
namespace {

struct timeAfterContextKey {
  using Type = TimeAfterFunc;
};

constexpr double kFactor = 1.3;
constexpr double kRange = 0.4;

}  // namespace

bool Always(const Error&) { return true; }

Context WithTimeAfter(const Context& ctx, TimeAfterFunc f) {
  return WithValue<timeAfterContextKey>(ctx, std::move(f));
}

Status WithPolicy(const Context& ctx, const ShouldRetry& shouldRetry, const BackoffPolicy& policy,
                  const std::function<Status()>& op) {
  const TimeAfterFunc* timeAfter = ctx.Value<timeAfterContextKey>();
  // A stored but empty function counts as none.
  if (timeAfter != nullptr && !*timeAfter) timeAfter = nullptr;
  const Duration base = std::max(policy.BaseDelay, Duration(1));
  // Floors: base is at least 1 ns and max is at least base, so base 50 ms with max 10 ms waits 50
  // ms each time.
  const Duration maximum = std::max(policy.MaxDelay, base);
  for (Attempts counter = 0;; ++counter) {
    Status result = op();
    if (result) return result;
    Error err = result.error();
    if (shouldRetry && !shouldRetry(err)) return err;
    // MaxAttempts 3 stops when counter is 2, after the third failure; 0 never equals counter + 1,
    // so it never stops here.
    if (policy.MaxAttempts == counter + 1) {
      return Errorf("retry budget exhausted (%d attempts): %w", policy.MaxAttempts, err);
    }
    applogger::FromContextOrDiscard(ctx).Info(
        Sprintf("call failed on attempt %d with err=%v, retrying.", counter + 1, err));
    const Duration delay = timeutil::backoff(base, maximum, counter, kFactor, kRange);
    std::shared_ptr<Channel<Time>> ch = timeAfter != nullptr ? (*timeAfter)(delay) : nullptr;
    if (ch) {
      ch->Receive(ctx);
    } else {
      ctx.WaitFor(delay);  // the plain one-shot timer
    }
    // Covers both a context that ended during the wait and one that ended just as it passed.
    if (Error ctxErr = ctx.Err()) return ctxErr;
  }
}

}  // namespace kavet::retry
