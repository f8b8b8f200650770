// Reads a Linux collection archive into artifacts and runs every parser, on the archive grown
// to 1 MB and 10 MB compressed. Usage: linux_artifacts_bench ARCHIVE
// (an archive of this machine: kavet-dev script linux-full > s.sh;
//  scripts/netns-run.sh --guest bash s.sh --output a.tar --skip-print-file-location).
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bench/linux_archive_bench.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "logging/applogger/applogger.h"

using namespace kavet;

namespace {

// Reads the archive into artifacts grouped by type, then runs the registered parser for each type
// on each of its artifacts. Types with no parser are skipped, parser output and logs are
// discarded, and a read failure exits the process. Returns the number of artifacts parsed.
size_t ParseAll(const std::string& archive) {
  auto c = artifacts::ReadTarFromReader(archive, applogger::Discard());
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    std::exit(1);
  }
  size_t n = 0;
  const auto& parsers = artifacts::ParsersByType();
  for (auto& [type, list] : *c) {
    auto p = parsers.find(type);
    if (p == parsers.end()) continue;
    for (auto& art : list) {
      // The artifact's bytes are viewed as chars, with no copy.
      std::string_view content(reinterpret_cast<const char*>(art->Content.data()),
                               art->Content.size());
      p->second(applogger::Discard(), *art, content);
      ++n;
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: linux_artifacts_bench ARCHIVE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string base((std::istreambuf_iterator<char>(in)), {});
  // The targets are 1 MiB and 10 MiB of gzip output.
  for (size_t target : {size_t{1} << 20, size_t{10} << 20}) {
    std::string archive = bench::GrowArchive(base, target);
    // When the variable is set, the grown archive is saved as that prefix plus ".1M.tgz" or
    // ".10M.tgz", since target >> 20 gives 1 or 10.
    if (const char* dump = std::getenv("KAVET_BENCH_DUMP")) {
      std::ofstream(std::string(dump) + "." + std::to_string(target >> 20) + "M.tgz",
                    std::ios::binary) << archive;
    }
    ParseAll(archive);  // warm-up
    // The 10 MiB archive gets 3 timed runs and the 1 MiB archive gets 10.
    const int runs = target > (size_t{2} << 20) ? 3 : 10;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    size_t parsed = 0;
    for (int i = 0; i < runs; ++i) parsed = ParseAll(archive);
    auto t1 = std::chrono::steady_clock::now();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // User plus system time over all runs makes the MB/s figure per core of CPU, not per wall
    // second.
    double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                 (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                 (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                 (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
    double wall = std::chrono::duration<double>(t1 - t0).count();
    double mb = archive.size() / 1e6;
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the process-wide peak,
    // which includes growing the archive.
    std::printf(
        "archive %.2f MB compressed, %zu artifacts parsed: %.1f ms per archive, %.1f MB/s "
        "compressed per core (CPU time), peak RSS %ld MB\n",
        mb, parsed, wall / runs * 1e3, mb * runs / cpu, after.ru_maxrss / 1024);
  }
  return 0;
}
