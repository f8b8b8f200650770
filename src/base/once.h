// Runs a function exactly once however many tasks call Do; callers that arrive while it runs
// wait for it to finish. As with Go's sync.Once, a function that throws still counts as done
// (the exception reaches the caller that ran it). Thread safety: Do may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>

namespace kavet {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done.store(true, std::memory_order_release); }
    } mark{done_};
    f();
  }

  bool IsDone() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace kavet
