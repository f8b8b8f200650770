/*
 * Runs periodic jobs on one-shot timers of a Clock: each timer calls Fire, which under the state
 * mutex drops stale firings, starts the run as a task counted in running_jobs, moves the due time
 * on and re-arms the same entry. Start and Stop both change the generation, so any timer armed
 * before them does nothing when it fires. Timer callbacks hold only weak pointers, so a removed
 * entry or a destroyed scheduler is not kept alive by pending timers. Stop ends the stopping
 * context that wrapped runs see, then waits on running_jobs. The two wrappers keep per-job state
 * shared by all runs of that job.
 */
#include "base/cron.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

#include "base/task.h"
#include "base/waitgroup.h"

namespace kavet {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

struct Entry {
  CronScheduler::EntryID id = 0;
  Duration delay{0};
  std::string name;
  std::function<void()> job;
  std::function<void()> on_skip;
  std::function<void(const CronRun&)> wrapped;  // set: no skip of the scheduler's own
  SteadyTime due;
  Timer timer;
  // Only unwrapped jobs use this: set while a run goes, so a due run meanwhile is skipped.
  std::atomic<bool> running{false};
};

}  // namespace

struct CronScheduler::State {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  mutable std::mutex mu;
  std::map<EntryID, std::shared_ptr<Entry>> entries;
  bool started = false;
  uint64_t generation = 0;  // changes at every Start and Stop: older timers do nothing
  EntryID next_id = 1;
  WaitGroup running_jobs;
  // Ends at Stop; the wrapped runs of one Start..Stop see it. Replaced at every Start.
  Context stopping;
  // A no-op until the first Start, so Stop before any Start can still call it.
  CancelFunc stop_runs = [] {};
};

namespace {

using State = CronScheduler::State;

void Arm(const std::shared_ptr<State>& state, const std::shared_ptr<Entry>& entry);

void Fire(const std::weak_ptr<State>& weak_state, const std::weak_ptr<Entry>& weak_entry,
          uint64_t generation) {
  std::shared_ptr<State> state = weak_state.lock();
  std::shared_ptr<Entry> entry = weak_entry.lock();
  // The entry was removed or the scheduler destroyed while the timer was pending.
  if (!state || !entry) return;
  bool skipped = false;
  {
    std::lock_guard lock(state->mu);
    auto it = state->entries.find(entry->id);
    // Stale: the scheduler is stopped, a Stop or Start came after this timer was armed, or the id
    // no longer maps to this entry.
    if (!state->started || state->generation != generation || it == state->entries.end() ||
        it->second != entry) {
      return;
    }
    if (entry->wrapped) {
      Go(
          entry->name,
          [entry, run = CronRun{state->stopping, &state->clock}] { entry->wrapped(run); },
          state->running_jobs);
    } else if (entry->running.exchange(true)) {
      skipped = true;
    } else {
      Go(
          entry->name,
          [entry] {
            // Clears the flag when the job returns or throws, so one failing run cannot block
            // every later run.
            struct Finish {
              Entry& e;
              ~Finish() { e.running.store(false); }
            } finish{*entry};
            entry->job();
          },
          state->running_jobs);
    }
    SteadyTime now = state->clock.SteadyNow();
    // Steps from the previous due time, so late firings do not drift the cadence; if even the next
    // due time has passed, it restarts from now: delay 1 s, due 10 s, fired at 12.5 s gives 11 s ≤
    // 12.5 s, so 13.5 s.
    entry->due += entry->delay;
    if (entry->due <= now) entry->due = now + entry->delay;
    Arm(state, entry);
  }
  // Called after the mutex is released, so on_skip may call into the scheduler; a throw is
  // reported under the job's name instead of escaping.
  if (skipped && entry->on_skip) {
    try {
      entry->on_skip();
    } catch (...) {
      ReportPanic(entry->name);
    }
  }
}

// Sets the entry's timer for its due time; state->mu is held.
void Arm(const std::shared_ptr<State>& state, const std::shared_ptr<Entry>& entry) {
  std::weak_ptr<State> weak_state = state;
  std::weak_ptr<Entry> weak_entry = entry;
  // Fire compares this against the current generation to drop firings from an earlier Start..Stop
  // period.
  uint64_t generation = state->generation;
  entry->timer = state->clock.AfterFunc(
      entry->due - state->clock.SteadyNow(),
      [weak_state, weak_entry, generation] { Fire(weak_state, weak_entry, generation); });
}

CronScheduler::EntryID AddEntry(const std::shared_ptr<State>& state, Duration delay,
                                std::string name, std::shared_ptr<Entry> entry) {
  entry->delay = ConstantDelay(delay);
  entry->name = std::move(name);
  std::lock_guard lock(state->mu);
  entry->id = state->next_id++;
  state->entries.emplace(entry->id, entry);
  // Before Start the entry only waits; Start gives it its first due time.
  if (state->started) {
    entry->due = state->clock.SteadyNow() + entry->delay;
    Arm(state, entry);
  }
  return entry->id;
}

}  // namespace

// duration_cast truncates toward zero: 90.5 s gives 90 s, 500 ms gives 0 s, raised to 1 s;
// negative delays also become 1 s.
Duration ConstantDelay(Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
  return secs;
}

CronScheduler::CronScheduler(Clock& clock) : state_(std::make_shared<State>(clock)) {}

CronScheduler::~CronScheduler() { Stop(); }

CronScheduler::EntryID CronScheduler::Schedule(Duration delay, std::string name,
                                               std::function<void()> job,
                                               std::function<void()> on_skip) {
  auto entry = std::make_shared<Entry>();
  entry->job = std::move(job);
  entry->on_skip = std::move(on_skip);
  return AddEntry(state_, delay, std::move(name), std::move(entry));
}

CronScheduler::EntryID CronScheduler::Schedule(Duration delay, std::string name, WrappedJob job) {
  auto entry = std::make_shared<Entry>();
  entry->wrapped = std::move(job.run);
  return AddEntry(state_, delay, std::move(name), std::move(entry));
}

bool CronScheduler::Remove(EntryID id) {
  Timer timer;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(id);
    if (it == state_->entries.end()) return false;
    // Moved out so the timer is stopped after the mutex, which Fire takes, is released; a run
    // already going is left alone.
    timer = std::move(it->second->timer);
    state_->entries.erase(it);
  }
  timer.Stop();
  return true;
}

size_t CronScheduler::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

void CronScheduler::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->started) return;
  state_->started = true;
  ++state_->generation;
  // A fresh context for this period, since Stop cancelled the previous one.
  std::tie(state_->stopping, state_->stop_runs) = WithCancel(Background());
  SteadyTime now = state_->clock.SteadyNow();
  for (auto& [id, entry] : state_->entries) {
    // Every entry restarts: its first run comes one delay after this Start.
    entry->due = now + entry->delay;
    Arm(state_, entry);
  }
}

void CronScheduler::Stop() {
  std::vector<Timer> timers;
  CancelFunc stop_runs;
  {
    std::lock_guard lock(state_->mu);
    // Once these are set under the lock, any Fire that takes the lock later returns at once.
    state_->started = false;
    ++state_->generation;
    for (auto& [id, entry] : state_->entries) timers.push_back(std::move(entry->timer));
    stop_runs = state_->stop_runs;
  }
  for (const Timer& t : timers) t.Stop();
  // Ends the stopping context so delayed runs still waiting return, letting the wait below finish
  // once the runs that are going return.
  stop_runs();
  state_->running_jobs.Wait();
}

void CronScheduler::WaitIdle() { state_->running_jobs.Wait(); }

namespace croninternal {

WrappedJob SkipIfStillRunning(std::function<void()> job, std::function<void()> on_skip) {
  // Shared by every run of this wrapped job: exchange(true) lets one run through at a time, others
  // call on_skip and return.
  auto running = std::make_shared<std::atomic<bool>>(false);
  return {[job = std::move(job), on_skip = std::move(on_skip), running](const CronRun&) {
    if (running->exchange(true)) {
      if (on_skip) on_skip();
      return;
    }
    struct Finish {
      std::atomic<bool>& r;
      ~Finish() { r.store(false); }
    } finish{*running};
    job();
  }};
}

namespace {

// The run lock of a delayed job: one run at a time, at most one more waiting.
struct DelayState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool waiting = false;
};

}  // namespace

WrappedJob DelayIfStillRunning(std::function<void()> job,
                               std::function<void(Duration waited)> on_delay) {
  // One DelayState per wrapped job, shared by all of its runs.
  auto st = std::make_shared<DelayState>();
  return {[job = std::move(job), on_delay = std::move(on_delay), st](const CronRun& run) {
    // Registered before the lock is taken: on a stopped scheduler the function runs at once.
    AfterFuncHandle wake = run.stopping.AfterFunc([st] {
      // Notifying under st->mu keeps the wake-up from falling between a waiter's predicate check
      // and its block.
      std::lock_guard l(st->mu);
      st->cv.notify_all();
    });
    bool go = false;
    Duration waited{0};
    {
      std::unique_lock lock(st->mu);
      if (!st->running) {
        go = true;
      } else if (!st->waiting) {  // else one run already waits for this turn: drop this one
        st->waiting = true;
        const SteadyTime start = run.clock->SteadyNow();
        // Wakes when the running run's Finish clears running or when the scheduler's Stop fires
        // the wake function.
        st->cv.wait(lock, [&] { return !st->running || run.stopping.IsDone(); });
        st->waiting = false;
        // A run woken by Stop does not run, even when the slot is free.
        go = !run.stopping.IsDone();
        // Measured on the scheduler's clock: waiting from 2 s to 72 s gives 70 s, above the 1 min
        // threshold, so on_delay is told.
        waited = run.clock->SteadyNow() - start;
      }
      if (go) st->running = true;
    }
    // Unregistered before the job runs; if the wake function is running on another thread, Stop
    // waits for it.
    wake.Stop();
    if (!go) return;
    struct Finish {
      DelayState& s;
      // Frees the slot and wakes the run waiting for it, if any.
      ~Finish() {
        std::lock_guard l(s.mu);
        s.running = false;
        s.cv.notify_all();
      }
    } finish{*st};
    if (waited > kCronDelayLogThreshold && on_delay) on_delay(waited);
    job();
  }};
}

}  // namespace croninternal

}  // namespace kavet
