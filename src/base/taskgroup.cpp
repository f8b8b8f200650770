/*
 * Runs each Status-returning function as a task counted by wg_, turns a throw into an error, and
 * keeps the first error under mu_ for Wait.
 */
#include "base/taskgroup.h"

#include <utility>

#include "base/format.h"
#include "base/task.h"

namespace kavet {

void TaskGroup::Fail(Error err) {
  std::lock_guard lock(mu_);
  // Only the first error to arrive is kept; later ones are dropped.
  if (!first_) first_ = std::move(err);
}

void TaskGroup::Go(std::string name, std::move_only_function<Status()> fn) {
  // A copy, since name is also moved into the lambda and the order in which call arguments are
  // evaluated is unspecified.
  std::string task = name;
  kavet::Go(
      std::move(task),
      [this, name = std::move(name), fn = std::move(fn)]() mutable {
        Status st;
        try {
          st = fn();
        } catch (...) {
          std::string message = ReportPanic(name);
          st = NewError(Sprintf("panic in task %q: %v", name, message));
        }
        if (!st) Fail(st.error());
      },
      wg_);
}

Status TaskGroup::Wait() {
  wg_.Wait();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace kavet
