/*
 * Implements cancellable contexts with deadlines as an immutable chain of Nodes, each pointing to
 * its parent and to the nearest CancelState. Value contexts share their parent's state. WithCancel
 * and the deadline variants create a new state and register it among the parent's children, so
 * canceling a parent cascades down. A deadline is enforced by a timer on the shared timer thread
 * and is also checked lazily in Err and WaitUntil. AfterFunc callbacks run once, on the thread
 * that cancels, and StopAfterFunc can wait for ones running elsewhere.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/task.h"

namespace kavet {

using SteadyTime = std::chrono::steady_clock::time_point;

// Built once and never destroyed, so each call returns a copy of the same Error, still valid while
// the process exits.
Error ErrCanceled() {
  static const Error* err = new Error(NewError("context canceled"));
  return *err;
}

Error ErrDeadlineExceeded() {
  static const Error* err = new Error(NewError("context deadline exceeded"));
  return *err;
}

namespace ctxinternal {

// The cancellation state shared by a cancellable context and the contexts derived from it
// without a cancellation of their own. err_ and cause_ are written once, before done_ is set
// (release), and never change afterwards, so they may be read without the lock once done_ reads
// true (acquire).
class CancelState {
 public:
  CancelState(std::optional<SteadyTime> deadline, Error deadline_cause)
      : deadline_(deadline), deadline_cause_(std::move(deadline_cause)) {}

  // A passed deadline is acted on here as well as by the timer: the first Err after it cancels the
  // state, so Err never reports nil once the deadline is reached, even if the timer thread has not
  // run yet.
  Error Err() {
    if (!done_.load(std::memory_order_acquire)) {
      if (!DeadlinePassed()) return Error();
      Cancel(ErrDeadlineExceeded(), deadline_cause_, true);
    }
    return err_;
  }

  Error Cause() {
    // Nil until the context ends; afterwards the cause given to Cancel, which is err itself when
    // no cause was passed.
    if (Err().IsNil()) return Error();
    return cause_;
  }

  bool DeadlinePassed() const {
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }

  const std::optional<SteadyTime>& deadline() const { return deadline_; }
  const Error& deadline_cause() const { return deadline_cause_; }

  // Links a new child to this parent; a parent that has ended cancels the child at once.
  static void Attach(const std::shared_ptr<CancelState>& parent,
                     const std::shared_ptr<CancelState>& child) {
    // A Background parent has no state, so the child gets no parent link. Err is checked first so
    // that a passed parent deadline is applied. done_ is read again under the lock because the
    // parent may end in between. An ended parent cancels the child directly, with
    // remove_from_parent false since the child was never registered.
    if (!parent) return;
    Error err = parent->Err();
    if (err.IsNil()) {
      std::lock_guard lock(parent->mu_);
      if (!parent->done_.load(std::memory_order_relaxed)) {
        parent->children_.emplace(child.get(), child);
        child->parent_ = parent;
        return;
      }
    }
    child->Cancel(parent->err_, parent->cause_, false);
  }

  // Starts the deadline timer (when the context has not ended yet).
  static void ArmTimer(const std::shared_ptr<CancelState>& state) {
    std::lock_guard lock(state->mu_);
    if (state->done_.load(std::memory_order_relaxed)) return;
    // The timer holds a shared_ptr to the state, keeping it alive until it fires or Cancel stops
    // it by the stored id.
    state->timer_id_ = clockinternal::ScheduleAt(*state->deadline_, [state] {
      state->Cancel(ErrDeadlineExceeded(), state->deadline_cause_, true);
    });
  }

  void Cancel(const Error& err, const Error& cause, bool remove_from_parent) {
    std::unordered_map<CancelState*, std::shared_ptr<CancelState>> children;
    std::map<uint64_t, std::function<void()>> after;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu_);
      // Only the first Cancel proceeds; err_ and cause_ are written before the release store of
      // done_, which lock-free readers rely on.
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      cause_ = cause.IsNil() ? err : cause;
      done_.store(true, std::memory_order_release);
      // Children and callbacks are taken out so they run outside mu_; after_running_ and the
      // thread id let StopAfterFunc on another thread wait for these callbacks to finish.
      children.swap(children_);
      after.swap(after_);
      if (!after.empty()) {
        after_running_ = true;
        after_thread_ = std::this_thread::get_id();
      }
      timer = std::exchange(timer_id_, 0);
    }
    cv_.notify_all();
    // Stopping the deadline timer lets it drop its shared_ptr to the state; when the timer itself
    // is the caller, its entry is already gone and Cancel just returns false.
    if (timer != 0) clockinternal::Cancel(timer);
    // Children get remove_from_parent false because children_ was already emptied, and they end
    // before any of this state's callbacks run. Callbacks run in id order, which is registration
    // order.
    for (auto& [ptr, child] : children) child->Cancel(err_, cause_, false);
    for (auto& [id, f] : after) RunAfterFunc(f);
    if (!after.empty()) {
      {
        std::lock_guard lock(mu_);
        after_running_ = false;
      }
      cv_.notify_all();
    }
    // Only the one cancelling call gets here, so parent_ is not read concurrently.
    std::shared_ptr<CancelState> parent = std::move(parent_);
    if (remove_from_parent && parent) {
      std::lock_guard lock(parent->mu_);
      parent->children_.erase(this);
    }
  }

  bool WaitUntil(SteadyTime t) {
    std::unique_lock lock(mu_);
    while (!done_.load(std::memory_order_relaxed)) {
      // Sleeps until the earlier of t and the deadline, then checks which came. Example: with t 1s
      // away and the deadline 200ms away, it wakes at 200ms, cancels the state itself without
      // waiting for the timer, and returns true. Returns false only when t comes before the
      // context ends.
      SteadyTime limit = t;
      if (deadline_ && *deadline_ < limit) limit = *deadline_;
      if (cv_.wait_until(lock, limit) == std::cv_status::timeout) {
        if (DeadlinePassed()) {
          lock.unlock();
          Cancel(ErrDeadlineExceeded(), deadline_cause_, true);
          return true;
        }
        if (std::chrono::steady_clock::now() >= t) return done_.load(std::memory_order_relaxed);
      }
    }
    return true;
  }

  void Wait() {
    // Waiting until the deadline also covers a timer that has not fired, since WaitUntil cancels
    // the state when the deadline is reached.
    if (deadline_) {
      WaitUntil(*deadline_);
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed); });
  }

  // Returns 0 after running f at once (the context had ended).
  uint64_t AddAfterFunc(std::function<void()> f) {
    // Registered callbacks get ids from 1. A context that has already ended, including by a passed
    // deadline that Err notices, runs f now on the calling thread and returns 0.
    if (Err().IsNil()) {
      std::lock_guard lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        uint64_t id = next_after_id_++;
        after_.emplace(id, std::move(f));
        return id;
      }
    }
    RunAfterFunc(f);
    return 0;
  }

  bool StopAfterFunc(uint64_t id) {
    std::unique_lock lock(mu_);
    // True only when f was still registered and is now removed. Otherwise f ran, is running or ran
    // at once, and the call waits out callbacks running on another thread but not on its own,
    // where the wait would never end.
    if (id != 0 && after_.erase(id) > 0) return true;
    if (after_running_ && after_thread_ != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return !after_running_; });
    }
    return false;
  }

 private:
  // An exception from a callback is reported, so the remaining callbacks and the cancellation
  // still complete.
  static void RunAfterFunc(std::function<void()>& f) {
    try {
      f();
    } catch (...) {
      ReportPanic("context.AfterFunc");
    }
  }

  const std::optional<SteadyTime> deadline_;  // the earliest of its own and its parents'
  const Error deadline_cause_;

  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  Error cause_;
  std::shared_ptr<CancelState> parent_;  // while registered there
  // Keyed by raw pointer so that a child can erase itself with this; the shared_ptr keeps each
  // registered child alive.
  std::unordered_map<CancelState*, std::shared_ptr<CancelState>> children_;
  std::map<uint64_t, std::function<void()>> after_;
  uint64_t next_after_id_ = 1;
  bool after_running_ = false;
  std::thread::id after_thread_;
  // 0 means no timer is armed, as ScheduleAt ids start at 1.
  uint64_t timer_id_ = 0;
};

// One immutable link in a context chain: values are found by walking parent links, while cancel is
// copied down so that finding the state never walks.
struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellation, null for none
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

// The nearest node with the key wins, so a value set further down the chain shadows one set above
// it; nullptr when no node has the key.
const void* LookupValue(const Node* node, const void* key) {
  for (; node != nullptr; node = node->parent.get()) {
    if (node->key == key) return node->value.get();
  }
  return nullptr;
}

Context WithValueErased(const Context& parent, const void* key,
                        std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node();
  // A value context shares its parent's state, so it ends exactly when the parent does; under
  // Background it has none.
  node->cancel = parent.node() ? parent.node()->cancel : nullptr;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

}  // namespace ctxinternal

using ctxinternal::CancelState;
using ctxinternal::Node;

namespace {

// Background has no node and so no state: it never ends and has no deadline.
CancelState* StateOf(const Context& ctx) {
  return ctx.node() ? ctx.node()->cancel.get() : nullptr;
}

std::shared_ptr<CancelState> SharedStateOf(const Context& ctx) {
  return ctx.node() ? ctx.node()->cancel : nullptr;
}

// A new cancellable child; deadline and cause apply when they come before the parent's.
std::shared_ptr<CancelState> NewChild(const Context& parent, Context& out,
                                      std::optional<SteadyTime> deadline, Error deadline_cause) {
  std::shared_ptr<CancelState> parent_state = SharedStateOf(parent);
  std::optional<SteadyTime> inherited = parent_state ? parent_state->deadline() : std::nullopt;
  // The child keeps its own deadline only when it is earlier; otherwise it copies the parent's
  // deadline and cause, arms no timer and ends through the parent. Example: under a parent due in
  // 5s, a child asking 10s keeps 5s, while one asking 2s arms its own timer.
  bool own_deadline = deadline && (!inherited || *deadline < *inherited);
  std::shared_ptr<CancelState> state;
  if (own_deadline) {
    state = std::make_shared<CancelState>(deadline, std::move(deadline_cause));
  } else {
    state = std::make_shared<CancelState>(
        inherited, parent_state ? parent_state->deadline_cause() : Error());
  }
  // Attach comes before the deadline check, so a child whose own deadline has already passed is
  // canceled with remove_from_parent true and unlinked again; ArmTimer arms nothing when Attach
  // already canceled it.
  CancelState::Attach(parent_state, state);
  if (own_deadline) {
    if (state->DeadlinePassed()) {
      state->Cancel(ErrDeadlineExceeded(), state->deadline_cause(), true);
    } else {
      CancelState::ArmTimer(state);
    }
  }
  auto node = std::make_shared<Node>();
  node->parent = parent.node();
  node->cancel = state;
  out = Context(std::move(node));
  return state;
}

}  // namespace

bool AfterFuncHandle::Stop() {
  // With no state, true exactly when id_ is nonzero, as for a Background handle whose f can never
  // run.
  if (!state_) return id_ != 0;
  return state_->StopAfterFunc(id_);
}

Error Context::Err() const {
  CancelState* s = StateOf(*this);
  return s ? s->Err() : Error();
}

Error Context::Cause() const {
  CancelState* s = StateOf(*this);
  return s ? s->Cause() : Error();
}

std::optional<SteadyTime> Context::Deadline() const {
  CancelState* s = StateOf(*this);
  return s ? s->deadline() : std::nullopt;
}

void Context::Wait() const {
  CancelState* s = StateOf(*this);
  if (s) {
    s->Wait();
    return;
  }
  // Background never ends, so this sleeps forever in day-long steps.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(clockinternal::SaturatingAdd(std::chrono::steady_clock::now(), d));
}

bool Context::WaitUntil(SteadyTime t) const {
  CancelState* s = StateOf(*this);
  if (s) return s->WaitUntil(t);
  // With no state nothing can end the wait early, so it always reaches t and returns false.
  std::this_thread::sleep_until(t);
  return false;
}

AfterFuncHandle Context::AfterFunc(std::function<void()> f) const {
  std::shared_ptr<CancelState> s = SharedStateOf(*this);
  if (!s) return AfterFuncHandle(nullptr, 1);  // never ends: f never runs
  uint64_t id = s->AddAfterFunc(std::move(f));
  return AfterFuncHandle(std::move(s), id);
}

Context Background() { return Context(); }

Context WithoutCancel(const Context& parent) {
  // Background is returned unchanged. Otherwise the node links to the parent for value lookups but
  // has no state, so it never ends and has no deadline.
  if (!parent.node()) return parent;
  auto node = std::make_shared<Node>();
  node->parent = parent.node();  // values only: key stays null, cancel stays empty
  return Context(std::move(node));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context ctx;
  auto state = NewChild(parent, ctx, std::nullopt, Error());
  // The function shares the state; calls after the first do nothing, and the first also unlinks
  // the state from its parent.
  return {ctx, [state] { state->Cancel(ErrCanceled(), Error(), true); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  Context ctx;
  auto state = NewChild(parent, ctx, std::nullopt, Error());
  // A nil cause makes Cause report ErrCanceled.
  return {ctx, [state](Error cause) { state->Cancel(ErrCanceled(), cause, true); }};
}

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, SteadyTime t,
                                                 Error cause) {
  Context ctx;
  auto state = NewChild(parent, ctx, t, std::move(cause));
  // Canceling by hand reports ErrCanceled as the cause; the given cause is reported only when the
  // deadline ends the context.
  return {ctx, [state] { state->Cancel(ErrCanceled(), Error(), true); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime t) {
  return WithDeadlineCause(parent, t, Error());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  // SaturatingAdd keeps a very long timeout from overflowing the time point.
  return WithDeadlineCause(parent, clockinternal::SaturatingAdd(std::chrono::steady_clock::now(), d), Error());
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration d, Error cause) {
  return WithDeadlineCause(parent, clockinternal::SaturatingAdd(std::chrono::steady_clock::now(), d), std::move(cause));
}

}  // namespace kavet
