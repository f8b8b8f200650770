// Frames on this machine's guest item (full, network, performance) and on a generated item of
// about 2 MB that splits, each beside the encode time of its result (the floor: the size test
// encodes the frame once).
//
// Usage: frames_bench FULL.TAR PERF.TAR [benchmark flags]; the archives come from the Linux
// scripts run inside scripts/netns-run.sh --guest (see README).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dataitem/dataitem.h"
#include "featureextractors/bash/extractor.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "trv/conversion/fg2trv/fg2trv.h"

namespace {

using namespace kavet;

// Returns an empty list for every lookup, so Frames converts the item with no related items.
class NoParents final : public fg2trv::IncomingRelatedPDIsGetter {
 public:
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context&, const dataitem::ParsedDataItemPtr&,
      const std::vector<dataitem::RawDataItemRelationType>&) override {
    return std::vector<dataitem::ParsedDataItemPtr>{};
  }
};

// Any extraction or conversion error ends the process with status 1, so no benchmark goes on to
// time a failed path.
[[noreturn]] void Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::exit(1);
}

// Wraps the feature map in a parsed item built on a guest Linux raw item with no payload; a
// construction error ends the run.
dataitem::ParsedDataItemPtr Item(dataitem::FeatureOrErrorMap m) {
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux, {});
  auto pdi = dataitem::NewParsedDataItem(*rdi, "VM", std::move(m));
  if (!pdi) Fail(pdi.error());
  return *pdi;
}

dataitem::ParsedDataItemPtr ArchiveItem(const char* path) {
  // A missing or unreadable file reads as an empty string, so any error comes from
  // ExtractFeatures.
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  auto m = featureextractors::bash::ExtractFeatures(data, applogger::Discard());
  if (!m) Fail(m.error());
  return Item(std::move(*m));
}

// 10,000 processes of about 200 bytes each, beside a primary MAC.
dataitem::ParsedDataItemPtr LargeItem() {
  // Each CommandDetails is 33 + digits + 35 + 51 characters. For example, i = 42 gives 121
  // characters; with pid, user and command that approaches the stated 200 bytes.
  features::ProcessesCollection procs;
  for (int i = 0; i < 10000; ++i) {
    features::ProcessInfo p;
    p.Pid = 1000 + i;
    p.User = "svc";
    p.Command = "/opt/velmora/bin/worker";
    p.CommandDetails = "/opt/velmora/bin/worker --queue=q" + std::to_string(i) +
                       " --config=/etc/velmora/worker.conf " + std::string(51, 'x');
    procs.push_back(p);
  }
  dataitem::FeatureOrErrorMap m;
  // Each value becomes a Feature paired with an empty Error, the no-error form of the map entry.
  auto put = [&](const char* id, features::AnyValue v) {
    auto f = std::make_shared<features::Feature>();
    f->Value = std::move(v);
    m[id] = dataitem::NewFeaturesOrError(f, Error());
  };
  put("ProcessList", procs);
  put("PrimaryMACAddress", net::HardwareAddr({0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}));
  put("MachineName", std::string("large"));
  return Item(std::move(m));
}

// The timed loop records the piece count, where more than one piece means the item was split. One
// extra, untimed conversion afterwards sums the JSON size of every piece, so the encoding does not
// inflate the measured time.
void BM_Frames(benchmark::State& state, dataitem::ParsedDataItemPtr item,
               std::vector<fg2trv::Option> opts) {
  NoParents store;
  size_t pieces = 0, bytes = 0;
  for (auto _ : state) {
    auto frames = fg2trv::Frames(Context(), store, item, fg2trv::kSourceGuest, opts);
    if (!frames) Fail(frames.error());
    pieces = frames->size();
    benchmark::DoNotOptimize(frames);
  }
  auto frames = fg2trv::Frames(Context(), store, item, fg2trv::kSourceGuest, opts);
  for (const auto& f : *frames) bytes += trevanta::MarshalJSON(*f)->size();
  state.counters["pieces"] = double(pieces);
  state.counters["bytes"] = double(bytes);
}

// One encode of the unsplit frame the same options give.
void BM_Encode(benchmark::State& state, dataitem::ParsedDataItemPtr item, bool full) {
  // The frame is built once outside the loop, so only MarshalJSON is timed: the floor that Frames
  // is compared against. full selects Convert; otherwise only identifiers plus performance samples
  // are used, matching the performance frames.
  const auto own = features::NewMultiFeatureGetter({item});
  trevanta::AssetFrame frame;
  auto md = full ? fg2trv::Convert(Context(), *own) : fg2trv::ConvertIdentifiers(Context(), *own);
  if (!md) Fail(md.error());
  frame.MachineDetails = std::move(*md);
  frame.CollectionType = "SOURCE_TYPE_GUEST_OS_SCAN";
  if (!full) frame.PerformanceSamples = fg2trv::ConvertPerformanceSamples(Context(), *own, "guest", 0);
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = trevanta::MarshalJSON(frame);
    if (!json) Fail(json.error());
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = double(bytes);
}

// The encoder alone on a process list of n entries of about 200 bytes: how it scales.
void BM_EncodeProcessList(benchmark::State& state) {
  // The list is built before timing. Arguments of 2,500, 5,000 and 10,000 double the size each
  // step, so near-linear scaling shows as doubling times.
  trevanta::RunningProcessList list;
  for (int64_t i = 0; i < state.range(0); ++i) {
    trevanta::RunningProcess p;
    p.Pid = 1000 + i;
    p.User = "svc";
    p.ExePath = "/opt/velmora/bin/worker";
    p.Cmdline = "/opt/velmora/bin/worker --queue=q" + std::to_string(i) + std::string(100, 'x');
    list.Processes.push_back(std::move(p));
  }
  for (auto _ : state) {
    auto json = trevanta::MarshalJSON(list);
    if (!json) Fail(json.error());
    benchmark::DoNotOptimize(json);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: frames_bench FULL.TAR PERF.TAR [benchmark flags]\n");
    return 2;
  }
  // The archives are parsed once, and the resulting items are passed by value into each
  // registration, so every benchmark reuses them.
  const auto full = ArchiveItem(argv[1]);
  const auto perf = ArchiveItem(argv[2]);
  const auto large = LargeItem();
  using fg2trv::WithFullMachineDetails, fg2trv::WithNetwork, fg2trv::WithPerformance;
  benchmark::RegisterBenchmark("Frames/guest/full", BM_Frames, full,
                               std::vector<fg2trv::Option>{WithFullMachineDetails()})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Encode/guest/full", BM_Encode, full, true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Frames/guest/network", BM_Frames, full,
                               std::vector<fg2trv::Option>{WithNetwork()})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Frames/guest/performance", BM_Frames, perf,
                               std::vector<fg2trv::Option>{WithPerformance()})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Encode/guest/performance", BM_Encode, perf, false)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Frames/large/split", BM_Frames, large,
                               std::vector<fg2trv::Option>{WithFullMachineDetails()})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Encode/large/unsplit", BM_Encode, large, true)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Encode/processList", BM_EncodeProcessList)
      ->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
  // Removes the two archive paths so Google Benchmark sees only its own flags. Example:
  // frames_bench a.tar b.tar --benchmark_filter=X has argc 4, giving bargc 2 and bargv of program
  // name plus the filter flag.
  int bargc = argc - 2;
  std::vector<char*> bargv = {argv[0]};
  for (int i = 3; i < argc; ++i) bargv.push_back(argv[i]);
  benchmark::Initialize(&bargc, bargv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
