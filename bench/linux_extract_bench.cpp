// The Linux VM extractor alone (archive reading, every parser, all 41 providers) on the archive
// grown to 1 MB and 10 MB compressed, and the SSH fingerprint getter on the archive grown to
// 1 MB uncompressed; the archive reader alone is measured beside each as the floor.
// Usage: linux_extract_bench ARCHIVE
// (an archive of this machine: kavet-dev script linux-full > s.sh;
//  scripts/netns-run.sh --guest bash s.sh --output a.tar --skip-print-file-location).
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "bench/linux_archive_bench.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "featureextractors/featureextractors.h"
#include "logging/applogger/applogger.h"
#include "service/components.h"
#include "shared/collect/ssh/url/url.h"

using namespace kavet;

namespace {

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

long PeakRSSMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// The peak resident size since the last ResetPeakRSS (the kernel's high-water mark), or -1
// where the kernel does not give it.
long OwnPeakRSSMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

// Free heap left by the runs before is handed back first, so the peak is the run's own.
void ResetPeakRSS() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Timing {
  double wallMs;  // per run
  double cpuS;    // all runs
};

Timing Measure(int runs, const std::function<void()>& fn) {
  fn();  // warm-up
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count() / runs, CPUSeconds() - cpu0};
}

void Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::exit(1);
}

void ReadOnly(const std::string& archive) {
  if (auto c = artifacts::ReadTarFromReader(archive, applogger::Discard()); !c) Fail(c.error());
}

size_t UncompressedSize(const std::string& archive) {
  auto files = tarfiles::TarOrTgzBufferToFileMap(archive);
  if (!files) Fail(files.error());
  size_t n = 0;
  for (const auto& [path, content] : *files) n += 512 + (content.size() + 511) / 512 * 512;
  return n;
}

// The archive grown until its tar form is about `target` bytes.
std::string GrowUncompressed(const std::string& base, size_t target) {
  size_t compressed = base.size();
  std::string archive = base;
  for (int i = 0; i < 6; ++i) {
    const size_t raw = UncompressedSize(archive);
    if (raw >= target && raw < target + target / 10) break;
    compressed = std::max(base.size(), size_t(double(compressed) * double(target) / double(raw)));
    archive = bench::GrowArchive(base, compressed);
  }
  return archive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: linux_extract_bench ARCHIVE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string base((std::istreambuf_iterator<char>(in)), {});
  const applogger::Logger log = applogger::Discard();

  for (size_t target : {size_t{1} << 20, size_t{10} << 20}) {
    const std::string archive = bench::GrowArchive(base, target);
    const int runs = target > (size_t{2} << 20) ? 3 : 10;
    const double mb = archive.size() / 1e6;
    size_t features = 0;
    Timing vm = Measure(runs, [&] {
      auto m = featureextractors::bash::ExtractFeatures(archive, log);
      if (!m) Fail(m.error());
      features = m->size();
    });
    Timing parse = Measure(runs, [&] {
      if (auto c = featureextractors::bash::parseArtifacts(archive, log); !c) Fail(c.error());
    });
    Timing reader = Measure(runs, [&] { ReadOnly(archive); });
    std::printf(
        "VM extractor, archive %.2f MB compressed (%.2f MB tar), %zu features: %.1f ms per "
        "archive, %.1f MB/s compressed per core (CPU time); reading and parsing alone %.1f ms; "
        "reader alone %.1f ms, %.1f MB/s; peak RSS %ld MB\n",
        mb, UncompressedSize(archive) / 1e6, features, vm.wallMs, mb * runs / vm.cpuS, parse.wallMs,
        reader.wallMs, mb * runs / reader.cpuS, PeakRSSMB());
  }

  // The whole "GuestLinux" chain (the seven extractors, sharing one read of the archive), as a
  // collection's sink runs it.
  service::RegisterComponents();
  for (size_t target : {size_t{1} << 20, size_t{10} << 20}) {
    const std::string archive = bench::GrowArchive(base, target);
    auto url = std::make_shared<sshurl::URL>();
    url->ServerHost = "guest";
    auto rdi = dataitem::NewRawDataItem(asseturl::NewMultiPartURL(url), dataitem::kGuestLinux,
                                        Bytes(archive.begin(), archive.end()));
    const int runs = target > (size_t{2} << 20) ? 3 : 10;
    size_t results = 0;
    // The VM extractor again, with the heap as the chain finds it, for the ratio.
    Timing vm = Measure(runs, [&] {
      if (auto m = featureextractors::bash::ExtractFeatures(archive, log); !m) Fail(m.error());
    });
    ResetPeakRSS();
    Timing chain = Measure(runs, [&] { results = featureextractors::Extract(Context(), rdi).size(); });
    const long ownPeak = OwnPeakRSSMB();
    const double mb = archive.size() / 1e6;
    const double tar_mb = UncompressedSize(archive) / 1e6;
    std::printf(
        "GuestLinux chain (%zu extractors), archive %.2f MB compressed (%.2f MB tar): %.1f ms per "
        "archive, %.1f MB/s compressed per core (CPU time); peak RSS %ld MB (3 x tar + 50 MB = "
        "%.0f MB)\n",
        results, mb, tar_mb, chain.wallMs, mb * runs / chain.cpuS, PeakRSSMB(), 3 * tar_mb + 50);
    std::printf(
        "GuestLinux chain to VM extractor alone, archive %.2f MB compressed: %.2f times (CPU "
        "time); the chain's own peak RSS %ld MB (3 x tar + 50 MB = %.0f MB)\n",
        mb, chain.cpuS / vm.cpuS, ownPeak, 3 * tar_mb + 50);
  }

  // Where the time goes: each parser over its artifacts of the 10 MB archive, slowest first.
  {
    const std::string archive = bench::GrowArchive(base, size_t{10} << 20);
    auto c = artifacts::ReadTarFromReader(archive, log);
    if (!c) Fail(c.error());
    std::vector<std::pair<double, std::string>> perType;
    for (auto& [type, list] : *c) {
      auto p = artifacts::ParsersByType().find(type);
      if (p == artifacts::ParsersByType().end()) continue;
      Timing t = Measure(3, [&] {
        for (auto& art : list) {
          p->second(log, *art, art->Content);
        }
      });
      perType.emplace_back(t.wallMs, type.String());
    }
    std::sort(perType.rbegin(), perType.rend());
    std::printf("parsers on the 10 MB archive, slowest first:");
    for (size_t i = 0; i < perType.size() && i < 5; ++i) {
      std::printf(" %s %.1f ms%s", perType[i].second.c_str(), perType[i].first,
                  i + 1 < std::min<size_t>(5, perType.size()) ? "," : "\n");
    }
  }

  const std::string small = GrowUncompressed(base, size_t{1} << 20);
  const int runs = 50;
  size_t fingerprints = 0;
  Timing fp = Measure(runs, [&] {
    auto m = featureextractors::bash::ExtractFingerprints(Context(), small, "bench");
    if (!m) Fail(m.error());
    fingerprints = m->size();
  });
  Timing reader = Measure(runs, [&] { ReadOnly(small); });
  std::printf(
      "fingerprint getter, archive %.2f MB tar (%.2f MB compressed), %zu fingerprints: %.2f ms "
      "per archive; reader alone %.2f ms\n",
      UncompressedSize(small) / 1e6, small.size() / 1e6, fingerprints, fp.wallMs, reader.wallMs);
  return 0;
}
