// JSON encode and decode speed on a list of records of about 1 MB (target: 100 MB/s or more
// each way on one core, Release build). BM_EncodeHosts includes a fresh output buffer per call,
// whose page faults dominate on some virtual machines; the reused writer shows the encoder.
// The guest frame benchmarks run this machine's guest frame (about 195 KB) through the typed
// wire records, beside the same text as a JsonValue (targets: decode 1.5x the JsonValue decode,
// encode 300 MB/s or more).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/allocator.h"
#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"

namespace kavet {
namespace {

// The service runs with this allocator policy (see main); measure under it too.
const bool kTuned = (TuneAllocatorForService(), true);

// A nested record type, so that decoding Host also exercises arrays of objects.
struct Disk {
  std::string Name;
  int64_t SizeBytes = 0;
  std::string FileSystem;
  bool Removable = false;
};
// Each pair gives the member and its JSON key text. Text after a comma, as in sizeBytes,string and
// removable,omitempty, rides along with the key.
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
// Host's members are listed without key strings, unlike Disk's.
KAVET_JSON_FIELDS(Host, Id, Hostname, OsName, OsVersion, Cores, MemoryMiB, CpuLoad, Virtual,
                  Addresses, Disks, Labels, Mac)

std::vector<Host> MakeHosts(size_t target_bytes) {
  std::vector<Host> hosts;
  size_t bytes = 0;
  // Records are added until their encoded sizes reach target_bytes. The extra 1 per record counts
  // the comma between array elements, so the list overshoots the target by less than one record.
  for (int i = 0; bytes < target_bytes; ++i) {
    Host h;
    char buf[64];
    // The unsigned multiply wraps modulo 2^32 before hex formatting, and i is zero-padded to 12
    // digits. The whole id fits well inside buf.
    std::snprintf(buf, sizeof buf, "5f0c%08x-2b1e-4c8a-9d3f-%012d", i * 2654435761u, i);
    h.Id = buf;
    h.Hostname = "srv-" + std::to_string(i) + ".corp.example.internal";
    // Any i not divisible by 3 takes the first name, so two hosts in three get it.
    h.OsName = i % 3 ? "Red Hat Enterprise Linux" : "Windows Server 2019 Datacenter";
    h.OsVersion = "8." + std::to_string(i % 10) + " (Ootpa)";
    h.Cores = 2 + i % 64;
    h.MemoryMiB = 4096L * (1 + i % 32);
    h.CpuLoad = (i % 1000) / 7.0;
    h.Virtual = i % 2 == 0;
    h.Addresses = {"10.0." + std::to_string(i % 256) + "." + std::to_string(i % 200),
                   "fe80::" + std::to_string(i) + ":1"};
    for (int d = 0; d < 3; ++d) {
      // Disk sizes run from 2^30 to 2^39 bytes. The int64_t{1} is needed because shifting a plain
      // int past bit 31 overflows it. Only the third disk (d == 2) is removable.
      h.Disks.push_back(Disk{"/dev/sd" + std::string(1, static_cast<char>('a' + d)),
                             int64_t{1} << (30 + d + i % 8), d ? "xfs" : "ext4", d == 2});
    }
    h.Labels = {{"env", i % 2 ? "prod" : "test"}, {"owner", "team <" + std::to_string(i % 9) + ">"}};
    // The casts keep the low byte of i and of i >> 8, so the MAC-like bytes differ across the
    // first 65,536 hosts.
    h.Mac = {0x00, 0x50, 0x56, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x01};
    // Every host is encoded once here while building, so setup costs about one full encode on top
    // of the list itself.
    bytes += ToJSON(h)->size() + 1;
    hosts.push_back(std::move(h));
  }
  return hosts;
}

const std::vector<Host>& Hosts() {
  // Built on first use and shared by every benchmark. Each benchmark calls this before its loop,
  // so the build is never timed.
  static const std::vector<Host> hosts = MakeHosts(1 << 20);
  return hosts;
}

const std::string& HostsJSON() {
  // The decode, validate and parse benchmarks all read this one text.
  static const std::string text = *ToJSON(Hosts());
  return text;
}

void BM_EncodeHosts(benchmark::State& state) {
  const std::vector<Host>& hosts = Hosts();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = ToJSON(hosts);
    // The input is constant, so every iteration's output has the same size, and the last one
    // stands for all.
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
    // Clear empties the writer between iterations; the measured savings come from reusing its
    // buffer rather than allocating a fresh one.
    w.Clear();
    w.Value(hosts);
    benchmark::DoNotOptimize(w.View().data());
  }
  // After the loop the writer still holds the last output, whose size stands for every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(w.View().size() * state.iterations()));
}
BENCHMARK(BM_EncodeHostsReusedWriter)->Unit(benchmark::kMillisecond);

void BM_DecodeHosts(benchmark::State& state) {
  const std::string& text = HostsJSON();
  for (auto _ : state) {
    // A fresh vector per iteration, so decode time includes building every Host, Disk and label
    // map.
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
    // Same text as the decode, without filling any typed record, to compare against typed
    // decoding.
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

// A guest frame of this machine, about 195 KB: the fixture frame's machine, with the installed
// packages (/var/lib/dpkg/status) and the running processes (/proc) as the collection gives them.
std::string ReadAll(const std::string& path) {
  // An unopenable file yields an empty string: nothing is copied and ss stays empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

trevanta::AssetFrame MakeGuestFrame() {
  trevanta::AssetFrame f;
  // The fixture must decode and carry MachineDetails, with GuestOs, Runtime, at least one
  // installed app and a Processes list; otherwise the process aborts or dereferences fail below.
  std::string fixture = ReadAll(std::string(KAVET_TREVANTA_TESTDATA) + "/frame_full.json");
  if (!trevanta::UnmarshalJSON(fixture, f) || !f.MachineDetails) {
    std::fprintf(stderr, "cannot read the fixture frame\n");
    std::abort();
  }
  // Performance samples are dropped, so the frame size comes from packages and processes.
  f.PerformanceSamples.reset();
  trevanta::GuestRuntimeDetails& rt = *f.MachineDetails->GuestOs->Runtime;
  auto& apps = rt.InstalledApps->Entries;
  // at(0) requires at least one installed app in the fixture. Its remaining fields fill every
  // entry built below.
  trevanta::GuestInstalledApplication app_template = apps.at(0);
  app_template.Licenses.clear();  // the collection gives name, version, vendor and time
  apps.clear();
  std::istringstream status(ReadAll("/var/lib/dpkg/status"));
  trevanta::GuestInstalledApplication app = app_template;
  for (std::string line; std::getline(status, line);) {
    auto value = [&](std::string_view key) { return line.substr(key.size()); };
    // A blank line ends a dpkg stanza. The app is kept only if it saw a Package line, then the
    // template is restored with its name cleared.
    if (line.empty()) {
      if (!app.ApplicationName.empty()) apps.push_back(app);
      app = app_template;
      app.ApplicationName.clear();
    } else if (line.starts_with("Package: ")) {
      app.ApplicationName = value("Package: ");
      // A package's Path starts empty rather than inheriting the fixture entry's.
      app.Path.clear();
    } else if (line.starts_with("Version: ")) {
      app.Version = value("Version: ");
    } else if (line.starts_with("Maintainer: ")) {
      app.Vendor = value("Maintainer: ");
    }
  }
  auto& procs = rt.Processes->Processes;
  procs.clear();
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const std::string pid = e->d_name;
      // Only all-digit /proc entries are processes; names like self or cpuinfo are skipped.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadAll("/proc/" + pid + "/cmdline");
      // cmdline separates arguments with NULs. Mapping them to spaces and trimming turns the final
      // terminator into nothing; kernel threads get an empty command line.
      for (char& c : cmdline) c = c == '\0' ? ' ' : c;
      while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
      trevanta::RunningProcess p;
      p.Pid = std::stoll(pid);
      p.Cmdline = cmdline;
      // With no space, find returns npos and the whole command line becomes ExePath.
      p.ExePath = cmdline.substr(0, cmdline.find(' '));
      struct stat st {};
      // st is zero-initialised, so a failed stat (for example, the process exited meanwhile) gives
      // the user text "0", while a successful stat with uid 0 gives root.
      p.User = stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == 0 ? "root"
                                                                          : std::to_string(st.st_uid);
      procs.push_back(std::move(p));
    }
    closedir(dir);
  }
  // The packages and processes come from the machine running the benchmark, so frame size and
  // counts differ between machines; the counters report them.
  return f;
}

const trevanta::AssetFrame& GuestFrame() {
  static const trevanta::AssetFrame f = MakeGuestFrame();
  return f;
}

const std::string& GuestFrameJSON() {
  // The typed encoder's output is the text for both the typed and the JsonValue decodes, so they
  // parse identical input.
  static const std::string text = *trevanta::MarshalJSON(GuestFrame());
  return text;
}

void GuestFrameCounters(benchmark::State& state) {
  const trevanta::GuestRuntimeDetails& rt = *GuestFrame().MachineDetails->GuestOs->Runtime;
  // Calling GuestFrameJSON here builds the text even in the encode benchmark, which never decodes
  // it.
  state.counters["frame_bytes"] = static_cast<double>(GuestFrameJSON().size());
  state.counters["packages"] = static_cast<double>(rt.InstalledApps->Entries.size());
  state.counters["processes"] = static_cast<double>(rt.Processes->Processes.size());
}

void BM_EncodeGuestFrame(benchmark::State& state) {
  const trevanta::AssetFrame& f = GuestFrame();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = trevanta::MarshalJSON(f);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  GuestFrameCounters(state);
}
BENCHMARK(BM_EncodeGuestFrame)->Unit(benchmark::kMicrosecond);

void BM_EncodeGuestFrameReusedWriter(benchmark::State& state) {
  const trevanta::AssetFrame& f = GuestFrame();
  JsonWriter w;
  for (auto _ : state) {
    w.Clear();
    w.Value(f);
    benchmark::DoNotOptimize(w.View().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(w.View().size() * state.iterations()));
}
BENCHMARK(BM_EncodeGuestFrameReusedWriter)->Unit(benchmark::kMicrosecond);

void BM_DecodeGuestFrame(benchmark::State& state) {
  const std::string& text = GuestFrameJSON();
  for (auto _ : state) {
    // A fresh frame per iteration, so decoding includes allocating every nested record.
    trevanta::AssetFrame f;
    ::kavet::Status st = trevanta::UnmarshalJSON(text, f);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  GuestFrameCounters(state);
}
BENCHMARK(BM_DecodeGuestFrame)->Unit(benchmark::kMicrosecond);

// The earlier stand-in's form: the frame as a JsonValue.
void BM_DecodeGuestFrameJsonValue(benchmark::State& state) {
  const std::string& text = GuestFrameJSON();
  for (auto _ : state) {
    JsonValue v;
    Status st = FromJSON(text, v);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_DecodeGuestFrameJsonValue)->Unit(benchmark::kMicrosecond);

void BM_EncodeGuestFrameJsonValue(benchmark::State& state) {
  JsonValue v;
  // The JsonValue is parsed once before the loop, so only encoding is timed; a failed parse aborts
  // the process.
  if (!FromJSON(GuestFrameJSON(), v)) std::abort();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = ToJSON(v);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_EncodeGuestFrameJsonValue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavet
