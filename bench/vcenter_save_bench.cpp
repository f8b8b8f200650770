// The saving half of a vCenter inventory job in a real store: a fake collector delivers one
// vCenter item and 1,000 VM items (a small extractor of this file gives their features), then the
// job reads them back page by page and writes per VM its server, one job record and its frames
// (one write of the page's frames). Timed from the collector's return to the job's end, in VMs
// per second, beside the floor measured in the same run: two autocommit writes per VM.
// Not a Google Benchmark loop: one job per run, several runs, the median.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/store_bench_common.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/types.h"
#include "service/components.h"
#include "service/internal/credentials/credentials.h"
#include "service/periodiccollector/vcenter/vcenter.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/vcenter/url.h"
#include "util/net/ip.h"

namespace kavet {
namespace {

using storebench::Check;
using storebench::Ms;

constexpr int kVMs = 1000;
constexpr int kRuns = 3;

// "bench:vc" gives the vCenter item; "bench:N" the VM item of number N.
void RegisterBenchExtractor() {
  auto fn = [](const Context&, const dataitem::RawDataItem& rdi,
               featureextractors::ExtractionResult& result) -> Status {
    const std::string data(rdi.Data.begin(), rdi.Data.end());
    if (!data.starts_with("bench:")) return Ok();
    const std::string n = data.substr(6);
    dataitem::FeatureOrErrorMap m;
    auto put = [&](const char* id, features::AnyValue v) {
      auto f = std::make_shared<features::Feature>();
      f->Value = std::move(v);
      f->Confidence = 5;
      m[id] = dataitem::NewFeaturesOrError(f, Error());
    };
    if (n == "vc") {
      put("VCUUID", std::string("bench-vc-uuid"));
    } else {
      put("VMMORef", "vm-" + n);
      put("VMName", "bench-" + n);
      put("PlatformVMID", "4210" + n);
      put("IPAddresses", features::IPAddressesCollection{net::ParseIP("10.20.0." + std::to_string(std::stoi(n) % 250 + 1))});
      features::GuestOSType os;
      os.Family = features::OSFamily("Linux");
      put("GuestOS", os);
      put("GuestToolsVersion", static_cast<int32_t>(12));
      put("RAMSize", static_cast<int64_t>(8) << 30);
      put("LogicalCPUCount", static_cast<int32_t>(4));
    }
    auto pdi = dataitem::NewParsedDataItem(
        rdi, n == "vc" ? dataitem::kPDTVCenter : dataitem::kPDTVM, std::move(m));
    if (!pdi) return pdi.error();
    result.AddPDI(*pdi);
    return Ok();
  };
  featureextractors::RegisterFeatureExtractor(dataitem::kVCenterInfo, "BenchExtractor", fn);
  featureextractors::RegisterFeatureExtractor(dataitem::kVSphereVMData, "BenchExtractor", fn);
}

class BenchCollector final : public collect::Collector {
 public:
  explicit BenchCollector(dataitem::URLPtr url) : url_(std::move(url)) {}
  Status Collect(const Context& ctx, collect::Sink& sink,
                 const std::vector<collect::CollectorOption>&) override {
    Status st = sink.WithFingerprint(ctx, "bench-vc", [&](collect::FingerprintedCollectSink& s) {
      auto item = [&](std::string_view type, const std::string& payload) {
        s.AddRDI(ctx, dataitem::NewRawDataItem(url_, type, Bytes(payload.begin(), payload.end())), {});
      };
      item(dataitem::kVCenterInfo, "bench:vc");
      for (int i = 0; i < kVMs; ++i) item(dataitem::kVSphereVMData, "bench:" + std::to_string(i));
      return Ok();
    });
    collected = storebench::Clock::now();
    return st;
  }
  Result<std::shared_ptr<collect::DiagnosticResults>> Diagnose(const Context&) override {
    return NewError("no diagnosis");
  }
  collect::CollectionType Type() const override { return "VCenter"; }

  storebench::Clock::time_point collected;

 private:
  dataitem::URLPtr url_;
};

int Main() {
  service::RegisterComponents();
  RegisterBenchExtractor();
  std::vector<double> rates;
  double floorCommits = 0;
  for (int run = 0; run < kRuns; ++run) {
    storebench::Store s;
    if (run == 0) floorCommits = storebench::MeasureFloors(s).commits_per_s;
    credentials::Credentials login;
    login.ID = "c";
    login.Name = "vc-login";
    login.Target = credentials::kTargetVCenter;
    login.User = "administrator";
    login.Auth = std::make_shared<const auth::Password>("secret");
    login.CreatedAt = Time::Now();
    Check("credentials", s.db->CreateCredentials(Background(), login));
    vcenter::VCenter vc;
    vc.ID = "bench";
    vc.Host = "https://vc.velmora.internal";
    vc.CredentialsID = "c";
    Check("vcenter", s.db->CreateVCenter(Background(), vc));
    auto u = std::make_shared<vcenter::URL>();
    u->Host = "vc.velmora.internal";
    u->IsTLS = true;
    dataitem::URLPtr url = asseturl::NewMultiPartURL(u);
    auto collector = std::make_shared<BenchCollector>(url);
    vcenterjob::Job job("bench", "", "", collector, *s.db, url, u->Host, vcenterjob::Config{});
    job.Execute(Background());
    const auto end = storebench::Clock::now();
    auto rec = s.db->GetVCenter(Background(), "bench");
    if (!rec || rec->TotalVMs != kVMs || rec->CollectionError || rec->CollectionWarning) {
      std::fprintf(stderr, "the job did not save every VM: %s\n",
                   !rec ? rec.error().Message().c_str()
                   : rec->CollectionError ? rec->CollectionError.Message().c_str()
                   : rec->CollectionWarning ? rec->CollectionWarning.Message().c_str()
                                            : "count");
      return 1;
    }
    rates.push_back(kVMs / (Ms(end - collector->collected) / 1000.0));
  }
  const double floor = floorCommits / 2;
  const double median = storebench::Percentile(rates, 0.5);
  std::printf(
      "vCenter job saving half, %d VMs: median %.0f VMs/s over %d runs (min %.0f, max %.0f); "
      "floor of two autocommit writes per VM %.0f VMs/s (%.0f commits/s); ratio to floor %.2f "
      "(targets: >= 50 VMs/s, within 2x of the floor)\n",
      kVMs, median, kRuns, storebench::Percentile(rates, 0), storebench::Percentile(rates, 1),
      floor, floorCommits, floor / median);
  return 0;
}

}  // namespace
}  // namespace kavet

int main() { return kavet::Main(); }
