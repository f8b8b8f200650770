/*
 * Checks that Wait blocks for every task, returns the earliest error by time, is ok for empty and
 * all-ok groups, and turns a throw into a panic report plus a group error.
 */
#include "base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace kavet {
namespace {

using namespace std::chrono_literals;

TEST(taskgroup, WaitGivesTheFirstErrorOnceEveryTaskHasReturned) {
  TaskGroup g;
  std::atomic<bool> slow_done{false};
  // "first" fails at once and "second" after 50 ms, so the error Wait returns must be "reader
  // failed".
  g.Go("first", [] { return Status(NewError("reader failed")); });
  g.Go("second", [] {
    std::this_thread::sleep_for(50ms);
    return Status(NewError("later failure"));
  });
  g.Go("slow", [&] {
    std::this_thread::sleep_for(150ms);
    slow_done = true;
    return Ok();
  });
  Status st = g.Wait();
  // Proves Wait outlasted the 150 ms task even though two errors came earlier.
  EXPECT_TRUE(slow_done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reader failed");
}

TEST(taskgroup, EmptyOrSuccessfulGroupIsOk) {
  TaskGroup empty;
  EXPECT_TRUE(empty.Wait());
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; ++i) g.Go("t", [&] {
    ++n;
    return Ok();
  });
  EXPECT_TRUE(g.Wait());
  EXPECT_EQ(n, 8);
}

TEST(taskgroup, ThrowingTaskIsReportedByNameAndFailsTheGroup) {
  std::vector<std::string> panics;
  std::mutex mu;
  PanicHandler old = SetPanicHandler([&](const PanicInfo& p) {
    std::lock_guard l(mu);
    panics.push_back(p.task + ": " + p.message);
  });
  TaskGroup g;
  g.Go("frame reader", []() -> Status { throw std::runtime_error("bad page"); });
  Status st = g.Wait();
  // Restored before the assertions, so a failing ASSERT cannot leave a handler that refers to this
  // test's locals.
  SetPanicHandler(old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "panic in task \"frame reader\": bad page");
  EXPECT_EQ(panics, std::vector<std::string>{"frame reader: bad page"});
}

}  // namespace
}  // namespace kavet
