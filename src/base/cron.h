// The one scheduler for periodic jobs. Each job has a constant delay in whole seconds (below 1 s
// raised to 1 s, fractions cut); its first run comes one delay after it was added (or after
// Start, when added before), then every delay. A run that comes due while the job's previous run
// still goes is skipped, and the job's on_skip is told (on the clock's thread). Runs execute on
// tasks of their own. Stop() stops scheduling and waits for running jobs (do not call it from a
// job). The Clock must outlive the scheduler. Thread safety: all methods may be called from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/format.h"  // Duration

namespace kavet {

// The delay a job gets: whole seconds, at least one (0 and 500 ms give 1 s, 90.5 s gives 90 s).
Duration ConstantDelay(Duration d);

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
