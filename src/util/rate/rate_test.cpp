/*
 * Tests the limiter and Sometimes against a FakeClock. Most tests drive reserveN directly through
 * LimiterTestPeer at chosen times and read the token count, the dropped count and the last event
 * time. Blocking WaitN calls run on their own threads, and the test waits for their timers to be
 * registered before advancing the clock, so each wait is already scheduled.
 */
#include "util/rate/rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

namespace kavet::rate {

// Reaches the limiter's bookkeeping, which WaitN alone does not show.
struct LimiterTestPeer {
  // Takes an explicit time, so tests choose the instant instead of reading the clock.
  static Reservation Reserve(Limiter& lim, SteadyTime now, int n,
                             std::optional<Duration> maxWait = std::nullopt) {
    return lim.reserveN(now, n, maxWait);
  }
  static double Tokens(const Limiter& lim) {
    std::lock_guard lock(lim.mu_);
    return lim.tokens_;
  }
  static int Dropped(const Limiter& lim) {
    std::lock_guard lock(lim.mu_);
    return lim.dropped_;
  }
  static SteadyTime LastEvent(const Limiter& lim) {
    std::lock_guard lock(lim.mu_);
    return lim.lastEvent_;
  }
  static int ReservedDropped(const Reservation& r) { return r.dropped_; }
  static int ReservedTokens(const Reservation& r) { return r.tokens_; }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Peer = LimiterTestPeer;

// A context for waits that must end: a faulty limiter fails them after 10 s instead of hanging.
struct Bounded {
  Context ctx;
  CancelFunc cancel;
  Bounded() { std::tie(ctx, cancel) = WithTimeout(Background(), seconds(10)); }
  // When used as Bounded().ctx, the temporary lasts until the enclosing call returns, so the
  // timeout is cancelled after the wait.
  ~Bounded() { cancel(); }
};

TEST(LimiterTest, NewLimiterStartsFullThenPacesRefill) {
  FakeClock clock;
  // At 2500 per second with burst 10000, the first WaitN empties the full bucket without a timer,
  // and the next 2500 tokens take exactly 1 s.
  auto lim = NewLimiter(2500, 10000, {WithClock(clock)});
  ASSERT_TRUE(lim->WaitN(Bounded().ctx, 10000));
  EXPECT_EQ(clock.PendingTimers(), 0u);

  std::atomic<bool> done{false};
  Status got;
  std::thread waiter([&] {
    got = lim->WaitN(Bounded().ctx, 2500);
    done = true;
  });
  // Waits until the waiter has registered its timer, so that advancing the clock reaches it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(milliseconds(999));
  EXPECT_FALSE(done);
  clock.Advance(milliseconds(1));
  waiter.join();
  EXPECT_TRUE(got) << got.error().Message();
}

TEST(LimiterTest, RefusalsAreImmediateAndTakeNoTokens) {
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  auto [shortDeadline, cancelDeadline] = WithTimeout(Background(), seconds(10));
  struct Case {
    const char* name;
    Context ctx;
    int n;
    std::string want;
  };
  const Case cases[] = {
      {"n above burst", Background(), 6, "not possible: n > lim.burst"},
      {"context ended", cancelled, 1, "context canceled"},
      // At 0.01 per second the next token comes in 100 s, after the 10 s deadline.
      {"deadline before time to act", shortDeadline, 1,
       "mandated wait time ends after context deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At 0.01 per second with burst 5, emptied first, a further token takes 100 s.
    auto lim = NewLimiter(0.01, 5);
    ASSERT_TRUE(lim->WaitN(Background(), 5));
    const double before = Peer::Tokens(*lim);
    const Status got = lim->WaitN(c.ctx, c.n);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(Peer::Tokens(*lim), before);
  }
  EXPECT_TRUE(IsErr(NewLimiter(1, 1)->WaitN(cancelled, 1).error(), ErrCanceled()));
  cancelDeadline();
}

TEST(LimiterTest, RefusedEventsAreCountedUntilTheNextGrant) {
  FakeClock clock;
  auto lim = NewLimiter(1, 2, {WithClock(clock)});
  const SteadyTime t0 = clock.SteadyNow();
  EXPECT_TRUE(Peer::Reserve(*lim, t0, 2).OK());
  // Trace: 2 tokens at t0 empty the bucket. One more needs 1 s, over the 500 ms cap, and 3 exceed
  // the burst of 2, so 1 + 3 = 4 are dropped. At t0+1 s one token has refilled, and that grant
  // takes over the count.
  EXPECT_FALSE(Peer::Reserve(*lim, t0, 1, milliseconds(500)).OK());
  EXPECT_FALSE(Peer::Reserve(*lim, t0, 3).OK());
  EXPECT_EQ(Peer::Dropped(*lim), 4);
  const Reservation r = Peer::Reserve(*lim, t0 + seconds(1), 1);
  ASSERT_TRUE(r.OK());
  EXPECT_EQ(r.TimeToAct(), t0 + seconds(1));
  EXPECT_EQ(Peer::ReservedDropped(r), 4);
  EXPECT_EQ(Peer::Dropped(*lim), 0);
}

TEST(LimiterTest, InfiniteLimitGrantsAnyAmountAtOnce) {
  FakeClock clock;
  // At a finite limit, burst 0 would refuse any positive n; Inf skips the burst check and never
  // waits, so no timer is created.
  auto lim = NewLimiter(Inf, 0, {WithClock(clock)});
  for (int n : {0, 1, 1'000'000}) EXPECT_TRUE(lim->WaitN(Bounded().ctx, n));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(LimiterTest, ClockRunningBackwards) {
  struct Case {
    bool drop;
    Duration wantTimeToAct;  // from t0
  };
  const Case cases[] = {
      {false, seconds(6)},  // the last update moves back to 5 s: one token 1 s later
      {true, seconds(11)},  // the last update stays at 10 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop);
    FakeClock clock;
    auto lim = c.drop ? NewLimiter(1, 1, {WithClock(clock), WithDrop()})
                      : NewLimiter(1, 1, {WithClock(clock)});
    const SteadyTime t0 = clock.SteadyNow();
    // The grant at 10 s empties the bucket. The request at 5 s then has a debt of 1, which at 1
    // per second takes 1 s from whichever update time is kept.
    ASSERT_TRUE(Peer::Reserve(*lim, t0 + seconds(10), 1).OK());
    const Reservation r = Peer::Reserve(*lim, t0 + seconds(5), 1);
    ASSERT_TRUE(r.OK());
    EXPECT_EQ(r.TimeToAct() - t0, c.wantTimeToAct);
  }
}

TEST(ReservationTest, CancelRestoresTokensLaterReservationsDoNotNeed) {
  // 10 tokens per second, burst 10, emptied at t0, then two reservations of 5 (acting at
  // t0+0.5 s and t0+1 s).
  struct Case {
    const char* name;
    bool cancelFirst;        // else the second (latest) one
    Duration at;             // cancel time from t0
    double wantTokens;       // stored tokens after the cancel
    Duration wantLastEvent;  // from t0
  };
  // Latest at 200 ms: -10, plus 2 refilled, plus 5 restored gives -3, and lastEvent_ moves back
  // 0.5 s. At 1.1 s its time has passed, so nothing changes.
  const Case cases[] = {
      // The second reservation's wait already counts on the first one's tokens.
      {"first, later one relies on it", true, Duration(0), -10, seconds(1)},
      {"latest, before its time", false, Duration(0), -5, milliseconds(500)},
      {"latest, refilled meanwhile", false, milliseconds(200), -3, milliseconds(500)},
      {"latest, after its time", false, milliseconds(1100), -10, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto lim = NewLimiter(10, 10, {WithClock(clock)});
    const SteadyTime t0 = clock.SteadyNow();
    // After emptying, first takes the bucket to -5 (acting at 0.5 s) and second to -10 (acting at
    // 1 s, which becomes lastEvent_).
    ASSERT_TRUE(Peer::Reserve(*lim, t0, 10).OK());
    Reservation first = Peer::Reserve(*lim, t0, 5);
    Reservation second = Peer::Reserve(*lim, t0, 5);
    ASSERT_EQ(second.TimeToAct(), t0 + seconds(1));
    Reservation& r = c.cancelFirst ? first : second;
    r.CancelAt(t0 + c.at);
    r.CancelAt(t0 + c.at);  // a second cancel gives nothing more back
    EXPECT_NEAR(Peer::Tokens(*lim), c.wantTokens, 1e-9);
    EXPECT_EQ(Peer::LastEvent(*lim) - t0, c.wantLastEvent);
  }
}

TEST(ReservationTest, CancelOfRefusedOrUnlimitedReservationChangesNothing) {
  FakeClock clock;
  auto lim = NewLimiter(1, 1, {WithClock(clock)});
  const SteadyTime t0 = clock.SteadyNow();
  ASSERT_TRUE(Peer::Reserve(*lim, t0, 1).OK());
  Reservation refused = Peer::Reserve(*lim, t0, 2);
  ASSERT_FALSE(refused.OK());
  EXPECT_EQ(Peer::ReservedTokens(refused), 0);
  // refused holds no tokens, so the cancel returns early.
  refused.CancelAt(t0);
  EXPECT_EQ(Peer::Tokens(*lim), 0);

  auto unlimited = NewLimiter(Inf, 1, {WithClock(clock)});
  Reservation r = Peer::Reserve(*unlimited, t0, 5);
  ASSERT_TRUE(r.OK());
  // An unlimited limiter never records tokens, and the cancel returns early for Inf.
  r.Cancel();
  EXPECT_EQ(Peer::Tokens(*unlimited), 0);
}

TEST(LimiterTest, ContextEndingDuringWaitGivesTokensBack) {
  FakeClock clock;
  auto lim = NewLimiter(10, 10, {WithClock(clock)});
  ASSERT_TRUE(lim->WaitN(Bounded().ctx, 10));

  auto [ctx, cancel] = WithCancel(Background());
  Status got;
  std::thread waiter([&, ctx = ctx] { got = lim->WaitN(ctx, 5); });
  // The waiter's reservation stands at -5 with a 0.5 s timer; 200 ms later the context ends first.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(milliseconds(200));
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsErr(got.error(), ErrCanceled()));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the timer was stopped

  // Two tokens have come in; without the five given back the bucket would be at -3.
  EXPECT_NEAR(Peer::Tokens(*lim), 2, 1e-9);
  ASSERT_TRUE(lim->WaitN(Bounded().ctx, 2));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(LimiterTest, ManyWaitersEachActAtTheirOwnTime) {
  FakeClock clock;
  auto lim = NewLimiter(10, 1, {WithClock(clock)});
  ASSERT_TRUE(lim->WaitN(Bounded().ctx, 1));
  constexpr int kWaiters = 4;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (lim->WaitN(Bounded().ctx, 1)) ++done;
    });
  }
  // Each waiter adds one token of debt, so they act at 100, 200, 300 and 400 ms; all four timers
  // must exist before time moves.
  ASSERT_TRUE(clock.WaitForTimers(kWaiters));
  // Waiters act 100 ms apart; after 250 ms two may go.
  clock.Advance(milliseconds(250));
  EXPECT_EQ(clock.PendingTimers(), 2u);
  // 450 ms passes the last waiter's 400 ms.
  clock.Advance(milliseconds(200));
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kWaiters);
}

TEST(SometimesTest, RunsOnTheCallsItsFieldsSelect) {
  struct Case {
    const char* name;
    int first, every;
    std::vector<int> wantCalls;  // 1-based, over the first 25 calls
  };
  const Case cases[] = {
      {"nothing set", 0, 0, {1}},
      {"First 3", 3, 0, {1, 2, 3}},
      {"Every 10", 0, 10, {1, 11, 21}},
      {"First 2 and Every 10", 2, 10, {1, 2, 11, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sometimes s(c.first, c.every, Duration(0));
    std::vector<int> ran;
    // Do counts from 0, so call c is index c-1, and Every 10 hits indexes 0, 10 and 20.
    for (int call = 1; call <= 25; ++call) s.Do([&] { ran.push_back(call); });
    EXPECT_EQ(ran, c.wantCalls);
  }
}

TEST(SometimesTest, IntervalRunsOnFirstCallAfterEachInterval) {
  FakeClock clock;
  Sometimes s(0, 0, seconds(1), clock);
  // Trace: the call at 0 runs. At 0.5 s and 0.999 s less than 1 s has passed; at 1 s it runs
  // again. 0.3 s later it does not run, 2.3 s later it does, and 10 ms later it does not.
  const Duration steps[] = {Duration(0),      milliseconds(500), milliseconds(499),
                            milliseconds(1),  milliseconds(300), milliseconds(2000),
                            milliseconds(10)};
  const bool wantRun[] = {true, false, false, true, false, true, false};
  int runs = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i]);
    const int before = runs;
    s.Do([&] { ++runs; });
    EXPECT_EQ(runs - before, wantRun[i] ? 1 : 0);
  }
}

TEST(SometimesTest, NeverRunsTwoAtOnce) {
  // Every 1 selects each call, since any count is divisible by 1; runs is a plain int and relies
  // on Do's lock.
  Sometimes s(0, 1, Duration(0));  // every call runs
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int runs = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        s.Do([&] {
          if (inside.fetch_add(1) != 0) ++overlaps;
          ++runs;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  // 4 threads times 200 calls.
  EXPECT_EQ(runs, 800);
}

}  // namespace
}  // namespace kavet::rate
