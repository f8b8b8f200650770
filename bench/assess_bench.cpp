// The whole assessment over a real store file, and the example generator.
// - BM_AssessAll: AssessAll with the full catalogue and the evaluator table on the store of
//   assess_store.h (batched reads, one worker per usable core). Reports the time per asset,
//   the workers and the peak RSS of the process (which includes building the store once).
// - BM_AssessSerial: the same assets assessed one after another with one store read per view
//   (Assess over FGAccessorFromDB); checks that its assessments equal AssessAll's.
// - BM_Correlation and BM_PlainRead: where the time goes: the correlation alone, and the
//   correlation plus one plain read of every asset's items (the floor of the item reads).
// Run under taskset to see a given number of cores.
#include <benchmark/benchmark.h>
#include <sched.h>

#include "assess_store.h"
#include "base/json.h"
#include "shared/assets/assess/assess.h"
#include "shared/assets/manager/assetapi/assetapi.h"
#include "sorvicontracts/metadata.h"

namespace kavet {
namespace {

using namespace assessstore;  // NOLINT: the store's helpers

std::vector<asset::AssetPtr> Correlate(storebench::Store& store) {
  assetapi::SORVIDALReaderView view(*store.db);
  auto assets = assetapi::GetAllAssets(Background(), view);
  if (!assets) storebench::Fail("GetAllAssets", assets.error());
  return std::move(*assets);
}

// The first difference between two runs, or "".
std::string Diff(const assess::Assessments& a, const assess::Assessments& b) {
  if (a.size() != b.size()) return Sprintf("%d assessments against %d", a.size(), b.size());
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first) return "asset " + x->first + " against " + y->first;
    const assess::Assessment& p = *x->second;
    const assess::Assessment& q = *y->second;
    if (p.Scores != q.Scores) return "scores of " + x->first;
    if (p.Results != q.Results) return "results of " + x->first;
    if (p.Metadata->AssetType() != q.Metadata->AssetType() ||
        p.Metadata->DisplayName() != q.Metadata->DisplayName() ||
        p.Metadata->ParentAssetID() != q.Metadata->ParentAssetID()) {
      return "metadata of " + x->first;
    }
    const auto* vp = dynamic_cast<const sorvicontracts::VMMetadata*>(p.Metadata.get());
    const auto* vq = dynamic_cast<const sorvicontracts::VMMetadata*>(q.Metadata.get());
    if ((vp == nullptr) != (vq == nullptr) ||
        (vp && ToJSON(*vp).value_or("") != ToJSON(*vq).value_or(""))) {
      return "VM record of " + x->first;
    }
  }
  return "";
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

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
  state.counters["workers"] = UsableCores();
  state.counters["us_per_asset"] =
      1000.0 * ms / static_cast<double>(state.iterations()) / static_cast<double>(assets);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_AssessAll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AssessSerial(benchmark::State& state) {
  storebench::Store& store = BenchStore();
  auto parallel = assetassess::AssessAll(Background(), *store.db, rules::All);
  if (!parallel) storebench::Fail("AssessAll", parallel.error());
  size_t assets = 0;
  double ms = 0;
  for (auto _ : state) {
    auto t0 = storebench::Clock::now();
    const std::vector<asset::AssetPtr> list = Correlate(store);
    assess::Assessments got = assetassess::Assess(
        Background(), assetassess::FGAccessorFromDB(*store.db), rules::All, list);
    ms += storebench::Ms(storebench::Clock::now() - t0);
    assets = got.size();
    if (std::string d = Diff(*parallel, got); !d.empty()) {
      state.SkipWithError(("AssessAll differs from the serial run: " + d).c_str());
      return;
    }
  }
  state.counters["assets"] = static_cast<double>(assets);
  state.counters["equal_to_AssessAll"] = 1;
  state.counters["us_per_asset"] =
      1000.0 * ms / static_cast<double>(state.iterations()) / static_cast<double>(assets);
}
BENCHMARK(BM_AssessSerial)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Correlation(benchmark::State& state) {
  storebench::Store& store = BenchStore();
  size_t assets = 0;
  for (auto _ : state) assets = Correlate(store).size();
  state.counters["assets"] = static_cast<double>(assets);
}
BENCHMARK(BM_Correlation)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  storebench::Store& store = BenchStore();
  size_t items = 0;
  size_t assets = 0;
  for (auto _ : state) {
    const std::vector<asset::AssetPtr> list = Correlate(store);
    assets = list.size();
    items = 0;
    std::vector<std::string> ids;
    auto flush = [&] {
      auto got = store.db->ParsedDataItems(Background(), ids);
      if (!got) storebench::Fail("ParsedDataItems", got.error());
      items += got->size();
      ids.clear();
    };
    for (const asset::AssetPtr& a : list) {
      ids.insert(ids.end(), a->PDIIDs.begin(), a->PDIIDs.end());
      if (ids.size() >= 1000) flush();
    }
    flush();
  }
  state.counters["assets"] = static_cast<double>(assets);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
