// Time source and one-shot timers behind an interface, so code that waits or expires things can
// be tested without sleeping: RealClock() is the process clock (timers fire on one shared timer
// thread); FakeClock only moves when a test calls Advance, which fires due timers on the calling
// thread. A Clock must outlive the timers it hands out. Thread safety: all methods may be called
// from any thread; AfterFunc never calls f from inside AfterFunc itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"  // Duration
#include "base/time.h"

namespace kavet {

// A stoppable one-shot timer. Stop() returns true when it kept f from running, false when f
// already ran or is running (it does not wait for a running f). A default Timer stops nothing.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<bool()> stop) : stop_(std::move(stop)) {}
  bool Stop() const { return stop_ ? stop_() : false; }

 private:
  std::function<bool()> stop_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Calls f once, d from now (d <= 0: as soon as possible), on the clock's own thread.
  virtual Timer AfterFunc(Duration d, std::function<void()> f) = 0;
};

// The process clock: Time::Now() and std::chrono::steady_clock; one shared timer thread.
Clock& RealClock();

// A clock for tests. It starts at `start` and moves only through Advance.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000));

  Time Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  Timer AfterFunc(Duration d, std::function<void()> f) override;

  // Moves the clock forward by d, firing due timers in order on this thread; while a timer's
  // function runs, the clock reads that timer's due time. Timers that functions set and that
  // fall due within d fire too.
  void Advance(Duration d);
  // Timers set and not yet fired or stopped.
  size_t PendingTimers() const;
  // Waits (in real time, up to `timeout`) until at least n timers are pending; for tests whose
  // code under test sets timers from other threads.
  bool WaitForTimers(size_t n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  // Shared with the timers handed out, so that a Timer stopped after the clock is gone (by a
  // task that outlived its test) does nothing instead of touching freed memory.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Duration elapsed{0};
    Time start;
    std::chrono::steady_clock::time_point steady_start;
    uint64_t next_id = 1;
    // (due offset from start, id) -> function
    std::map<std::pair<Duration, uint64_t>, std::function<void()>> timers;
    std::map<uint64_t, Duration> due_by_id;
  };
  std::shared_ptr<State> s_;
  std::mutex advance_mu_;  // one Advance at a time
};

namespace clockinternal {
// The shared timer thread behind RealClock() and context deadlines. Schedule returns an id for
// Cancel; Cancel returns true when the function had not started.
uint64_t ScheduleAt(std::chrono::steady_clock::time_point when, std::function<void()> f);
bool Cancel(uint64_t id);

inline std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t,
                                                           Duration d) {
  using TP = std::chrono::steady_clock::time_point;
  if (d > Duration::zero() && t > TP::max() - d) return TP::max();
  if (d < Duration::zero() && t < TP::min() - d) return TP::min();
  return t + d;
}
}  // namespace clockinternal

}  // namespace kavet
