// The query collection's packing cost: a 100,000-row Win32_Process table (as the client reads
// it, variants to text) turned into CSV and a deflated in-memory zip. Reports the archive size
// and the process's peak RSS. Targets (guesses): at most 1 s and 200 MB per table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "shared/collect/wmi/client/client.h"
#include "shared/collect/wmi/files/csv.h"
#include "shared/collect/wmi/files/zip.h"

namespace {

using kavet::client::Variant;

constexpr int kRows = 100000;

// Process rows as WMI gives them: an id, a command line (often with commas and quotes), a path
// and a name.
std::vector<std::vector<Variant>> processInstances() {
  std::vector<std::vector<Variant>> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    const std::string exe = kavet::Sprintf("C:\\Program Files\\Velmora\\svc%d\\worker.exe", i % 97);
    rows.push_back(
        {Variant(static_cast<std::int64_t>(4 + i * 4)),
         Variant(kavet::Sprintf("\"%s\" --config=C:\\conf\\%d.yml,--mode \"fast\"", exe, i)),
         Variant(exe), Variant("worker.exe")});
  }
  return rows;
}

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_ProcessTableToZip(benchmark::State& state) {
  const auto instances = processInstances();
  size_t zipBytes = 0, csvBytes = 0;
  for (auto _ : state) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(instances.size() + 1);
    rows.push_back({"ProcessId", "CommandLine", "ExecutablePath", "Name"});
    for (const auto& inst : instances) {
      std::vector<std::string> row;
      row.reserve(inst.size());
      for (const Variant& v : inst) row.push_back(kavet::client::VariantToString(v));
      rows.push_back(std::move(row));
    }
    auto csv = kavet::wmifiles::AsCSV(rows);
    if (!csv) state.SkipWithError(csv.error().Message().c_str());
    csvBytes = csv->size();
    kavet::wmifiles::ZipInMemory zip;
    if (!zip.WriteFile("wmi/processes.csv", *csv) || !zip.WriteFile("windows", "") ||
        !zip.WriteFile("timestamp", "2026-03-01T14:05:09+01:00") || !zip.Close()) {
      state.SkipWithError("zip failed");
    }
    auto bytes = zip.Bytes();
    zipBytes = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(zipBytes);
  }
  state.counters["csv_MB"] = double(csvBytes) / 1e6;
  state.counters["zip_MB"] = double(zipBytes) / 1e6;
  state.counters["peak_rss_MB"] = double(peakRSSKiB()) / 1024.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(csvBytes));
}
BENCHMARK(BM_ProcessTableToZip)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
