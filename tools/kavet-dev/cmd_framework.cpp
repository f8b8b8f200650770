// kavet-dev script, parse-stats and fp-string: the embedded scripts, their statistics lines and
// the fingerprint text.
#include <iostream>
#include <iterator>
#include <memory>

#include "base/format.h"
#include "scripts/scripts.h"
#include "shared/collect/fingerprint/fingerprint.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

// Writes the chosen script as plain bytes, not as a JSON line, and returns 0 directly, with no
// result line from Finish.
int RunScript(Driver& d, const Args& a) {
  if (a.positional.size() != 1) throw UsageError("usage: script NAME [--raw]");
  const std::string& name = a.positional[0];
  const bool raw = a.Has("raw");
  std::string text;
  if (name == "linux-full") {
    // --raw takes the raw accessor's text, converted to std::string; without it the processed
    // accessor's text is used.
    text = raw ? std::string(scripts::RawLinuxCollectScript()) : scripts::LinuxCollectScript();
  } else if (name == "linux-perf") {
    text = raw ? std::string(scripts::RawLinuxCollectPerformanceScript())
               : scripts::LinuxCollectPerformanceScript();
  } else if (name == "windows-full") {
    text = raw ? std::string(scripts::RawWindowsCollectScript()) : scripts::WindowsCollectScript();
  } else if (name == "windows-perf") {
    text = raw ? std::string(scripts::RawWindowsCollectPerformanceScript())
               : scripts::WindowsCollectPerformanceScript();
  } else {
    throw UsageError(
        Sprintf("unknown script %q (linux-full, linux-perf, windows-full, windows-perf)", name));
  }
  d.WriteBytes(text);
  return 0;
}

namespace {

// A number as JSON; null where JSON has none (NaN, infinities).
JsonValue Float(double v) {
  // The writer formats the double; NaN and infinities have no JSON form, so the writer fails and
  // the field becomes null instead of an invalid number.
  JsonWriter w;
  w.Double(v);
  return w.Failed() ? JsonValue() : JsonValue::Number(w.Take());
}

}  // namespace

int RunParseStats(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: parse-stats < OUTPUT");
  Result<std::string> out = ReadInput("-");
  if (!out) return d.Finish(out.error());
  // Standard input holds a collection script's output; the statistics parsed from it are printed
  // as one stats line.
  scripts::Statistics st = scripts::ParseScriptOutput(d.ctx(), *out);
  d.Emit(JsonValue::Object({
      {"type", JsonValue::String("stats")},
      {"Duration", JsonValue::String(FormatDuration(st.Duration))},
      {"DurationMsec", JsonValue::Int(st.Duration.count() / 1'000'000)},
      {"CPUUsage", Float(st.CPUUsage)},
      {"PeakMemory", Float(st.PeakMemory)},
      {"PeakMemoryStage", JsonValue::String(st.PeakMemoryStage)},
  }));
  return d.Finish(Ok());
}

int RunFpString(Driver& d, const Args& a) {
  features::Map fps;
  // Each argument is split at its first '=', so a value may contain '='. An empty ID is refused,
  // an empty value is allowed, and a repeated ID keeps its last value.
  for (const std::string& arg : a.positional) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw UsageError(Sprintf("argument %q is not ID=VALUE", arg));
    }
    auto f = std::make_shared<features::Feature>();
    f->Value = arg.substr(eq + 1);
    fps[arg.substr(0, eq)] = std::move(f);
  }
  // With no arguments the empty map is still passed on and its result reported.
  Result<std::string> fp = fingerprint::CollectFingerprintFromFeatureFingerprints(fps);
  if (!fp) return d.Finish(fp.error());
  return d.Finish(Ok(), JsonValue::Object({{"fingerprint", JsonValue::String(*fp)}}));
}

}  // namespace kavet::dev
