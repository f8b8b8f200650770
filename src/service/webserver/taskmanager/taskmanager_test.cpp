/*
 * Tests TaskManager with tasks that wait for their context's cancellation, sleep for a set delay,
 * then Remove themselves. The cases cover duplicate and unknown IDs, Cancel returning only after
 * Remove, Cancel and Shutdown bounded by a timeout, a cancel function that removes at once,
 * signals raised before waits start, and concurrent callers. Log output is captured through a
 * Mirror that records each message, so tests compare the exact lines written.
 */
#include "service/webserver/taskmanager/taskmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/waitgroup.h"
#include "logging/applogger/applogger.h"

namespace kavet::taskmanager {
namespace {

using namespace std::chrono_literals;

// Records only the message text of each entry, dropping level and values; error entries are
// recorded the same way. The mutex lets background tasks log while a test reads.
class Lines final : public applogger::Mirror {
 public:
  void Log(int, const std::string& m, std::span<const applogger::Value>) override {
    std::lock_guard l(mu);
    lines.push_back(m);
  }
  void LogError(const Error&, const std::string& m, std::span<const applogger::Value>) override {
    Log(0, m, {});
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A background context whose logger has lines as its cloud mirror, so loggers taken from it with
// FromContextOrDiscard record into lines.
Context WithLines(const std::shared_ptr<Lines>& lines) {
  const applogger::Option opts[] = {applogger::WithCloudLogger(lines)};
  return applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
}

// A task that ends (removes itself) `delay` after it sees its cancellation.
void RunTask(TaskManager& tm, const std::string& id, Duration delay, WaitGroup& wg) {
  auto ctx = tm.Add(Background(), id);
  // An ASSERT in a void helper returns only from the helper; the calling test goes on without the
  // task.
  ASSERT_TRUE(ctx.has_value());
  // tm and wg are captured by reference; every caller waits on wg before they go out of scope.
  Go("task", [&tm, id, delay, c = *ctx] {
    c.Wait();
    std::this_thread::sleep_for(delay);
    tm.Remove(id);
  }, wg);
}

TEST(taskmanager, AddRemoveCancel) {
  TaskManager tm;
  ASSERT_TRUE(tm.Add(Background(), "r1").has_value());
  auto dup = tm.Add(Background(), "r1");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "task r1 already exists");
  tm.Remove("r1");
  // A second Remove and an unknown ID are both no-ops.
  tm.Remove("r1");
  tm.Remove("unknown");
  EXPECT_TRUE(tm.Add(Background(), "r1").has_value()) << "added again after Remove";
  tm.Remove("r1");
  // An empty list and an unknown ID return Ok at once, since nothing is found.
  EXPECT_TRUE(tm.Cancel(Background(), {}).has_value());
  EXPECT_TRUE(tm.Cancel(Background(), {"nope"}).has_value());

  WaitGroup wg;
  RunTask(tm, "slow", 150ms, wg);
  auto start = std::chrono::steady_clock::now();
  // The duplicate "slow" adds a second wait on the same signal and "other" is skipped. The call
  // still returns only after the 150 ms sleep and Remove, checked with 10 ms slack.
  EXPECT_TRUE(tm.Cancel(Background(), {"slow", "slow", "other"}).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms) << "returns after the Remove";
  wg.Wait();
}

TEST(taskmanager, CancelBoundedByItsContext) {
  auto lines = std::make_shared<Lines>();
  TaskManager tm;
  WaitGroup wg;
  RunTask(tm, "stuck", 500ms, wg);
  // The 50 ms timeout ends before the task's 500 ms sleep, so Cancel returns the deadline error
  // and logs one line prefixed with the logger's name.
  auto [ctx, cancel] = WithTimeout(WithLines(lines), 50ms);
  Status st = tm.Cancel(ctx, {"stuck"});
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsErr(st.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(lines->Get(), (std::vector<std::string>{
                              "TaskManager.Cancel: TaskManager: Cancellation interrupted or timed out "
                              "for tasks due to context: %v"}));
  wg.Wait();  // the later Remove still succeeds
}

// A task whose cancellation ends it at once, on the cancelling thread: Cancel must not hold the
// lock while it calls the cancel function, or this Remove would deadlock.
TEST(taskmanager, CancelFunctionRunsWithoutTheLock) {
  TaskManager tm;
  auto ctx = tm.Add(Background(), "quick");
  ASSERT_TRUE(ctx.has_value());
  // Runs Remove when the task's context is cancelled, which can happen on the thread calling the
  // cancel function.
  AfterFuncHandle h = ctx->AfterFunc([&tm] { tm.Remove("quick"); });
  EXPECT_TRUE(tm.Cancel(Background(), {"quick"}).has_value());
  // Succeeds only if the entry is already gone, so Remove ran before Cancel returned.
  EXPECT_TRUE(tm.Add(Background(), "quick").has_value()) << "the entry was removed";
  h.Stop();
}

// The done signal is one-shot and seen by a wait that starts after it was raised: a task that
// removes itself before Cancel's waits begin still counts as ended.
TEST(taskmanager, DoneSignalSeenByLateWaiters) {
  for (int i = 0; i < 50; ++i) {
    TaskManager tm;
    WaitGroup wg;
    RunTask(tm, "t", 0s, wg);
    // With zero delay the task can Remove before Cancel's waits start; 50 rounds make that
    // ordering likely at least once.
    EXPECT_TRUE(tm.Cancel(Background(), {"t", "t"}).has_value());
    wg.Wait();
  }
}

// Many callers at once (run under the thread sanitizer): Add, Cancel, Remove and Shutdown.
TEST(taskmanager, ConcurrentCallers) {
  TaskManager tm;
  WaitGroup wg;
  std::atomic<int> ended{0};
  for (int i = 0; i < 16; ++i) {
    Go("caller", [&, i] {
      // Two callers share each of the eight IDs; an Add fails while that ID's entry is still
      // registered. Each caller also cancels the next ID.
      std::string id = "t" + std::to_string(i % 8);
      if (auto ctx = tm.Add(Background(), id)) {
        Go("task", [&, id, c = *ctx] {
          c.Wait();
          tm.Remove(id);
          ++ended;
        }, wg);
      }
      (void)tm.Cancel(Background(), {id, "t" + std::to_string((i + 1) % 8)});
    }, wg);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(tm.Shutdown(Background()).has_value());
  wg.Wait();
  // The first Add of each of the eight IDs cannot fail, and every added task ends, so at least 8
  // end.
  EXPECT_GE(ended.load(), 8);
}

TEST(taskmanager, ShutdownLines) {
  struct Case {
    std::string name;
    int tasks;
    Duration timeout;
    std::vector<std::string> want;
  } cases[] = {
      {"none", 0, 0s,
       {"TaskManager.Shutdown: Shutdown: Requesting cancellation for active tasks",
        "TaskManager.Shutdown: Shutdown: No active tasks to cancel"}},
      {"all end", 2, 0s,
       {"TaskManager.Shutdown: Shutdown: Requesting cancellation for active tasks",
        "TaskManager.Shutdown: Shutdown: All tasks successfully completed"}},
      {"context ends first", 1, 50ms,
       {"TaskManager.Shutdown: Shutdown: Requesting cancellation for active tasks",
        "TaskManager.Shutdown: Shutdown: Operation interrupted or timed out by context"}},
  };
  for (const Case& c : cases) {
    auto lines = std::make_shared<Lines>();
    TaskManager tm;
    WaitGroup wg;
    for (int i = 0; i < c.tasks; ++i) RunTask(tm, "t" + std::to_string(i), 300ms, wg);
    Context ctx = WithLines(lines);
    // A no-op for the cases without a timeout, so the call after Shutdown needs no condition.
    CancelFunc cancel = [] {};
    if (c.timeout > 0s) std::tie(ctx, cancel) = WithTimeout(ctx, c.timeout);
    Status st = tm.Shutdown(ctx);
    cancel();
    // Only the timed case fails; without a timeout Shutdown waits out the tasks' 300 ms.
    EXPECT_EQ(st.has_value(), c.timeout == 0s) << c.name;
    wg.Wait();
    std::vector<std::string> got;
    // Keeps only Shutdown's own lines, dropping those Cancel logs under its name.
    for (const auto& l : lines->Get()) {
      if (l.starts_with("TaskManager.Shutdown")) got.push_back(l);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kavet::taskmanager
