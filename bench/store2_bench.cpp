// Collection store: saving one guest collection (a 2 MB raw item with 30 parsed items of 40
// features each) and loading 50,000 parsed items with 40 features each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "dataitem/dataitem.h"
#include "fitassessment/features/feature.h"
#include "platform/data_protection.h"
#include "shared/dataaccess/sqlite/db.h"
#include "store_bench_common.h"
#include "store_bench_items.h"

namespace kavet {
namespace {

namespace fs = std::filesystem;
using storebench::BenchFeatures;

constexpr int kPDIs = 30;
constexpr int kFeatures = 40;
constexpr int kLoadItems = 50000;

// A store on a temporary file with the guest's URL.
struct Store : storebench::Store {
  // Registers the bench URL types, then builds the single guest URL that every save and load in
  // this file uses.
  Store() {
    storebench::RegisterBenchURLs();
    auto g = std::make_shared<storebench::BenchURL>();
    g->Host = "guest-1.example";
    url = asseturl::NewMultiPartURL(g);
  }
  dataitem::URLPtr url;
};

// Saves one collection: the raw item goes first because SaveRDI returns the extraction sink
// through which each parsed item is then saved. The first failing step's status ends the callback
// and is what SaveCollection returns.
Status SaveGuest(Store& s, const Bytes& payload,
                 const std::vector<dataitem::FeatureOrErrorMap>& maps) {
  return s.db->SaveCollection(Background(), s.url, collect::Config("SSH", "guest-1"),
                              [&](dataaccess::CollectSink& sink) -> Status {
                                auto rdi =
                                    dataitem::NewRawDataItem(s.url, dataitem::kGuestLinux, payload);
                                auto es = sink.SaveRDI(Background(), *rdi);
                                if (!es) return es.error();
                                for (const auto& m : maps) {
                                  auto pdi = dataitem::NewParsedDataItem(*rdi, "VM", m);
                                  if (!pdi) return pdi.error();
                                  if (Status st = (*es)->SavePDI(Background(), **pdi); !st)
                                    return st;
                                }
                                return Ok();
                              });
}

void BM_SaveGuestCollection(benchmark::State& state) {
  Store s;
  // 2 << 20 is 2,097,152 bytes, filled from a generator with the fixed seed 1, so every run saves
  // the same payload.
  Bytes payload(2 << 20);
  std::mt19937 rng(1);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  std::vector<dataitem::FeatureOrErrorMap> maps;
  for (int i = 0; i < kPDIs; ++i) maps.push_back(BenchFeatures(kFeatures, i));
  // Each iteration saves the same payload and maps again, to the same store and URL.
  for (auto _ : state) {
    if (Status st = SaveGuest(s, payload, maps); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  // 30 items of 40 features each gives 1,200 features per save.
  state.counters["features"] = kPDIs * kFeatures;
  // Only the raw payload counts as processed bytes, so 10 iterations report 20,971,520 bytes and
  // the parsed features add nothing.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_SaveGuestCollection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadParsedDataItems(benchmark::State& state) {
  Store s;
  // One item saved through the sinks, then copied (rows and encrypted values) in SQL.
  if (!SaveGuest(s, Bytes{'x'}, {BenchFeatures(kFeatures, 0)})) std::abort();
  Status st = s.db->WithWriter([&](sqlite::Conn& c) -> Status {
    // One transaction copies the template rows into temp tables. The recursive CTE makes ids
    // '00000001' to '00050000' ('%%' is Sprintf's escape for printf's '%'), and each new item gets
    // copies of the template's features. The template item is then deleted, so the loaded count
    // can be compared with kLoadItems.
    return c.ExecScript(Sprintf(
        "BEGIN;"
        "CREATE TEMP TABLE tpl AS SELECT * FROM parsed_data_items;"
        "CREATE TEMP TABLE tplf AS SELECT * FROM features;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO parsed_data_items (id, rdi_id, parsed_data_type, asset_type, url) "
        "SELECT printf('%%08d', i), tpl.rdi_id, tpl.parsed_data_type, tpl.asset_type, tpl.url "
        "FROM n, tpl;"
        "INSERT INTO features (pdi_id, feature_id, value, confidence, evidence, error) "
        "SELECT p.id, f.feature_id, f.value, f.confidence, f.evidence, f.error "
        "FROM parsed_data_items p, tplf f WHERE p.id NOT IN (SELECT id FROM tpl);"
        "DELETE FROM parsed_data_items WHERE id IN (SELECT id FROM tpl);"
        "COMMIT;",
        kLoadItems));
  });
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // The count is summed over both iterations, so the rate is 2 × 50,000 × 40 = 4,000,000 features
  // over the total measured time.
  int64_t features = 0;
  for (auto _ : state) {
    int64_t items = 0;
    Status load =
        s.db->LoadAllParsedDataItems(Background(), [&](const dataitem::ParsedDataItemPtr& p) {
          ++items;
          features += static_cast<int64_t>(p->Features.size());
        });
    // A failed load, or any count other than 50,000, marks the benchmark errored and stops it.
    if (!load || items != kLoadItems) {
      state.SkipWithError(load ? "wrong item count" : load.error().Message().c_str());
      break;
    }
  }
  state.counters["features/s"] =
      benchmark::Counter(static_cast<double>(features), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadParsedDataItems)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace kavet
