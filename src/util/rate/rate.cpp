/*
 * Implements a token bucket whose count reservations may drive negative, with each reservation
 * recording when its share is covered. advance derives the count at a given time without storing
 * it, and reserveN commits or refuses under mu_. WaitN blocks outside the lock until a timer or
 * the context fires, and CancelAt gives back tokens that later reservations do not rely on.
 * Sometimes::Do picks calls by count and elapsed time under its own lock.
 */
#include "util/rate/rate.h"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include "base/format.h"

namespace kavet::rate {
namespace {

double Seconds(Duration d) {
  const int64_t ns = d.count();
  // Converting whole seconds and the remainder separately keeps the sub-second part exact, even
  // where the full nanosecond count exceeds a double's exact range.
  const int64_t sec = ns / 1'000'000'000;
  const int64_t rem = ns % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(rem) / 1e9;
}

// Seconds as a duration, truncated to nanoseconds; too long (or not finite) saturates.
Duration FromSeconds(double seconds) {
  const double ns = seconds * 1e9;
  // The negated test also catches NaN.
  if (!(ns < 0x1p63)) return Duration::max();
  return Duration(static_cast<int64_t>(ns));
}

// t + d without overflowing the clock's range.
SteadyTime AddSaturating(SteadyTime t, Duration d) {
  const int64_t base = t.time_since_epoch().count();
  const int64_t delta = d.count();
  int64_t sum;
  if (__builtin_add_overflow(base, delta, &sum)) {
    return delta > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

Duration SubSaturating(SteadyTime a, SteadyTime b) {
  int64_t diff;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(diff);
}

}  // namespace

LimiterOption WithDrop() {
  return [](Limiter& lim) { lim.drop_ = true; };
}

LimiterOption WithClock(Clock& clock) {
  return [&clock](Limiter& lim) { lim.clock_ = &clock; };
}

Limiter::Limiter(Limit limit, int burst) : limit_(limit), burst_(burst), clock_(&RealClock()) {}

std::unique_ptr<Limiter> NewLimiter(Limit limit, int burst,
                                    std::initializer_list<LimiterOption> options) {
  auto lim = std::make_unique<Limiter>(limit, burst);
  for (const LimiterOption& opt : options) {
    // Options run in order, so a later WithClock wins; empty ones are skipped.
    if (opt) opt(*lim);
  }
  return lim;
}

// Computes the stored count plus elapsed time times limit_, capped at burst, without storing it.
// When now is before the last update, WithDrop moves now up to it and otherwise the last update
// moves back, so no time elapses.
Limiter::Advanced Limiter::advance(SteadyTime now) const {
  std::optional<SteadyTime> last = last_;
  if (last && now < *last) {
    if (drop_) {
      now = *last;
    } else {
      last = now;
    }
  }
  const double burst = static_cast<double>(burst_);
  double tokens;
  if (!last) {
    tokens = burst;  // never brought up to date: as if forever had passed
  } else {
    tokens = tokens_ + limit_ * Seconds(SubSaturating(now, *last));
    if (tokens > burst) tokens = burst;
  }
  return {now, last, tokens};
}

Reservation Limiter::reserveN(SteadyTime now, int n, std::optional<Duration> maxWait) {
  std::lock_guard lock(mu_);
  Reservation r;
  r.lim_ = this;
  r.limit_ = limit_;
  // An unlimited limiter grants at once and leaves the bucket untouched.
  if (limit_ == Inf) {
    r.ok_ = true;
    r.tokens_ = n;
    r.timeToAct_ = now;
    return r;
  }
  Advanced adv = advance(now);
  // A negative count is a debt to wait out: with 0 tokens, n = 5 and 10 per second, tokens is -5
  // and the wait is 0.5 s.
  const double tokens = adv.tokens - n;
  Duration wait{0};
  if (tokens < 0) {
    wait = limit_ > 0 ? FromSeconds(-tokens / limit_) : Duration::max();
  }
  // An n above burst can never fit. A refusal takes no tokens and only adds n to dropped_, which
  // the next grant hands over and clears.
  r.ok_ = n <= burst_ && (!maxWait || wait <= *maxWait);
  r.tokens_ = r.ok_ ? n : 0;
  r.timeToAct_ = AddSaturating(adv.now, wait);
  if (r.ok_) {
    last_ = adv.now;
    tokens_ = tokens;
    lastEvent_ = r.timeToAct_;
    r.dropped_ = dropped_;
    dropped_ = 0;
  } else {
    dropped_ += n;
    last_ = adv.last;
  }
  return r;
}

Status Limiter::WaitN(const Context& ctx, int n) {
  Limit limit;
  int burst;
  {
    std::lock_guard lock(mu_);
    limit = limit_;
    burst = burst_;
  }
  if (n > burst && limit != Inf) return NewError("not possible: n > lim.burst");
  if (Error err = ctx.Err()) return err;

  const SteadyTime now = clock_->SteadyNow();
  std::optional<Duration> maxWait;
  if (auto deadline = ctx.Deadline()) maxWait = SubSaturating(*deadline, now);
  Reservation r = reserveN(now, n, maxWait);
  if (!r.ok_) return NewError("mandated wait time ends after context deadline");

  const Duration delay = SubSaturating(r.timeToAct_, now);
  if (delay <= Duration(0)) return Ok();

  // Whichever of the timer and the context comes first wakes the waiter.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool timer = false;
    bool done = false;
  };
  // Both callbacks hold the shared state, so one that runs while or after it is stopped still
  // touches live memory.
  auto wake = std::make_shared<Wake>();
  auto timer = clock_->AfterFunc(delay, [wake] {
    std::lock_guard lock(wake->mu);
    wake->timer = true;
    wake->cv.notify_all();
  });
  auto onDone = ctx.AfterFunc([wake] {
    std::lock_guard lock(wake->mu);
    wake->done = true;
    wake->cv.notify_all();
  });
  bool timerFirst;
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->timer || wake->done; });
    timerFirst = wake->timer;
  }
  timer.Stop();
  onDone.Stop();
  if (timerFirst) return Ok();
  r.CancelAt(clock_->SteadyNow());
  return ctx.Err();
}

void Reservation::CancelAt(SteadyTime t) {
  if (lim_ == nullptr) return;
  Limiter& lim = *lim_;
  std::lock_guard lock(lim.mu_);
  // Refused or already cancelled reservations hold 0 tokens, and one whose time to act has passed
  // has used them.
  if (lim.limit_ == Inf || tokens_ == 0 || timeToAct_ < t) return;
  // Tokens that reservations made after this one already count on stay spent.
  const double restore =
      static_cast<double>(tokens_) - limit_ * Seconds(SubSaturating(lim.lastEvent_, timeToAct_));
  if (restore <= 0) return;
  Limiter::Advanced adv = lim.advance(t);
  double tokens = adv.tokens + restore;
  const double burst = static_cast<double>(lim.burst_);
  if (tokens > burst) tokens = burst;
  lim.last_ = adv.now;
  lim.tokens_ = tokens;
  // When this was the latest reservation, the last event moves back by the time its tokens took,
  // unless that lands before now.
  if (timeToAct_ == lim.lastEvent_) {
    const Duration back = limit_ > 0 ? FromSeconds(static_cast<double>(tokens_) / limit_)
                                     : Duration::max();
    const SteadyTime prevEvent = AddSaturating(timeToAct_, -back);
    if (!(prevEvent < adv.now)) lim.lastEvent_ = prevEvent;
  }
  tokens_ = 0;
}

void Reservation::Cancel() {
  if (lim_ != nullptr) CancelAt(lim_->clock_->SteadyNow());
}

void Sometimes::Do(const std::function<void()>& f) {
  std::lock_guard lock(mu_);
  // The call counts even when f throws.
  struct Count {
    int& count;
    ~Count() { ++count; }
  } counted{count_};
  // count_ is the 0-based index of this call, so Every 10 selects calls 1, 11 and 21.
  bool run = count_ == 0 || (First != 0 && count_ < First) ||
             (Every != 0 && count_ % Every == 0);
  if (!run && Interval != Duration(0) && last_) {
    run = SubSaturating(clock_->SteadyNow(), *last_) >= Interval;
  }
  if (run) {
    f();
    last_ = clock_->SteadyNow();
  }
}

}  // namespace kavet::rate
