/*
 * Keeps WaitGroup's counter under one mutex: Add changes it and wakes every waiter at zero, and
 * Wait sleeps until zero.
 */
#include "base/waitgroup.h"

#include <cstdio>
#include <cstdlib>

namespace kavet {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace kavet
