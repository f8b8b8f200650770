/*
 * Drives Context through its public handle alone: cancellation passing down chains that mix
 * cancel, value and timeout nodes, the Cause rules, deadline inheritance and clamping, value
 * lookup by key type, and AfterFunc registration with Stop. The tests rely on real short timeouts
 * on the steady clock and on WaitGroup to line threads up. The last two tests race cancellation
 * against waiting and against deriving, so each asserts only results that hold under every
 * interleaving.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/waitgroup.h"

namespace kavet {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// NameKey and OtherNameKey share a value type, so a lookup that finds one but not the other shows
// that values are keyed by key type, not by value type.
struct NameKey {
  using Type = std::string;
};
struct OtherNameKey {
  using Type = std::string;
};
struct IntKey {
  using Type = int;
};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Err().IsNil());
  EXPECT_TRUE(bg.Cause().IsNil());
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.Value<NameKey>(), nullptr);
  // Background never ends, so this waits the full 5 ms and returns false.
  EXPECT_FALSE(bg.WaitFor(5ms));
  bool ran = false;
  AfterFuncHandle h = bg.AfterFunc([&] { ran = true; });
  // True because the function is registered but Background can never end to run it.
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelEndsContextAndDescendants) {
  auto [parent, cancel_parent] = WithCancel(Background());
  Context with_value = WithValue<IntKey>(parent, 7);
  auto [child, cancel_child] = WithCancel(with_value);
  // The 1 h deadline cannot fire during the test, so the grandchild's ErrCanceled can only come
  // from the parent, through a value node and a cancel node.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  EXPECT_TRUE(grandchild.Err().IsNil());
  cancel_parent();
  for (const Context& c : {parent, with_value, child, grandchild}) {
    EXPECT_TRUE(c.IsDone());
    EXPECT_TRUE(IsErr(c.Err(), ErrCanceled()));
    EXPECT_EQ(c.Err().Message(), "context canceled");
    EXPECT_TRUE(IsErr(c.Cause(), ErrCanceled()));
    // On an ended context a zero wait still reports true, and Wait returns at once.
    EXPECT_TRUE(c.WaitFor(0s));
    c.Wait();
  }
  cancel_child();  // later calls change nothing
  cancel_parent();
  EXPECT_TRUE(IsErr(child.Err(), ErrCanceled()));
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  cancel_parent();
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel_parent] = WithCancelCause(Background());
  Error cause = NewError("shutting down");
  cancel_parent(cause);
  // Derived after the parent ended, so the child is born ended and takes the parent's error and
  // cause.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(IsErr(child.Err(), ErrCanceled()));
  EXPECT_TRUE(IsErr(child.Cause(), cause));
  cancel_child();
}

TEST(ContextTest, CauseRules) {
  Error boom = NewError("boom");
  struct Case {
    const char* name;
    Error cause_given;
    Error want_cause;
  };
  const Case cases[] = {
      {"given cause", boom, boom},
      {"nil cause reads as canceled", Error(), ErrCanceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancelCause(Background());
    auto [child, cancel_child] = WithCancel(ctx);
    EXPECT_TRUE(ctx.Cause().IsNil());
    cancel(c.cause_given);
    EXPECT_TRUE(IsErr(ctx.Err(), ErrCanceled()));
    EXPECT_TRUE(IsErr(ctx.Cause(), c.want_cause));
    EXPECT_TRUE(IsErr(child.Cause(), c.want_cause));  // children get the parent's cause
    cancel(NewError("later"));                         // the first cancel wins
    EXPECT_TRUE(IsErr(ctx.Cause(), c.want_cause));
  }
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.IsDone());
  // The 10 s bound only keeps a broken timer from hanging the test; the 20 ms deadline should end
  // the wait long before.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(IsErr(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(IsErr(ctx.Cause(), ErrDeadlineExceeded()));
  // The context never ends before the deadline it reports.
  EXPECT_GE(Steady::now(), *ctx.Deadline());
  cancel();  // after the deadline: no change
  EXPECT_TRUE(IsErr(ctx.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, TimeoutCause) {
  Error timeout = NewError("Timeout exceeded");
  {
    auto [ctx, cancel] = WithTimeoutCause(Background(), 10ms, timeout);
    ctx.Wait();
    EXPECT_TRUE(IsErr(ctx.Err(), ErrDeadlineExceeded()));
    EXPECT_TRUE(IsErr(ctx.Cause(), timeout));
    auto [child, cancel_child] = WithCancel(ctx);
    EXPECT_TRUE(IsErr(child.Cause(), timeout));
  }
  {
    auto [ctx, cancel] = WithTimeoutCause(Background(), 1h, timeout);
    cancel();  // cancelled before the deadline: the cause is the cancellation
    EXPECT_TRUE(IsErr(ctx.Err(), ErrCanceled()));
    EXPECT_TRUE(IsErr(ctx.Cause(), ErrCanceled()));
  }
}

TEST(ContextTest, PassedDeadlineEndsAtOnce) {
  // A deadline already past ends the context when it is made, with no timer wait; a zero timeout
  // behaves the same.
  auto [ctx, cancel] = WithDeadline(Background(), Steady::now() - 1s);
  EXPECT_TRUE(IsErr(ctx.Err(), ErrDeadlineExceeded()));
  auto [zero, cancel_zero] = WithTimeout(Background(), 0s);
  EXPECT_TRUE(IsErr(zero.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, EarlierDeadlineWins) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 30ms);
  auto [later, cancel_later] = WithTimeoutCause(parent, 1h, NewError("not this"));
  // The child asked for 1 h but the parent ends in 30 ms, so the child's deadline is clamped to
  // the parent's.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  auto [earlier, cancel_earlier] = WithTimeout(parent, 1ms);
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());
  Context v = WithValue<IntKey>(parent, 1);
  EXPECT_EQ(v.Deadline(), parent.Deadline());

  // Ends when the parent's 30 ms deadline fires, not at its own 1 h.
  later.Wait();
  EXPECT_TRUE(IsErr(later.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(IsErr(later.Cause(), ErrDeadlineExceeded()));  // the parent's cause, not its own
  EXPECT_TRUE(IsErr(earlier.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  // Duration::max added to now would overflow the time_point; the checks below require a deadline
  // more than a century ahead and a live context, not one wrapped into the past and ended at once.
  auto [ctx, cancel] = WithTimeout(Background(), Duration::max());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GT(*ctx.Deadline(), Steady::now() + 24h * 365 * 100);
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  cancel();
  // Already ended, so even the largest wait returns true at once.
  EXPECT_TRUE(ctx.WaitFor(Duration::max()));
}

TEST(ContextTest, WaitUntilReturnsFalseForLiveContext) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitUntil(Steady::now() + 10ms));
  // A negative wait on a live context returns false without blocking.
  EXPECT_FALSE(ctx.WaitFor(-1s));
  cancel();
}

TEST(ContextTest, Values) {
  Context a = WithValue<NameKey>(Background(), "outer");
  Context b = WithValue<IntKey>(a, 42);
  // Chain a (NameKey "outer") → b (IntKey 42) → c (cancellable) → d (NameKey "inner"): d shadows
  // a's NameKey, c does not see d's.
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue<NameKey>(c, "inner");

  ASSERT_NE(d.Value<NameKey>(), nullptr);
  EXPECT_EQ(*d.Value<NameKey>(), "inner");
  EXPECT_EQ(*c.Value<NameKey>(), "outer");  // a child's value does not reach its parent
  EXPECT_EQ(*d.Value<IntKey>(), 42);        // found through a cancellable context
  EXPECT_EQ(d.Value<OtherNameKey>(), nullptr);  // same value type, another key
  cancel();
  EXPECT_EQ(*d.Value<IntKey>(), 42);  // values outlive cancellation
}

TEST(ContextTest, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran{0};
  AfterFuncHandle h1 = ctx.AfterFunc([&] { ++ran; });
  AfterFuncHandle h2 = ctx.AfterFunc([&] { ran += 10; });
  EXPECT_TRUE(h2.Stop());  // unregistered: never runs
  cancel();
  // A second cancel is a no-op: the count stays at 1, not 2.
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(h1.Stop());  // already ran

  // On an ended context f runs at once, on the calling thread.
  std::thread::id where;
  AfterFuncHandle h3 = ctx.AfterFunc([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_FALSE(h3.Stop());
}

TEST(ContextTest, AfterFuncStopWaitsForRunningFunction) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  AfterFuncHandle h = ctx.AfterFunc([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Cancelling on another thread makes f run there; the main thread spins until f has started, so
  // Stop below meets it mid-run and must block through its 50 ms sleep.
  std::thread canceller([&cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(finished.load());  // Stop returned only after f did
  canceller.join();
}

TEST(ContextTest, DeadlineRunsAfterFunc) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  std::atomic<bool> ran{false};
  WaitGroup wg;
  wg.Add(1);
  AfterFuncHandle h = ctx.AfterFunc([&] {
    ran = true;
    wg.Done();
  });
  // Blocks until the deadline's timer thread runs f; the test hangs if deadlines do not run
  // AfterFunc functions.
  wg.Wait();
  EXPECT_TRUE(ran.load());
}

// A cause whose lifetime the test can watch: the child's state holds it.
class TrackedError : public MessageError {
 public:
  // The error holds a share of the token, so the token's weak_ptr shows whether anything still
  // holds the cause.
  explicit TrackedError(std::shared_ptr<int> token) : MessageError("tracked"), token_(token) {}

 private:
  std::shared_ptr<int> token_;
};

TEST(ContextTest, CancelledChildDetachesFromLongLivedParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    auto [child, cancel_child] = WithTimeoutCause(parent, 1h, MakeError<TrackedError>(token));
    // Drops the test's own share: from here the child's state, through its cause, is the only
    // holder.
    token.reset();
    EXPECT_FALSE(watch.expired());
    // Cancelled before its deadline; once the child's handles leave this scope, the expired token
    // shows neither the parent nor the deadline timer still holds the child.
    cancel_child();
  }
  // Neither the parent nor the deadline timer keeps the child alive.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(parent.IsDone());
  cancel_parent();
}

TEST(ContextTest, ManyWaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  WaitGroup wg;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.Add(1);
    // Each thread derives its own child and only then calls Done, so cancel() runs after all 8
    // children are attached to ctx.
    threads.emplace_back([&, i, c = ctx] {
      auto [child, cancel_child] = WithCancel(c);
      wg.Done();
      // Even threads block in Wait, odd ones poll WaitFor(1 ms), covering both wait paths.
      if (i % 2 == 0) {
        child.Wait();
      } else {
        while (!child.WaitFor(1ms)) {
        }
      }
      if (IsErr(child.Err(), ErrCanceled())) ++woke;
      cancel_child();
    });
  }
  wg.Wait();
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  // Fifty rounds vary where root's cancellation falls among the 20 derivations.
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::thread deriver([&, r = root] {
      for (int i = 0; i < 20; ++i) {
        auto [c, cc] = WithTimeout(r, 1h);
        // The handle is dropped without Stop; the count of 20 requires every function still to run
        // once, whether its child ended through root (before or after being derived) or through
        // its own cc.
        c.AfterFunc([&] { ++ended; });
        if (i % 3 == 0) cc();
      }
    });
    cancel_root();
    deriver.join();
    EXPECT_EQ(ended.load(), 20);
  }
}

}  // namespace
}  // namespace kavet
