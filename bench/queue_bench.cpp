// The collection queue with no-op jobs: jobs per second through 30 workers with a result handler
// of batch 10, and the cost of one job through a single worker (its task start, deadline
// context, action ID and busy mark), beside two floors measured in the same run: two task starts
// (start and wait, one after the other) and the unbuffered channel hand-over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "base/waitgroup.h"
#include "service/periodiccollector/queue/funcjob.h"
#include "service/periodiccollector/queue/queue.h"

namespace kavet::queue {
namespace {

using namespace std::chrono_literals;

// Counts handled results; the benchmark waits for a count.
class CountingHandler final : public CollectionResultHandler {
 public:
  int BatchSize() const override { return 10; }
  Duration BatchTimeout() const override { return 10ms; }
  void Handle(const Context&, const std::vector<JobResult>& results) override {
    std::lock_guard l(mu_);
    handled_ += static_cast<int64_t>(results.size());
    cv_.notify_all();
  }
  void WaitFor(int64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return handled_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t handled_ = 0;
};

std::vector<JobPtr> NoOpJobs(int n) {
  std::vector<JobPtr> jobs;
  jobs.reserve(n);
  auto result = std::make_shared<AssetResult>("r");
  for (int i = 0; i < n; ++i) {
    jobs.push_back(std::make_shared<FuncJob>("asset-" + std::to_string(i), 1min,
                                             [result](const Context&) { return result; }));
  }
  return jobs;
}

void RunJobs(benchmark::State& state, int workers) {
  const int n = static_cast<int>(state.range(0));
  auto handler = std::make_shared<CountingHandler>();
  auto q = NewQueue(workers, handler);
  auto [ctx, cancel] = WithCancel(Background());
  q->Start(ctx);
  std::vector<JobPtr> jobs = NoOpJobs(n);
  int64_t total = 0;
  for (auto _ : state) {
    for (const JobPtr& j : jobs) {
      // An asset is free once its result was handled; a new round may find one still busy.
      while (!q->Enqueue(ctx, j)) std::this_thread::yield();
    }
    total += n;
    handler->WaitFor(total);
  }
  state.SetItemsProcessed(total);
  cancel();
  q->Stop();
}

void BM_Queue30Workers(benchmark::State& state) { RunJobs(state, 30); }
void BM_QueueOneWorker(benchmark::State& state) { RunJobs(state, 1); }

// The floor of a job's own task: two task starts, each waited for.
void BM_TwoTaskStarts(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      WaitGroup wg;
      Go("bench", [] {}, wg);
      wg.Wait();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor of a hand-over between two tasks: one value through an unbuffered channel.
void BM_UnbufferedHandover(benchmark::State& state) {
  constexpr int64_t kValues = 1 << 16;
  for (auto _ : state) {
    Channel<int64_t> ch(0);
    std::thread producer([&] {
      for (int64_t i = 0; i < kValues; ++i) ch.Send(i);
      ch.Close();
    });
    int64_t sum = 0;
    while (std::optional<int64_t> v = ch.Receive()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

BENCHMARK(BM_Queue30Workers)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueOneWorker)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoTaskStarts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UnbufferedHandover)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavet::queue
