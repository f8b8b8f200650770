// The one scheduler for periodic jobs. Each job has a constant delay in whole seconds (below 1 s
// raised to 1 s, fractions cut); its first run comes one delay after it was added (or after
// Start, when added before), then every delay. A run that comes due while the job's previous run
// still goes is skipped, and the job's on_skip is told (on the clock's thread). Runs execute on
// tasks of their own. Stop() stops scheduling and waits for running jobs (do not call it from a
// job). The Clock must outlive the scheduler. Thread safety: all methods may be called from any
// thread.
//
// A job wrapped before it is scheduled (SkipIfStillRunning, DelayIfStillRunning) gets a run at
// every due time and decides itself what a run does while the previous one goes; the scheduler
// then skips nothing. Its runs see the scheduler's Stop through CronRun::stopping, so a run that
// waits for its predecessor returns at once when the scheduler stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"  // Duration

namespace kavet {

// The delay a job gets: whole seconds, at least one (0 and 500 ms give 1 s, 90.5 s gives 90 s).
Duration ConstantDelay(Duration d);

// What a wrapped job's run is given: a context that ends when the scheduler stops, and the
// scheduler's clock.
struct CronRun {
  Context stopping;
  Clock* clock = nullptr;
};

struct WrappedJob {
  std::function<void(const CronRun&)> run;
};

// A wait of more than this before a delayed run starts is logged "delay".
inline constexpr Duration kCronDelayLogThreshold = std::chrono::minutes(1);

namespace croninternal {
WrappedJob SkipIfStillRunning(std::function<void()> job, std::function<void()> on_skip);
WrappedJob DelayIfStillRunning(std::function<void()> job,
                               std::function<void(Duration waited)> on_delay);
}  // namespace croninternal

// A due run while the previous one goes is skipped and logged "skip" at info level.
template <class Logger>
  requires requires(const Logger& l) { l.Info("skip"); }
WrappedJob SkipIfStillRunning(const Logger& log, std::function<void()> job) {
  return croninternal::SkipIfStillRunning(std::move(job), [log] { log.Info("skip"); });
}

// A due run while the previous one goes waits for it, then runs; a wait of more than a minute
// is logged "delay" (with "duration") at info level. At most one run waits: a run that falls due
// while another one already waits is dropped. A waiting run returns at once when the scheduler
// stops.
template <class Logger>
  requires requires(const Logger& l, Duration d) { l.Info("delay", "duration", d); }
WrappedJob DelayIfStillRunning(const Logger& log, std::function<void()> job) {
  return croninternal::DelayIfStillRunning(
      std::move(job), [log](Duration waited) { log.Info("delay", "duration", waited); });
}

class CronScheduler {
 public:
  using EntryID = int64_t;

  explicit CronScheduler(Clock& clock = RealClock());
  ~CronScheduler();  // Stop()
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Adds a job; `name` names its runs' tasks (in panic reports); `on_skip` is called when a run
  // is skipped.
  EntryID Schedule(Duration delay, std::string name, std::function<void()> job,
                   std::function<void()> on_skip = {});
  // Adds a wrapped job: a run starts at every due time, also while an earlier one goes.
  EntryID Schedule(Duration delay, std::string name, WrappedJob job);
  // Removes a job: no further runs start; a running one goes on. False for an unknown id.
  bool Remove(EntryID id);
  size_t Size() const;

  // Starts scheduling (again, after a Stop); no-op while started.
  void Start();
  // Stops scheduling, then waits until every running job has returned.
  void Stop();
  // Waits until no run is going (scheduling goes on).
  void WaitIdle();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavet
