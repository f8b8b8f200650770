// The start-up decode of the rule catalogue: inflating and decoding the three built-in
// documents and building the journey lists (rules::Load over the embedded bytes).
// The rule engine per VM: EvalRules over the whole catalogue plus SortedJourneyScores, for a
// Linux VM on VMware with realistic guest data (300 processes, 200 connections, 120 open files,
// a week of performance samples) served from memory. The rules that share a collection (nine
// read NetStat, six ProcessList) collect once per VM, so the per-rule feature reads and the
// results' bookkeeping set most of the cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "fitassessment/assess/assess.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
#include "fitassessment/rules/rules.h"

namespace {

// Fetches the three embedded documents once, outside the timed loop, so each iteration times only
// rules::Load decoding them and rebuilding rules::All and the journey lists.
void BM_LoadCatalogue(benchmark::State& state) {
  using kavet::rules::EmbeddedDocument;
  const auto journeys = EmbeddedDocument("journeys.json");
  const auto categories = EmbeddedDocument("categories.json");
  const auto rules = EmbeddedDocument("rules.json");
  // SkipWithError does not leave the loop by itself; the break stops any further loads after the
  // first failure.
  for (auto _ : state) {
    kavet::Status st = kavet::rules::Load(journeys, categories, rules);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    // Reading rules::All after each load gives the compiler a use of its result, so the load
    // cannot be dropped as dead work.
    benchmark::DoNotOptimize(kavet::rules::All.size());
  }
  // Counters: the three documents' sizes as embedded, summed, and how many rules the last load
  // produced.
  state.counters["compressed_bytes"] =
      static_cast<double>(journeys.size() + categories.size() + rules.size());
  state.counters["rules"] = static_cast<double>(kavet::rules::All.size());
}
BENCHMARK(BM_LoadCatalogue)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

using kavet::features::AnyValue;

// Wraps already serialized JSON elements in brackets with commas between them, e.g. {"1","2"}
// gives [1,2] and an empty list gives [].
std::string Join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// Feature ID to its stored JSON form.
std::map<std::string, std::string> LinuxVMFeatureJSON() {
  std::map<std::string, std::string> f;
  f["GuestOS"] = R"({"Family":"Linux","ID":"Ubuntu","Name":"Ubuntu 20.04.6 LTS","Is64Bit":true,)"
                 R"("Version":"20.4.0","Architecture":"x86_64"})";
  f["LogicalCPUCount"] = "16";
  // 64 GiB (2^36 bytes); numeric features are stored as bare JSON numbers, and string features
  // such as Platform as quoted JSON strings.
  f["RAMSize"] = "68719476736";
  f["Platform"] = R"("VMware")";
  f["VCVersion"] = R"("7.0.3")";
  f["ESXVersion"] = R"("7.0.3")";
  f["NUMANodeCount"] = "1";
  f["MachineName"] = R"("app01")";
  f["AvailableRawDataTypes"] = R"(["VSphereVMData","GuestLinux"])";
  f["MediaDevices"] = R"([{"ID":"cdrom-3002","Name":"CD/DVD drive 1","Type":"cdrom"}])";
  // Two SCSI disks of 100 GiB and 500 GiB.
  f["Disks"] =
      R"([{"ID":"2000","Name":"Hard disk 1","SizeBytes":107374182400,"InterfaceType":"scsi",)"
      R"("BackingType":"flat-v2","DiskMode":"persistent"},)"
      R"({"ID":"2001","Name":"Hard disk 2","SizeBytes":536870912000,"InterfaceType":"scsi",)"
      R"("BackingType":"flat-v2","DiskMode":"persistent"}])";
  f["Drivers"] = R"([{"ID":"VirtIO-NET","Status":2},{"ID":"VirtIO-SCSI","Status":4},)"
                 R"({"ID":"VirtIO-BLK","Status":3}])";
  f["SeStatus"] = R"({"Enabled":true,"Mode":"permissive"})";
  f["Exports"] = R"("L3NydiAqKHJvKQo=")";  // "/srv *(ro)\n"

  std::vector<std::string> procs;
  const char* commands[] = {"systemd", "sshd", "bash", "java", "nginx", "kworker/0:1", "cron"};
  // 300 processes cycle through the seven commands, except index 150 (which would be java), which
  // gives a single postgres process. For example, i = 8 yields Pid 1008, user svc3, 8.5 %, sshd
  // with /etc/sshd/8.conf and UID 1003. Doubled braces are literal braces in fmt.
  for (int i = 0; i < 300; ++i) {
    const char* cmd = i == 150 ? "postgres" : commands[i % 7];
    procs.push_back(fmt::format(
        R"({{"Pid":{},"User":"svc{}","MemUsagePercentage":{}.5,"Command":"{}",)"
        R"("CommandDetails":"/usr/bin/{} --config /etc/{}/{}.conf --verbose","UID":{},"ParentPid":1}})",
        1000 + i, i % 5, i % 10, cmd, cmd, cmd, i, 1000 + i % 5));
  }
  f["ProcessList"] = Join(procs);
  std::vector<std::string> services;
  for (int i = 0; i < 80; ++i) {
    services.push_back(fmt::format(
        R"({{"ServiceName":"unit{}.service","Path":"/lib/systemd/system/unit{}.service",)"
        R"("CmdLine":"/usr/sbin/unit{} -f","Pid":{},"StartMode":"enabled","State":"running"}})",
        i, i, i, 2000 + i));
  }
  f["ServiceList"] = Join(services);
  std::vector<std::string> conns;
  for (int i = 0; i < 200; ++i) {
    if (i < 20) {
      conns.push_back(fmt::format(
          R"({{"Protocol":"tcp","RecvQ":"0","SendQ":"0","LocalAddress":"{}:{}",)"
          R"("ForeignAddress":"0.0.0.0:*","State":"LISTEN","ProgramName":"svc{}","PID":"{}"}})",
          i % 3 == 0 ? "10.0.0.5" : "0.0.0.0", 8000 + i, i, 3000 + i));
    } else {
      conns.push_back(fmt::format(
          R"({{"Protocol":"tcp","RecvQ":"0","SendQ":"0","LocalAddress":"10.0.0.5:{}",)"
          R"("ForeignAddress":"10.0.1.{}:{}","State":"ESTAB","ProgramName":"java","PID":"{}"}})",
          40000 + i, i % 250, i % 4 == 0 ? 5432 : 443, 3000 + i));
    }
  }
  f["NetStat"] = Join(conns);
  std::vector<std::string> files;
  // 120 open files: every third one (i divisible by 3, 40 in all) is a directory and the other 80
  // are regular files.
  for (int i = 0; i < 120; ++i) {
    files.push_back(fmt::format(
        R"({{"Command":"proc{}","User":"root","FileType":"{}","FilePath":"/var/lib/data/f{}"}})", i,
        i % 3 ? "REG" : "DIR", i));
  }
  f["LsOf"] = Join(files);
  std::vector<std::string> mounts;
  // Twelve fstab entries, all ext4 except the last, which is nfs4.
  for (int i = 0; i < 12; ++i) {
    mounts.push_back(fmt::format(
        R"({{"Spec":"/dev/sda{}","File":"/data{}","VfsType":"{}","MntOps":["defaults"],)"
        R"("Freq":0,"PassNo":2}})",
        i, i, i == 11 ? "nfs4" : "ext4"));
  }
  f["FSTab"] = Join(mounts);
  std::vector<std::string> modules;
  for (int i = 0; i < 60; ++i) {
    modules.push_back(fmt::format(R"({{"Name":"mod{}","Size":{},"UsedBy":"0"}})", i, 16384 + i));
  }
  f["KernelModules"] = Join(modules);
  f["HostsFile"] = R"([{"IP":"127.0.0.1","HostNames":{"localhost":true}},)"
                   R"({"IP":"127.0.1.1","HostNames":{"app01":true}},)"
                   R"({"IP":"10.0.0.9","HostNames":{"db01":true}}])";
  std::vector<std::string> usage;
  for (int i = 0; i < 8; ++i) {
    usage.push_back(
        fmt::format(R"({{"Filesystem":"/dev/sda{}","Type":"ext4","Used":{},"Available":1000000,)"
                    R"("Capacity":50,"MountedOn":"/data{}"}})",
                    i, 3000000 + i, i));
  }
  f["DiskUsage"] = Join(usage);
  std::vector<std::string> samples;
  // 504 samples, three an hour for seven days: i / 72 selects the day, (i / 3) % 24 the hour and
  // (i % 3) * 20 the minute, so i = 73 falls on the second day at 00:20.
  for (int i = 0; i < 7 * 24 * 3; ++i) {  // a week of 20-minute samples
    samples.push_back(fmt::format(
        R"({{"Timestamp":"2024-03-{:02}T{:02}:{:02}:00Z","Metrics":{{"0":{},"1":{}}}}})",
        1 + i / 72, (i / 3) % 24, (i % 3) * 20, 20 + i % 70, 30 + i % 50));
  }
  f["InventoryPerfSamples"] = Join(samples);
  return f;
}

// Registers rules and evaluators, decodes every feature from its JSON form into a map, and serves
// that map through a fake getter, so the timed loop measures rule evaluation and journey scoring
// alone.
void BM_EvalRulesPerVM(benchmark::State& state) {
  kavet::rules::Register();
  kavet::assess::RegisterEvaluators();
  // std::less<> makes the map's lookups transparent, so they can use keys of other string types
  // without converting them first.
  std::map<kavet::features::FeatureID, AnyValue, std::less<>> values;
  for (const auto& [id, json] : LinuxVMFeatureJSON()) {
    // A feature that fails to decode skips the benchmark before any timing starts.
    auto v = kavet::features::UnmarshalFeatureValueFromJSON(json, id);
    if (!v) {
      state.SkipWithError(v.error().Message().c_str());
      return;
    }
    values.emplace(id, std::move(*v));
  }
  // NICs are built as typed values rather than decoded from JSON: two hardware NICs that are up,
  // with indexes 1 and 2 and MAC addresses that differ only in the last byte.
  kavet::features::NICsCollection nics;
  for (uint8_t i = 1; i <= 2; ++i) {
    kavet::features::NIC nic;
    nic.Index = i;
    nic.IsHardware = true;
    nic.IsUp = true;
    nic.MACAddress = kavet::net::HardwareAddr{0x00, 0x50, 0x56, 0x01, 0x02, i};
    nics.push_back(nic);
  }
  values.emplace("NICs", AnyValue(nics));
  const kavet::features::FakeValueMapFeatureGetter getter(std::move(values));
  const kavet::Context ctx = kavet::Background();

  size_t results = 0, matched = 0, failed = 0;
  std::string failedIDs;  // rules the data leaves undecided (no Windows, LDST or AWS data)
  for (auto _ : state) {
    // Evaluates the whole catalogue for one asset of kind VM; a failed evaluation skips the
    // benchmark.
    auto r = kavet::assess::EvalRules(ctx, "VM", getter, kavet::rules::All);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    auto scores = kavet::assess::SortedJourneyScores(*r, kavet::rules::All);
    benchmark::DoNotOptimize(scores);
    // The tallies are reset each iteration, so the counters describe the last evaluation; the
    // tally runs inside the timed loop and adds to the per-VM time.
    results = matched = failed = 0;
    failedIDs.clear();
    // The result is keyed by journey and then by rule ID, so results counts journey and rule
    // pairs; a result with a non-empty Error counts as failed and its ID goes into the label.
    for (const auto& [journey, byRule] : *r) {
      for (const auto& [id, result] : byRule) {
        ++results;
        matched += result.IsMatched;
        if (!result.Error.empty()) {
          ++failed;
          failedIDs += (failedIDs.empty() ? "" : " ") + id;
        }
      }
    }
  }
  state.SetLabel("failed: " + failedIDs);
  state.counters["results"] = static_cast<double>(results);
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["failed"] = static_cast<double>(failed);
  // kIsRate divides the iteration count by the elapsed time, giving evaluated VMs per second.
  state.counters["VMs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvalRulesPerVM)->Unit(benchmark::kMicrosecond);

}  // namespace
