/*
 * Builds the VM inventory features from a stored VSphere VM data item. ExtractFeatures decodes the
 * payload with parseVMData, then runs every provider in the dispatch table against it with a
 * logger tagged by feature ID, and VMConfigFeatureExtractor passes that map to AddRecordPDI. The
 * firmware map, the performance counter names and the dispatch table are filled together by
 * fillTables, reached through InitTables from every accessor and from Register. Providers read
 * config(d) without checking, since parseVMData refuses items without one. Guest, runtime and
 * performance data stay optional, and each provider that needs them reports missing data itself.
 */
#include "featureextractors/vsphere/vmdata/vmdata.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/inventoryrecord.h"
#include "featureextractors/vsphere/guestos.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/osid.h"
#include "util/net/ip.h"
#include "util/net/mac.h"

namespace kavet::featureextractors::vmdata {

using features::Feature;
using features::FeaturePtr;

namespace {

// These three maps are filled together by fillTables and read only through fwMapping,
// vSphereMetricNames and DispatchTable.
std::map<std::string, features::FirmwareType, std::less<>> g_fwMapping;
std::map<std::string, features::PerformanceMetric, std::less<>> g_metricNames;
DispatchTableMap g_dispatch;

using inventoryrecord::NewFeature;

Error missing(std::string_view feature) { return features::NewErrorFeatureDataMissing(feature); }

// A provider that fails on the zero value of its getter's type.
template <class Getter>
featureProvider fromNonzeroValue(Getter get, std::string evidence,
                                 features::ConfidenceScore confidence) {
  // Compares the value with its type's default, so 0, an empty string or an empty path becomes an
  // error naming the evidence. For example, NumCPU 0 gives "empty or missing value in:
  // Config.Hardware.NumCPU".
  return [get = std::move(get), evidence = std::move(evidence), confidence](
             const VSphereVMData& d, const applogger::Logger&) -> Result<FeaturePtr> {
    auto v = get(d);
    if (v == decltype(v){}) return Errorf("empty or missing value in: %s", evidence);
    return NewFeature(std::move(v), evidence, confidence);
  };
}

const ConfigInfo& config(const VSphereVMData& d) { return *d.VM.Config; }  // checked by parseVMData

// ---- device kinds ----

bool IsEthernetCard(std::string_view kind) {
  // Kinds are schema types without their prefix, as Device stores them.
  static const std::set<std::string, std::less<>> kinds = {
      "VirtualE1000",   "VirtualE1000e",       "VirtualVmxnet",  "VirtualVmxnet2",
      "VirtualVmxnet3", "VirtualVmxnet3Vrdma", "VirtualPCNet32", "VirtualSriovEthernetCard"};
  return kinds.contains(kind);
}

bool IsSCSIController(std::string_view kind) {
  return kind == "VirtualBusLogicController" || kind == "VirtualLsiLogicController" ||
         kind == "VirtualLsiLogicSASController" || kind == "ParaVirtualSCSIController";
}

struct BackingRow {
  const char* type;
  bool disk_mode;
  bool compatibility_mode;
};

// Gives a backing's reported type and whether disk mode and compatibility mode apply to it. Other
// backings return null and set none of the three.
const BackingRow* Backing(std::string_view kind) {
  static const std::map<std::string, BackingRow, std::less<>> rows = {
      {"VirtualDiskFlatVer1BackingInfo", {"flat-v1", true, false}},
      {"VirtualDiskFlatVer2BackingInfo", {"flat-v2", true, false}},
      {"VirtualDiskSparseVer1BackingInfo", {"sesparse-v1", true, false}},
      {"VirtualDiskSparseVer2BackingInfo", {"sesparse-v2", true, false}},
      {"VirtualDiskSeSparseBackingInfo", {"sesparse", true, false}},
      {"VirtualDiskRawDiskMappingVer1BackingInfo", {"rdm-v1", true, true}},
      {"VirtualDiskRawDiskVer2BackingInfo", {"rdm-v2", false, false}},
      {"VirtualDiskLocalPMemBackingInfo", {"pmem", true, false}},
  };
  auto it = rows.find(kind);
  return it == rows.end() ? nullptr : &it->second;
}

// Joins with newlines and adds no trailing one; an empty list gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- paths ----

// Go's path.Dir: everything before the last "/", cleaned.
std::string PathDir(std::string_view p) {
  // The slash stays in the prefix: "[ds1] vm/vm.vmx" hands "[ds1] vm/" to CleanSlashPath, and a
  // path without a slash hands it an empty string.
  size_t slash = p.rfind('/');
  return CleanSlashPath(slash == std::string_view::npos ? std::string_view()
                                                        : p.substr(0, slash + 1));
}

// ---- providers ----

Result<FeaturePtr> firmware(const VSphereVMData& d, const applogger::Logger&) {
  // Only "bios" and "efi" are in the map; any other value, including empty, fails through
  // GetFirmware.
  auto fw = GetFirmware(config(d).Firmware);
  if (!fw) return fw.error();
  return NewFeature(*fw, Sprintf("Config.Firmware = %s", config(d).Firmware), 5);
}

Result<FeaturePtr> powerState(const VSphereVMData& d, const applogger::Logger&) {
  // No runtime reads as an empty state, which ConvertPowerStateToStatus rejects.
  const std::string state = d.VM.Runtime ? d.VM.Runtime->PowerState : std::string();
  auto status = ConvertPowerStateToStatus(state);
  if (!status) return status.error();
  return NewFeature(*status, Sprintf("VMInfo.Runtime.PowerState = %s", state), 5);
}

Result<FeaturePtr> toolsVersion(const VSphereVMData& d, const applogger::Logger&) {
  if (!config(d).ToolsVersion) return missing(features::kGuestToolsVersion);
  // Confidence is 0 for this feature.
  return NewFeature(*config(d).ToolsVersion, "Config.Tools.ToolsVersion", 0);
}

Result<FeaturePtr> nics(const VSphereVMData& d, const applogger::Logger& log) {
  features::NICsCollection list = features::NICsCollection::Empty();
  std::vector<std::string> evidence;
  for (const VirtualDevice& dev : config(d).Device) {
    if (!IsEthernetCard(dev.Kind)) continue;
    // The evidence line is added before the MAC check, so cards dropped for a bad MAC still appear
    // in it.
    evidence.push_back(Sprintf("nic: mac=%s, key=%d", dev.MACAddress, dev.Key));
    auto mac = net::ParseMAC(dev.MACAddress);
    if (!mac) {
      log.Warning("Invalid MACAddress", "MACAddress", dev.MACAddress, "error", mac.error());
      continue;
    }
    // Without the guest's view or the card's connection state there is nothing to say about
    // its addresses or whether it is up.
    if (!d.VM.Guest || !dev.Connected) return missing(features::kNICs);
    // The return above ends the whole provider, so one such card makes NICs missing even when
    // other cards are fine.
    features::NIC nic;
    nic.Index = 0;
    nic.IsHardware = true;
    nic.MACAddress = std::move(*mac);
    nic.IsUp = *dev.Connected;
    // Only the first guest NIC whose DeviceConfigID equals the card's key is used; a card with no
    // match keeps an empty IP list.
    for (const GuestNicInfo& g : d.VM.Guest->Net) {
      if (g.DeviceConfigID != dev.Key) continue;
      // A present ipConfig, even an empty one, replaces the flat address list; addresses that do
      // not parse are skipped on both paths.
      if (g.IPConfig) {
        for (const GuestIPAddress& a : *g.IPConfig) {
          net::IP ip = net::ParseIP(a.IPAddress);
          if (ip.empty()) continue;
          features::IPDetails details;
          const bool v4 = !ip.To4().empty();
          // "dhcp" gives DHCP and "manual" gives static, and an IPv4 address with no origin also
          // counts as static. Any other origin, or IPv6 with no origin, leaves Assignment unset.
          if (a.Origin == "dhcp") {
            details.Assignment = features::IPAssignment("DHCP");
          } else if (a.Origin == "manual" || (a.Origin.empty() && v4)) {
            details.Assignment = features::IPAssignment("static");
          }
          details.IP = std::move(ip);
          nic.IPs.push_back(std::move(details));
        }
      } else {
        for (const std::string& text : g.IPAddress) {
          net::IP ip = net::ParseIP(text);
          if (ip.empty()) continue;
          features::IPDetails details;
          details.IP = std::move(ip);
          nic.IPs.push_back(std::move(details));
        }
      }
      break;
    }
    list.push_back(std::move(nic));
  }
  // NICs carry confidence 3.
  return NewFeature(std::move(list), JoinLines(evidence), 3);
}

Result<FeaturePtr> guestOS(const VSphereVMData& d, const applogger::Logger& log) {
  if (!d.VM.Guest) return missing(features::kGuestOS);
  const GuestInfo& g = *d.VM.Guest;
  // The guest's own values win, and config values fill in only where the guest's are empty.
  const std::string guestID = !g.GuestID.empty() ? g.GuestID : config(d).GuestID;
  const std::string fullName = !g.GuestFullName.empty() ? g.GuestFullName : config(d).GuestFullName;
  const vsphere::ParsedGuestOSID parsed = vsphere::parseGuestOSID(guestID);
  const std::string family = vsphere::findGuestOSFamily(parsed.OSID, guestID, &d.Record, log);
  // The OS ID comes from the full name first and falls back to the guest ID.
  features::OSID id = features::DetectOSID(fullName);
  if (id.empty()) id = features::DetectOSID(guestID);
  features::GuestOSType os;
  os.Family = features::OSFamily(family);
  os.ID = std::move(id);
  os.Name = fullName;
  os.Is64Bit = parsed.Is64Bit;
  os.Version = parsed.Version;
  return NewFeature(std::move(os),
                    Sprintf("Config.GuestId = %s\nConfig.GuestFullName = %s", guestID, fullName),
                    family.empty() ? 1 : 3);
}

features::DiskInfo getDiskInfo(const VirtualDevice& disk, const std::vector<VirtualDevice>& all) {
  features::DiskInfo info;
  info.SizeBytes = disk.CapacityInBytes;
  // Controller key, then unit number (0 when absent): controller 1000, unit 2 gives "disk-1000-2".
  info.ID = Sprintf("disk-%d-%d", disk.ControllerKey, disk.UnitNumber.value_or(0));
  info.Name = GetDiskName(disk.Label.value_or(std::string()), disk.CapacityInBytes);
  info.InterfaceType = features::DiskInterfaceType("unknown");
  // The first device whose key equals the disk's controller key decides. No match, or a match of
  // another kind, leaves "unknown".
  for (const VirtualDevice& c : all) {
    if (c.Key != disk.ControllerKey) continue;
    if (c.Kind == "VirtualAHCIController") {
      info.InterfaceType = features::DiskInterfaceType("sata");
    } else if (c.Kind == "VirtualIDEController") {
      info.InterfaceType = features::DiskInterfaceType("ide");
    } else if (IsSCSIController(c.Kind)) {
      info.InterfaceType = features::DiskInterfaceType("scsi");
      // Only an exact "noSharing" counts as unshared, so an empty sharedBus marks the disk shared.
      info.IsShared = c.SharedBus != "noSharing";
    }
    break;
  }
  if (const BackingRow* b = Backing(disk.BackingKind)) {
    info.BackingType = features::DiskBackingType(b->type);
    if (b->disk_mode) info.DiskMode = disk.DiskMode;
    if (b->compatibility_mode) info.CompatibilityMode = disk.CompatibilityMode;
  }
  return info;
}

Result<FeaturePtr> disks(const VSphereVMData& d, const applogger::Logger&) {
  features::DiskInfosCollection list = features::DiskInfosCollection::Empty();
  std::vector<std::string> evidence;
  std::set<int32_t> keys;
  const std::vector<VirtualDevice>& devices = config(d).Device;
  for (const VirtualDevice& dev : devices) {
    // Only VirtualDisk entries become disks; the other devices serve only for the controller
    // lookup.
    if (dev.Kind != "VirtualDisk") continue;
    if (!keys.insert(dev.Key).second) continue;  // the first disk with a key wins
    features::DiskInfo info = getDiskInfo(dev, devices);
    evidence.push_back(Sprintf("%s - %s", info.ID, info.Name));
    list.push_back(std::move(info));
  }
  return NewFeature(std::move(list), JoinLines(evidence), 5);
}

Result<FeaturePtr> partitions(const VSphereVMData& d, const applogger::Logger&) {
  // An empty guest disk list counts as missing, whereas disks and media devices return an empty
  // collection.
  if (!d.VM.Guest || d.VM.Guest->Disk.empty()) return missing(features::kPartitions);
  features::ListOf<features::DiskPartitionInfo> list;
  for (const GuestDiskInfo& g : d.VM.Guest->Disk) {
    features::DiskPartitionInfo p;
    p.CapacityBytes = g.Capacity;
    p.FreeBytes = g.FreeSpace;
    p.MountPoint = g.DiskPath;
    list.push_back(std::move(p));
  }
  return NewFeature(std::move(list), "vm.Guest.Disk", 5);
}

std::optional<features::MediaDevice> getMediaDevice(const VirtualDevice& dev) {
  const char* type = dev.Kind == "VirtualCdrom"    ? "cdrom"
                     : dev.Kind == "VirtualFloppy" ? "floppy"
                                                   : nullptr;
  if (type == nullptr) return std::nullopt;
  // A VirtualCdrom with key 3002 gives the ID "cdrom-3002" and media type cdrom.
  return features::MediaDevice{Sprintf("%s-%d", type, dev.Key), dev.Label.value_or(std::string()),
                               features::MediaType(type)};
}

Result<FeaturePtr> mediaDevices(const VSphereVMData& d, const applogger::Logger&) {
  features::MediaDevicesCollection list = features::MediaDevicesCollection::Empty();
  std::vector<std::string> ids;
  for (const VirtualDevice& dev : config(d).Device) {
    auto m = getMediaDevice(dev);
    if (!m) continue;
    ids.push_back(m->ID);
    list.push_back(std::move(*m));
  }
  return NewFeature(std::move(list), JoinLines(ids), 5);
}

Result<FeaturePtr> ipAddresses(const VSphereVMData& d, const applogger::Logger& log) {
  if (!d.VM.Guest) return missing(features::kIPAddresses);
  struct Entry {
    std::string text;
    bool v4;
    net::IP ip;
  };
  std::vector<Entry> found;
  for (const GuestNicInfo& g : d.VM.Guest->Net) {
    // Only connected NICs contribute, through their flat address lists; duplicates across NICs are
    // kept.
    if (!g.Connected) continue;
    for (const std::string& text : g.IPAddress) {
      net::IP ip = net::ParseIP(text);
      if (ip.empty()) {
        log.Warning("invalid IP address", "ip", text, "vm", d.VM.Name);
        continue;
      }
      // The sort key is the parsed address's own text, so the primary matches only when written in
      // that same form.
      found.push_back({ip.String(), !ip.To4().empty(), std::move(ip)});
    }
  }
  const std::string& primary = d.VM.Guest->IPAddress;
  // Orders the primary address first, then IPv4 before IPv6, then by text.
  std::stable_sort(found.begin(), found.end(), [&](const Entry& a, const Entry& b) {
    const bool pa = a.text == primary, pb = b.text == primary;
    if (pa != pb) return pa;
    if (a.v4 != b.v4) return a.v4;
    return a.text < b.text;
  });
  features::IPAddressesCollection list = features::IPAddressesCollection::Empty();
  for (Entry& e : found) list.push_back(std::move(e.ip));
  return NewFeature(std::move(list), "vm.Guest.Net", 5);
}

// One converted value of a counter: hundredths of a percent to 0..100, else negatives to 0.
double Convert(features::PerformanceMetric m, int64_t v) {
  // CPU and memory come in hundredths of a percent: 4250 becomes 42.5, and values are clamped to
  // 0..100. Other counters only have negatives raised to 0.
  if (m == kCPU || m == kMemory) return std::clamp(static_cast<double>(v) / 100.0, 0.0, 100.0);
  return v < 0 ? 0.0 : static_cast<double>(v);
}

Result<features::ListOf<features::InventoryPerfSample>> entityMetricToSamples(
    const EntityMetric& m) {
  const size_t n = m.SampleTimes.size();
  features::ListOf<features::InventoryPerfSample> samples;
  samples.reserve(n);
  // One sample per timestamp, in stored order, each starting with no metrics.
  for (const Time& t : m.SampleTimes) samples.push_back({t, features::PerformanceMetrics::Empty()});

  // Per metric: the "" instance when the entity metric has one for that counter, else the sum of
  // all instances position by position (values converted first). Values beyond the sample list
  // have no sample and are dropped.
  struct Acc {
    bool whole = false;  // the "" instance was seen: it alone counts
    std::vector<double> sum;
    std::vector<bool> set;
  };
  std::map<features::PerformanceMetric, Acc> acc;
  for (const MetricSeries& s : m.Series) {
    auto it = vSphereMetricNames().find(s.Name);
    if (it == vSphereMetricNames().end()) {
      // An unknown counter name fails this entity and, through vspherePerformance, the whole
      // feature.
      return Error(std::make_shared<UnsupportedMetricError>(s.Name));
    }
    const features::PerformanceMetric metric = it->second;
    Acc& a = acc[metric];
    if (s.Instance.empty()) {
      if (a.whole) continue;  // a second "" series: the first one counts
      // A "" series arriving after named instances discards their sums.
      a = Acc{};              // drops what other instances added
      a.whole = true;
    } else if (a.whole) {
      continue;
    }
    a.sum.resize(n, 0.0);
    a.set.resize(n, false);
    // Values past the sample count are dropped, and shorter series leave later positions unset.
    // With 3 times, net instances "0" [10,20] and "1" [5,5,5] give 15, 25 and 5.
    const size_t k = std::min(n, s.Value.size());
    for (size_t i = 0; i < k; ++i) {
      a.sum[i] += Convert(metric, s.Value[i]);
      a.set[i] = true;
    }
  }
  for (auto& [metric, a] : acc) {
    for (size_t i = 0; i < a.sum.size(); ++i) {
      // A position that no series covered gets no entry for this metric.
      if (!a.set[i]) continue;
      double v = a.sum[i];
      // Summed instances are clamped again: two CPU series at 8000 give 80 + 80, reported as 100.
      if (metric == kCPU || metric == kMemory) v = std::clamp(v, 0.0, 100.0);
      // The metrics come in key order: each one goes last.
      samples[i].Metrics.emplace_hint(samples[i].Metrics.end(), metric, v);
    }
  }
  return samples;
}

Result<FeaturePtr> vspherePerformance(const VSphereVMData& d, const applogger::Logger&) {
  // Samples of all entities are concatenated in order; no entity at all means missing data.
  if (d.Performance.empty()) return missing(features::kInventoryPerfSamples);
  features::ListOf<features::InventoryPerfSample> all =
      features::ListOf<features::InventoryPerfSample>::Empty();
  for (const EntityMetric& m : d.Performance) {
    auto samples = entityMetricToSamples(m);
    if (!samples) return samples.error();
    for (auto& s : *samples) all.push_back(std::move(s));
  }
  return NewFeature(std::move(all), "", 5);
}

void fillTables() {
  // Lookups are exact, so "BIOS" is unknown.
  g_fwMapping = {{"bios", features::FirmwareType("bios")}, {"efi", features::FirmwareType("efi")}};
  g_metricNames = {
      {"cpu.usage.average", kCPU},
      {"mem.usage.average", kMemory},
      {"virtualDisk.numberReadAveraged.average", kDiskRead},
      {"virtualDisk.numberWriteAveraged.average", kDiskWrite},
      {"net.received.average", kNetworkIngress},
      {"net.transmitted.average", kNetworkEgress},
  };
  namespace f = features;
  const std::pair<std::string_view, featureProvider> rows[] = {
      {f::kLogicalCPUCount,
       fromNonzeroValue([](const VSphereVMData& d) { return config(d).NumCPU; },
                        "Config.Hardware.NumCPU", 5)},
      {f::kRAMSize,
       fromNonzeroValue(
           [](const VSphereVMData& d) { return int64_t{config(d).MemoryMB} * 1048576; },
           "Config.Hardware.MemoryMB", 5)},
      {f::kFirmware, firmware},
      {f::kNICs, nics},
      {f::kGuestOS, guestOS},
      {f::kVMName, fromNonzeroValue([](const VSphereVMData& d) { return d.VM.Name; }, "Name", 5)},
      {f::kInstanceStatus, powerState},
      {f::kBIOSUUID,
       fromNonzeroValue([](const VSphereVMData& d) { return config(d).UUID; }, "Config.Uuid", 5)},
      {f::kPlatform, fromNonzeroValue([](const VSphereVMData&) { return f::kPlatformVMware; },
                                      "Collection level", 5)},
      {f::kPlatformVMID,
       fromNonzeroValue([](const VSphereVMData& d) { return config(d).InstanceUUID; },
                        "Collection level", 5)},
      {f::kVMMORef,
       fromNonzeroValue([](const VSphereVMData& d) { return d.VM.Self.Value; }, "Self.Value", 5)},
      {f::kGuestToolsVersion, toolsVersion},
      {f::kDisks, disks},
      {f::kPartitions, partitions},
      {f::kMediaDevices, mediaDevices},
      {f::kVSphereStoragePath,
       fromNonzeroValue([](const VSphereVMData& d) { return PathDir(config(d).VMPathName); },
                        "Config.Files.VmPathName", 5)},
      {f::kIPAddresses, ipAddresses},
      {f::kInventoryPath, fromNonzeroValue([](const VSphereVMData& d) { return d.InventoryPath; },
                                           "Queried from VCenter", 5)},
      {f::kInventoryPerfSamples, vspherePerformance},
  };
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}
const std::map<std::string, features::FirmwareType, std::less<>>& fwMapping() {
  InitTables();
  return g_fwMapping;
}
const std::map<std::string, features::PerformanceMetric, std::less<>>& vSphereMetricNames() {
  InitTables();
  return g_metricNames;
}

std::string UnsupportedMetricError::Message() const {
  return Sprintf("received an unsupported metric %q", Name);
}

std::string GetDiskName(std::string_view label, int64_t size) {
  const uint64_t n = static_cast<uint64_t>(size);
  std::string text;
  // Sizes under 10 bytes are printed as a plain byte count.
  if (n < 10) {
    text = Sprintf("%d B", n);
  } else {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t e = 0;
    double div = 1;
    // Finds the largest power of 1024 not above the size, stopping at EiB.
    while (e + 1 < std::size(kUnits) && static_cast<double>(n) >= div * 1024) {
      div *= 1024;
      ++e;
    }
    const double v = std::floor(static_cast<double>(n) / div * 10 + 0.5) / 10;
    // Rounds to one decimal, keeps the decimal below 10 and drops it from 10 up: 1610612736 gives
    // "1.5 GiB" and 10737418240 gives "10 GiB".
    text = v < 10 ? Sprintf("%.1f %s", v, kUnits[e]) : Sprintf("%.0f %s", v, kUnits[e]);
  }
  return Sprintf("%s (%s)", label, text);
}

Result<features::FirmwareType> GetFirmware(std::string_view firmware) {
  auto it = fwMapping().find(firmware);
  if (it == fwMapping().end()) return Errorf("unknown firmware type: %s", firmware);
  return it->second;
}

Result<features::InstanceStatusType> ConvertPowerStateToStatus(std::string_view power_state) {
  // "suspended" counts as off; any other state, including empty, is an error.
  if (power_state == "poweredOn") return features::InstanceStatusType("on");
  if (power_state == "poweredOff" || power_state == "suspended") {
    return features::InstanceStatusType("off");
  }
  return Errorf("unrecognised VM status %q", power_state);
}

Result<dataitem::FeatureOrErrorMap> ExtractFeatures(std::span<const uint8_t> raw,
                                                    const applogger::Logger& log) {
  auto d = parseVMData(raw);
  // A decoding failure becomes the whole result, and no provider runs.
  if (!d) return d.error();
  const applogger::Logger child = log.WithName("VMConfigFE");
  return inventoryrecord::RunTableWith(DispatchTable(), [&](const auto& id, const auto& provider) {
    // Each provider gets the decoded data and a logger tagged with its feature ID.
    return provider(*d, child.WithValues("featureID", id));
  });
}

Status VMConfigFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                                ExtractionResult& result) {
  // Logging goes to the context's logger, or is discarded when the context has none.
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("VSphereVMAE");
  return inventoryrecord::AddRecordPDI(rdi, ExtractFeatures(rdi.Data, log), result);
}

void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kVSphereVMData, kExtractorName, VMConfigFeatureExtractor);
}

}  // namespace kavet::featureextractors::vmdata
