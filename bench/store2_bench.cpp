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

namespace kavet {
namespace {

namespace fs = std::filesystem;

constexpr int kPDIs = 30;
constexpr int kFeatures = 40;
constexpr int kLoadItems = 50000;

class GuestURL : public asseturl::JSONPart<GuestURL> {
 public:
  std::string Host;
  std::string Scheme() const override { return "benchguest"; }
  std::string String() const override { return "benchguest://" + Host; }
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    return std::make_shared<GuestURL>(*this);
  }
};
KAVET_JSON_FIELDS(GuestURL, Host)

struct Store {
  Store() {
    std::string tmpl = (fs::temp_directory_path() / "kavet-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    sqlite::Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(dir / "master.key");
    db = sqlite::DB::New((dir / "db").string(), o);
    if (auto st = db->Open(Background()); !st) std::abort();
    asseturl::RegisterURL<GuestURL>();
    auto g = std::make_shared<GuestURL>();
    g->Host = "guest-1.example";
    url = asseturl::NewMultiPartURL(g);
  }
  ~Store() {
    db->Close(Background());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<sqlite::DB> db;
  dataitem::URLPtr url;
};

dataitem::FeatureOrErrorMap Features(int item) {
  dataitem::FeatureOrErrorMap m;
  for (int i = 0; i < kFeatures - 1; ++i) {
    auto f = std::make_shared<features::Feature>();
    f->Value = features::AnyValue(Sprintf("value-%d-of-item-%d-with-some-text", i, item));
    f->Confidence = 3;
    f->Evidence = (i % 4 == 0) ? "from the collection script" : "";
    m[Sprintf("Fingerprint-F%02d", i)] = dataitem::NewFeaturesOrError(f, {});
  }
  auto ram = std::make_shared<features::Feature>();
  ram->Value = features::AnyValue(int64_t{16384} + item);
  ram->Confidence = 5;
  m["RAMSize"] = dataitem::NewFeaturesOrError(ram, {});
  return m;
}

Status SaveGuest(Store& s, const Bytes& payload, const std::vector<dataitem::FeatureOrErrorMap>& maps) {
  return s.db->SaveCollection(
      Background(), s.url, collect::Config("SSH", "guest-1"),
      [&](dataaccess::CollectSink& sink) -> Status {
        auto rdi = dataitem::NewRawDataItem(s.url, dataitem::kGuestLinux, payload);
        auto es = sink.SaveRDI(Background(), *rdi);
        if (!es) return es.error();
        for (const auto& m : maps) {
          auto pdi = dataitem::NewParsedDataItem(*rdi, "VM", m);
          if (!pdi) return pdi.error();
          if (Status st = (*es)->SavePDI(Background(), **pdi); !st) return st;
        }
        return Ok();
      });
}

void BM_SaveGuestCollection(benchmark::State& state) {
  Store s;
  Bytes payload(2 << 20);
  std::mt19937 rng(1);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  std::vector<dataitem::FeatureOrErrorMap> maps;
  for (int i = 0; i < kPDIs; ++i) maps.push_back(Features(i));
  for (auto _ : state) {
    if (Status st = SaveGuest(s, payload, maps); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.counters["features"] = kPDIs * kFeatures;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_SaveGuestCollection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadParsedDataItems(benchmark::State& state) {
  Store s;
  // One item saved through the sinks, then copied (rows and encrypted values) in SQL.
  if (!SaveGuest(s, Bytes{'x'}, {Features(0)})) std::abort();
  Status st = s.db->WithWriter([&](sqlite::Conn& c) -> Status {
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
  int64_t features = 0;
  for (auto _ : state) {
    int64_t items = 0;
    Status load = s.db->LoadAllParsedDataItems(Background(), [&](const dataitem::ParsedDataItemPtr& p) {
      ++items;
      features += static_cast<int64_t>(p->Features.size());
    });
    if (!load || items != kLoadItems) {
      state.SkipWithError(load ? "wrong item count" : load.error().Message().c_str());
      break;
    }
  }
  state.counters["features/s"] = benchmark::Counter(static_cast<double>(features),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadParsedDataItems)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace kavet
