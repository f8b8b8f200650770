// Decoding and re-encoding of stored feature values the size of a large guest: a process list
// of 5,000 entries and an application list of 2,000 entries, through the same calls the store
// uses. Target: about 1 MB of JSON in under 10 ms each way.
#include <benchmark/benchmark.h>

#include <string>

#include "fitassessment/features/feature.h"
#include "fitassessment/features/registry.h"
#include "fitassessment/features/types.h"

namespace kavet::features {
namespace {

// CommandDetails includes the index, so no two entries encode to the same text.
std::string ProcessListJSON() {
  ProcessesCollection list;
  for (int i = 0; i < 5000; ++i) {
    ProcessInfo p;
    p.Pid = 1000 + i;
    // Two of every three entries are www-data with UID 33, and every third is root with UID 0.
    p.User = i % 3 ? "www-data" : "root";
    // The value runs from 0 to 6.99 in steps of 0.01; for example, i = 1405 gives 0.05, since 1405
    // % 700 = 5.
    p.MemUsagePercentage = 0.01 * (i % 700);
    p.Command = "java";
    p.CommandDetails = "/usr/lib/jvm/java-17-openjdk/bin/java -Xms512m -Xmx2g -Dcatalina.base="
                       "/opt/tomcat/instance-" + std::to_string(i) +
                       " -classpath /opt/tomcat/bin/bootstrap.jar start";
    p.UID = i % 3 ? 33 : 0;
    p.ParentPid = 1;
    list.push_back(std::move(p));
  }
  return MarshalFeatureValueToJSON(AnyValue(std::move(list))).value();
}

// Install times in UTC, or with a numeric offset (which the time parser matches against the
// local zone, a cost of its own).
std::string ApplicationListJSON(bool offsets) {
  ApplicationCollection list;
  for (int i = 0; i < 2000; ++i) {
    ApplicationInfo a;
    // Names and vendors contain '&', '<' and '>', so any escaping the encoder does is part of the
    // measured work.
    a.ApplicationName = "Application package number " + std::to_string(i) + " (x64) & tools";
    // Install times are one hour apart, and the non-zero nanos give every time a fractional part.
    a.InstallTime = Time::FromUnix(1700000000 + i * 3600, 123456789);
    if (offsets) a.InstallTime = a.InstallTime.In(3600, "");
    a.Path = "C:\\Program Files\\Vendor " + std::to_string(i % 40) + "\\Product\\bin\\app.exe";
    a.Vendor = "Vendor <" + std::to_string(i % 40) + "> Corporation";
    a.Version = std::to_string(i % 20) + ".4." + std::to_string(i);
    a.License = "Commercial license, per core, renewed yearly";
    list.push_back(std::move(a));
  }
  return MarshalFeatureValueToJSON(AnyValue(std::move(list))).value();
}

// Each iteration decodes the whole text for the given feature id. The json_bytes counter reports
// the input size next to the throughput.
void Decode(benchmark::State& state, const std::string& json, std::string_view id) {
  for (auto _ : state) {
    auto v = UnmarshalFeatureValueFromJSON(json, id);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

void Encode(benchmark::State& state, const std::string& json, std::string_view id) {
  // The value is decoded once before the loop, so only MarshalFeatureValueToJSON is timed.
  const AnyValue v = UnmarshalFeatureValueFromJSON(json, id).value();
  for (auto _ : state) {
    auto out = MarshalFeatureValueToJSON(v);
    // Only the length is compared with the original, not the content.
    if (!out || out->size() != json.size()) state.SkipWithError("re-encoding differs");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

void BM_DecodeProcessList(benchmark::State& state) {
  // The static means the text is built once per process and reused each time the benchmark
  // function is called again.
  static const std::string json = ProcessListJSON();
  Decode(state, json, kProcessList);
}
void BM_EncodeProcessList(benchmark::State& state) {
  static const std::string json = ProcessListJSON();
  Encode(state, json, kProcessList);
}
void BM_DecodeApplicationList(benchmark::State& state) {
  static const std::string json = ApplicationListJSON(false);
  Decode(state, json, kApplicationList);
}
void BM_EncodeApplicationList(benchmark::State& state) {
  static const std::string json = ApplicationListJSON(false);
  Encode(state, json, kApplicationList);
}
// Only decoding is run for the offset form.
void BM_DecodeApplicationListWithOffsets(benchmark::State& state) {
  static const std::string json = ApplicationListJSON(true);
  Decode(state, json, kApplicationList);
}

// Millisecond units match the target of under 10 ms each way.
BENCHMARK(BM_DecodeProcessList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProcessList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeApplicationList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeApplicationList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeApplicationListWithOffsets)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavet::features
