// A group of tasks that end together: Go starts a named function on a task of its own, Wait
// blocks until every started function has returned and gives the first error any of them
// returned (the first to fail in time, not in start order). A function that throws is reported
// as a panic of its task and counts as failed ("panic in task %q: %v"). Thread safety: Go and
// Wait may be called from any thread; Go must not be called after Wait has returned.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/waitgroup.h"

namespace kavet {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wg_.Wait(); }  // never leaves a task behind with a dangling group
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::string name, std::move_only_function<Status()> fn);
  Status Wait();

 private:
  void Fail(Error err);

  WaitGroup wg_;
  std::mutex mu_;
  Error first_;
};

}  // namespace kavet
