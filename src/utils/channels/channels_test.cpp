/*
 * Tests for BatchValues. They feed a Channel<int>, or a move-only type, and read the batches back
 * with a 10 s deadline so a hung task fails the test instead of blocking it. The tests show that
 * batches split at maxItems, that the rest is sent by the interval or by closing the input, and
 * that maxItems of 1 or less is treated as 1. Empty windows send nothing, and the task reads no
 * more input while a batch waits on the unbuffered output.
 */
#include "utils/channels/channels.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavet::channels {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Batches = Channel<std::vector<int>>;

// The buffer must hold all n values, or Send would block before BatchValues starts.
std::shared_ptr<Channel<int>> Filled(int n, size_t capacity = 100) {
  auto in = std::make_shared<Channel<int>>(capacity);
  for (int i = 1; i <= n; ++i) in->Send(i);
  return in;
}

// The next batch, failing the test when none comes within 10 s.
std::vector<int> Next(Batches& out) {
  std::vector<int> batch;
  EXPECT_EQ(out.ReceiveUntil(Steady::now() + 10s, batch), Batches::RecvStatus::kValue);
  return batch;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(BatchValuesTest, FullBatchesThenRestAfterInterval) {
  auto in = Filled(25);
  auto out = BatchValues(in, 10, 50ms);
  EXPECT_EQ(Next(*out), Range(1, 10));
  EXPECT_EQ(Next(*out), Range(11, 20));
  // The interval is only 50 ms, so the window ends and the last 5 values are sent without a close.
  EXPECT_EQ(Next(*out), Range(21, 25));  // the input is still open: the timer sent it
  in->Close();
  EXPECT_EQ(out->Receive(), std::nullopt);
}

TEST(BatchValuesTest, FullBatchesThenRestAtClose) {
  auto in = Filled(25);
  in->Close();
  // With an hour-long interval, only the close can send the last 5 values.
  auto out = BatchValues(in, 10, 1h);
  EXPECT_EQ(Next(*out), Range(1, 10));
  EXPECT_EQ(Next(*out), Range(11, 20));
  EXPECT_EQ(Next(*out), Range(21, 25));
  EXPECT_EQ(out->Receive(), std::nullopt);
}

TEST(BatchValuesTest, MaxItemsOneOrLessGivesSingleValues) {
  for (int max_items : {1, 0, -3}) {
    SCOPED_TRACE(max_items);
    auto in = Filled(3);
    in->Close();
    auto out = BatchValues(in, max_items, 1h);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(Next(*out), std::vector<int>{i});
    EXPECT_EQ(out->Receive(), std::nullopt);
  }
}

TEST(BatchValuesTest, CloseSendsPartialBatch) {
  auto in = std::make_shared<Channel<int>>();  // unbuffered input
  auto out = BatchValues(in, 10, 1h);
  // The input is unbuffered, so each Send returns only after the task has taken the value.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(in->Send(i));
  in->Close();
  EXPECT_EQ(Next(*out), Range(1, 3));
  EXPECT_EQ(out->Receive(), std::nullopt);
}

TEST(BatchValuesTest, EmptyInputClosesOutputWithoutBatches) {
  auto in = std::make_shared<Channel<int>>(1);
  auto out = BatchValues(in, 10, 1h);
  in->Close();
  std::vector<int> batch;
  EXPECT_EQ(out->ReceiveUntil(Steady::now() + 10s, batch), Batches::RecvStatus::kClosed);
}

TEST(BatchValuesTest, QuietIntervalsSendNothing) {
  auto in = std::make_shared<Channel<int>>(1);
  auto out = BatchValues(in, 10, 5ms);
  std::vector<int> batch;
  // Windows of 5 ms expire many times here, but empty batches are never sent.
  EXPECT_EQ(out->ReceiveUntil(Steady::now() + 50ms, batch), Batches::RecvStatus::kTimeout);
  in->Send(7);
  EXPECT_EQ(Next(*out), std::vector<int>{7});
  in->Close();
  EXPECT_EQ(out->ReceiveUntil(Steady::now() + 10s, batch), Batches::RecvStatus::kClosed);
}

TEST(BatchValuesTest, NoInputReadWhileBatchWaitsForConsumer) {
  auto in = Filled(2);
  auto out = BatchValues(in, 2, 1h);
  // Give the task time to take the first batch; it then blocks on the unbuffered output.
  for (int i = 0; i < 1000 && in->Size() > 0; ++i) std::this_thread::sleep_for(1ms);
  // maxItems is 2, so the task now holds {1, 2} and is blocked sending it.
  ASSERT_EQ(in->Size(), 0u);
  for (int i = 3; i <= 5; ++i) in->Send(i);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(in->Size(), 3u);  // nothing read while the batch was not received
  EXPECT_EQ(Next(*out), Range(1, 2));
  EXPECT_EQ(Next(*out), Range(3, 4));
  in->Close();
  // 5 waits alone in an hour-long window, so it only comes out when the input closes.
  EXPECT_EQ(Next(*out), std::vector<int>{5});
  EXPECT_EQ(out->Receive(), std::nullopt);
}

TEST(BatchValuesTest, WorksForMoveOnlyValues) {
  auto in = std::make_shared<Channel<std::unique_ptr<int>>>(4);
  in->Send(std::make_unique<int>(1));
  in->Send(std::make_unique<int>(2));
  in->Close();
  auto out = BatchValues(in, 5, 1h);
  auto batch = out->Receive();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(*(*batch)[1], 2);
}

}  // namespace
}  // namespace kavet::channels
