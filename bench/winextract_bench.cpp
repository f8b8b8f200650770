// The Windows guest extractor on the fixture generator's archives: ExtractFingerprints (the WMI
// collector's entry point) on the default zip, then the VM extractor alone and the whole
// "GuestWindows" chain (database, IIS and VM extractors, run by the framework with its
// fingerprint step, on a database host's item with IIS present) on zip and tar.gz archives of
// 150 and 15,000 processes, with the container reader alone as the floor. Each extractor case
// runs in a child process so that its peak RSS is its own.
// Usage: winextract_bench (needs python3 for scripts/fixtures/winarch_gen.py).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/powershell/archive.h"
#include "featureextractors/powershell/db.h"
#include "featureextractors/powershell/extractor.h"
#include "featureextractors/powershell/iis.h"
#include "featureextractors/powershell/testing/winarch_builder.h"
#include "logging/applogger/applogger.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/wmi/url.h"

using namespace kavet;
namespace ps = featureextractors::powershell;

namespace {

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

double PeakRSSMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

struct Timing {
  int runs;
  double wallMs;  // per run
  double cpuS;    // all runs
};

// Runs fn for at least a second of wall time (and at least 20 times), after one warm-up.
Timing Measure(const std::function<void()>& fn) {
  fn();
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  int runs = 0;
  std::chrono::duration<double, std::milli> elapsed{};
  do {
    fn();
    ++runs;
    elapsed = std::chrono::steady_clock::now() - t0;
  } while (runs < 20 || elapsed.count() < 1000);
  return {runs, elapsed.count() / runs, CPUSeconds() - cpu0};
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Runs fn in a child process and waits for it.
void InChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    fn();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a benchmark case failed");
}

// The decompressed bytes of every entry.
size_t InflatedSize(const std::string& data) {
  Result<ps::archive> files = ps::parseWDTArchive(data);
  if (!files) Fail(files.error().Message());
  size_t n = 0;
  for (const auto& [name, file] : *files) {
    Result<std::string> raw = ps::readFile(*file, false);
    if (raw) n += raw->size();
  }
  return n;
}

// The "GuestWindows" extractors, registered as the service's start-up does.
void RegisterChain() {
  ps::RegisterDB();
  ps::RegisterIIS();
  ps::Register();
}

// The raw item the chain reads: a database host (the URL names the engine), so all three
// extractors do their work.
dataitem::RawDataItemPtr RawItem(const std::string& data) {
  auto url = std::make_shared<wmiurl::URL>();
  url->ServerHost = "win-sql01";
  url->DBEngine = "sqlserver";
  return dataitem::NewRawDataItem(asseturl::NewMultiPartURL(url), dataitem::kGuestWindows,
                                  Bytes(data.begin(), data.end()));
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

int main() {
  ps::InitTables();
  RegisterChain();
  const applogger::Logger log = applogger::Discard();

  {
    const std::string zip = ps::testing::Generate("zip");
    const Timing fp = Measure([&] {
      Result<features::Map> m = ps::ExtractFingerprints(Context(), zip, "");
      if (!m) Fail(m.error().Message());
    });
    const Timing open = Measure([&] {
      if (Result<ps::archive> a = ps::parseWDTArchive(zip); !a) Fail(a.error().Message());
    });
    std::printf(
        "ExtractFingerprints, generator zip (%.1f KB, 150 processes): %.3f ms per archive "
        "(target <= 3 ms), %d runs; central directory alone %.3f ms\n",
        zip.size() / 1e3, fp.wallMs, fp.runs, open.wallMs);
  }

  for (const char* kind : {"zip", "tgz"}) {
    for (int processes : {150, 15000}) {
      const std::string data =
          ps::testing::Generate(kind, {"--processes", std::to_string(processes)});
      const size_t inflated = InflatedSize(data);
      InChild([&] {
        const double rssBefore = PeakRSSMB();
        size_t features = 0;
        const Timing vm = Measure([&] {
          Result<dataitem::FeatureOrErrorMap> m = ps::ExtractFeatures(data, log);
          if (!m) Fail(m.error().Message());
          features = m->size();
        });
        const double rss = PeakRSSMB();
        const Timing reader = Measure([&] {
          if (Result<ps::archive> a = ps::parseWDTArchive(data); !a) Fail(a.error().Message());
        });
        const double mb = data.size() / 1e6;
        std::printf(
            "VM extractor, %s of %d processes (%.1f KB compressed, %.2f MB inflated), %zu "
            "features: %.3f ms per archive, %.1f MB/s compressed per core (CPU time), %d runs; "
            "peak RSS %.1f MB (%.1f MB before the runs); container reader alone %.3f ms\n",
            kind, processes, data.size() / 1e3, inflated / 1e6, features, vm.wallMs,
            mb * vm.runs / vm.cpuS, vm.runs, rss, rssBefore, reader.wallMs);
      });
      InChild([&] {
        const dataitem::RawDataItemPtr rdi = RawItem(data);
        const double rssBefore = PeakRSSMB();
        size_t items = 0;
        const Timing chain = Measure([&] {
          items = 0;
          for (const auto& r : featureextractors::Extract(Context(), rdi)) items += r->PDIs().size();
        });
        const double rss = PeakRSSMB();
        const double mb = data.size() / 1e6;
        std::printf(
            "GuestWindows chain [%s], %s of %d processes (%.1f KB compressed), %zu items: "
            "%.3f ms per archive (target <= %s), %.1f MB/s compressed per core (CPU time, "
            "target >= 10), %d runs; peak RSS %.1f MB (%.1f MB before the runs%s)\n",
            Join(featureextractors::DefaultRegistry().Names(dataitem::kGuestWindows)).c_str(),
            kind, processes, data.size() / 1e3, items, chain.wallMs,
            std::string(kind) == "zip" ? "20 ms" : "30 ms", mb * chain.runs / chain.cpuS,
            chain.runs, rss, rssBefore,
            std::string(kind) == "zip"
                ? (", target <= " + std::to_string(static_cast<int>(3 * mb + 30)) + " MB").c_str()
                : "");
      });
      InChild([&] {
        // The database and IIS extractors alone, as the chain calls them.
        const dataitem::RawDataItemPtr rdi = RawItem(data);
        const Timing db = Measure([&] {
          featureextractors::ExtractionResult r(rdi);
          if (Status st = ps::DBExtractor(Context(), *rdi, r); !st) Fail(st.error().Message());
        });
        const Timing iis = Measure([&] {
          featureextractors::ExtractionResult r(rdi);
          if (Status st = ps::iisFeatureExtractor(Context(), *rdi, r); !st) {
            Fail(st.error().Message());
          }
        });
        std::printf(
            "  of which, %s of %d processes: DBExtractor %.3f ms, iisFeatureExtractor %.3f ms\n",
            kind, processes, db.wallMs, iis.wallMs);
      });
    }
  }
  return 0;
}
