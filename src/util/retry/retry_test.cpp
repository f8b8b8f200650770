/*
 * Tests WithPolicy with a FakeWaiter installed through WithTimeAfter, which records each delay and
 * releases the wait at once, and a FlakyOp that fails a set number of times. The checks cover call
 * and wait counts, returned errors, logging, delay ranges and floors, and the context ending; the
 * last test uses the real timed wait.
 */
#include "util/retry/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/format.h"
#include "logging/applogger/applogger.h"

namespace kavet::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Records each wait and lets it pass at once.
struct FakeWaiter {
  std::vector<Duration> waits;
  TimeAfterFunc Func() {
    return [this](Duration d) {
      waits.push_back(d);
      // Capacity 1 and already holding a value, so the receive in WithPolicy returns at once.
      auto ch = std::make_shared<Channel<Time>>(1);
      ch->TrySend(Time::Now());
      return ch;
    };
  }
};

// An operation that fails `failures` times with `err`, then succeeds.
struct FlakyOp {
  Error err = NewError("connection refused");
  int failures = 0;
  int calls = 0;
  std::function<Status()> Func() {
    return [this]() -> Status {
      ++calls;
      // Calls 1 to failures fail, and later calls succeed.
      if (calls <= failures) return err;
      return Ok();
    };
  }
};

// More failures than any test's budget allows, so the operation never succeeds.
constexpr int kForever = 1'000'000;

TEST(WithPolicyTest, AttemptsWaitsAndResult) {
  struct Case {
    const char* name;
    Attempts maxAttempts;
    int failures;
    int rejectFrom;  // the predicate rejects from this call on (0: never)
    int wantCalls;
    size_t wantWaits;
    const char* wantErr;  // nullptr: success
  };
  // Traces: a budget of 3 stops after three calls and two waits, and a budget of 1 stops before
  // any wait. With budget 0 (unlimited) and rejectFrom 2, the first error is retried and the
  // second is rejected and returned unwrapped.
  const Case cases[] = {
      {"success at once", 3, 0, 0, 1, 0, nullptr},
      {"success on third", 5, 2, 0, 3, 2, nullptr},
      {"budget of three spent", 3, kForever, 0, 3, 2,
       "retry budget exhausted (3 attempts): connection refused"},
      {"budget of one", 1, kForever, 0, 1, 0,
       "retry budget exhausted (1 attempts): connection refused"},
      {"first error rejected", 3, kForever, 1, 1, 0, "connection refused"},
      {"second error rejected", 0, kForever, 2, 2, 1, "connection refused"},
      {"unlimited", UnlimitedAttempts, 30, 0, 31, 30, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWaiter waiter;
    FlakyOp op;
    op.failures = c.failures;
    const ShouldRetry shouldRetry = [&](const Error& err) {
      EXPECT_EQ(err, op.err);
      // op.calls already counts the failed call when the predicate runs.
      return c.rejectFrom == 0 || op.calls < c.rejectFrom;
    };
    const BackoffPolicy policy{milliseconds(10), milliseconds(100), c.maxAttempts};
    const Status got =
        WithPolicy(WithTimeAfter(Background(), waiter.Func()), shouldRetry, policy, op.Func());
    EXPECT_EQ(op.calls, c.wantCalls);
    EXPECT_EQ(waiter.waits.size(), c.wantWaits);
    if (c.wantErr == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.wantErr);
    // The budget message wraps the error with %w, so IsErr finds it.
    EXPECT_TRUE(IsErr(got.error(), op.err));  // the last error stays reachable
  }
}

// Keeps the message of every record the logger passes on.
class MessageMirror : public applogger::Mirror {
 public:
  // Both paths record only the message, so the test compares texts regardless of level.
  void Log(int, const std::string& message, std::span<const applogger::Value>) override {
    messages.push_back(message);
  }
  void LogError(const Error&, const std::string& message,
                std::span<const applogger::Value>) override {
    messages.push_back(message);
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> messages;
};

TEST(WithPolicyTest, EachRetriedFailureIsLoggedAtVerbosityTwo) {
  struct Case {
    applogger::Verbosity verbosity;
    std::vector<std::string> want;
  } cases[] = {
      // The third failure spends the budget and is not retried, so it is not logged.
      {2,
       {"call failed on attempt 1 with err=connection refused, retrying.",
        "call failed on attempt 2 with err=connection refused, retrying."}},
      {1, {}},
  };
  for (const auto& c : cases) {
    auto mirror = std::make_shared<MessageMirror>();
    const applogger::Option opts[] = {applogger::WithCloudLogger(mirror),
                                      applogger::WithVerbosity(c.verbosity)};
    FakeWaiter waiter;
    Context ctx = WithTimeAfter(
        applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts)),
        waiter.Func());
    FlakyOp op;
    op.failures = kForever;
    // At verbosity 1 the retry records are filtered out, leaving none.
    EXPECT_FALSE(WithPolicy(ctx, Always, BackoffPolicy{milliseconds(1), milliseconds(1), 3},
                            op.Func()));
    EXPECT_EQ(mirror->messages, c.want) << "verbosity " << c.verbosity;
  }
}

TEST(WithPolicyTest, RejectedErrorIsReturnedUnchanged) {
  FlakyOp op;
  op.failures = kForever;
  // Rejecting at once means no wait, so the real timer is never reached even without
  // WithTimeAfter.
  const Status got = WithPolicy(Background(), [](const Error&) { return false; },
                                BackoffPolicy{seconds(1), seconds(1), 3}, op.Func());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), op.err);
}

TEST(WithPolicyTest, WaitsGrowWithinTheirRanges) {
  struct Range {
    Duration lo, hi;
  };
  // Each upper bound is 1.3 times the one before, up to the 1 s cap, and each lower bound is 0.6
  // of its upper bound but never below the 100 ms base; the first wait is exactly the base.
  const Range ranges[] = {
      {milliseconds(100), milliseconds(100)},       {milliseconds(100), milliseconds(130)},
      {nanoseconds(101'400'000), milliseconds(169)}, {milliseconds(131), milliseconds(220)},
      {milliseconds(171), milliseconds(286)},       {milliseconds(222), milliseconds(372)},
      {milliseconds(289), milliseconds(483)},       {milliseconds(376), milliseconds(628)},
      {milliseconds(489), milliseconds(816)},       {milliseconds(600), milliseconds(1000)},
      {milliseconds(600), milliseconds(1000)},      {milliseconds(600), milliseconds(1000)},
  };
  // Delays are randomised, so several rounds sample their spread.
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    FakeWaiter waiter;
    FlakyOp op;
    op.failures = static_cast<int>(std::size(ranges));
    ASSERT_TRUE(WithPolicy(WithTimeAfter(Background(), waiter.Func()), Always,
                           BackoffPolicy{milliseconds(100), seconds(1), UnlimitedAttempts},
                           op.Func()));
    ASSERT_EQ(waiter.waits.size(), std::size(ranges));
    for (size_t k = 0; k < std::size(ranges); ++k) {
      SCOPED_TRACE(k);
      ASSERT_GE(waiter.waits[k], ranges[k].lo);
      // One nanosecond of slack allows for rounding at the upper bound.
      ASSERT_LE(waiter.waits[k], ranges[k].hi + nanoseconds(1));
    }
  }
}

TEST(WithPolicyTest, DegenerateDelaysAreRaised) {
  struct Case {
    Duration base, max, want;
  };
  // Zero or negative delays rise to 1 ns and a max below base rises to base, so with base equal to
  // max every wait is the same.
  const Case cases[] = {
      {Duration(0), Duration(0), nanoseconds(1)},
      {Duration(-5), milliseconds(-1), nanoseconds(1)},
      {milliseconds(50), milliseconds(10), milliseconds(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.count());
    FakeWaiter waiter;
    FlakyOp op;
    op.failures = 6;
    ASSERT_TRUE(WithPolicy(WithTimeAfter(Background(), waiter.Func()), Always,
                           BackoffPolicy{c.base, c.max, UnlimitedAttempts}, op.Func()));
    EXPECT_EQ(waiter.waits, std::vector<Duration>(6, c.want));
  }
}

TEST(WithPolicyTest, ContextEndingStopsRetrying) {
  struct Case {
    const char* name;
    bool deliver;  // the wait passes at the same moment the context ends
  };
  const Case cases[] = {{"during the wait", false}, {"as the wait passes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Background());
    // The channel is made as the context is cancelled. With deliver it already holds a value, so
    // only the context check after the wait can stop the loop.
    const TimeAfterFunc timeAfter = [&, cancel = cancel](Duration) {
      auto ch = std::make_shared<Channel<Time>>(1);
      if (c.deliver) ch->TrySend(Time::Now());
      cancel();
      return ch;
    };
    FlakyOp op;
    op.failures = kForever;
    const Status got = WithPolicy(WithTimeAfter(ctx, timeAfter), Always,
                                  BackoffPolicy{seconds(1), seconds(1), 10}, op.Func());
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsErr(got.error(), ErrCanceled())) << got.error().Message();
    // The loop ends after the first wait, without calling op again.
    EXPECT_EQ(op.calls, 1);
  }
}

TEST(WithPolicyTest, RealTimerWaitsAndEndsWithTheDeadline) {
  FlakyOp quick;
  quick.failures = 2;
  // Without WithTimeAfter the context's own timed wait is used, here with delays of 1 to 2 ms.
  EXPECT_TRUE(WithPolicy(Background(), Always, BackoffPolicy{milliseconds(1), milliseconds(2), 5},
                         quick.Func()));
  EXPECT_EQ(quick.calls, 3);

  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(30));
  FlakyOp op;
  op.failures = kForever;
  const auto start = std::chrono::steady_clock::now();
  // A 60 s delay must end with the 30 ms deadline; the 30 s bound catches a wait that ignores it.
  const Status got = WithPolicy(ctx, Always, BackoffPolicy{seconds(60), seconds(60), 0}, op.Func());
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsErr(got.error(), ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_EQ(op.calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
  cancel();
}

}  // namespace
}  // namespace kavet::retry
