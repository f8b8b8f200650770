// The whole assessment over a real store file, and the example generator.
// - BM_AssessAll: AssessAll with the full catalogue and the evaluator table on the store of
//   assess_store.h. Reports the time per asset and the peak RSS of
//   the process (which includes building the store once).
// - BM_GenerateRandomExample: GenerateRandomExample(10) with every journey.
#include <benchmark/benchmark.h>

#include "assess_store.h"
#include "shared/assets/assess/assess.h"

namespace kavet {
namespace {

using namespace assessstore;  // NOLINT: the store's helpers

void BM_AssessAll(benchmark::State& state) {
  storebench::Store& store = BenchStore();
  size_t assets = 0;
  size_t scored = 0;
  double ms = 0;
  for (auto _ : state) {
    auto t0 = storebench::Clock::now();
    auto got = assetassess::AssessAll(Background(), *store.db, rules::All);
    ms += storebench::Ms(storebench::Clock::now() - t0);
    if (!got) storebench::Fail("AssessAll", got.error());
    assets = got->size();
    scored = 0;
    for (const auto& [id, a] : *got) scored += a->Scores.empty() ? 0 : 1;
  }
  state.counters["assets"] = static_cast<double>(assets);
  state.counters["scored_assets"] = static_cast<double>(scored);
  state.counters["us_per_asset"] =
      1000.0 * ms / static_cast<double>(state.iterations()) / static_cast<double>(assets);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_AssessAll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GenerateRandomExample(benchmark::State& state) {
  RegisterOnce();
  size_t assets = 0;
  for (auto _ : state) {
    examples::RandomExample ex = examples::GenerateRandomExample(Background(), 10, {});
    if (!ex.Assessments) storebench::Fail("GenerateRandomExample", ex.Assessments.error());
    assets += ex.Assessments->size();
  }
  state.counters["assets_per_example"] =
      static_cast<double>(assets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GenerateRandomExample)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavet
