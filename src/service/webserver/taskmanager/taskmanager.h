// The registry of running background tasks (report jobs) by task ID, so that a request can
// cancel chosen tasks and wait until they have ended, and so that the web server's shutdown can
// cancel all of them. It starts nothing itself: the starter Adds a task, runs it under the
// context Add returns, and the task Removes itself when it ends. Thread safety: every method may
// be called from any thread; `mu_` guards only the map and is never held while waiting.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::taskmanager {

// A one-shot signal: raised once, seen by every waiter from then on.
class DoneSignal;

struct operationControl {
  CancelFunc cancel;
  std::shared_ptr<DoneSignal> doneChan;
};

class TaskManager {
 public:
  TaskManager() = default;

  // Registers the task and returns the context it must run under ("task %s already exists").
  Result<Context> Add(const Context& parent, const std::string& id);
  // Raises the task's signal and deletes its entry; unknown IDs are ignored.
  void Remove(const std::string& id);
  // Cancels each registered listed task and waits until all have ended or ctx ends.
  Status Cancel(const Context& ctx, const std::vector<std::string>& ids);
  // Cancel for every registered task, bounded by ctx, with a log line for each outcome.
  Status Shutdown(const Context& ctx);

 private:
  std::mutex mu_;
  std::map<std::string, operationControl> operations_;
};

}  // namespace kavet::taskmanager
