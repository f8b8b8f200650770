// Formats per second of the injection-safe shell formatter over the templates the SSH
// collector and the WMI script transfer fill, plus a 1 MB script at two sizes to show that the
// cost grows linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "shellformat/shellformat.h"

namespace {

using kavet::shellformat::LangVariant;
using kavet::shellformat::SprintfLang;

// Fixed values shaped like the collector's: a UUID-named working directory under the SSH temp
// base, the script and archive paths inside it, a Windows folder, a registry key, and a long
// encoded-command argument of 960 filler characters.
const std::string kUuid = "3f2b9c1e-8a4d-4e6f-9b1a-2c3d4e5f6a7b";
const std::string kDir = "/home/kvtest/~/.kavet-temp/" + kUuid;
const std::string kScript = kDir + "/kavet-linux-collect.sh";
const std::string kOutput = kDir + "/kavet-linux-collect-output.tar.gz";
const std::string kWinDir = "C:\\temp\\" + kUuid;
const std::string kKey = "HKLM:\\SOFTWARE\\Velmora\\Collector\\data";
const std::string kEncoded = "Powershell -EncodedCommand " + std::string(960, 'A') + "==";

// A refused format marks the benchmark skipped with the formatter's message; DoNotOptimize keeps
// the result from being discarded.
void Check(const kavet::Result<std::string>& r, benchmark::State& state) {
  if (!r) state.SkipWithError(r.error().Message().c_str());
  benchmark::DoNotOptimize(r);
}

void BM_WorkDir(benchmark::State& state) {
  for (auto _ : state) {
    // The same directory fills both %s verbs.
    Check(SprintfLang(R"(mkdir -p "%s" >/dev/null && readlink -f "%s")", LangVariant::kBash, kDir,
                      kDir),
          state);
  }
  // kIsRate turns the iteration count into formats per second.
  state.counters["formats/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RunScript(benchmark::State& state) {
  for (auto _ : state) {
    Check(SprintfLang(R"("%s" --output "%s" --skip-print-file-location --low-priority --stats)",
                      LangVariant::kBash, kScript, kOutput),
          state);
  }
  state.counters["formats/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Cleanup(benchmark::State& state) {
  for (auto _ : state) Check(SprintfLang(R"(rm -rf "%s")", LangVariant::kBash, kDir), state);
  state.counters["formats/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Sudo(benchmark::State& state) {
  for (auto _ : state) {
    Check(SprintfLang("sudo -n %s --preflight", LangVariant::kBash, kScript), state);
  }
  state.counters["formats/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_WindowsMakeFolderAndKey(benchmark::State& state) {
  for (auto _ : state) {
    // The Windows templates use the %v verb and are still formatted with LangVariant::kBash.
    Check(SprintfLang("cmd /q /c \"mkdir %v && %v\"", LangVariant::kBash, kWinDir, kEncoded),
          state);
  }
  state.counters["formats/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_WindowsCleanup(benchmark::State& state) {
  for (auto _ : state) {
    Check(SprintfLang(
              "cmd /q /c Powershell -Command \"Remove-Item -LiteralPath '%v' -Force -Recurse; "
              "Remove-ItemProperty -Path '%v' -Name '%v','%v','%v'\";",
              LangVariant::kBash, kWinDir, kKey, "kavet-windows-collect-script-" + kUuid,
              "kavet-windows-collect-result-" + kUuid, "kavet-windows-collect-output-" + kUuid),
          state);
  }
  state.counters["formats/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// Times the refusal path. The argument carries a double quote that would close the template's
// quoted context, so the format must fail; a success skips the benchmark with "accepted".
void BM_Refusal(benchmark::State& state) {
  for (auto _ : state) {
    auto r = SprintfLang(R"(rm -rf "%s")", LangVariant::kBash, std::string("x\"; rm -rf / \""));
    if (r) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(r);
  }
  state.counters["formats/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// A script of state.range(0) bytes: many fixed lines, one verb at the end.
void BM_LargeScript(benchmark::State& state) {
  std::string tmpl;
  // Appends fixed lines of about 70 bytes until the template reaches state.range(0) bytes, so it
  // ends slightly over that size. It then adds the single %s verb at the end, so the formatter
  // scans the whole text for one substitution.
  for (int i = 0; tmpl.size() < static_cast<size_t>(state.range(0)); ++i) {
    tmpl += "if [ -d \"/srv/data/" + std::to_string(i) + "\" ]; then rm -rf \"/srv/data/" +
            std::to_string(i) + "/cache\"; fi # clean-up\n";
  }
  tmpl += "rm -rf \"%s\"\n";
  for (auto _ : state) Check(SprintfLang(tmpl, LangVariant::kBash, kDir), state);
  // Bytes per second that stay level between the two sizes are what show the cost growing
  // linearly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tmpl.size()));
}

BENCHMARK(BM_WorkDir);
BENCHMARK(BM_RunScript);
BENCHMARK(BM_Cleanup);
BENCHMARK(BM_Sudo);
BENCHMARK(BM_WindowsMakeFolderAndKey);
BENCHMARK(BM_WindowsCleanup);
BENCHMARK(BM_Refusal);
// 256 KiB and 1 MiB templates, timed in milliseconds.
BENCHMARK(BM_LargeScript)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
