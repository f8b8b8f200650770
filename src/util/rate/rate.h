// Two pacing tools. `Limiter` is a token bucket: WaitN blocks, under a context, until n events
// may proceed; its state is guarded by one lock and waits happen outside it, so many threads can
// wait on one limiter, each for its own time. `Sometimes` runs a function only on some calls
// (the first few, every n-th, or after an interval), never two at once. The clock is injectable
// for tests; it must outlive the objects that use it.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kavet::rate {

// Events per second; Inf means no limit.
using Limit = double;
inline constexpr Limit Inf = std::numeric_limits<double>::infinity();

using SteadyTime = std::chrono::steady_clock::time_point;

class Limiter;

// The outcome of reserving tokens: how many were taken (0 when refused) and when to act.
class Reservation {
 public:
  bool OK() const { return ok_; }
  SteadyTime TimeToAct() const { return timeToAct_; }
  // Gives the reserved tokens back as far as later reservations allow (at time t / now).
  void CancelAt(SteadyTime t);
  void Cancel();

 private:
  friend class Limiter;
  friend struct LimiterTestPeer;
  bool ok_ = false;
  Limiter* lim_ = nullptr;
  int tokens_ = 0;
  SteadyTime timeToAct_{};
  Limit limit_ = 0;
  int dropped_ = 0;  // events refused before this reservation was granted
};

using LimiterOption = std::function<void(Limiter&)>;

// When the clock is seen to run backwards, keep the last update time instead of moving it back.
LimiterOption WithDrop();
// Takes time from clock instead of the real clock.
LimiterOption WithClock(Clock& clock);

class Limiter {
 public:
  // Use NewLimiter.
  Limiter(Limit limit, int burst);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Nil when n events may now proceed; "not possible: n > lim.burst" when n can never be
  // granted; "mandated wait time ends after context deadline" (taking no tokens) when ctx's
  // deadline comes before the time to act; ctx's error when it ends first (the tokens are
  // given back).
  Status WaitN(const Context& ctx, int n);

 private:
  friend class Reservation;
  friend LimiterOption WithDrop();
  friend LimiterOption WithClock(Clock& clock);
  friend struct LimiterTestPeer;

  struct Advanced {
    SteadyTime now;
    std::optional<SteadyTime> last;
    double tokens;
  };
  Advanced advance(SteadyTime now) const;
  Reservation reserveN(SteadyTime now, int n, std::optional<Duration> maxWait);

  Limit limit_;
  int burst_;
  bool drop_ = false;
  mutable std::mutex mu_;
  double tokens_ = 0;
  int dropped_ = 0;
  std::optional<SteadyTime> last_;  // none until first brought up to date: the bucket is full
  SteadyTime lastEvent_{};
  Clock* clock_;
};

// A limiter refilling at limit per second that holds at most burst tokens; it starts full.
std::unique_ptr<Limiter> NewLimiter(Limit limit, int burst,
                                    std::initializer_list<LimiterOption> options = {});

// Runs f on the first call, on the first `First` calls, on every `Every`-th call (counted from
// the first), and on the first call once `Interval` has passed since f last ran; zero fields are
// off. f runs under the lock, so two calls never run it at the same time.
class Sometimes {
 public:
  int First = 0;
  int Every = 0;
  Duration Interval{0};

  Sometimes() = default;
  Sometimes(int first, int every, Duration interval, Clock& clock = RealClock())
      : First(first), Every(every), Interval(interval), clock_(&clock) {}

  void Do(const std::function<void()>& f);

 private:
  std::mutex mu_;
  int count_ = 0;
  std::optional<SteadyTime> last_;
  Clock* clock_ = &RealClock();
};

}  // namespace kavet::rate
