// JSON encode and decode speed on a list of records of about 1 MB (target: 100 MB/s or more
// each way on one core, Release build). BM_EncodeHosts includes a fresh output buffer per call,
// whose page faults dominate on some virtual machines; the reused writer shows the encoder.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/allocator.h"
#include "base/json.h"

namespace kavet {
namespace {

// The service runs with this allocator policy (see main); measure under it too.
const bool kTuned = (TuneAllocatorForService(), true);

struct Disk {
  std::string Name;
  int64_t SizeBytes = 0;
  std::string FileSystem;
  bool Removable = false;
};
KAVET_JSON_FIELDS(Disk, (Name, "name"), (SizeBytes, "sizeBytes,string"), (FileSystem, "fs"),
                  (Removable, "removable,omitempty"))

struct Host {
  std::string Id;
  std::string Hostname;
  std::string OsName;
  std::string OsVersion;
  int64_t Cores = 0;
  int64_t MemoryMiB = 0;
  double CpuLoad = 0;
  bool Virtual = false;
  std::vector<std::string> Addresses;
  std::vector<Disk> Disks;
  std::map<std::string, std::string> Labels;
  Bytes Mac;
};
KAVET_JSON_FIELDS(Host, Id, Hostname, OsName, OsVersion, Cores, MemoryMiB, CpuLoad, Virtual,
                  Addresses, Disks, Labels, Mac)

std::vector<Host> MakeHosts(size_t target_bytes) {
  std::vector<Host> hosts;
  size_t bytes = 0;
  for (int i = 0; bytes < target_bytes; ++i) {
    Host h;
    char buf[64];
    std::snprintf(buf, sizeof buf, "5f0c%08x-2b1e-4c8a-9d3f-%012d", i * 2654435761u, i);
    h.Id = buf;
    h.Hostname = "srv-" + std::to_string(i) + ".corp.example.internal";
    h.OsName = i % 3 ? "Red Hat Enterprise Linux" : "Windows Server 2019 Datacenter";
    h.OsVersion = "8." + std::to_string(i % 10) + " (Ootpa)";
    h.Cores = 2 + i % 64;
    h.MemoryMiB = 4096L * (1 + i % 32);
    h.CpuLoad = (i % 1000) / 7.0;
    h.Virtual = i % 2 == 0;
    h.Addresses = {"10.0." + std::to_string(i % 256) + "." + std::to_string(i % 200),
                   "fe80::" + std::to_string(i) + ":1"};
    for (int d = 0; d < 3; ++d) {
      h.Disks.push_back(Disk{"/dev/sd" + std::string(1, static_cast<char>('a' + d)),
                             int64_t{1} << (30 + d + i % 8), d ? "xfs" : "ext4", d == 2});
    }
    h.Labels = {{"env", i % 2 ? "prod" : "test"}, {"owner", "team <" + std::to_string(i % 9) + ">"}};
    h.Mac = {0x00, 0x50, 0x56, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x01};
    bytes += ToJSON(h)->size() + 1;
    hosts.push_back(std::move(h));
  }
  return hosts;
}

const std::vector<Host>& Hosts() {
  static const std::vector<Host> hosts = MakeHosts(1 << 20);
  return hosts;
}

const std::string& HostsJSON() {
  static const std::string text = *ToJSON(Hosts());
  return text;
}

void BM_EncodeHosts(benchmark::State& state) {
  const std::vector<Host>& hosts = Hosts();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = ToJSON(hosts);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["records"] = static_cast<double>(hosts.size());
}
BENCHMARK(BM_EncodeHosts)->Unit(benchmark::kMillisecond);

// The same with one writer reused: no fresh 1 MB buffer (and its page faults) per call.
void BM_EncodeHostsReusedWriter(benchmark::State& state) {
  const std::vector<Host>& hosts = Hosts();
  JsonWriter w;
  for (auto _ : state) {
    w.Clear();
    w.Value(hosts);
    benchmark::DoNotOptimize(w.View().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(w.View().size() * state.iterations()));
}
BENCHMARK(BM_EncodeHostsReusedWriter)->Unit(benchmark::kMillisecond);

void BM_DecodeHosts(benchmark::State& state) {
  const std::string& text = HostsJSON();
  for (auto _ : state) {
    std::vector<Host> hosts;
    Status st = FromJSON(text, hosts);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(hosts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_DecodeHosts)->Unit(benchmark::kMillisecond);

void BM_ValidateHosts(benchmark::State& state) {
  const std::string& text = HostsJSON();
  for (auto _ : state) {
    Status st = ValidateJSON(text);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ValidateHosts)->Unit(benchmark::kMillisecond);

void BM_ParseValueHosts(benchmark::State& state) {
  const std::string& text = HostsJSON();
  for (auto _ : state) {
    Result<JsonValue> v = ParseJSON(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseValueHosts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavet
