// Asset correlation over a real store file: 10 vCenters, 200 ESX hosts, 10,000 VMs (a vSphere
// item and a guest item each) and 5,000 application servers on those guests. The load (the one
// store read) and the grouping of GetAllAssets are measured separately. The worst case groups
// 10,000 items that share one NIC list but carry distinct platform IDs: every item meets every
// earlier one and conflicts with it, about 5e7 checks by design.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "dataitem/dataitem.h"
#include "shared/assets/manager/assetapi/assetapi.h"
#include "shared/dataaccess/interface.h"
#include "store_bench_common.h"
#include "store_bench_items.h"

namespace kavet {
namespace {

// These are the same sizes as the assessment store: 10 × 20 = 200 hosts, and 1,000 VMs per
// vCenter.
constexpr int kVCenters = 10;
constexpr int kESXPerVCenter = 20;
constexpr int kVMs = 10000;
constexpr int kApps = 5000;

// Every feature in this file is a string with confidence 5, built here.
std::shared_ptr<dataitem::FeatureOrError> Text(std::string v) {
  auto f = std::make_shared<features::Feature>();
  f->Value = features::AnyValue(std::move(v));
  f->Confidence = 5;
  return dataitem::NewFeaturesOrError(f, {});
}

dataitem::URLPtr URLOf(const std::string& host) {
  auto u = std::make_shared<storebench::BenchURL>();
  u->Host = host;
  return asseturl::NewMultiPartURL(u);
}

// Besides the given fingerprints, every map gets an extra RAMSize text feature. A RAMSize key
// passed in would be overwritten by it.
dataitem::FeatureOrErrorMap Fps(std::vector<std::pair<std::string, std::string>> fps) {
  dataitem::FeatureOrErrorMap m;
  for (auto& [k, v] : fps) m[k] = Text(std::move(v));
  m["RAMSize"] = Text("not a fingerprint");
  return m;
}

// Saves the inventory of one vCenter in one collection.
void SaveVCenter(storebench::Store& s, int vc) {
  const std::string name = Sprintf("vc-%d", vc);
  storebench::Check(
      "save vCenter",
      s.db->SaveCollection(
          Background(), URLOf(name), collect::Config("VCenter", name),
          [&](dataaccess::CollectSink& sink) -> Status {
            // This is the same save helper as in the assessment store: raw item, relations with
            // the parent first, then one parsed item.
            auto save = [&](std::string_view rdt, dataitem::FeatureOrErrorMap m,
                            std::vector<std::pair<dataitem::RawDataItemPtr, std::string>> parents)
                -> Result<dataitem::RawDataItemPtr> {
              auto rdi = dataitem::NewRawDataItem(URLOf(name), rdt, Bytes{'x'});
              std::vector<dataitem::RawDataItemRelation> rels;
              for (auto& [p, type] : parents)
                rels.push_back(dataitem::NewRawDataItemRelation(p, rdi, type));
              auto es = sink.SaveRDI(Background(), *rdi, rels);
              if (!es) return es.error();
              auto pdi = dataitem::NewParsedDataItem(*rdi, "", std::move(m));
              if (!pdi) return pdi.error();
              if (Status st = (*es)->SavePDI(Background(), **pdi); !st) return st.error();
              return rdi;
            };
            auto vcRDI = save(dataitem::kVCenterInfo,
                              Fps({{"Fingerprint-PlatformVCUUID", Sprintf("vc-uuid-%d", vc)}}), {});
            if (!vcRDI) return vcRDI.error();
            std::vector<dataitem::RawDataItemPtr> hosts;
            for (int h = 0; h < kESXPerVCenter; ++h) {
              auto r = save(dataitem::kHostInfo, Fps({{"Fingerprint-MORef", Sprintf("host-%d", h)}}),
                            {{*vcRDI, "VCenterOfESX"}});
              if (!r) return r.error();
              hosts.push_back(*r);
            }
            // VM i carries three fingerprints. The guest item for i in SaveGuests repeats its NIC
            // and SMBIOS values, so each machine has two items with matching fingerprints. For i =
            // 255 these are "00:50:56:0000ff" and "bios-255".
            for (int i = vc; i < kVMs; i += kVCenters) {
              auto r = save(dataitem::kVSphereVMData,
                            Fps({{"Fingerprint-PlatformVMID", Sprintf("vm-uuid-%d", i)},
                                 {"Fingerprint-NICs", Sprintf("00:50:56:%06x", i)},
                                 {"Fingerprint-SMBIOSUUID", Sprintf("bios-%d", i)}}),
                            {{*vcRDI, "VCenterOfVM"}, {hosts[i % kESXPerVCenter], "ESXOfVM"}});
              if (!r) return r.error();
            }
            return Ok();
          }));
}

// One guest collection per 1,000 machines, each guest item with a server on half of them.
void SaveGuests(storebench::Store& s, int first, int n) {
  const std::string name = Sprintf("guests-%d", first);
  storebench::Check(
      "save guests",
      s.db->SaveCollection(
          Background(), URLOf(name), collect::Config("SSH", name),
          [&](dataaccess::CollectSink& sink) -> Status {
            // Guests first to first + n - 1 each get a "VM" item. Those with i < kApps, which is
            // indices 0 to 4999, also get an application item related to it.
            for (int i = first; i < first + n; ++i) {
              auto rdi = dataitem::NewRawDataItem(URLOf(name), dataitem::kGuestLinux, Bytes{'x'});
              auto es = sink.SaveRDI(Background(), *rdi);
              if (!es) return es.error();
              auto vm = dataitem::NewParsedDataItem(
                  *rdi, "VM",
                  Fps({{"Fingerprint-NICs", Sprintf("00:50:56:%06x", i)},
                       {"Fingerprint-SMBIOSUUID", Sprintf("bios-%d", i)}}));
              if (!vm) return vm.error();
              if (Status st = (*es)->SavePDI(Background(), **vm); !st) return st;
              if (i < kApps) {
                auto app = dataitem::NewParsedDataItem(
                    *rdi, "TomcatServer", Fps({{"Fingerprint-TomcatServerDirectory", "/opt/tomcat"}}));
                if (!app) return app.error();
                if (Status st = (*es)->SavePDI(Background(), **app); !st) return st;
                if (Status st = (*es)->SaveSelfRDIRelation(Background(), "VMOfTomcatServer"); !st)
                  return st;
              }
            }
            return Ok();
          }));
}

// The bench store, built once.
storebench::Store& BenchStore() {
  // Built on the first call, shared by all benchmarks and never freed.
  static storebench::Store* s = [] {
    storebench::RegisterBenchURLs();
    auto* st = new storebench::Store();
    auto t0 = storebench::Clock::now();
    for (int vc = 0; vc < kVCenters; ++vc) SaveVCenter(*st, vc);
    for (int i = 0; i < kVMs; i += 1000) SaveGuests(*st, i, 1000);
    std::fprintf(stderr, "store built in %.0f ms\n", storebench::Ms(storebench::Clock::now() - t0));
    return st;
  }();
  return *s;
}

// Returns prepared data, so that only the grouping is timed.
class PreparedReader : public assetapi::DALReader {
 public:
  // Records the arguments GetAllAssets passes and returns next by moving it. That leaves next
  // moved-from, so it must be refilled before every call, as the grouping benchmarks do.
  Result<dataaccess::AssetCorrelationData> LoadAssetCorrelationData(
      const Context&, const std::vector<dataaccess::RDIRelationMapping>& m,
      const std::vector<std::string>& t) override {
    mappings = m;
    types = t;
    return std::move(next);
  }
  dataaccess::AssetCorrelationData next;
  std::vector<dataaccess::RDIRelationMapping> mappings;
  std::vector<std::string> types;
};

// The store's snapshot as GetAllAssets asks for it.
dataaccess::AssetCorrelationData LoadOnce(PreparedReader& probe) {
  (void)assetapi::GetAllAssets(Background(), probe);  // learns the arguments
  // Runs the real load with the arguments the probe captured. The earlier GetAllAssets on the
  // probe worked on a default-constructed next, and its result is thrown away.
  auto data = BenchStore().db->LoadAssetCorrelationData(Background(), probe.mappings, probe.types);
  if (!data) storebench::Fail("load", data.error());
  return std::move(*data);
}

void BM_CorrelationLoad(benchmark::State& state) {
  PreparedReader probe;
  // first is kept only to fill the counters. Each timed iteration reloads from the store.
  dataaccess::AssetCorrelationData first = LoadOnce(probe);
  for (auto _ : state) {
    auto data = BenchStore().db->LoadAssetCorrelationData(Background(), probe.mappings, probe.types);
    if (!data) storebench::Fail("load", data.error());
    benchmark::DoNotOptimize(data->Fingerprints.size());
  }
  size_t values = 0;
  // The fingerprints counter is the sum of every item's fingerprint entries, not the number of
  // items.
  for (const auto& p : first.Fingerprints) values += p.Fingerprints.size();
  state.counters["items"] = static_cast<double>(first.Fingerprints.size());
  state.counters["fingerprints"] = static_cast<double>(values);
  // The relation count adds raw-item relations and parsed-item relations.
  state.counters["relations"] = static_cast<double>(first.RDIRelations.size() + first.PDIRelations.size());
}
BENCHMARK(BM_CorrelationLoad)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_CorrelationGrouping(benchmark::State& state) {
  PreparedReader r;
  const dataaccess::AssetCorrelationData data = LoadOnce(r);
  size_t assets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Refilling next is left untimed because the reader moves it out on every call.
    r.next = data;
    state.ResumeTiming();
    auto got = assetapi::GetAllAssets(Background(), r);
    if (!got) storebench::Fail("group", got.error());
    assets = got->size();
    state.PauseTiming();
    got->clear();  // freeing the assets is not grouping
    state.ResumeTiming();
  }
  state.counters["assets"] = static_cast<double>(assets);
}
BENCHMARK(BM_CorrelationGrouping)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Load and grouping together, through the store's read view.
void BM_GetAllAssets(benchmark::State& state) {
  // Both the store read and the grouping fall inside the timed loop here.
  assetapi::SORVIDALReaderView view(*BenchStore().db);
  for (auto _ : state) {
    auto got = assetapi::GetAllAssets(Background(), view);
    if (!got) storebench::Fail("GetAllAssets", got.error());
    benchmark::DoNotOptimize(got->size());
  }
}
BENCHMARK(BM_GetAllAssets)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_CorrelationWorstCase(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  dataaccess::AssetCorrelationData data;
  // Every item has its own platform VM ID but the same single NIC value.
  for (int i = 0; i < n; ++i) {
    data.Fingerprints.push_back(
        {"VM", Sprintf("pdi-%06d", i),
         {{"Fingerprint-PlatformVMID", Sprintf("vm-%d", i)}, {"Fingerprint-NICs", "00:50:56:00:00:01"}}});
  }
  PreparedReader r;
  size_t assets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.next = data;
    state.ResumeTiming();
    auto got = assetapi::GetAllAssets(Background(), r);
    if (!got) storebench::Fail("group", got.error());
    // Unlike BM_CorrelationGrouping, the assets are freed inside the timed region here, when got
    // goes out of scope.
    assets = got->size();
  }
  state.counters["assets"] = static_cast<double>(assets);
  // This counter is computed, not measured. For n = 10,000, n(n - 1) / 2 = 49,995,000, about 5e7.
  state.counters["checks"] = static_cast<double>(n) * (n - 1) / 2;
}
BENCHMARK(BM_CorrelationWorstCase)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace kavet
