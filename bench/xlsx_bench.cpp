// The XLSX report over example assessments of 10,000 VMs (seed 1, with their application
// components), against its floor: libxlsxwriter alone in constant-memory mode writing as many
// distinct string cells, with as many text bytes, into sheets of the same row counts. Not a
// Google Benchmark loop: one run of each, timed, with the growth of peak RSS during the run
// (the peak is reset through /proc/self/clear_refs before each). Targets: time ratio to the
// floor at most 2.0, RSS growth at most 64 MB.
//   xlsx_bench [VMS]
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "peak_rss.h"
#include "examples/examples.h"
#include "examples/random.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/rules/rules.h"
#include "reports/html/day1/common/common.h"
#include "reports/utils/utils.h"
#include "reports/xlsx/xlsx.h"
#include "util/xlsx/xlsx.h"

namespace kavet {
namespace {

using Clock = std::chrono::steady_clock;

using benchrss::cpuSeconds;
using benchrss::resetPeak;
using benchrss::statusKiB;

double mib(int64_t kib) { return static_cast<double>(kib) / 1024.0; }

struct sheetShape {
  std::string name;
  int64_t rows = 0;
  int64_t cells = 0;
  int64_t textBytes = 0;
};

// What a workbook holds per sheet, read back with the XLSX reader.
std::vector<sheetShape> shapeOf(const std::string& bytes) {
  std::vector<sheetShape> out;
  auto wb = xlsx::Workbook::Open(bytes);
  if (!wb) {
    std::fprintf(stderr, "reading the report: %s\n", wb.error().Message().c_str());
    std::exit(1);
  }
  for (const std::string& name : (*wb)->SheetNames()) {
    sheetShape s;
    s.name = name;
    auto rows = (*wb)->SheetRows(name);
    if (!rows) std::exit(1);
    while (true) {
      Result<bool> more = (*rows)->Next();
      if (!more) {
        std::fprintf(stderr, "reading %s: %s\n", name.c_str(), more.error().Message().c_str());
        std::exit(1);
      }
      if (!*more) break;
      ++s.rows;
      for (const std::string& c : (*rows)->Cells()) {
        if (c.empty()) continue;
        ++s.cells;
        s.textBytes += static_cast<int64_t>(c.size());
      }
    }
    out.push_back(s);
  }
  return out;
}

struct timing {
  double wall = 0;
  double cpu = 0;
};

// libxlsxwriter alone: every sheet with its row count, its cells spread evenly over its rows,
// each a distinct text of the sheet's mean length.
timing floorRun(const std::vector<sheetShape>& shapes) {
  char path[] = "/tmp/xlsx-bench-floor-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::exit(1);
  close(fd);
  const auto t0 = Clock::now();
  const double c0 = cpuSeconds();
  lxw_workbook_options o{};
  o.constant_memory = LXW_TRUE;
  o.use_zip64 = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path, &o);
  std::string text;
  int64_t serial = 0;
  for (const sheetShape& s : shapes) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, s.name.c_str());
    if (s.rows == 0) continue;
    const int64_t meanLen = s.cells ? s.textBytes / s.cells : 0;
    for (int64_t r = 0; r < s.rows; ++r) {
      const int64_t n = s.cells * (r + 1) / s.rows - s.cells * r / s.rows;
      for (int64_t c = 0; c < n; ++c) {
        text = std::to_string(serial++);
        if (static_cast<int64_t>(text.size()) < meanLen) text.resize(static_cast<size_t>(meanLen), 'x');
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                               text.c_str(), nullptr);
      }
    }
  }
  if (workbook_close(wb) != LXW_NO_ERROR) std::exit(1);
  const timing t{std::chrono::duration<double>(Clock::now() - t0).count(), cpuSeconds() - c0};
  unlink(path);
  return t;
}

int run(int vms) {
  rules::Register();
  assess::RegisterEvaluators();
  examples::Register();
  day1::common::Register();
  utils::Register();
  examples::SeedGlobalSource(1);
  auto as = examples::generateRandomExample(Background(), vms, 1, {});
  if (!as) {
    std::fprintf(stderr, "example: %s\n", as.error().Message().c_str());
    return 1;
  }
  types::Options opts;
  opts.TargetPlatform = "all";

  // The package goes to a file, as the report job's does.
  char path[] = "/tmp/xlsx-bench-report-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  types::FdWriter out(fd);
  const int64_t before = resetPeak();
  const auto t0 = Clock::now();
  const double c0 = cpuSeconds();
  Status st = xlsxreport::Format(Background(), *as, rules::All, out, opts);
  const timing format{std::chrono::duration<double>(Clock::now() - t0).count(), cpuSeconds() - c0};
  const int64_t growth = statusKiB("VmHWM") - before;
  close(fd);
  if (!st) {
    std::fprintf(stderr, "format: %s\n", st.error().Message().c_str());
    unlink(path);
    return 1;
  }
  std::string package;
  {
    std::ifstream in(path, std::ios::binary);
    package.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unlink(path);
  std::vector<sheetShape> shapes = shapeOf(package);
  int64_t cells = 0, bytes = 0, rows = 0;
  for (const sheetShape& s : shapes) {
    cells += s.cells;
    bytes += s.textBytes;
    rows += s.rows;
  }
  const size_t packageBytes = package.size();
  package = std::string();

  const int64_t floorBefore = resetPeak();
  const timing floor = floorRun(shapes);
  const int64_t floorGrowth = statusKiB("VmHWM") - floorBefore;

  std::printf("assets %zu, sheets %zu, rows %lld, cells %lld, text bytes %lld, package %zu bytes\n",
              as->size(), shapes.size(), static_cast<long long>(rows),
              static_cast<long long>(cells), static_cast<long long>(bytes), packageBytes);
  std::printf("formatter: %.2f s wall, %.2f s CPU, peak RSS growth %.1f MiB\n", format.wall,
              format.cpu, mib(growth));
  std::printf("floor:     %.2f s wall, %.2f s CPU, peak RSS growth %.1f MiB\n", floor.wall,
              floor.cpu, mib(floorGrowth));
  std::printf("CPU time ratio %.2f, wall %.2f (target <= 2.0); RSS growth %.1f MiB (target <= 64)\n",
              format.cpu / floor.cpu, format.wall / floor.wall, mib(growth));
  return 0;
}

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  const int vms = argc > 1 ? std::atoi(argv[1]) : 10000;
  return kavet::run(vms);
}
