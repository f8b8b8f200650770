// WaitGroup, Once, task launching with panic reports, and the cron scheduler.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/cron.h"
#include "base/once.h"
#include "base/task.h"
#include "base/waitgroup.h"

namespace kavet {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(WaitGroupTest, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    Go("worker", [&] {
      std::this_thread::sleep_for(5ms);
      ++done;
    }, wg);
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 10);
  wg.Wait();  // zero: returns at once
}

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      once.Do([&] {
        std::this_thread::sleep_for(10ms);
        ++runs;
      });
      EXPECT_TRUE(once.IsDone());  // callers wait for the running function
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceTest, ThrowingFunctionCountsAsDone) {
  Once once;
  EXPECT_THROW(once.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  bool ran = false;
  once.Do([&] { ran = true; });
  EXPECT_FALSE(ran);
}

// Collects panic reports for one test.
class PanicCollector {
 public:
  PanicCollector()
      : previous_(SetPanicHandler([this](const PanicInfo& p) { reports_.Send(p); })) {}
  ~PanicCollector() { SetPanicHandler(previous_); }
  PanicInfo Next() {
    PanicInfo p;
    EXPECT_EQ(reports_.ReceiveUntil(Steady::now() + 10s, p), Channel<PanicInfo>::RecvStatus::kValue);
    return p;
  }

 private:
  Channel<PanicInfo> reports_{16};
  PanicHandler previous_;
};

[[gnu::noinline]] void ThrowFromDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("disk on fire");
  ThrowFromDeepInside(depth - 1);
  asm volatile("");  // keep the frames
}

TEST(TaskTest, ExceptionIsReportedWithItsStack) {
  PanicCollector panics;
  WaitGroup wg;
  Go("job-runner", [] { ThrowFromDeepInside(3); }, wg);
  wg.Wait();
  PanicInfo p = panics.Next();
  EXPECT_EQ(p.task, "job-runner");
  EXPECT_EQ(p.message, "disk on fire");
  EXPECT_NE(p.stack.find('\n'), std::string::npos);
  // The stack is the throw's, not the catch's.
  EXPECT_EQ(p.stack.find("where the exception was caught"), std::string::npos);
}

TEST(TaskTest, NonStandardExceptionIsReported) {
  PanicCollector panics;
  Go("odd", [] { throw 42; });
  PanicInfo p = panics.Next();
  EXPECT_EQ(p.task, "odd");
  EXPECT_EQ(p.message, "exception of type int");
}

TEST(TaskTest, ReportPanicInsideCatch) {
  PanicCollector panics;
  std::string msg;
  try {
    throw std::logic_error("bad state");
  } catch (...) {
    msg = ReportPanic("inline");
  }
  EXPECT_EQ(msg, "bad state");
  EXPECT_EQ(panics.Next().task, "inline");
}

TEST(TaskTest, GoThreadIsOwnedAndStoppable) {
  std::atomic<bool> stopped{false};
  {
    std::jthread t = GoThread("loop", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
  }  // requests stop and joins
  EXPECT_TRUE(stopped.load());
}

TEST(CronTest, ConstantDelay) {
  struct Case {
    Duration in;
    Duration want;
  };
  const Case cases[] = {
      {0s, 1s}, {500ms, 1s}, {-5s, 1s}, {1s, 1s}, {90500ms, 90s}, {300s, 300s}, {1h, 1h},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantDelay(c.in), c.want) << c.in.count();
}

// A scheduler on a fake clock whose job reports each run on a channel.
class CronFixture : public ::testing::Test {
 protected:
  // Blocks until the job reports a run (or fails after 10 s); unless the run blocks on purpose,
  // also until it has ended.
  void ExpectRun(bool wait_idle = true) {
    int v = 0;
    ASSERT_EQ(runs_.ReceiveUntil(Steady::now() + 10s, v), Channel<int>::RecvStatus::kValue);
    if (wait_idle) cron_.WaitIdle();
  }
  // No run reported within a short real wait.
  void ExpectNoRun() {
    int v = 0;
    EXPECT_EQ(runs_.ReceiveUntil(Steady::now() + 30ms, v), Channel<int>::RecvStatus::kTimeout);
  }
  std::function<void()> Job() {
    return [this] { runs_.Send(1); };
  }

  FakeClock clock_;
  Channel<int> runs_{100};
  CronScheduler cron_{clock_};
};

TEST_F(CronFixture, FirstRunOnePeriodAfterRegistration) {
  cron_.Start();
  clock_.Advance(2500ms);
  cron_.Schedule(90500ms, "job", Job());  // 90 s
  clock_.Advance(90s - 1ns);
  ExpectNoRun();
  clock_.Advance(1ns);
  ExpectRun();
  clock_.Advance(90s);
  ExpectRun();
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(90s);
    ExpectRun();
  }
  clock_.Advance(89s);
  ExpectNoRun();
}

TEST_F(CronFixture, SubSecondDelayRunsEverySecond) {
  cron_.Schedule(0s, "job", Job());
  cron_.Start();
  clock_.Advance(999ms);
  ExpectNoRun();
  clock_.Advance(1ms);
  ExpectRun();
  clock_.Advance(1s);
  ExpectRun();
}

TEST_F(CronFixture, PeriodCountsFromStartForJobsAddedBefore) {
  cron_.Schedule(10s, "job", Job());
  clock_.Advance(60s);  // not started: nothing runs
  ExpectNoRun();
  cron_.Start();
  clock_.Advance(9s);
  ExpectNoRun();
  clock_.Advance(1s);
  ExpectRun();
}

TEST_F(CronFixture, RunDueWhileRunningIsSkipped) {
  Channel<int> release(10);
  std::atomic<int> skips{0};
  cron_.Schedule(
      1s, "slow",
      [&] {
        runs_.Send(1);
        release.Receive();
      },
      [&] { ++skips; });
  cron_.Start();
  clock_.Advance(1s);
  ExpectRun(false);  // the first run is now blocked
  clock_.Advance(1s);
  clock_.Advance(1s);
  EXPECT_EQ(skips.load(), 2);  // told synchronously, on the clock's thread
  ExpectNoRun();
  release.Send(0);
  cron_.WaitIdle();
  release.Send(0);  // for the next run
  // Once the run has ended, the next due run goes ahead.
  clock_.Advance(1s);
  ExpectRun();
  EXPECT_EQ(skips.load(), 2);
  release.Close();
}

TEST_F(CronFixture, StopWaitsForRunningJobsAndEndsScheduling) {
  Channel<int> release(1);
  std::atomic<bool> job_returned{false};
  cron_.Schedule(1s, "job", [&] {
    runs_.Send(1);
    release.Receive();
    job_returned = true;
  });
  cron_.Start();
  clock_.Advance(1s);
  ExpectRun(false);
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    cron_.Stop();
    stop_returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(stop_returned.load());
  release.Send(0);
  stopper.join();
  EXPECT_TRUE(job_returned.load());
  clock_.Advance(10s);
  ExpectNoRun();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(CronFixture, RemovedJobDoesNotRunAgain) {
  auto id = cron_.Schedule(1s, "job", Job());
  auto other = cron_.Schedule(2s, "job", Job());
  cron_.Start();
  clock_.Advance(1s);
  ExpectRun();
  EXPECT_TRUE(cron_.Remove(id));
  EXPECT_FALSE(cron_.Remove(id));
  EXPECT_EQ(cron_.Size(), 1u);
  clock_.Advance(1s);  // only the 2 s job
  ExpectRun();
  clock_.Advance(1s);
  ExpectNoRun();
  cron_.Remove(other);
}

TEST_F(CronFixture, PanickingJobIsReportedAndRunsAgain) {
  PanicCollector panics;
  cron_.Schedule(1s, "cleanup", [this] {
    runs_.Send(1);
    throw std::runtime_error("job failed");
  });
  cron_.Start();
  clock_.Advance(1s);
  ExpectRun();
  PanicInfo p = panics.Next();
  EXPECT_EQ(p.task, "cleanup");
  EXPECT_EQ(p.message, "job failed");
  // The panic released the job's running mark, so the next period runs it again.
  clock_.Advance(1s);
  ExpectRun();
  panics.Next();
}

TEST(CronRealClockTest, RunsOnRealClock) {
  CronScheduler cron;
  Channel<int> runs(10);
  cron.Schedule(1s, "job", [&] { runs.TrySend(1); });
  cron.Start();
  int v = 0;
  EXPECT_EQ(runs.ReceiveUntil(Steady::now() + 10s, v), Channel<int>::RecvStatus::kValue);
  cron.Stop();
}

TEST(FakeClockTest, TimersFireInOrderAtTheirTime) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now().Sub(start)}); });
  Timer stopped = clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now().Sub(start)}); });
  clock.AfterFunc(1s, [&] {
    fired.push_back({1, clock.Now().Sub(start)});
    clock.AfterFunc(1500ms, [&] { fired.push_back({4, clock.Now().Sub(start)}); });
  });
  EXPECT_EQ(clock.PendingTimers(), 3u);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  clock.Advance(5s);
  std::vector<std::pair<int, Duration>> want = {{1, 1s}, {4, 2500ms}, {3, 3s}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now().Sub(start), 5s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, ZeroDelayFiresOnNextAdvance) {
  FakeClock clock;
  bool fired = false;
  Timer t = clock.AfterFunc(0s, [&] { fired = true; });
  EXPECT_FALSE(fired);  // never from inside AfterFunc
  clock.Advance(0s);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(t.Stop());
}

// A task may outlive the clock its timer came from (a test's clock, a cache computation that
// ends after the test): stopping that timer then does nothing.
TEST(FakeClockTest, TimerStoppedAfterTheClockIsGone) {
  Timer t;
  {
    FakeClock clock;
    t = clock.AfterFunc(1h, [] {});
  }
  EXPECT_FALSE(t.Stop());
}

TEST(RealClockTest, AfterFuncFiresAndStops) {
  WaitGroup wg;
  wg.Add(1);
  std::atomic<bool> stopped_fired{false};
  Timer keep = RealClock().AfterFunc(5ms, [&] { wg.Done(); });
  Timer stop = RealClock().AfterFunc(1h, [&] { stopped_fired = true; });
  EXPECT_TRUE(stop.Stop());
  wg.Wait();
  EXPECT_FALSE(keep.Stop());
  EXPECT_FALSE(stopped_fired.load());
}

}  // namespace
}  // namespace kavet
