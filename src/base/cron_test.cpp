// The skip- and delay-while-running wrappers on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cron.h"

namespace kavet {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& cond) {
  const auto end = Steady::now() + 10s;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// The logger the wrappers are given: keeps "msg" or "msg key=<seconds>s".
struct RecordingLog {
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  void Info(std::string_view msg) const { Add(std::string(msg)); }
  void Info(std::string_view msg, std::string_view key, Duration d) const {
    Add(std::string(msg) + " " + std::string(key) + "=" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s");
  }
  void Add(std::string s) const {
    std::lock_guard l(lines->mu);
    lines->v.push_back(std::move(s));
  }
  std::vector<std::string> Get() const {
    std::lock_guard l(lines->mu);
    return lines->v;
  }
};

// A job that blocks until released, counting its runs; and a count of wrapped runs that have
// entered and left the wrapper.
struct BlockingJob {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // runs allowed to finish
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> entered{0};
  std::atomic<int> left{0};

  std::function<void()> Fn() {
    return [this] {
      const int n = ++started;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return released >= n; });
      ++finished;
    };
  }
  void Release() {
    std::lock_guard l(mu);
    ++released;
    cv.notify_all();
  }
  // Counts the runs the scheduler starts around the wrapper.
  WrappedJob Counted(WrappedJob inner) {
    return {[this, inner = std::move(inner)](const CronRun& r) {
      ++entered;
      inner.run(r);
      ++left;
    }};
  }
};

// Schedules the delayed job every second and brings it to one run going and one waiting.
void OneRunningOneWaiting(FakeClock& clock, CronScheduler& cron, const RecordingLog& log,
                          BlockingJob& job) {
  cron.Schedule(1s, "delay", job.Counted(DelayIfStillRunning(log, job.Fn())));
  cron.Start();
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return job.started == 1; }));
  clock.Advance(1s);  // waits for the first run
  ASSERT_TRUE(Eventually([&] { return job.entered == 2; }));
  std::this_thread::sleep_for(20ms);  // let it reach its wait
}

TEST(cron, SkipWrapperSkipsDueRunsWhileOneGoes) {
  FakeClock clock;
  CronScheduler cron(clock);
  RecordingLog log;
  BlockingJob job;
  cron.Schedule(1s, "skip", job.Counted(SkipIfStillRunning(log, job.Fn())));
  cron.Start();
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return job.started == 1; }));
  clock.Advance(1s);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return job.left == 2; }));
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"skip", "skip"}));
  job.Release();
  ASSERT_TRUE(Eventually([&] { return job.left == 3; }));
  job.Release();
  clock.Advance(1s);  // free again: this one runs
  ASSERT_TRUE(Eventually([&] { return job.finished == 2; }));
  cron.Stop();
  EXPECT_EQ(job.started, 2);
}

TEST(cron, DelayWrapperRunsAfterThePreviousOneAndKeepsAtMostOneWaiting) {
  FakeClock clock;
  CronScheduler cron(clock);
  RecordingLog log;
  BlockingJob job;
  OneRunningOneWaiting(clock, cron, log, job);
  // An hour-long run: every further due run is dropped, not queued.
  for (int i = 0; i < 70; ++i) clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return job.left == 70; }));
  EXPECT_EQ(job.started, 1);
  job.Release();  // the waiting run goes now, having waited 70 s
  ASSERT_TRUE(Eventually([&] { return job.started == 2; }));
  EXPECT_EQ(job.finished, 1);
  EXPECT_EQ(log.Get(), std::vector<std::string>{"delay duration=70s"});
  job.Release();
  ASSERT_TRUE(Eventually([&] { return job.finished == 2; }));
  // A short wait is not logged.
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return job.started == 3; }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return job.entered == 74; }));
  std::this_thread::sleep_for(20ms);
  job.Release();
  ASSERT_TRUE(Eventually([&] { return job.started == 4; }));
  job.Release();
  cron.Stop();
  EXPECT_EQ(job.finished, 4);
  EXPECT_EQ(log.Get().size(), 1u);
}

TEST(cron, StopEndsAWaitingDelayedRunAtOnce) {
  FakeClock clock;
  CronScheduler cron(clock);
  RecordingLog log;
  BlockingJob job;
  OneRunningOneWaiting(clock, cron, log, job);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    cron.Stop();  // waits for the running run only
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return job.left == 1; }));  // the waiting run returned
  EXPECT_FALSE(stopped);
  EXPECT_EQ(job.started, 1);
  job.Release();
  stopper.join();
  EXPECT_EQ(job.started, 1);  // the waiting run never ran
  EXPECT_TRUE(log.Get().empty());
}

TEST(cron, WrappedJobsAreNotSkippedByTheScheduler) {
  // Without a wrapper the scheduler skips and tells on_skip; a wrapped job gets every due run.
  FakeClock clock;
  CronScheduler cron(clock);
  BlockingJob plain, wrapped;
  std::atomic<int> skips{0};
  cron.Schedule(1s, "plain", plain.Fn(), [&] { ++skips; });
  cron.Schedule(1s, "wrapped", wrapped.Counted({[](const CronRun&) {}}));
  cron.Start();
  for (int i = 0; i < 3; ++i) clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return wrapped.left == 3 && plain.started == 1; }));
  EXPECT_EQ(skips, 2);
  plain.Release();
  cron.Stop();
}

}  // namespace
}  // namespace kavet
