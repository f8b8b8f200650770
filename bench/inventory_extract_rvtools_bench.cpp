// The RVTools part of inventory_extract_bench: a 10,000-VM workbook written by the driver's
// fixture writer (libxlsxwriter: 9 sheets, about 60,000 rows, shared strings) imported through a
// registry, fingerprints included, as the extraction of one raw item does. Reports the time per
// workbook and the process's peak RSS during the import (the high-water mark is reset before
// each run, to the RSS left after writing the fixture: rss_before_MB). Targets: at most 5 s and
// 500 MB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/rvtools/rvtools.h"
#include "featureextractors/rvtools/testing/fixture.h"
#include "util/zip/zip.h"

namespace {

using namespace kavet;

constexpr int kVMs = 10'000;

const std::string& workbook() {
  static const std::string data = [] {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("rvtools-bench-" + std::to_string(::getpid()) + ".xlsx"))
                                 .string();
    featureextractors::rvtools::testing::FixtureOptions opts;
    opts.vms = kVMs;
    if (!featureextractors::rvtools::testing::WriteFixture(path, opts)) return std::string();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(path.c_str());
    return ss.str();
  }();
  return data;
}

// VmHWM of this process in bytes.
double peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RVToolsWorkbook(benchmark::State& state) {
  const std::string& data = workbook();
  if (data.empty()) {
    state.SkipWithError("writing the fixture workbook failed");
    return;
  }
  double sheetBytes = 0;
  if (auto z = zip::Reader::Open(data)) {
    for (const zip::Entry& e : (*z)->Entries()) {
      if (e.name.rfind("xl/worksheets/", 0) == 0) sheetBytes += static_cast<double>(e.uncompressedSize);
    }
  }
  featureextractors::Registry reg;
  reg.Register(dataitem::kRVTools, featureextractors::rvtools::kExtractorName,
               featureextractors::rvtools::extractor);
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kRVTools, Bytes(data.begin(), data.end()));
  const double base = peakRSS();
  double peak = 0;
  size_t items = 0, relations = 0;
  for (auto _ : state) {
    resetPeakRSS();
    {
      auto results = reg.Extract(Background(), rdi);
      items = results.empty() ? 0 : results[0]->PDIs().size();
      relations = results.empty() ? 0 : results[0]->PDIRelations().size();
      benchmark::DoNotOptimize(results);
    }
    peak = std::max(peak, peakRSS());
  }
  if (items != kVMs + 3) state.SkipWithError("unexpected item count");
  state.counters["items"] = static_cast<double>(items);
  state.counters["relations"] = static_cast<double>(relations);
  state.counters["workbook_MB"] = static_cast<double>(data.size()) / 1e6;
  state.counters["sheet_xml_MB"] = sheetBytes / 1e6;
  state.counters["peak_rss_MB"] = peak / 1e6;
  state.counters["rss_before_MB"] = base / 1e6;
}

BENCHMARK(BM_RVToolsWorkbook)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
