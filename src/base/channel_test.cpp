/*
 * Tests Channel with and without a buffer: FIFO order and capacity limits, Close draining then
 * ending, Close and context ends waking blocked tasks, the ReceiveUntil statuses, move-only
 * values, and exactly-once delivery under many concurrent producers and consumers. Tests that need
 * another thread to block first give it a 20ms sleep.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kavet {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using IntChan = Channel<int>;

// TrySend, Send and Send(ctx) fill the three slots in order through the same FIFO, so the fourth
// TrySend finds the buffer full.
TEST(ChannelTest, BufferedKeepsOrderAndCapacity) {
  IntChan ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.Send(Background(), 3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(Background()), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  IntChan ch(4);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.Send(Background(), 3));
  // Close keeps what was buffered: 1 and 2 still arrive, then Receive returns nullopt and
  // ReceiveUntil reports kClosed at once instead of waiting the hour.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(Background()), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  int out = 0;
  EXPECT_EQ(ch.ReceiveUntil(Steady::now() + 1h, out), IntChan::RecvStatus::kClosed);
}

TEST(ChannelTest, CloseWakesBlockedSendersAndReceivers) {
  IntChan full(1);
  full.Send(0);
  IntChan empty(1);
  IntChan unbuffered;
  std::atomic<int> failed_sends{0};
  std::atomic<int> ended_receives{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { failed_sends += !full.Send(1); });
  // The unbuffered send puts its value in the slot and waits for it to be taken; Close makes it
  // take the value back out and fail.
  threads.emplace_back([&] { failed_sends += !unbuffered.Send(1); });
  threads.emplace_back([&] { ended_receives += !empty.Receive().has_value(); });
  threads.emplace_back([&] { ended_receives += !empty.Receive(Background()).has_value(); });
  // Lets the threads block so that Close has to wake them; a thread that gets there after Close
  // fails the same way, so the counts still hold.
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  unbuffered.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed_sends.load(), 2);
  EXPECT_EQ(ended_receives.load(), 2);
  EXPECT_EQ(full.Receive(), 0);          // what was buffered stays
  EXPECT_EQ(unbuffered.Receive(), std::nullopt);  // a failed send delivers nothing
}

TEST(ChannelTest, UnbufferedSendCompletesWhenReceived) {
  IntChan ch;
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  std::atomic<bool> received{false};
  // received is set before Receive is called, so Send returning with received true shows that Send
  // waited for the receiver.
  std::thread receiver([&] {
    std::this_thread::sleep_for(20ms);
    received = true;
    EXPECT_EQ(ch.Receive(), 7);
  });
  EXPECT_TRUE(ch.Send(7));
  EXPECT_TRUE(received.load());
  receiver.join();
}

TEST(ChannelTest, UnbufferedTrySendNeedsWaitingReceiver) {
  IntChan ch;
  // On an unbuffered channel, TrySend succeeds only while a receiver waits and the slot is empty,
  // so the main thread spins until then; afterwards nobody waits and TrySend(6) fails.
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(), 5); });
  while (!ch.TrySend(5)) std::this_thread::yield();
  receiver.join();
  EXPECT_FALSE(ch.TrySend(6));
}

TEST(ChannelTest, ContextEndsBlockedSend) {
  struct Case {
    const char* name;
    size_t capacity;
  };
  for (const Case& c : {Case{"full buffer", 1}, Case{"unbuffered", 0}}) {
    SCOPED_TRACE(c.name);
    IntChan ch(c.capacity);
    if (c.capacity > 0) ch.Send(1);
    // The 20ms timeout ends the blocked Send. With capacity 1 it was waiting for a free slot;
    // unbuffered, it had put 2 in the slot and waited for a receiver, and it removes 2 again.
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    EXPECT_FALSE(ch.Send(ctx, 2));
    EXPECT_TRUE(ctx.IsDone());
    // The value given up is not delivered later.
    if (c.capacity > 0) {
      EXPECT_EQ(ch.TryReceive(), 1);
    }
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
  }
}

TEST(ChannelTest, EndedContextComesFirst) {
  IntChan ch(2);
  ch.Send(1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A canceled context comes first even though 1 is buffered: Receive, Send and ReceiveUntil all
  // report the end and leave Size at 1.
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  EXPECT_FALSE(ch.Send(ctx, 2));
  int out = 0;
  EXPECT_EQ(ch.ReceiveUntil(Steady::now() + 1h, out, &ctx), IntChan::RecvStatus::kCanceled);
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(ChannelTest, CancelWakesBlockedReceiver) {
  IntChan ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Receive blocks on the empty buffer until the cancel reaches the channel's waker, then returns
  // nullopt.
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  canceller.join();
}

TEST(ChannelTest, ReceiveUntil) {
  using S = IntChan::RecvStatus;
  struct Case {
    const char* name;
    bool value;
    bool close;
    bool cancel;
    Duration wait;
    S want;
  };
  // "value before close" shows that buffered values outlive Close; "time already passed" uses a
  // time 1s in the past, reported as kTimeout without waiting; "cancel first" gives kCanceled
  // despite a buffered 9.
  const Case cases[] = {
      {"value", true, false, false, 1h, S::kValue},
      {"value before close", true, true, false, 1h, S::kValue},
      {"closed", false, true, false, 1h, S::kClosed},
      {"timeout", false, false, false, 10ms, S::kTimeout},
      {"time already passed", false, false, false, -1s, S::kTimeout},
      {"cancel first", true, false, true, 1h, S::kCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntChan ch(1);
    // Only "cancel first" calls cancel, so the other cases run the context-aware path with a live
    // context.
    auto [ctx, cancel] = WithCancel(Background());
    if (c.value) ch.Send(9);
    if (c.close) ch.Close();
    if (c.cancel) cancel();
    int out = 0;
    EXPECT_EQ(ch.ReceiveUntil(Steady::now() + c.wait, out, &ctx), c.want);
    if (c.want == S::kValue) {
      EXPECT_EQ(out, 9);
    }
  }
}

TEST(ChannelTest, ReceiveUntilWakesForLateValue) {
  IntChan ch;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ch.Send(3);
  });
  int out = 0;
  // Unbuffered and with no context: ReceiveUntil waits against the 10s limit and is woken early by
  // the sender's push.
  EXPECT_EQ(ch.ReceiveUntil(Steady::now() + 10s, out), IntChan::RecvStatus::kValue);
  EXPECT_EQ(out, 3);
  sender.join();
}

// Send takes T by value and moves it into the buffer, so a unique_ptr passes through intact.
TEST(ChannelTest, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  ch.Send(std::make_unique<int>(4));
  auto v = ch.Receive();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 4);
}

// Every value sent arrives exactly once, whatever the capacity and number of tasks.
TEST(ChannelTest, ManyProducersAndConsumers) {
  // 0 covers the hand-off path, 1 a single slot under contention, 16 a roomy buffer.
  for (size_t capacity : {0, 1, 16}) {
    SCOPED_TRACE(capacity);
    auto ch = std::make_shared<IntChan>(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers, producers;
    auto [ctx, cancel] = WithCancel(Background());
    for (int c = 0; c < kConsumers; ++c) {
      // Consumer 0 and the even producers use the calls without a context; the rest pass ctx,
      // which is never canceled, so both paths run against each other on one channel.
      consumers.emplace_back([&, c, ctx = ctx] {
        for (;;) {
          std::optional<int> v = c == 0 ? ch->Receive() : ch->Receive(ctx);
          if (!v) break;
          sum += *v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p, ctx = ctx] {
        for (int i = 1; i <= kPerProducer; ++i) {
          bool ok = p % 2 == 0 ? ch->Send(i) : ch->Send(ctx, i);
          ASSERT_TRUE(ok);
        }
      });
    }
    for (auto& t : producers) t.join();
    // Closing only after every producer has finished lets the consumers drain all buffered values
    // before Receive returns nullopt.
    ch->Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(count.load(), kProducers * kPerProducer);
    // Each producer sends 1..2000, which sums to 2000*2001/2 = 2001000; four producers give
    // 8004000 over 8000 values, so a lost or duplicated value fails a check.
    EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
  }
}

}  // namespace
}  // namespace kavet
