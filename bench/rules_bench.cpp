// The start-up decode of the rule catalogue: inflating and decoding the three built-in
// documents and building the journey lists (rules::Load over the embedded bytes).
#include <benchmark/benchmark.h>

#include "fitassessment/rules/rules.h"

namespace {

void BM_LoadCatalogue(benchmark::State& state) {
  using kavet::rules::EmbeddedDocument;
  const auto journeys = EmbeddedDocument("journeys.json");
  const auto categories = EmbeddedDocument("categories.json");
  const auto rules = EmbeddedDocument("rules.json");
  for (auto _ : state) {
    kavet::Status st = kavet::rules::Load(journeys, categories, rules);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(kavet::rules::All.size());
  }
  state.counters["compressed_bytes"] =
      static_cast<double>(journeys.size() + categories.size() + rules.size());
  state.counters["rules"] = static_cast<double>(kavet::rules::All.size());
}
BENCHMARK(BM_LoadCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace
