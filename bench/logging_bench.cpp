// Cost of the application logger: a record that fails the verbosity test, and records written
// to a real log file (with a name and pairs), from one and from several threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "logging/applogger/applogger.h"

namespace {

using kavet::applogger::Logger;

struct TempLogger {
  std::string dir;
  Logger log;
  TempLogger() {
    char tmpl[] = "/tmp/kavet-logbench-XXXXXX";
    dir = mkdtemp(tmpl);
    const kavet::filelogger::Option fopts[] = {kavet::filelogger::DisableLastRun(),
                                               kavet::filelogger::AllRunsMaxFileSizeMiB(50)};
    auto files = kavet::filelogger::New(dir, fopts);
    log = kavet::applogger::New(files->handle, dir, files->closers);
  }
  ~TempLogger() {
    (void)log.Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_DebugFiltered(benchmark::State& state) {
  TempLogger t;
  for (auto _ : state) t.log.Debug("not written", "count", 3, "path", "/x");
}
BENCHMARK(BM_DebugFiltered);

void BM_InfoToFile(benchmark::State& state) {
  static TempLogger t;  // shared by the threads of a run
  Logger named = t.log.WithName("bench").WithValues("job", "b1");
  for (auto _ : state) named.Info("written", "count", 3, "path", "/x");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoToFile)->Threads(1)->Threads(4);

}  // namespace
