// The vSphere VM data extractor on one stored VM item of the largest usual kind: 4 disks,
// 2 NICs and 4 historical intervals x 6 counters x 1,024 samples, in the collector's stored form
// (gzip up to a sync flush). Items per second on one thread are VMs per second per core; gunzip
// plus the XML parse, the stored-form reader (its element tree) and the typed view are floors.
// Usage: vsphere_extract_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "base/format.h"
#include "featureextractors/vsphere/guestos.h"
#include "featureextractors/vsphere/vmdata/vmdata.h"
#include "logging/applogger/applogger.h"
#include "sorvicontracts/vspherevmdata.h"

using namespace kavet;
namespace vmdata = featureextractors::vmdata;

namespace {

std::string Device(const std::string& kind, int key, const std::string& inner) {
  return Sprintf("<device xsi:type=\"%s\"><key>%d</key>%s</device>", kind, key, inner);
}

// Builds one VM item as XML: configuration, devices and guest data, then four Performance blocks
// of 6 counters with `samples` values each. A fixed seed makes every call with the same count
// return the same text.
std::string VMXML(int samples) {
  // Key 1000 is the controller that every disk's controllerKey points at.
  std::string devices =
      Device("ParaVirtualSCSIController", 1000, "<sharedBus>noSharing</sharedBus>");
  for (int i = 0; i < 4; ++i) {
    // Disks get keys 2000 to 2003 and unit numbers 0 to 3. Each capacity is 40 << 30 = 42949672960
    // bytes, the same figure as the guest disk's capacity below.
    devices += Device(
        "VirtualDisk", 2000 + i,
        Sprintf("<deviceInfo><label>Hard disk %d</label></deviceInfo><backing "
                "xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>[ds1] web01/web01_%d.vmdk"
                "</fileName><diskMode>persistent</diskMode></backing><controllerKey>1000"
                "</controllerKey><unitNumber>%d</unitNumber><capacityInBytes>%d</capacityInBytes>",
                i + 1, i, i, int64_t{40} << 30));
  }
  // Guest network entries. Each deviceConfigId equals a NIC key (4000 + i), which ties the guest
  // addresses to the virtual devices.
  std::string nets;
  for (int i = 0; i < 2; ++i) {
    // The MAC's last octet is the NIC index in two digits, giving 00 and 01.
    devices += Device("VirtualVmxnet3", 4000 + i,
                      Sprintf("<macAddress>00:50:56:aa:bb:%02d</macAddress><connectable>"
                              "<connected>true</connected></connectable>",
                              i));
    nets += Sprintf(
        "<net><connected>true</connected><ipAddress>10.0.%d.5</ipAddress><ipAddress>fe80::%d"
        "</ipAddress><deviceConfigId>%d</deviceConfigId><ipConfig><ipAddress><ipAddress>10.0.%d.5"
        "</ipAddress><origin>dhcp</origin></ipAddress></ipConfig></net>",
        i, i + 1, 4000 + i, i);
  }
  std::string xml =
      "<VSphereVMData><VMInfo><self type=\"VirtualMachine\">vm-42</self><name>web01</name>"
      "<config xsi:type=\"VirtualMachineConfigInfo\"><uuid>4211aa</uuid><instanceUuid>5011bb"
      "</instanceUuid><guestId>rhel8_64Guest</guestId><guestFullName>Red Hat Enterprise Linux 8 "
      "(64-bit)</guestFullName><firmware>efi</firmware><hardware><numCPU>4</numCPU><memoryMB>8192"
      "</memoryMB>" +
      devices +
      "</hardware><tools><toolsVersion>12352</toolsVersion></tools><files><vmPathName>[ds1] "
      "web01/web01.vmx</vmPathName></files></config><guest><guestId>rhel8_64Guest</guestId>"
      "<guestFamily>linuxGuest</guestFamily><ipAddress>10.0.0.5</ipAddress>" +
      nets +
      "<disk><diskPath>/</diskPath><capacity>42949672960</capacity><freeSpace>1000</freeSpace>"
      "</disk></guest><runtime><powerState>poweredOn</powerState></runtime></VMInfo>"
      "<InventoryPath>/DC0/vm/web01</InventoryPath>";
  const char* counters[] = {"cpu.usage.average",
                            "mem.usage.average",
                            "virtualDisk.numberReadAveraged.average",
                            "virtualDisk.numberWriteAveraged.average",
                            "net.received.average",
                            "net.transmitted.average"};
  // Interval lengths in seconds; the last one is 43200.
  const int periods[] = {300, 1800, 7200, 86400 / 2};
  uint32_t seed = 7;
  for (int period : periods) {
    xml += "<Performance><entity type=\"VirtualMachine\">vm-42</entity>";
    for (int s = 0; s < samples; ++s) {
      // Samples step back from 1,800,000,000 by one period each. For example, at period 300 the
      // last of 1,024 samples is at 1,800,000,000 − 306,900.
      const int64_t t = 1'800'000'000 - int64_t{s} * period;
      xml += Sprintf("<sampleInfo><timestamp>%s</timestamp><interval>%d</interval></sampleInfo>",
                     FormatRFC3339(Time::FromUnix(t)), period);
    }
    for (const char* c : counters) {
      xml += Sprintf("<value><name>%s</name><instance></instance>", c);
      for (int s = 0; s < samples; ++s) {
        // A linear congruential step with a fixed start of 7, shared across all intervals and
        // counters. The values differ from series to series but are the same on every run.
        seed = seed * 1103515245 + 12345;
        // Shifting out the low 8 bits skips the generator's short-cycle bits; the modulo keeps
        // values in 0 to 9999.
        xml += Sprintf("<value>%d</value>", (seed >> 8) % 10000);
      }
      xml += "</value>";
    }
    xml += "</Performance>";
  }
  return xml + "</VSphereVMData>";
}

// By samples per series: 1,024 (the target case), and 256, about what a vCenter keeps per
// interval at its default statistics levels.
struct Item {
  // The generated XML, used by the floor's buffer size and reported as xml_KB.
  std::string xml;
  // The item in stored form, produced by Marshal; every benchmark reads this.
  Bytes stored;
};
// Builds each sample count's item once and caches it. Benchmarks call this before their loops, so
// generation and marshalling are never timed. std::map nodes do not move, so returned references
// stay valid.
const Item& Of(int samples) {
  static std::map<int, Item> items;
  auto it = items.find(samples);
  if (it != items.end()) return it->second;
  Item item;
  item.xml = VMXML(samples);
  sorvicontracts::VSphereVMData d;
  // Round-trips through the contract type: the raw XML goes in, and Marshal yields the stored
  // bytes. The program aborts rather than benchmark an item the reader rejects.
  if (!d.Unmarshal(Bytes(item.xml.begin(), item.xml.end()))) std::abort();
  auto gz = d.Marshal();
  if (!gz) std::abort();
  item.stored = std::move(*gz);
  return items.emplace(samples, std::move(item)).first->second;
}

void Report(benchmark::State& state, const Item& item) {
  // One item is one VM per iteration. Bytes are counted on the compressed stored size, not the
  // XML.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(item.stored.size()));
  state.counters["stored_KB"] = item.stored.size() / 1024.0;
  state.counters["xml_KB"] = item.xml.size() / 1024.0;
}

// The floor: inflating the payload and parsing the XML, nothing kept.
void BM_Floor_GunzipAndParse(benchmark::State& state) {
  const Item& item = Of(static_cast<int>(state.range(0)));
  // Sized a little above the known XML length, so a single inflate call writes the whole document.
  std::string xml(item.xml.size() + 64, '\0');
  for (auto _ : state) {
    z_stream z{};
    // A window of 15 bits plus 16 tells zlib to expect a gzip header.
    inflateInit2(&z, 16 + 15);
    z.next_in = const_cast<Bytef*>(item.stored.data());
    z.avail_in = static_cast<uInt>(item.stored.size());
    z.next_out = reinterpret_cast<Bytef*>(xml.data());
    z.avail_out = static_cast<uInt>(xml.size());
    // The payload stops at a sync flush with no stream end, so one inflate with Z_SYNC_FLUSH is
    // used. total_out then holds the inflated length.
    inflate(&z, Z_SYNC_FLUSH);
    const size_t n = z.total_out;
    inflateEnd(&z);
    // In-place parsing rewrites the buffer, but the next iteration's inflate overwrites it again
    // first.
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer_inplace(
        xml.data(), n,
        pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single));
  }
  Report(state, item);
}
// Each Arg becomes state.range(0), the samples per series.
BENCHMARK(BM_Floor_GunzipAndParse)->Arg(1024)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_StoredFormReader(benchmark::State& state) {
  const Item& item = Of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sorvicontracts::VSphereVMData d;
    // Unmarshal builds owned copies; the tree case below measures the same input without them.
    benchmark::DoNotOptimize(d.Unmarshal(item.stored));
  }
  Report(state, item);
}
BENCHMARK(BM_StoredFormReader)->Arg(1024)->Arg(256)->Unit(benchmark::kMillisecond);

// The reader's element tree without owned copies, which the typed view is built on.
void BM_StoredFormTree(benchmark::State& state) {
  const Item& item = Of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sorvicontracts::VSphereVMDataTree t;
    benchmark::DoNotOptimize(t.Parse(item.stored));
  }
  Report(state, item);
}
BENCHMARK(BM_StoredFormTree)->Arg(1024)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_TypedView(benchmark::State& state) {
  const Item& item = Of(static_cast<int>(state.range(0)));
  // The typed view over the stored bytes, which the extractor reads features from.
  for (auto _ : state) benchmark::DoNotOptimize(vmdata::parseVMData(item.stored));
  Report(state, item);
}
BENCHMARK(BM_TypedView)->Arg(1024)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ExtractFeatures(benchmark::State& state) {
  // Table set-up happens here, outside the timed loop.
  featureextractors::vsphere::InitGuestOSTables();
  vmdata::InitTables();
  const applogger::Logger log = applogger::Discard();
  const Item& item = Of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = vmdata::ExtractFeatures(item.stored, log);
    // A failed extraction or any map size other than 19 marks the run as an error instead of
    // timing it.
    if (!m || m->size() != 19) state.SkipWithError("extraction failed");
    benchmark::DoNotOptimize(m);
  }
  Report(state, item);
}
BENCHMARK(BM_ExtractFeatures)->Arg(1024)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
