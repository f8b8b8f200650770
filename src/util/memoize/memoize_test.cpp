/*
 * Tests a keyed memoizing cache. Concurrent Get calls on one key share a single run of the
 * computation. A result flagged uncacheable reaches the callers already waiting and is then
 * dropped, while an error flagged cacheable is kept like a value. Clear and Set override a run
 * still in progress, and the expiring variants drop entries after a fixed or per-value duration
 * measured on a FakeClock. Computation counts its runs and can hold each one on a channel until
 * Release, so a test can gather waiters, counted through Waiting, before the run finishes.
 * Warnings captures warning text for the life of one test.
 */
#include "util/memoize/memoize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kavet::memoize {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A computation whose runs the test counts and, when asked, holds until released.
class Computation {
 public:
  // With hold set, every run blocks in Receive until Release sends or the destructor closes the
  // channel.
  explicit Computation(bool hold = false) : hold_(hold) {}

  // The returned function captures this, so the Computation must outlive every run started with
  // it, which the destructor waits for. The run yields the value, error and cacheable flag that
  // Get expects.
  template <class V>
  FuncForKey<V> Func(V value, Error err = Error(), bool cache = true) {
    return [this, value, err, cache]() -> std::tuple<V, Error, bool> {
      ++runs_;
      if (hold_) release_.Receive();
      // Counted after the wait, so the destructor knows when a run no longer touches the members.
      ++finished_;  // the last use of this object by the run
      return {value, err, cache};
    };
  }
  void Release() { release_.Send(0); }
  int runs() const { return runs_.load(); }

  // Lets held runs go on and waits until they no longer use this object.
  ~Computation() {
    // Closing first frees any run still blocked in Receive. The loop then waits until finished_
    // catches up with runs_, which covers a run abandoned by Clear or Set that is still going when
    // its test ends.
    release_.Close();
    while (finished_.load() < runs_.load()) std::this_thread::sleep_for(1ms);
  }

 private:
  bool hold_;
  std::atomic<int> runs_{0};
  std::atomic<int> finished_{0};
  Channel<int> release_{100};
};

template <class C>
void WaitForWaiters(C& cache, const std::string& key, size_t n) {
  // Polls up to 10000 times at 1ms, roughly ten seconds, for n callers to wait on key. ASSERT_EQ
  // then fails the test if they never arrive, but it only returns from this helper.
  for (int i = 0; i < 10000 && cache.Waiting(key) < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(cache.Waiting(key), n);
}

// Collects warnings for one test.
class Warnings {
 public:
  // Installs a collecting handler and keeps the one it replaced so the destructor can restore it.
  // The lock lets got() read while another thread appends.
  Warnings()
      : previous_(SetWarningHandler([this](const std::string& m) {
          std::lock_guard lock(mu_);
          got_.push_back(m);
        })) {}
  ~Warnings() { SetWarningHandler(previous_); }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
  WarningHandler previous_;
};

// WaitForWaiters makes sure all ten callers are waiting before Release. A run count of 1 therefore
// shows one shared run, not ten lookups served one after another from the cache.
TEST(MemoizeTest, ConcurrentLookupsShareOneComputation) {
  Cache<int> cache;
  Computation comp(true);
  std::vector<std::thread> threads;
  std::atomic<int> got{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      Result<int> r = cache.Get(Background(), "k", comp.Func(5));
      if (r && *r == 5) ++got;
    });
  }
  WaitForWaiters(cache, "k", 10);
  comp.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(comp.runs(), 1);
  EXPECT_EQ(got.load(), 10);
  // The lookup offers a function returning 6 but gets 5 with no new run, so the shared value was
  // kept.
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(6)), 5);  // kept
  EXPECT_EQ(comp.runs(), 1);
}

// The second caller joins the held run even though its result is flagged uncacheable. Once that
// run ends, a new lookup computes anew and gets 3.
TEST(MemoizeTest, UncacheableResultIsSharedThenDropped) {
  Cache<int> cache;
  Computation comp(true);
  Result<int> first, second;
  std::thread a([&] { first = cache.Get(Background(), "k", comp.Func(1, Error(), false)); });
  WaitForWaiters(cache, "k", 1);
  std::thread b([&] { second = cache.Get(Background(), "k", comp.Func(2, Error(), false)); });
  WaitForWaiters(cache, "k", 2);
  comp.Release();
  a.join();
  b.join();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 1);  // joined the running computation
  EXPECT_EQ(comp.runs(), 1);

  // Not held, so the lookup runs straight through.
  Computation again;
  EXPECT_EQ(*cache.Get(Background(), "k", again.Func(3, Error(), false)), 3);
  EXPECT_EQ(again.runs(), 1);
}

// The error returned with cache=true answers the second lookup, and Func(1) never runs.
TEST(MemoizeTest, CacheableErrorIsKeptLikeAValue) {
  Cache<int> cache;
  Computation comp;
  Error boom = NewError("boom");
  Result<int> r1 = cache.Get(Background(), "k", comp.Func(0, boom, true));
  Result<int> r2 = cache.Get(Background(), "k", comp.Func(1));
  ASSERT_FALSE(r1.has_value());
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(IsErr(r2.error(), boom));
  EXPECT_EQ(comp.runs(), 1);
}

// Canceling one caller's context returns ErrCanceled to that caller alone and leaves the run
// going. The other caller still gets 9 from the single run.
TEST(MemoizeTest, WaiterWhoseContextEndsLeavesAlone) {
  Cache<int> cache;
  Computation comp(true);
  auto [ctx, cancel] = WithCancel(Background());
  Result<int> leaver, stayer;
  std::thread a([&, c = ctx] { leaver = cache.Get(c, "k", comp.Func(9)); });
  std::thread b([&] { stayer = cache.Get(Background(), "k", comp.Func(9)); });
  WaitForWaiters(cache, "k", 2);
  cancel();
  a.join();
  ASSERT_FALSE(leaver.has_value());
  EXPECT_TRUE(IsErr(leaver.error(), ErrCanceled()));
  EXPECT_EQ(cache.Waiting("k"), 1u);
  comp.Release();
  b.join();
  EXPECT_EQ(*stayer, 9);
  EXPECT_EQ(comp.runs(), 1);
}

// Clear on a key whose computation is still running returns nullopt and fails its waiter with
// ErrClearInterrupt.
TEST(MemoizeTest, ClearInterruptsWaiters) {
  Cache<int> cache;
  Computation comp(true);
  Result<int> waiter;
  std::thread a([&] { waiter = cache.Get(Background(), "k", comp.Func(1)); });
  WaitForWaiters(cache, "k", 1);
  EXPECT_EQ(cache.Clear("k"), std::nullopt);  // nothing finished to return
  a.join();
  ASSERT_FALSE(waiter.has_value());
  EXPECT_TRUE(IsErr(waiter.error(), ErrClearInterrupt()));
  EXPECT_EQ(waiter.error().Message(), "interrupted by Clear");

  // The next lookup computes anew; the old computation's result is discarded.
  Computation fresh;
  // fresh runs at once even though comp is still held.
  EXPECT_EQ(*cache.Get(Background(), "k", fresh.Func(2)), 2);
  comp.Release();
  // The sleep gives the released old run time to finish. The next Get still returns 2, so the old
  // result 1 did not replace the entry, and fresh ran only once.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*cache.Get(Background(), "k", fresh.Func(3)), 2);
  EXPECT_EQ(fresh.runs(), 1);
}

// Set during a held run answers the waiter with 42 at once. The run's later result, 1, is dropped.
TEST(MemoizeTest, SetDuringComputationWins) {
  Cache<int> cache;
  Computation comp(true);
  Result<int> waiter;
  std::thread a([&] { waiter = cache.Get(Background(), "k", comp.Func(1)); });
  WaitForWaiters(cache, "k", 1);
  cache.Set("k", 42);
  a.join();
  EXPECT_EQ(*waiter, 42);
  comp.Release();
  std::this_thread::sleep_for(20ms);
  Computation other;
  EXPECT_EQ(*cache.Get(Background(), "k", other.Func(7)), 42);  // the computation's 1 dropped
  EXPECT_EQ(other.runs(), 0);
}

// Set stores an error beside the value, and Clear hands both back and removes the entry, so a
// second Clear returns nullopt.
TEST(MemoizeTest, SetAndClear) {
  Cache<std::string> cache;
  EXPECT_EQ(cache.Clear("none"), std::nullopt);
  Error err = NewError("stale");
  cache.Set("k", "v", err);
  auto held = cache.Clear("k");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->result, "v");
  EXPECT_TRUE(IsErr(held->err, err));
  EXPECT_EQ(cache.Clear("k"), std::nullopt);
}

// The entry lives exactly 4h: at 4h-1ns "1.2.3" is still returned, and one more nanosecond expires
// it. WaitForTimers(1) makes sure the expiry timer exists before the clock moves.
TEST(MemoizeTest, ExpiringCacheKeepsForItsDuration) {
  FakeClock clock;
  ExpiringCache<std::string> cache(4h, clock);
  Computation comp;
  EXPECT_EQ(*cache.Get(Background(), "latestVersion", comp.Func<std::string>("1.2.3")), "1.2.3");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4h - 1ns);
  EXPECT_EQ(*cache.Get(Background(), "latestVersion", comp.Func<std::string>("9")), "1.2.3");
  EXPECT_EQ(comp.runs(), 1);
  clock.Advance(1ns);
  EXPECT_EQ(*cache.Get(Background(), "latestVersion", comp.Func<std::string>("1.2.4")), "1.2.4");
  EXPECT_EQ(comp.runs(), 2);
}

// The timer from the first Get fires at 1h, after Set replaced the entry at 30min. Value 2 is
// still there at 2h30, so the timer removes only its own entry and the entry from Set has no
// expiry.
TEST(MemoizeTest, ExpiryOnlyRemovesItsOwnEntry) {
  FakeClock clock;
  ExpiringCache<int> cache(1h, clock);
  Computation comp;
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(1)), 1);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30min);
  cache.Set("k", 2);  // never expires
  clock.Advance(2h);
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(3)), 2);
  EXPECT_EQ(comp.runs(), 1);
}

// Uncacheable results are computed on every lookup and start no timer.
TEST(MemoizeTest, ExpiringCacheDropsUncacheable) {
  FakeClock clock;
  ExpiringCache<int> cache(1h, clock);
  Computation comp;
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(1, Error(), false)), 1);
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(2, Error(), false)), 2);
  EXPECT_EQ(comp.runs(), 2);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Periods: 1min on error, -1s for negatives, kCacheForever for 0, otherwise v seconds. "ten" gets
// a 10s timer, "forever" none, and "negative" only a warning, so one timer in all. After 24h,
// "ten" and "negative" compute again while "forever" stays 0, giving 3+2=5 runs.
TEST(MemoizeTest, VariablePeriods) {
  FakeClock clock;
  Warnings warnings;
  ExpiringVarPeriodCache<int> cache(
      [](const int& v, const Error& err) -> Duration {
        if (err) return 1min;
        if (v < 0) return -1s;
        return v == 0 ? internal::kCacheForever : Duration(std::chrono::seconds(v));
      },
      clock);
  Computation comp;
  EXPECT_EQ(*cache.Get(Background(), "ten", comp.Func(10)), 10);
  EXPECT_EQ(*cache.Get(Background(), "forever", comp.Func(0)), 0);
  EXPECT_EQ(*cache.Get(Background(), "negative", comp.Func(-1)), -1);
  EXPECT_EQ(warnings.got(),
            std::vector<std::string>{
                "ExpiringVarPeriodCache: returned expiry duration is negative: -1s"});
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(24h);
  EXPECT_EQ(comp.runs(), 3);
  EXPECT_EQ(*cache.Get(Background(), "ten", comp.Func(11)), 11);  // expired
  EXPECT_EQ(*cache.Get(Background(), "forever", comp.Func(12)), 0);
  EXPECT_EQ(*cache.Get(Background(), "negative", comp.Func(13)), 13);  // never kept
  EXPECT_EQ(comp.runs(), 5);
}

// The negative duration is reported once, when the cache is made, and no result is kept, so each
// lookup runs the computation.
TEST(MemoizeTest, NewExpiringWithNegativeDurationKeepsNothing) {
  Warnings warnings;
  ExpiringCache<int> cache = NewExpiring<int>(-5s);
  EXPECT_EQ(warnings.got(),
            std::vector<std::string>{"NewExpiring: passed expiry duration is negative: -5s"});
  Computation comp;
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(1)), 1);
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(2)), 2);
  EXPECT_EQ(comp.runs(), 2);
  EXPECT_EQ(warnings.got().size(), 1u);  // 0 is not negative: no warning per lookup
}

TEST(MemoizeTest, AnyValues) {
  // With no type argument, the cache holds std::any values.
  Cache<> cache;
  Result<std::any> r = cache.Get(Background(), "k", [] {
    return std::tuple<std::any, Error, bool>{std::string("x"), Error(), true};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*r), "x");
}

// A computation that throws is reported to the panic handler, silenced here and then restored. The
// caller gets the error "panic: <what>", and nothing is stored, so the next Get runs.
TEST(MemoizeTest, ThrowingComputationFailsItsWaiters) {
  auto previous = SetPanicHandler([](const PanicInfo&) {});
  Cache<int> cache;
  Result<int> r = cache.Get(Background(), "k", []() -> std::tuple<int, Error, bool> {
    throw std::runtime_error("lookup crashed");
  });
  SetPanicHandler(previous);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "panic: lookup crashed");
  Computation comp;
  EXPECT_EQ(*cache.Get(Background(), "k", comp.Func(4)), 4);  // nothing was kept
}

}  // namespace
}  // namespace kavet::memoize
