// Waits for a set of tasks to finish: Add before starting each one, Done when it ends, Wait to
// block until the count is back to zero. The count going below zero is a programming error and
// aborts the process. Thread safety: all methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kavet {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace kavet
