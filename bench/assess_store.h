// The 10,000-VM store of the assessment benchmarks: 10 vCenters, 200 ESX hosts, 10,000 VMs (a
// vSphere item of 42 features, disks among them, and a guest item of 32 with process,
// connection, module and mount lists) and 5,000 Tomcat servers on those guests, saved into a
// real store file once per process (BenchStore). Bench-only.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "dataitem/dataitem.h"
#include "examples/examples.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/features/types.h"
#include "fitassessment/rules/rules.h"
#include "shared/dataaccess/interface.h"
#include "store_bench_common.h"
#include "store_bench_items.h"

namespace kavet::assessstore {

// With kVCenters 10 and kESXPerVCenter 20 there are 200 host items. VMs are dealt round-robin, so
// each of the 10 collections holds kVMs / kVCenters = 1,000 VM items. kApps marks the guests that
// also get an application server: indices 0 to 4999.
constexpr int kVCenters = 10;
constexpr int kESXPerVCenter = 20;
constexpr int kVMs = 10000;
constexpr int kApps = 5000;

using features::AnyValue;
using Values = std::vector<std::pair<std::string, AnyValue>>;

// ru_maxrss is a high-water mark since the process started, so any call made after BenchStore has
// run includes the memory used to build the store.
inline double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// The literal must parse, because the result is unwrapped with value() and not checked first.
inline features::VersionRef V(const char* text) { return semver::NewVersion(text).value(); }

// A value of the feature's registered type, from its stored JSON form.
inline AnyValue FromJSON(const std::string& id, const std::string& json) {
  // The feature id selects the registered type and also labels the failure, so a bad literal names
  // the feature it belongs to.
  auto v = features::UnmarshalFeatureValueFromJSON(json, id);
  if (!v) storebench::Fail(id.c_str(), v.error());
  return std::move(*v);
}

// Builds a JSON array from one(k) for k = 0 to n-1. For example, n = 0 gives "[]" and n = 2 gives
// "[a,b]".
inline std::string JoinJSON(int n, const std::function<std::string(int)>& one) {
  std::string out = "[";
  // The separator depends on the index, so a comma goes before every element except the first and
  // none trails at the end.
  for (int k = 0; k < n; ++k) out += (k ? "," : "") + one(k);
  return out + "]";
}

// The collections a Linux guest item carries, at a realistic size: 60 processes, 20
// connections, 40 kernel modules, mounts, disk usage, hosts entries. Built once, shared.
inline const Values& GuestCollections() {
  // The lambda runs only once, on the first call, as a function-local static. Every guest item
  // then copies these parsed values, so each JSON literal is parsed once per process rather than
  // once per guest.
  static const Values v = [] {
    Values out;
    out.emplace_back("ProcessList", FromJSON("ProcessList", JoinJSON(60, [](int k) {
      // Pid is 100 + k and the command carries k, so all 60 entries differ. Every entry has
      // ParentPid 1 and UID 0.
      return Sprintf(R"({"Pid":%d,"User":"root","MemUsagePercentage":0.4,"Command":"/usr/sbin/daemon-%d",)"
                     R"("CommandDetails":"/usr/sbin/daemon-%d --config /etc/daemon-%d.conf","UID":0,"ParentPid":1})",
                     100 + k, k, k, k);
    })));
    out.emplace_back("NetStat", FromJSON("NetStat", JoinJSON(20, [](int k) {
      // The PID is "100+k", so connection k names the same process as entry k of the process list.
      // For example, k = 3 gives local port 40003 and PID "103", which matches the process with
      // Pid 103.
      return Sprintf(R"({"Protocol":"tcp","RecvQ":"0","SendQ":"0","LocalAddress":"10.0.0.5:%d",)"
                     R"("ForeignAddress":"10.0.1.%d:5432","State":"ESTABLISHED","ProgramName":"java","PID":"%d"})",
                     40000 + k, k, 100 + k);
    })));
    out.emplace_back("KernelModules", FromJSON("KernelModules", JoinJSON(40, [](int k) {
      return Sprintf(R"({"Name":"module_%d","Size":%d,"UsedBy":"0 -"})", k, 16384 + k);
    })));
    // There are five mounts, /dev/sda1 to /dev/sda5 on /data0 to /data4. DiskUsage below uses the
    // same device and mount pairs, so the two lists agree entry for entry.
    out.emplace_back("FSTab", FromJSON("FSTab", JoinJSON(5, [](int k) {
      return Sprintf(R"({"Spec":"/dev/sda%d","File":"/data%d","VfsType":"ext4","MntOps":["defaults"],"Freq":0,"PassNo":2})",
                     k + 1, k);
    })));
    out.emplace_back("DiskUsage", FromJSON("DiskUsage", JoinJSON(5, [](int k) {
      return Sprintf(R"({"Filesystem":"/dev/sda%d","Type":"ext4","Used":1048576,"Available":20971520,)"
                     R"("Capacity":22020096,"MountedOn":"/data%d"})",
                     k + 1, k);
    })));
    out.emplace_back("HostsFile", FromJSON("HostsFile", JoinJSON(3, [](int k) {
      return Sprintf(R"({"IP":"10.0.2.%d","HostNames":{"db-%d.corp.velmora.example":true}})", k, k);
    })));
    // These addresses are identical for every guest, unlike the per-machine fingerprints that come
    // from MachineFeatures.
    out.emplace_back("IPAddresses", FromJSON("IPAddresses", R"(["10.0.0.5","fe80::250:56ff:fe00:1"])"));
    out.emplace_back("PrimaryIPAddress", FromJSON("PrimaryIPAddress", R"("10.0.0.5")"));
    out.emplace_back("AvailableRawDataTypes", FromJSON("AvailableRawDataTypes", R"(["GuestLinux"])"));
    return out;
  }();
  return v;
}

// Uses the same build-once static as GuestCollections, here for the platform VM item: two disks,
// one address and its own raw data type.
inline const Values& VSphereCollections() {
  static const Values v = [] {
    Values out;
    // The disk ids disk-1000-0 and disk-1000-1 are the same on every VM item, because this list is
    // built once and copied.
    out.emplace_back("Disks", FromJSON("Disks", JoinJSON(2, [](int k) {
      return Sprintf(R"({"ID":"disk-1000-%d","Name":"Hard disk %d scsi0:%d","Label":"","SizeBytes":107374182400,)"
                     R"("InterfaceType":"scsi","VolumeTypeLabel":"","BackingType":"flat-v2","IsShared":false,)"
                     R"("DiskMode":"persistent","CompatibilityMode":"","Partitions":null,"SkipExportToTRV":false})",
                     k, k + 1, k);
    })));
    out.emplace_back("IPAddresses", FromJSON("IPAddresses", R"(["10.0.0.5"])"));
    out.emplace_back("AvailableRawDataTypes",
                     FromJSON("AvailableRawDataTypes", R"(["VSphereVMData"])"));
    return out;
  }();
  return v;
}

// Every value becomes a Feature with confidence 4 and the same evidence text, keyed by its id. The
// Values list is taken by value so each AnyValue can be moved out. A repeated id would keep only
// the last value, since m[id] assigns.
inline dataitem::FeatureOrErrorMap Features(Values values) {
  dataitem::FeatureOrErrorMap m;
  for (auto& [id, v] : values) {
    auto f = std::make_shared<features::Feature>();
    f->Value = std::move(v);
    f->Confidence = 4;
    f->Evidence = "Config.Hardware = from the bench";
    m[id] = dataitem::NewFeaturesOrError(f, {});
  }
  return m;
}

// The features every machine item carries, vSphere or guest.
inline Values MachineFeatures(int i, bool guest) {
  // The OS record is the same for every machine. Only the entries below that use i differ between
  // machines.
  features::GuestOSType os;
  os.Family = features::OSFamily("Linux");
  os.Name = "Ubuntu Linux (64-bit)";
  os.Is64Bit = true;
  os.Version = V("20.04");
  const std::string name = Sprintf("vm-%05d", i);
  // These are 23 entries. For i = 42: NICs is "00:50:56:00002a", SMBIOS is "bios-42",
  // LogicalCPUCount is 4 + 42 % 8 = 6 and CPUUtilization is 12.5 + 42 = 54.5. The guest and
  // platform items of one machine call this with the same i, so their fingerprints match. guest
  // only changes MachineName.
  return Values{
      {"Fingerprint-NICs", Sprintf("00:50:56:%06x", i)},
      {"Fingerprint-SMBIOSUUID", Sprintf("bios-%d", i)},
      {"GuestOS", os},
      {"LogicalCPUCount", int32_t{4 + i % 8}},
      {"CPUSocketCount", int32_t{1}},
      {"RAMSize", int64_t{17179869184} + i},
      {"CPUName", "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz"},
      {"CPUManufacturer", "GenuineIntel"},
      {"HardwareVendor", "Velmora Virtual Platform"},
      {"CPUArchitecture", "x86_64"},
      {"Firmware", features::FirmwareType("bios")},
      {"CPUUtilization", 12.5 + i % 50},
      {"DiskIOPS", 140.0},
      {"MemoryUtilization", 41.0},
      {"MachineName", name + (guest ? ".corp.velmora.example" : "")},
      {"SystemDrive", "/"},
      {"BIOSVersion", "6.00"},
      {"BIOSVendor", "Velmora Systems"},
      {"BIOSName", "Velmora BIOS"},
      {"BIOSUUID", Sprintf("4201%04x-1c2d-3e4f-5a6b-%012x", i % 65536, i)},
      {"CPUHyperthreading", features::CPUHyperthreadingSupport("enabled")},
      {"OSIssue", "Ubuntu 20.04.6 LTS \\n \\l"},
      {"NUMANodeCount", uint32_t{1}},
  };
}

// The 23 machine features plus the 9 shared collections give the 32 features of a guest item.
inline Values GuestFeatures(int i) {
  Values v = MachineFeatures(i, true);
  // Each collection is copied, because the source is a shared static that must stay intact for the
  // next guest.
  for (const auto& c : GuestCollections()) v.push_back(c);
  return v;
}

// Adds 16 entries plus 3 collections to the 23 machine features, for 42 in all. For i = 1234 the
// item names vc-4 and host-14, which are exactly the vCenter and host item that SaveVCenter
// relates VM 1234 to.
inline Values VSphereFeatures(int i) {
  Values v = MachineFeatures(i, false);
  const std::string name = Sprintf("vm-%05d", i);
  Values more{
      {"Fingerprint-PlatformVMID", Sprintf("vm-uuid-%d", i)},
      {"Platform", features::kPlatformVMware},
      {"PlatformVMID", Sprintf("vc-%d.velmora.example/vm-%d", i % kVCenters, i)},
      {"VMName", name},
      {"VMMORef", Sprintf("vm-%d", i)},
      {"ESXMORef", Sprintf("host-%d", i % kESXPerVCenter)},
      {"VCUUID", Sprintf("vc-uuid-%d", i % kVCenters)},
      {"VCHost", Sprintf("vc-%d.velmora.example", i % kVCenters)},
      {"VSphereStoragePath", "[datastore1] " + name},
      {"InventoryPath", "/dc-1/vm/" + name},
      {"ESXHost", Sprintf("esx-%d.velmora.example", i % kESXPerVCenter)},
      {"VCVersion", V("7.0.3")},
      {"ESXVersion", V("7.0.3")},
      {"GuestToolsVersion", int32_t{12352}},
      {"ESXCPUHyperthreadingActive", true},
      {"InstanceStatus", features::kInstanceStatusOn},
  };
  // The entries are moved, because more is local and not used again.
  for (auto& m : more) v.push_back(std::move(m));
  for (const auto& c : VSphereCollections()) v.push_back(c);
  return v;
}

// Each call builds a new URL object carrying only the host. Collections and their raw items
// therefore get separate but equal URLs.
inline dataitem::URLPtr URLOf(const std::string& host) {
  auto u = std::make_shared<storebench::BenchURL>();
  u->Host = host;
  return asseturl::NewMultiPartURL(u);
}

// Saves the inventory of one vCenter in one collection.
inline void SaveVCenter(storebench::Store& s, int vc) {
  // The name "vc-N" serves as the URL host, the collection config name and the prefix of the item
  // values.
  const std::string name = Sprintf("vc-%d", vc);
  storebench::Check(
      "save vCenter",
      s.db->SaveCollection(
          Background(), URLOf(name), collect::Config("VCenter", name),
          [&](dataaccess::CollectSink& sink) -> Status {
            // Saves one raw item with a one-byte placeholder payload and its relations, each with
            // the parent first and the new item second. It then saves one parsed item built from
            // that raw item and m. The raw item is returned so later items can name it as their
            // parent. Any error is returned out of the collection callback.
            auto save = [&](std::string_view rdt, dataitem::FeatureOrErrorMap m,
                            std::vector<std::pair<dataitem::RawDataItemPtr, std::string>> parents)
                -> Result<dataitem::RawDataItemPtr> {
              auto rdi = dataitem::NewRawDataItem(URLOf(name), rdt, Bytes{'x'});
              std::vector<dataitem::RawDataItemRelation> rels;
              for (auto& [p, type] : parents)
                rels.push_back(dataitem::NewRawDataItemRelation(p, rdi, type));
              // SavePDI is called on what SaveRDI returns, so the raw item must be saved before
              // its parsed item.
              auto es = sink.SaveRDI(Background(), *rdi, rels);
              if (!es) return es.error();
              auto pdi = dataitem::NewParsedDataItem(*rdi, "", std::move(m));
              if (!pdi) return pdi.error();
              if (Status st = (*es)->SavePDI(Background(), **pdi); !st) return st.error();
              return rdi;
            };
            // The vCenter item is saved first, because every host and VM item below needs its
            // pointer as a parent.
            auto vcRDI = save(dataitem::kVCenterInfo,
                              Features({{"Fingerprint-PlatformVCUUID", Sprintf("vc-uuid-%d", vc)},
                                        {"VCUUID", Sprintf("vc-uuid-%d", vc)},
                                        {"VCVersion", V("7.0.3")},
                                        {"VCHost", Sprintf("vc-%d.velmora.example", vc)}}),
                              {});
            if (!vcRDI) return vcRDI.error();
            // Hosts are pushed in index order, so hosts[h] is the item whose ESXMORef is host-h.
            std::vector<dataitem::RawDataItemPtr> hosts;
            for (int h = 0; h < kESXPerVCenter; ++h) {
              auto r = save(dataitem::kHostInfo,
                            Features({{"Fingerprint-MORef", Sprintf("host-%d", h)},
                                      {"ESXMORef", Sprintf("host-%d", h)},
                                      {"ESXVersion", V("7.0.3")},
                                      {"ESXHost", Sprintf("esx-%d.velmora.example", h)},
                                      {"CPUName", "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz"},
                                      {"ESXCPUHyperthreadingActive", true}}),
                            {{*vcRDI, "VCenterOfESX"}});
              if (!r) return r.error();
              hosts.push_back(*r);
            }
            // Deals VMs round-robin, so vCenter 3 gets VMs 3, 13, 23 and so on up to 9993, which
            // is 1,000 items. Each VM is related to its vCenter and to hosts[i % 20].
            for (int i = vc; i < kVMs; i += kVCenters) {
              auto r = save(dataitem::kVSphereVMData, Features(VSphereFeatures(i)),
                            {{*vcRDI, "VCenterOfVM"}, {hosts[i % kESXPerVCenter], "ESXOfVM"}});
              if (!r) return r.error();
            }
            return Ok();
          }));
}

// One guest collection per 1,000 machines, with a Tomcat server on the first kApps guests.
inline void SaveGuests(storebench::Store& s, int first, int n) {
  // Collections are named guests-0, guests-1000 and so on up to guests-9000.
  const std::string name = Sprintf("guests-%d", first);
  storebench::Check(
      "save guests",
      s.db->SaveCollection(
          Background(), URLOf(name), collect::Config("SSH", name),
          [&](dataaccess::CollectSink& sink) -> Status {
            // Each guest gets one raw item carrying a "VM" parsed item. When i < kApps it also
            // gets an application parsed item on the same raw item.
            for (int i = first; i < first + n; ++i) {
              auto rdi = dataitem::NewRawDataItem(URLOf(name), dataitem::kGuestLinux, Bytes{'x'});
              auto es = sink.SaveRDI(Background(), *rdi);
              if (!es) return es.error();
              auto vm = dataitem::NewParsedDataItem(*rdi, "VM", Features(GuestFeatures(i)));
              if (!vm) return vm.error();
              if (Status st = (*es)->SavePDI(Background(), **vm); !st) return st;
              // BenchStore passes first = 0, 1000, … 9000, so the first five guest collections
              // have an application on every guest and the last five have none.
              if (i < kApps) {
                auto app = dataitem::NewParsedDataItem(
                    *rdi, "TomcatServer",
                    Features({{"Fingerprint-TomcatServerDirectory", "/opt/tomcat"},
                              {"TomcatServerDir", "/opt/tomcat"},
                              {"TomcatVersion", V("9.0.83")},
                              {"TomcatJavaVersion", V("17.0.9")}}));
                if (!app) return app.error();
                if (Status st = (*es)->SavePDI(Background(), **app); !st) return st;
                // The application is tied to its VM by a relation on their shared raw item. This
                // happens only after the application's parsed item has been saved.
                if (Status st = (*es)->SaveSelfRDIRelation(Background(), "VMOfTomcatServer"); !st)
                  return st;
              }
            }
            return Ok();
          }));
}

// The static flag makes the four registrations run once per process. BenchStore and the
// example-generator benchmark both call this before doing their work.
inline void RegisterOnce() {
  static const bool done = [] {
    rules::Register();
    assess::RegisterEvaluators();
    examples::Register();
    storebench::RegisterBenchURLs();
    return true;
  }();
  (void)done;
}

// The store is built on the first call and shared by every benchmark in the process. The pointer
// is never deleted, so the store lives until the process exits.
inline storebench::Store& BenchStore() {
  static storebench::Store* s = [] {
    RegisterOnce();
    auto* st = new storebench::Store();
    auto t0 = storebench::Clock::now();
    for (int vc = 0; vc < kVCenters; ++vc) SaveVCenter(*st, vc);
    // Ten guest collections of 1,000 cover VM indices 0 to 9999 once each, the same indices as the
    // platform VM items.
    for (int i = 0; i < kVMs; i += 1000) SaveGuests(*st, i, 1000);
    std::fprintf(stderr, "store built in %.0f ms, peak RSS %.0f MiB\n",
                 storebench::Ms(storebench::Clock::now() - t0), PeakRSSMiB());
    return st;
  }();
  return *s;
}

}  // namespace kavet::assessstore
