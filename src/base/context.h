// Request-scoped cancellation, deadlines and typed values, handed down to long-lived operations
// as their first argument. A Context is a cheap, copyable, immutable handle; the default-made one
// is Background() (never ends, no values). Children inherit values, cancellation and the earlier
// deadline; cancelling a parent cancels its children; a cancelled child detaches from its parent.
// Thread safety: every operation may be called from any thread. Always call the CancelFunc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/format.h"  // Duration

namespace kavet {

namespace ctxinternal {
class CancelState;
struct Node;
// One distinct address per key type.
template <class Key>
inline constexpr char kKeyTag = 0;
const void* LookupValue(const Node* node, const void* key);
}  // namespace ctxinternal

// "context canceled": the error of a context ended by its CancelFunc (compare with IsErr).
Error ErrCanceled();
// "context deadline exceeded": the error of a context whose deadline passed.
Error ErrDeadlineExceeded();

// Returned by Context::AfterFunc. Stop() unregisters the function: true when it will now never
// run, false when it already ran or has started. When it has started on another thread, Stop()
// waits for it to return, so whatever it touches may be freed once Stop() returns (do not call
// Stop() while holding a lock the function takes).
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(std::shared_ptr<ctxinternal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  bool Stop();

 private:
  std::shared_ptr<ctxinternal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;  // Background

  // nil while the context runs; then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  // The cause given when the context was cancelled (WithCancelCause, WithTimeoutCause), or
  // Err() when none was given; nil while the context runs.
  Error Cause() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  bool IsDone() const { return !Err().IsNil(); }

  void Wait() const;  // until the context ends (forever for Background)
  bool WaitFor(Duration d) const;  // true when it ended within d
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // The value stored under Key by WithValue on this context or an ancestor, nullptr when absent.
  // Keys are private tag types: `struct LoggerKey { using Type = applogger::Logger; };`.
  template <class Key>
  const typename Key::Type* Value() const {
    return static_cast<const typename Key::Type*>(
        ctxinternal::LookupValue(node_.get(), &ctxinternal::kKeyTag<Key>));
  }

  // Calls f once when the context ends: on the thread that ends it, or at once on this thread
  // when it has ended already. Keep f short (deadlines end contexts on a shared timer thread).
  AfterFuncHandle AfterFunc(std::function<void()> f) const;

  // Internal: the node behind the handle (null for Background).
  explicit Context(std::shared_ptr<const ctxinternal::Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<const ctxinternal::Node>& node() const { return node_; }

 private:
  std::shared_ptr<const ctxinternal::Node> node_;
};

Context Background();

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The CancelCauseFunc's error becomes Cause(); a nil error gives ErrCanceled().
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// When the deadline passes, Err() is ErrDeadlineExceeded() and Cause() is `cause`.
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration d, Error cause);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point t);
std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent,
                                                 std::chrono::steady_clock::time_point t,
                                                 Error cause);

// A child that keeps the parent's values but none of its cancellation or deadline: for work
// that must go on for a while after its parent has ended.
Context WithoutCancel(const Context& parent);

namespace ctxinternal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace ctxinternal

template <class Key>
Context WithValue(const Context& parent, typename Key::Type value) {
  using V = typename Key::Type;
  return ctxinternal::WithValueErased(parent, &ctxinternal::kKeyTag<Key>,
                                      std::make_shared<const V>(std::move(value)));
}

}  // namespace kavet
