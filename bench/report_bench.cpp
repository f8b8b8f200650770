// The report formats and the report job, timed. Not a Google Benchmark loop: one run of each.
// 1. Every format (csv, csv summary, json, xlsx, html, html summary) over the example
//    assessments of VMS VMs (seed 1, default 10,000: 41,228 assets), each written to a file as
//    the report job writes it: wall and CPU time, output bytes and the growth of peak RSS (the
//    peak is reset through /proc/self/clear_refs before each). Targets: all six together at
//    most 15 s on 2 cores; peak RSS at most 1.5 GB. The XLSX floor is bench/xlsx_bench's.
//    The JSON and full HTML reports are then written in their whole-text forms as well (built
//    in memory, as before streaming), outside the total, for the memory they save.
// 2. The report job end to end (GenerateReport with the default formatter) for each report
//    type over the 10,000-VM store of assess_store.h, beside AssessAll alone in the same run:
//    first with an assessor that assesses for every job, then with the service's reusing one.
//    Targets: the five jobs one after another at most 3 x AssessAll, their peak RSS growth at
//    most 512 MiB.
// 3. The asset usage metrics of the example of 1. over a fresh store (the report job's step 8):
//    the VM part and the framework part of a first report (everything new) and of a second one
//    (nothing new), the stored values' sizes. Target: both parts together at most 0.5 s.
//   report_bench [VMS] [--formats-only] [--metrics-only] [--jobs-only] [--reuse-only]
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "assess_store.h"
#include "base/context.h"
#include "peak_rss.h"
#include "examples/examples.h"
#include "examples/random.h"
#include "reports/html/day1/report/report.h"
#include "reports/json/v1/v1.h"
#include "reports/utils/utils.h"
#include "service/components.h"
#include "service/webserver/server/assesor/assesor.h"
#include "service/webserver/server/formatter/formatter.h"
#include "service/webserver/server/reports/reports.h"
#include "shared/analytics/dbwrapper.h"
#include "shared/analytics/metrics.h"
#include "shared/assets/assess/assess.h"

namespace kavet {
namespace {

using Clock = std::chrono::steady_clock;

using benchrss::cpuSeconds;
using benchrss::resetPeak;
using benchrss::statusKiB;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A format by registry name, or (with `whole` set) the whole-text form of a streamed format.
struct formatCase {
  const char* label;
  const char* format;
  bool full;
  Status (*whole)(const assess::Assessments&, const rules::Map&, types::Writer&,
                  const utils::ReportMetadata&) = nullptr;
};

// The stored analytics rows: how many and their total and largest sizes in bytes.
void storedSizes(sqlite::DB& db) {
  int64_t rows = 0, total = 0, largest = 0, vmList = 0;
  (void)db.WithReader([&](sqlite::Conn& c) -> Status {
    auto ids = c.Query("SELECT id FROM metadata WHERE substr(id, 1, 10) = 'analytics_'");
    if (!ids) return ids.error();
    for (const auto& row : *ids) {
      const std::string key = row.Text("id");
      auto v = db.Metadata(Background(), key);
      if (!v) continue;
      const auto n = static_cast<int64_t>(v->size());
      ++rows;
      total += n;
      largest = std::max(largest, n);
      if (key == "analytics_all_reported_vms_ids_van4") vmList = n;
    }
    return Ok();
  });
  std::printf("stored        %lld analytics rows, %lld bytes in all; VM list %lld bytes, largest "
              "row %lld bytes\n",
              static_cast<long long>(rows), static_cast<long long>(total),
              static_cast<long long>(vmList), static_cast<long long>(largest));
}

int metrics(const assess::Assessments& as) {
  storebench::Store store;
  analytics::DBWithTransactionWrapper db(*store.db);
  for (const char* round : {"first report", "second report"}) {
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    auto vms = analytics::NewVMsMetricsWithTransaction(Background(), db, true, as);
    const auto t1 = Clock::now();
    auto frameworks =
        analytics::CalculateAllFrameworksMetricsWithTransaction(Background(), db, true, as);
    const auto t2 = Clock::now();
    const double cpu = cpuSeconds() - c0;
    if (!vms || !frameworks) {
      std::fprintf(stderr, "metrics: %s\n",
                   (!vms ? vms.error() : frameworks.error()).Message().c_str());
      return 1;
    }
    std::printf("metrics %-13s VM part %6.3f s (%lld new VMs), framework part %6.3f s (%zu "
                "frameworks with news); both %6.3f s wall, %6.3f s CPU (target <= 0.5 s)\n",
                round, seconds(t1 - t0), static_cast<long long>(vms->CountNew),
                seconds(t2 - t1), frameworks->size(), seconds(t2 - t0), cpu);
  }
  storedSizes(*store.db);
  return 0;
}

int formats(int vms, bool metricsOnly) {
  examples::SeedGlobalSource(1);
  auto as = examples::generateRandomExample(Background(), vms, 1, {});
  if (!as) {
    std::fprintf(stderr, "example: %s\n", as.error().Message().c_str());
    return 1;
  }
  std::printf("example: %d VMs, %zu assets\n", vms, as->size());
  if (metricsOnly) return metrics(*as);
  const formatCase cases[] = {
      {"csv", "csv", true},         {"csv summary", "csv", false}, {"json", "json", true},
      {"xlsx", "xlsx", true},       {"html", "html", true},        {"html summary", "html", false},
      // The streamed forms' whole-text references, as both were written before streaming.
      {"json whole", "json", true, jsonreport::v1::FormatWholeText},
      {"html whole", "html", true, day1::report::FormatWholeText},
  };
  double totalWall = 0, totalCPU = 0;
  int64_t peakKiB = 0;
  for (const formatCase& c : cases) {
    types::Options opts;
    opts.Full = c.full;
    opts.TargetPlatform = "all";
    opts.ToolVersion = "0.0.1";
    opts.CreatedAt = Time::Now();
    char path[] = "/tmp/report-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    const int64_t before = resetPeak();
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    types::FdWriter file(fd);
    types::BufferedWriter out(file, 64 * 1024);
    Status st = c.whole ? c.whole(*as, rules::All, out, utils::ReportMetadataFromOptions(opts))
                        : formatter::DefaultFormatter().Format(Background(), c.format, *as,
                                                               rules::All, out, opts);
    if (st) st = out.Flush();
    const double wall = seconds(Clock::now() - t0), cpu = cpuSeconds() - c0;
    const int64_t growth = statusKiB("VmHWM") - before;
    peakKiB = std::max(peakKiB, statusKiB("VmHWM"));
    close(fd);
    unlink(path);
    if (!st) {
      std::printf("%-13s failed: %s\n", c.label, st.error().Message().c_str());
      continue;
    }
    if (!c.whole) {
      totalWall += wall;
      totalCPU += cpu;
    }
    std::printf("%-13s %6.2f s wall, %6.2f s CPU, %10zu bytes, peak RSS growth %7.1f MiB\n",
                c.label, wall, cpu, file.Written(), static_cast<double>(growth) / 1024.0);
  }
  std::printf("all formats   %6.2f s wall, %6.2f s CPU (target <= 15 s); peak RSS %.1f MiB "
              "(target <= 1536)\n",
              totalWall, totalCPU, static_cast<double>(peakKiB) / 1024.0);
  return metrics(*as);
}

// The five report types one after another through `assesor`: the total wall time and the
// largest peak RSS growth over the RSS before the first.
struct jobsRun {
  double wall = 0;
  int64_t growthKiB = 0;
  bool ok = true;
};

jobsRun fiveJobs(storebench::Store& store, const assesor::Assesor& assesor, const char* label,
                 double assessWall) {
  const std::string objects = (store.dir / "files").string();
  const char* types[] = {"CSV", "JSON", "XLSX", "HTML", "SUMMARY_HTML"};
  jobsRun run;
  const int64_t before = resetPeak();
  for (const char* type : types) {
    reports::Report r;
    r.ID = std::string("bench-") + label + "-" + type;
    r.ReportType = type;
    r.ReportStatus = reports::kStatusInProgress;
    if (Status st = store.db->UpsertReport(Background(), r); !st) {
      run.ok = false;
      return run;
    }
    const int64_t jobBefore = statusKiB("VmHWM");
    const auto j0 = Clock::now();
    auto path = reportjob::GenerateReport(Background(), *store.db, assesor,
                                          formatter::DefaultFormatter(), false, objects, r.ID);
    const double wall = seconds(Clock::now() - j0);
    run.wall += wall;
    const int64_t growth = statusKiB("VmHWM") - jobBefore;
    run.growthKiB = std::max(run.growthKiB, statusKiB("VmHWM") - before);
    if (!path) {
      std::printf("%s job %-12s failed after %.2f s: %s\n", label, type, wall,
                  path.error().Message().c_str());
      run.ok = false;
      continue;
    }
    std::printf("%s job %-12s %6.2f s wall (AssessAll + %.2f s), peak RSS growth %.1f MiB\n",
                label, type, wall, wall - assessWall, static_cast<double>(growth) / 1024.0);
    unlink(path->c_str());
  }
  std::printf("%s: five jobs %6.2f s wall = %.2f x AssessAll (target <= 3 x), peak RSS growth "
              "%.1f MiB over the RSS before them (target <= 512 MiB)\n",
              label, run.wall, run.wall / assessWall, static_cast<double>(run.growthKiB) / 1024.0);
  return run;
}

int jobs(bool reuseOnly) {
  storebench::Store& store = assessstore::BenchStore();
  malloc_trim(0);
  const auto t0 = Clock::now();
  auto assessed = assetassess::AssessAll(Background(), *store.db, rules::All);
  const double assessWall = seconds(Clock::now() - t0);
  if (!assessed) {
    std::fprintf(stderr, "AssessAll: %s\n", assessed.error().Message().c_str());
    return 1;
  }
  std::printf("AssessAll     %6.2f s wall, %zu assets\n", assessWall, assessed->size());
  assessed = assess::Assessments{};
  malloc_trim(0);
  // Every job assesses again, as before the reuse.
  if (!reuseOnly) {
    assesor::DefaultAssesor plain;
    fiveJobs(store, plain, "each-assesses", assessWall);
    malloc_trim(0);
  }
  // As the service runs them: one assessment serves an unchanged store.
  auto reusing = std::make_shared<assesor::ReusingAssesor>(
      std::make_shared<const assesor::DefaultAssesor>());
  fiveJobs(store, *reusing, "reusing", assessWall);
  std::printf("reusing: %llu assessment run(s) for the five jobs\n",
              static_cast<unsigned long long>(reusing->Runs()));
  reusing.reset();
  delete &store;
  return 0;
}

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  int vms = 10000;
  bool formatsOnly = false, metricsOnly = false, jobsOnly = false, reuseOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--formats-only") == 0) formatsOnly = true;
    else if (std::strcmp(argv[i], "--metrics-only") == 0) metricsOnly = true;
    else if (std::strcmp(argv[i], "--jobs-only") == 0) jobsOnly = true;
    else if (std::strcmp(argv[i], "--reuse-only") == 0) reuseOnly = jobsOnly = true;
    else vms = std::atoi(argv[i]);
  }
  kavet::service::RegisterComponents();
  if (!jobsOnly) {
    if (int rc = kavet::formats(vms, metricsOnly); rc != 0) return rc;
  }
  if (formatsOnly || metricsOnly) return 0;
  return kavet::jobs(reuseOnly);
}
