/*
 * Tracks cancellable tasks by ID. Add derives a cancellable child context and stores its cancel
 * function together with a shared one-shot DoneSignal; Remove raises that signal and drops the
 * entry. Cancel copies the matching entries under the lock, calls each cancel function outside it,
 * and starts one background wait per entry that counts down a shared Pending record. The caller
 * then sleeps on that record until the count reaches zero or its own context ends. Shutdown runs
 * Cancel for every current ID on a background task and races its result against the context's end.
 */
#include "service/webserver/taskmanager/taskmanager.h"

#include <atomic>
#include <condition_variable>

#include "base/format.h"
#include "base/task.h"
#include "logging/applogger/applogger.h"

namespace kavet::taskmanager {

// Raise sets the flag under the mutex before notifying, so a Wait that starts after Raise returns
// at once through the predicate, and one already waiting wakes. The flag is never reset.
class DoneSignal {
 public:
  void Raise() {
    std::lock_guard l(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

namespace {

// The all-ended signal of one Cancel call, shared with its background waits.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  size_t outstanding = 0;
  bool ctxDone = false;
};

}  // namespace

Result<Context> TaskManager::Add(const Context& parent, const std::string& id) {
  std::lock_guard l(mu_);
  if (operations_.count(id) != 0) return NewError(Sprintf("task %s already exists", id));
  auto [ctx, cancel] = WithCancel(parent);
  // Only the cancel function is kept; the context goes to the caller. The DoneSignal is shared so
  // that a Cancel holding a copied entry can still wait on it after Remove erases the entry.
  operations_.emplace(id, operationControl{cancel, std::make_shared<DoneSignal>()});
  return ctx;
}

void TaskManager::Remove(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  // Raised before the erase so that waits on copies taken by Cancel wake; after the erase a
  // repeated Remove finds nothing and does nothing.
  it->second.doneChan->Raise();
  operations_.erase(it);
}

Status TaskManager::Cancel(const Context& ctx, const std::vector<std::string>& ids) {
  applogger::Logger log =
      applogger::FromContextOrDiscard(ctx).WithName("TaskManager.Cancel").WithValues("opIDs", ids);
  // Copies, not iterators: the lock is released before the cancel functions run, because a cancel
  // function may call Remove on this thread and Remove takes mu_.
  std::vector<std::pair<std::string, operationControl>> found;
  {
    std::lock_guard l(mu_);
    for (const std::string& id : ids) {
      auto it = operations_.find(id);
      if (it != operations_.end()) found.emplace_back(id, it->second);
    }
  }
  if (found.empty()) return Ok();
  auto pending = std::make_shared<Pending>();
  // Counts found entries, duplicates included: for ids {"a","a","x"} with only "a" registered it
  // is 2, and both waits end on a's one signal.
  pending->outstanding = found.size();
  std::vector<std::string> taskIDs;
  for (auto& [id, op] : found) {
    taskIDs.push_back(id);
    if (op.cancel) op.cancel();
    // Each wait shares ownership of pending and of the signal, so it can finish after Cancel has
    // returned on a context end without touching freed state.
    Go("taskmanager-wait", [pending, done = op.doneChan] {
      done->Wait();
      std::lock_guard l(pending->mu);
      if (--pending->outstanding == 0) pending->cv.notify_all();
    });
  }
  AfterFuncHandle h = ctx.AfterFunc([pending] {
    std::lock_guard l(pending->mu);
    pending->ctxDone = true;
    pending->cv.notify_all();
  });
  bool allEnded;
  {
    std::unique_lock l(pending->mu);
    pending->cv.wait(l, [&] { return pending->outstanding == 0 || pending->ctxDone; });
    // Read after the wait, so when both conditions hold, all tasks having ended wins over the
    // context's end.
    allEnded = pending->outstanding == 0;
  }
  h.Stop();
  if (allEnded) return Ok();
  log.Info("TaskManager: Cancellation interrupted or timed out for tasks due to context: %v",
           "taskIDs", taskIDs, "contextError", ctx.Err());
  return ctx.Err();
}

Status TaskManager::Shutdown(const Context& ctx) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("TaskManager.Shutdown");
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, op] : operations_) ids.push_back(id);
  }
  log.Info("Shutdown: Requesting cancellation for active tasks");
  if (ids.empty()) {
    log.Info("Shutdown: No active tasks to cancel");
    return Ok();
  }
  // The result of the background Cancel, or the end of ctx, whichever comes first.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool have = false;
    bool ctxDone = false;
    Status result;
  };
  auto out = std::make_shared<Outcome>();
  // Cancel runs on its own task so this thread can return as soon as ctx ends; out is shared so a
  // late result still lands in live state.
  Go("taskmanager-shutdown", [this, ctx, ids, out] {
    Status st = Cancel(ctx, ids);
    std::lock_guard l(out->mu);
    out->have = true;
    out->result = st;
    out->cv.notify_all();
  });
  AfterFuncHandle h = ctx.AfterFunc([out] {
    std::lock_guard l(out->mu);
    out->ctxDone = true;
    out->cv.notify_all();
  });
  Status result;
  bool have;
  {
    std::unique_lock l(out->mu);
    out->cv.wait(l, [&] { return out->have || out->ctxDone; });
    have = out->have;
    result = out->result;
  }
  h.Stop();
  // A Cancel that failed because the same context ended counts as the context's end: both
  // answers are ready then, and the one the caller asked to bound the wait by wins.
  if (!have || (!result && ctx.IsDone())) {
    log.Info("Shutdown: Operation interrupted or timed out by context", "error", ctx.Err());
    return ctx.Err();
  }
  if (!result) {
    log.Info("Shutdown: Failed to complete all tasks due to error during Cancel", "error",
             result.error());
    return result;
  }
  log.Info("Shutdown: All tasks successfully completed");
  return Ok();
}

}  // namespace kavet::taskmanager
