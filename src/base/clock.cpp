/*
 * Implements the process clock on one lazily started, detached timer thread, and the fake clock
 * driven by Advance. TimerQueue keeps timers ordered by (due time, id), with an id-to-due index so
 * that Cancel finds an entry in one lookup. The thread sleeps until the earliest due time, removes
 * that entry and runs its function with the lock released. RealClock's timers and context
 * deadlines both reach this queue through clockinternal; FakeClock keeps the same two-map layout
 * in its shared State.
 */
#include "base/clock.h"

#include <pthread.h>

#include <thread>
#include <unordered_map>

#include "base/task.h"

namespace kavet {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

class TimerQueue {
 public:
  // Ids start at 1 and only grow, so 0 never names a timer. The loop is woken only when the new
  // timer became the earliest, since a later one cannot shorten its wait.
  uint64_t Schedule(SteadyTime when, std::function<void()> f) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    timers_.emplace(std::make_pair(when, id), std::move(f));
    due_.emplace(id, when);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (timers_.begin()->first.second == id) cv_.notify_one();
    return id;
  }

  // dropped is declared before the lock, so the function's captures are destroyed after the lock
  // is released. Returns false once the entry is gone, including once Loop has taken it to run; a
  // running function is not waited for.
  bool Cancel(uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = due_.find(id);
    if (it == due_.end()) return false;
    auto t = timers_.find({it->second, id});
    dropped = std::move(t->second);
    timers_.erase(t);
    due_.erase(it);
    return true;
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "kavet-timers");
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      // Copy the due time: Cancel() may erase the entry while the wait has the lock released.
      const auto due = it->first.first;
      // Wakes at the earliest due time or on a notify from Schedule; either way the loop re-reads
      // the earliest entry, which may have been canceled or replaced meanwhile.
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      // The entry leaves both maps before unlocking, so a concurrent Cancel returns false for a
      // timer about to run.
      std::function<void()> f = std::move(it->second);
      due_.erase(it->first.second);
      timers_.erase(it);
      lock.unlock();
      // An exception is reported and does not end the thread, so later timers still fire.
      try {
        f();
      } catch (...) {
        ReportPanic("timer");
      }
      // Destroys the function and its captures before the lock is taken again.
      f = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, SteadyTime> due_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

// Never destroyed: timers may be set and fire while the process exits.
TimerQueue& SharedQueue() {
  static TimerQueue* queue = new TimerQueue;
  return *queue;
}

class RealClockImpl : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  Timer AfterFunc(Duration d, std::function<void()> f) override {
    // SaturatingAdd clamps a huge d to the latest time point instead of overflowing; a negative d
    // gives a past time, so the timer fires as soon as the thread reaches it.
    uint64_t id = clockinternal::ScheduleAt(clockinternal::SaturatingAdd(std::chrono::steady_clock::now(), d),
                                            std::move(f));
    return Timer([id] { return clockinternal::Cancel(id); });
  }
};

}  // namespace

namespace clockinternal {
uint64_t ScheduleAt(SteadyTime when, std::function<void()> f) {
  return SharedQueue().Schedule(when, std::move(f));
}
bool Cancel(uint64_t id) { return SharedQueue().Cancel(id); }
}  // namespace clockinternal

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl;
  return *clock;
}

// steady_start is the real steady time at construction; SteadyNow adds only elapsed, so it too
// moves only through Advance.
FakeClock::FakeClock(Time start) : s_(std::make_shared<State>()) {
  s_->start = std::move(start);
  s_->steady_start = std::chrono::steady_clock::now();
}

Time FakeClock::Now() const {
  std::lock_guard lock(s_->mu);
  return s_->start.Add(s_->elapsed);
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(s_->mu);
  return s_->steady_start + s_->elapsed;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  State& st = *s_;
  std::lock_guard lock(st.mu);
  uint64_t id = st.next_id++;
  // d <= 0 is due now and fires on the next Advance, even Advance(0); otherwise due = elapsed + d,
  // clamped to Duration::max. Example: elapsed 5s and d 3s give due 8s.
  Duration due = d > Duration::zero() && st.elapsed > Duration::max() - d
                     ? Duration::max()
                     : st.elapsed + std::max(d, Duration::zero());
  st.timers.emplace(std::make_pair(due, id), std::move(f));
  st.due_by_id.emplace(id, due);
  // Wakes WaitForTimers so that it re-counts the pending timers.
  st.cv.notify_all();
  // Holds State weakly, so a Stop after the clock is gone returns false; otherwise it removes the
  // entry as TimerQueue::Cancel does, destroying the function after the lock.
  return Timer([weak = std::weak_ptr<State>(s_), id] {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return false;
    std::function<void()> dropped;
    std::lock_guard lock(st->mu);
    auto it = st->due_by_id.find(id);
    if (it == st->due_by_id.end()) return false;
    auto t = st->timers.find({it->second, id});
    dropped = std::move(t->second);
    st->timers.erase(t);
    st->due_by_id.erase(it);
    st->cv.notify_all();
    return true;
  });
}

void FakeClock::Advance(Duration d) {
  std::lock_guard advancing(advance_mu_);
  State& st = *s_;
  std::unique_lock lock(st.mu);
  Duration target = st.elapsed + std::max(d, Duration::zero());
  for (;;) {
    auto it = st.timers.begin();
    if (it == st.timers.end() || it->first.first > target) break;
    // The clock reads each timer's due time while it runs and never moves backward. f runs
    // unlocked, so it may read the clock or set timers, and those due by target are found on the
    // next pass. Example: Advance(10s) from 0 fires a timer at 4s that sets one 3s later; due at
    // 7s, it fires too.
    st.elapsed = std::max(st.elapsed, it->first.first);
    std::function<void()> f = std::move(it->second);
    st.due_by_id.erase(it->first.second);
    st.timers.erase(it);
    st.cv.notify_all();
    lock.unlock();
    f();
    f = nullptr;
    lock.lock();
  }
  // Once no timer is due, the clock lands on target, even when the last timer fired earlier.
  st.elapsed = std::max(st.elapsed, target);
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(s_->mu);
  return s_->timers.size();
}

bool FakeClock::WaitForTimers(size_t n, Duration timeout) const {
  std::unique_lock lock(s_->mu);
  // Returns whether the count reached n; the predicate is checked once more when the timeout
  // expires.
  return s_->cv.wait_for(lock, timeout, [&] { return s_->timers.size() >= n; });
}

}  // namespace kavet
