/*
 * Checks the worker pool with a client that does nothing and a factory that fails for one host
 * name. It covers the limit on running jobs and their start order, the connection error and the
 * job's own error, and withdrawal of a waiting job on cancel. It also covers freeing a worker
 * whose job sees its context end, and the sizing rule of the process-wide pool. Jobs block on a
 * fake clock, so the tests move time themselves instead of sleeping.
 */
#include "shared/collect/wmi/client/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/wmi.h"

namespace kavet::pool {
namespace {

// A client that does nothing; the pool only hands it to the job.
class idleClient final : public contract::Client {
 public:
  void Close() override {}
  Result<std::vector<std::uint8_t>> RetrieveTargetMachineRegistryKey(const Context&,
                                                                     const std::string&,
                                                                     const std::string&) override {
    return std::vector<std::uint8_t>{};
  }
  Status RunOnMachine(const Context&, const std::string&) override { return Ok(); }
  Status SetTargetMachineRegistryKey(const Context&, const std::string&, const std::string&,
                                     const std::vector<std::uint8_t>&) override {
    return Ok();
  }
  Result<bool> TargetMachineRegistryKeyExists(const Context&, const std::string&) override {
    return true;
  }
  Result<contract::Rows> InstalledApplicationsFromRegistry(
      const Context&, const std::string&, const std::vector<std::string>&) override {
    return contract::Rows{};
  }
  Result<contract::Rows> SQLServerFromRegistry(const Context&, const std::string&) override {
    return contract::Rows{};
  }
  Result<contract::Rows> WMIObject(const Context&, const std::string&, const std::string&,
                                   const std::vector<std::string>&) override {
    return contract::Rows{};
  }
};

// Guests named "down" do not answer; every other guest connects.
contract::ClientFactory factory() {
  // The error is returned before any client is made, which is what lets the pool skip the job.
  return [](const Context&, const std::string& host, const std::string&,
            const std::string&) -> Result<std::unique_ptr<contract::Client>> {
    if (host == "down") {
      return contract::MakeConnectionError(NewError("The RPC server is unavailable."));
    }
    return std::unique_ptr<contract::Client>(std::make_unique<idleClient>());
  };
}

// Jobs that last until the fake clock has moved on by their duration.
class Timeline {
 public:
  // Blocks the calling job for d of fake time.
  void Hold(Duration d) {
    // The callback captures these locals by reference; Hold cannot return before that callback has
    // run, because it waits on fired.
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    clock.AfterFunc(d, [&] {
      std::lock_guard<std::mutex> l(mu);
      fired = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return fired; });
  }
  void Log(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

  FakeClock clock;

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST(PoolTest, AThirdCallerWaitsUntilOneOfTwoWorkersIsFree) {
  auto p = New(2, factory());
  Timeline t;
  std::atomic<int> running{0};
  std::vector<std::thread> callers;
  // Three callers on two workers, so the third job stays queued until a worker is free.
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      Status st =
          p->WaitAndRunWithClient(Background(), "guest", "u", "p", [&, i](contract::Client&) {
            t.Log("start");
            ++running;
            t.Hold(std::chrono::seconds(10));
            --running;
            t.Log("end");
            return Ok();
          });
      EXPECT_TRUE(st) << i;
    });
  }
  // Once both first jobs are holding on the clock, the third cannot have started, so exactly two
  // starts are logged.
  ASSERT_TRUE(t.clock.WaitForTimers(2));
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(t.Events(), (std::vector<std::string>{"start", "start"}));
  // Ten seconds end both first holds; a worker then takes the third job, whose own hold is the
  // single timer awaited next.
  t.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(t.clock.WaitForTimers(1));
  t.clock.Advance(std::chrono::seconds(10));
  for (auto& c : callers) c.join();
  const std::vector<std::string> ev = t.Events();
  // Each of the three jobs logs one start and one end.
  ASSERT_EQ(ev.size(), 6u);
  // The third job started only after one of the first two had ended.
  EXPECT_EQ(ev[0], "start");
  EXPECT_EQ(ev[1], "start");
  EXPECT_EQ(ev[2], "end");
  EXPECT_EQ(ev.back(), "end");
}

TEST(PoolTest, AnUnreachableGuestGivesTheConnectionErrorAndSkipsTheJob) {
  auto p = New(1, factory());
  bool called = false;
  Status st = p->WaitAndRunWithClient(Background(), "down", "u", "p", [&](contract::Client&) {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<contract::ConnectionError>(st.error()));
  EXPECT_FALSE(called);
  // The job's own error comes back as it is.
  Status own = p->WaitAndRunWithClient(Background(), "guest", "u", "p",
                                       [](contract::Client&) { return NewError("own"); });
  EXPECT_EQ(own.error().Message(), "own");
}

TEST(PoolTest, ACallerCancelledWhileWaitingLeavesWithoutItsJobRunning) {
  auto p = New(1, factory());
  Timeline t;
  std::thread busy([&] {
    (void)p->WaitAndRunWithClient(Background(), "guest", "u", "p", [&](contract::Client&) {
      t.Hold(std::chrono::seconds(10));
      return Ok();
    });
  });
  // From here the only worker is held by busy, so the next job must queue.
  ASSERT_TRUE(t.clock.WaitForTimers(1));

  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> ran{false};
  std::thread waiting([&, ctx = ctx] {
    Status st = p->WaitAndRunWithClient(ctx, "guest", "u", "p", [&](contract::Client&) {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsErr(st.error(), ErrCanceled()));
  });
  // Whether cancel lands before the job is queued or while it waits, the caller gets the
  // cancellation. The first case is caught before queueing, and the second withdraws the queued
  // job.
  cancel();
  waiting.join();
  // Only now is the worker released; if the withdrawn job were still queued, it would run next and
  // set ran.
  t.clock.Advance(std::chrono::seconds(10));
  busy.join();
  // The worker is free for the next caller, and the withdrawn job never ran.
  EXPECT_TRUE(p->WaitAndRunWithClient(Background(), "guest", "u", "p",
                                      [](contract::Client&) { return Ok(); }));
  EXPECT_FALSE(ran.load());
}

TEST(PoolTest, ACallerCancelledDuringItsJobGetsItsErrorAndTheWorkerIsFreed) {
  auto p = New(1, factory());
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started{false};
  std::thread caller([&, ctx = ctx] {
    // A job that stops at its next look at the context, as the WMI calls do.
    Status st = p->WaitAndRunWithClient(ctx, "guest", "u", "p", [ctx, &started](contract::Client&) {
      started = true;
      ctx.Wait();
      return ctx.Err();
    });
    EXPECT_TRUE(IsErr(st.error(), ErrCanceled()));
  });
  while (!started.load()) std::this_thread::yield();
  cancel();
  caller.join();
  // With one worker, this call can only succeed after the cancelled job has returned and freed it.
  EXPECT_TRUE(p->WaitAndRunWithClient(Background(), "guest", "u", "p",
                                      [](contract::Client&) { return Ok(); }));
}

TEST(PoolTest, TheProcessPoolIsSizedBeforeFirstUseAndCannotReachWMIHere) {
  // Passes only when nothing earlier in this process has used the global pool.
  ASSERT_TRUE(SetPoolSize(2));
  std::shared_ptr<contract::Pool> g = GlobalPool();
  // Later calls return the same pool rather than a new one.
  EXPECT_EQ(g, GlobalPool());
  Status st = SetPoolSize(10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pool size can only be set before first use");

  bool called = false;
  Status run =
      g->WaitAndRunWithClient(Background(), "10.0.0.5", "admin", "pw", [&](contract::Client&) {
        called = true;
        return Ok();
      });
  // On this platform the WMI locator cannot connect, so the job is never called and the error
  // keeps its connection kind.
  ASSERT_FALSE(run);
  EXPECT_TRUE(Is<contract::ConnectionError>(run.error()));
  EXPECT_EQ(run.error().Message(),
            "WMI connectivity failure: WMI is not available on this platform");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kavet::pool
