// Channel<T> throughput: one producer and one consumer task moving int64 values, buffered and
// unbuffered, with and without a context on each operation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "base/channel.h"
#include "base/context.h"

namespace kavet {
namespace {

// Each iteration moves kValues = 262,144 values through a new channel whose capacity is
// state.range(0). The registrations run it with 1024 and with 0.
void ProducerConsumer(benchmark::State& state, bool with_context) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  constexpr int64_t kValues = 1 << 18;
  Context ctx = Background();
  // cancel runs only after every iteration, so the cancellable context stays live for the whole
  // run.
  auto [cancellable, cancel] = WithCancel(ctx);
  if (with_context) ctx = cancellable;
  for (auto _ : state) {
    Channel<int64_t> ch(capacity);
    std::thread producer([&] {
      for (int64_t i = 0; i < kValues; ++i) {
        if (with_context) {
          ch.Send(ctx, i);
        } else {
          ch.Send(i);
        }
      }
      // Close is what ends the consumer: Receive then returns an empty optional and the loop
      // breaks.
      ch.Close();
    });
    int64_t sum = 0;
    for (;;) {
      std::optional<int64_t> v = with_context ? ch.Receive(ctx) : ch.Receive();
      if (!v) break;
      sum += *v;
    }
    producer.join();
    // Marking sum as used stops the receive loop from being optimised away.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  cancel();
}

void BM_Channel(benchmark::State& state) { ProducerConsumer(state, false); }
void BM_ChannelWithContext(benchmark::State& state) { ProducerConsumer(state, true); }

BENCHMARK(BM_Channel)->Arg(1024)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelWithContext)->Arg(1024)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavet
