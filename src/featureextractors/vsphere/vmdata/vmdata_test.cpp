// The vSphere VM data extractor: the committed fixture (written by the vCenter collector from
// the vCenter peer), then hand-made records for each provider's cases, the performance series
// and the decoding failures.
#include "featureextractors/vsphere/vmdata/vmdata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "base/format.h"
#include "featureextractors/vsphere/guestos.h"
#include "fitassessment/features/feature_ids.h"
#include "sorvicontracts/vspherevmdata.h"

namespace kavet::featureextractors::vmdata {
namespace {

namespace f = features;

// Reads the whole file in binary mode into Bytes. A missing file gives an empty buffer rather than
// an error, which is why the fixture test asserts non-empty before decoding.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the characters one by one, so an XML string can go through the same byte-span path as the
// stored gzip fixture.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The outcome of one extraction, by feature.
struct Got {
  // One entry per provider in DispatchTable, keyed by feature ID. Each entry holds either a
  // feature or the error that prevented it.
  dataitem::FeatureOrErrorMap m;

  // Returns the feature half of the entry, or nullptr when the provider failed. A missing key is
  // itself recorded as a test failure, because every provider is expected to leave an entry.
  f::FeaturePtr Feature(std::string_view id) const {
    auto it = m.find(id);
    if (it == m.end()) {
      ADD_FAILURE() << "no entry " << id;
      return nullptr;
    }
    return it->second->Get().first;
  }
  // Gives "no entry" for a missing key and an empty string when the entry holds no error. Tests
  // can therefore compare the text directly without first checking for presence.
  std::string Err(std::string_view id) const {
    auto it = m.find(id);
    if (it == m.end()) return "no entry";
    Error e = it->second->Get().second;
    return e ? e.Message() : std::string();
  }
  // Fails and returns a default T both when the provider failed and when the feature holds another
  // type. A wrong type is reported by its TypeName, so a mismatch between a test and a provider
  // shows up as text rather than a crash.
  template <class T>
  T Value(std::string_view id) const {
    f::FeaturePtr p = Feature(id);
    if (p == nullptr) {
      ADD_FAILURE() << id << " failed: " << Err(id);
      return T{};
    }
    const T* v = p->Value.Get<T>();
    if (v == nullptr) {
      ADD_FAILURE() << id << " has type " << p->Value.TypeName();
      return T{};
    }
    return *v;
  }
};

// Runs the whole extraction with a discarding logger and expects decoding to succeed. On failure
// it returns an empty map, so each later lookup fails with "no entry" instead of touching an empty
// Result.
Got Extract(std::span<const uint8_t> raw) {
  auto m = ExtractFeatures(raw, applogger::Discard());
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return Got{m ? std::move(*m) : dataitem::FeatureOrErrorMap{}};
}
// Overload for hand-made XML records. It feeds their bytes through the same path as the gzip
// fixture.
Got Extract(std::string_view xml) { return Extract(ToBytes(xml)); }

// ---- hand-made records (plain XML, which the reader accepts like the stored gzip form) ----

struct Parts {
  // Appended inside config after files, so extra config children sit after every fixed one.
  std::string config_extra;  // more config children
  std::string devices;       // device elements
  // Optional so that NoGuest can drop the whole guest element. The default guest carries one "/"
  // disk of 1000 bytes with 400 free, which PlainFeatures reads as the first partition.
  std::optional<std::string> guest =
      "<guestId>rhel8_64Guest</guestId>"
      "<guestFullName>Red Hat Enterprise Linux 8 (64-bit)</guestFullName>"
      "<guestFamily>linuxGuest</guestFamily>"
      "<disk><diskPath>/</diskPath><capacity>1000</capacity>"
      "<freeSpace>400</freeSpace></disk>";
  // Replaced whole by some tests: an empty string drops the tools element, and "<tools></tools>"
  // keeps it without a version.
  std::string tools = "<tools><toolsVersion>12352</toolsVersion></tools>";
  // Kept as text so a decoding test can put a non-number here and reach the integer error.
  std::string memory = "8192";
  // The storage path feature is the directory of this value: "[ds1] web01/web01.vmx" gives "[ds1]
  // web01".
  std::string vm_path = "[ds1] web01/web01.vmx";
  // Empty by default, so records without it have no Performance block and InventoryPerfSamples
  // reports missing data.
  std::string perf;

  // One field changed; the rest as above.
  template <class T>
  static Parts With(T Parts::*field, T value) {
    // Starts from every default and overwrites just the one member through the member pointer.
    // Each case therefore differs from the standard record in a single field.
    Parts p;
    p.*field = std::move(value);
    return p;
  }
};

// Builds a VSphereVMData document with the fixed identity "vm-42"/"web01", uuid "4211aa",
// instanceUuid "5011bb", 4 CPUs and efi firmware. Only the Parts members vary.
std::string Record(const Parts& p) {
  std::string xml =
      "<VSphereVMData><VMInfo><self type=\"VirtualMachine\">vm-42</self><name>web01</name>"
      "<config xsi:type=\"VirtualMachineConfigInfo\"><uuid>4211aa</uuid>"
      "<instanceUuid>5011bb</instanceUuid><guestId>rhel8_64Guest</guestId>"
      "<guestFullName>Red Hat Enterprise Linux 8 (64-bit)</guestFullName><firmware>efi</firmware>"
      "<hardware><numCPU>4</numCPU><memoryMB>" +
      p.memory + "</memoryMB>" + p.devices + "</hardware>" + p.tools + "<files><vmPathName>" +
      p.vm_path + "</vmPathName></files>" + p.config_extra + "</config>";
  // The guest element is written only when present. Without it, the features that read guest data
  // report missing data.
  if (p.guest) xml += "<guest>" + *p.guest + "</guest>";
  // Runtime is always poweredOn and the inventory path always "/DC0/vm/web01". Performance blocks
  // follow InventoryPath as siblings of VMInfo.
  xml +=
      "<runtime><powerState>poweredOn</powerState></runtime></VMInfo>"
      "<InventoryPath>/DC0/vm/web01</InventoryPath>" +
      p.perf + "</VSphereVMData>";
  return xml;
}

// Used by the "no guest" case so that a card still exists while guest data is absent. NICs then
// fails for want of guest data, not for want of a card.
Parts NoGuest(std::string devices) {
  Parts p;
  p.devices = std::move(devices);
  p.guest = std::nullopt;
  return p;
}

// The card key is what a guest net entry's deviceConfigId refers to. Passing nullopt for connected
// omits the connectable element altogether, which the "card without connectable" case turns into
// missing data for NICs.
std::string Card(const std::string& kind, int key, const std::string& mac,
                 std::optional<bool> connected = true) {
  std::string xml = Sprintf(
      "<device xsi:type=\"%s\"><key>%d</key><deviceInfo><label>Network "
      "adapter</label></deviceInfo><macAddress>%s</macAddress>",
      kind, key, mac);
  // Writes connectable only when a value is given; true or false then becomes the card's IsUp in
  // the NIC expectations.
  if (connected) {
    xml += Sprintf("<connectable><connected>%s</connected></connectable>",
                   *connected ? "true" : "false");
  }
  return xml + "</device>";
}

// An empty shared_bus leaves out the sharedBus element. Such a controller is compared against one
// that carries "noSharing" or "physicalSharing".
std::string Controller(const std::string& kind, int key, const std::string& shared_bus = "") {
  std::string xml = Sprintf("<device xsi:type=\"%s\"><key>%d</key>", kind, key);
  if (!shared_bus.empty()) xml += "<sharedBus>" + shared_bus + "</sharedBus>";
  return xml + "</device>";
}

// Every backing gets the same file name, "persistent" disk mode and "physicalMode" compatibility.
// The expected DiskInfos therefore show which backing kinds keep those values.
std::string Disk(int key, int controller, std::optional<int> unit, int64_t bytes,
                 const std::string& backing, const std::string& label = "Hard disk") {
  std::string xml = Sprintf(
      "<device xsi:type=\"VirtualDisk\"><key>%d</key><deviceInfo><label>%s</label></deviceInfo>"
      "<backing xsi:type=\"%s\"><fileName>[ds1] a.vmdk</fileName><diskMode>persistent</diskMode>"
      "<compatibilityMode>physicalMode</compatibilityMode></backing><controllerKey>%d"
      "</controllerKey>",
      key, label, backing, controller);
  // With no unit number the element is left out; the expectations show such a disk's ID ending in
  // "-0".
  if (unit) xml += Sprintf("<unitNumber>%d</unitNumber>", *unit);
  return xml + Sprintf("<capacityInBytes>%d</capacityInBytes></device>", bytes);
}

// deviceConfigId ties this guest net entry to the card of that key. ip_config, when given, is an
// ipConfig block whose entries the NICs feature prefers over the plain ipAddress list.
std::string Net(int key, bool connected, const std::vector<std::string>& ips,
                const std::string& ip_config = "") {
  std::string xml = Sprintf("<net><network>VM Network</network><connected>%s</connected>",
                            connected ? "true" : "false");
  for (const std::string& ip : ips) xml += "<ipAddress>" + ip + "</ipAddress>";
  // Written after the plain addresses and before ipConfig, in the element order the reader is fed
  // here.
  xml += Sprintf("<deviceConfigId>%d</deviceConfigId>", key);
  if (!ip_config.empty()) xml += "<ipConfig>" + ip_config + "</ipConfig>";
  return xml + "</net>";
}

// An empty origin leaves the origin element out. Each entry has prefix 24 and state "preferred",
// yet NICsAndTheirAddresses expects no Subnet on any IP.
std::string IPConfigEntry(const std::string& ip, const std::string& origin) {
  std::string xml = "<ipAddress><ipAddress>" + ip + "</ipAddress><prefixLength>24</prefixLength>";
  if (!origin.empty()) xml += "<origin>" + origin + "</origin>";
  return xml + "<state>preferred</state></ipAddress>";
}

// One counter series: the counter name, the instance ("" is the aggregate), and one value per
// sampleInfo by position.
struct Series {
  std::string name, instance;
  std::vector<int64_t> values;
};

// Writes one sampleInfo per timestamp, each with interval 300, then each series as a value element
// of numbered values. Values pair with timestamps by index.
std::string Perf(const std::vector<std::string>& times, const std::vector<Series>& series) {
  std::string xml = "<Performance><entity type=\"VirtualMachine\">vm-42</entity>";
  for (const std::string& t : times) {
    xml += "<sampleInfo><timestamp>" + t + "</timestamp><interval>300</interval></sampleInfo>";
  }
  for (const Series& s : series) {
    xml += "<value><name>" + s.name + "</name><instance>" + s.instance + "</instance>";
    for (int64_t v : s.values) xml += Sprintf("<value>%d</value>", v);
    xml += "</value>";
  }
  return xml + "</Performance>";
}

// Suite fixture. InitGuestOSTables runs before InitTables, and both run once before any test
// extracts.
class VMDataTest : public ::testing::Test {
 protected:
  // Per the header, InitTables is a no-op after its first call. Running it once per suite is
  // therefore enough and harmless if repeated.
  static void SetUpTestSuite() {
    vsphere::InitGuestOSTables();
    InitTables();
  }
};

// ---- the fixture the vCenter collector wrote ----

TEST_F(VMDataTest, CollectorFixtureGivesEveryFeature) {
  // KAVET_VMDATA_TESTDATA names the directory holding the stored gzip fixture.
  const Bytes raw = ReadFile(std::string(KAVET_VMDATA_TESTDATA) + "/vcsim-vm.xml.gz");
  ASSERT_FALSE(raw.empty()) << "fixture missing";
  sorvicontracts::VSphereVMData stored;
  ASSERT_TRUE(stored.Unmarshal(raw).has_value());
  ASSERT_TRUE(stored.VMInfo.has_value());

  // What the reader needs, by the agreed names.
  const sorvicontracts::XMLElement& vm = *stored.VMInfo;
  namespace x = sorvicontracts::vmxml;
  // Checks the element names the reader relies on before extracting. A change in the collector
  // then fails here, with a clear name, rather than in a provider.
  ASSERT_FALSE(vm.Children.empty());
  EXPECT_EQ(vm.Children[0].Name, x::kSelf);
  for (const char* name : {x::kName, x::kConfig, x::kGuest, x::kRuntime}) {
    EXPECT_NE(vm.Child(name), nullptr) << name;
  }
  const auto* memory = vm.Child(x::kConfig)->Child(x::kHardware)->Child(x::kMemoryMB);
  ASSERT_NE(memory, nullptr);

  Got got = Extract(raw);
  // Nineteen entries, equal to the DispatchTable size: each provider leaves exactly one entry, a
  // feature or an error.
  EXPECT_EQ(got.m.size(), 19u);
  EXPECT_EQ(DispatchTable().size(), 19u);
  // memoryMB is scaled by 1048576, so 8192 MB becomes 8,589,934,592 bytes.
  EXPECT_EQ(got.Value<int64_t>(f::kRAMSize), std::stoll(memory->Text) * 1048576);
  EXPECT_EQ(got.Value<std::string>(f::kVMMORef), vm.Child(x::kSelf)->Text);
  EXPECT_EQ(got.Value<std::string>(f::kVMName), vm.Child(x::kName)->Text);
  EXPECT_FALSE(got.Value<std::string>(f::kBIOSUUID).empty());
  EXPECT_FALSE(got.Value<std::string>(f::kPlatformVMID).empty());
  EXPECT_EQ(got.Value<std::string>(f::kInventoryPath).rfind("/DC0/vm/", 0), 0u);
  EXPECT_EQ(got.Value<f::PlatformType>(f::kPlatform), f::kPlatformVMware);
  // The simulator's VMs: "otherGuest", family "linuxGuest".
  const auto os = got.Value<f::GuestOSType>(f::kGuestOS);
  EXPECT_EQ(os.Family, f::OSFamily("Linux"));
  EXPECT_EQ(got.Feature(f::kGuestOS)->Confidence, 3u);
  EXPECT_FALSE(got.Value<f::NICsCollection>(f::kNICs).empty());
  EXPECT_FALSE(got.Value<f::DiskInfosCollection>(f::kDisks).empty());
  const auto samples = got.Value<f::ListOf<f::InventoryPerfSample>>(f::kInventoryPerfSamples);
  ASSERT_FALSE(samples.empty()) << got.Err(f::kInventoryPerfSamples);
  // One sample per sampleInfo of each interval. The simulator answers every counter with one
  // series under the instance "*" (the wildcard asked for) and leaves both virtual disk series
  // empty, so each sample holds the other four, converted by their rules.
  size_t infos = 0;
  // Counts sampleInfo children over every Performance block. The test expects one sample per
  // sampleInfo, across all intervals.
  for (const auto& p : stored.Performance) {
    for (const auto& c : p.Children) infos += c.Name == x::kSampleInfo;
  }
  EXPECT_EQ(samples.size(), infos);
  for (const f::InventoryPerfSample& s : samples) {
    // Exactly four metrics, since the two virtual disk series come back empty and add nothing. CPU
    // and memory are percentages, so both stay within 0 to 100.
    ASSERT_EQ(s.Metrics.size(), 4u);
    for (f::PerformanceMetric m : {kCPU, kMemory, kNetworkIngress, kNetworkEgress}) {
      ASSERT_TRUE(s.Metrics.contains(m));
      EXPECT_GE(s.Metrics.at(m), 0.0);
    }
    EXPECT_LE(s.Metrics.at(kCPU), 100.0);
    EXPECT_LE(s.Metrics.at(kMemory), 100.0);
  }
  for (const auto& [id, entry] : got.m) {
    // Partitions and IPAddresses may legitimately fail on the fixture; every other feature must be
    // produced.
    if (id == f::kPartitions || id == f::kIPAddresses) continue;  // the simulator may have none
    EXPECT_NE(entry->Get().first, nullptr) << id << ": " << got.Err(id);
  }
}

TEST_F(VMDataTest, ExtractorAddsOneVMItem) {
  // Record({}) is the all-defaults record. The extractor must add one VM parsed item with an empty
  // ParsedDataType and all 19 features.
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kVSphereVMData, ToBytes(Record({})));
  ExtractionResult result(rdi);
  ASSERT_TRUE(VMConfigFeatureExtractor(Background(), *rdi, result).has_value());
  ASSERT_EQ(result.PDIs().size(), 1u);
  EXPECT_EQ(result.PDIs()[0]->AssetType, dataitem::kAssetVM);
  EXPECT_EQ(result.PDIs()[0]->ParsedDataType, "");
  EXPECT_EQ(result.PDIs()[0]->Features.size(), 19u);

  // "{}" is not XML, so decoding fails. The extractor then returns the error and adds no parsed
  // item at all.
  auto bad = dataitem::NewRawDataItem(nullptr, dataitem::kVSphereVMData, ToBytes("{}"));
  ExtractionResult none(bad);
  EXPECT_FALSE(VMConfigFeatureExtractor(Background(), *bad, none).has_value());
  EXPECT_TRUE(none.PDIs().empty());
}

// ---- decoding ----

TEST_F(VMDataTest, DecodingFailures) {
  // A want ending in ": " is matched as a prefix and must be followed by more text. This keeps
  // parser-specific detail out of the expected strings.
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // whole text, or a prefix ending in ": "
  } cases[] = {
      {"not xml", "{\"json\":true}", "unmarshal vmData: "},
      {"empty", "", "unmarshal vmData: "},
      {"no VMInfo", "<VSphereVMData><InventoryPath>/a</InventoryPath></VSphereVMData>",
       "vm.Config is nil"},
      {"no config", "<VSphereVMData><VMInfo><name>a</name></VMInfo></VSphereVMData>",
       "vm,VMInfo.Config is nil"},
      {"bad number", Record(Parts::With<std::string>(&Parts::memory, "lots")),
       "unmarshal vmData: config.hardware.memoryMB: invalid integer \"lots\""},
      {"bad flag",
       Record(Parts::With<std::string>(&Parts::devices,
                                       "<device xsi:type=\"VirtualE1000\"><connectable><connected>"
                                       "maybe</connected></connectable></device>")),
       "unmarshal vmData: config.hardware.device.connectable.connected: invalid boolean \"maybe\""},
      {"bad time", Record(Parts::With<std::string>(&Parts::perf, Perf({"yesterday"}, {}))),
       "unmarshal vmData: Performance.sampleInfo.timestamp: "},
  };
  for (const Case& c : cases) {
    auto got = ExtractFeatures(ToBytes(c.data), applogger::Discard());
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string msg = got.error().Message();
    // Prefix mode: the message must start with want and be strictly longer, so some detail follows
    // the prefix.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << c.name << ": " << msg;
      EXPECT_GT(msg.size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
  }
}

// ---- conversions shared with the RVTools import ----

TEST_F(VMDataTest, Conversions) {
  struct DiskName {
    int64_t size;
    const char* want;
  } names[] = {
      {42'949'672'960, "Hard disk 1 (40 GiB)"},
      {1'610'612'736, "Hard disk 1 (1.5 GiB)"},
      {1'073'741'824, "Hard disk 1 (1.0 GiB)"},
      {5, "Hard disk 1 (5 B)"},
      {1536, "Hard disk 1 (1.5 KiB)"},
      {11'274'289'152, "Hard disk 1 (10 GiB)"},
      {12'348'030'976, "Hard disk 1 (12 GiB)"},
      {0, "Hard disk 1 (0 B)"},
      {-1, "Hard disk 1 (16 EiB)"},  // taken as unsigned
  };
  // Traced from the table: 11,274,289,152 bytes is 10.5 GiB and prints 10, while 12,348,030,976 is
  // 11.5 GiB and prints 12, so halves go to the even number. Values below 10 keep one decimal
  // ("1.0 GiB"), bytes are whole, and -1 read as unsigned is 2^64-1, shown as 16 EiB.
  for (const DiskName& c : names) EXPECT_EQ(GetDiskName("Hard disk 1", c.size), c.want) << c.size;

  // Firmware names match only in lowercase; "EFI" is rejected with its text in the message.
  EXPECT_EQ(*GetFirmware("bios"), f::FirmwareType("bios"));
  EXPECT_EQ(*GetFirmware("efi"), f::FirmwareType("efi"));
  EXPECT_EQ(GetFirmware("EFI").error().Message(), "unknown firmware type: EFI");

  EXPECT_EQ(*ConvertPowerStateToStatus("poweredOn"), f::InstanceStatusType("on"));
  EXPECT_EQ(*ConvertPowerStateToStatus("poweredOff"), f::InstanceStatusType("off"));
  // Suspended counts as off. Matching is case-sensitive, so "PoweredOn" is refused and quoted in
  // the error.
  EXPECT_EQ(*ConvertPowerStateToStatus("suspended"), f::InstanceStatusType("off"));
  EXPECT_EQ(ConvertPowerStateToStatus("PoweredOn").error().Message(),
            "unrecognised VM status \"PoweredOn\"");
}

// ---- the providers on a record with every device kind ----

TEST_F(VMDataTest, DevicesOfEveryKind) {
  // Builds one controller of each kind and disks on them. The second disk with key 2000 is
  // expected to be dropped, and the disk on the missing controller 4242 is kept with interface
  // "unknown".
  Parts p;
  p.devices =
      Controller("VirtualIDEController", 200) + Controller("VirtualAHCIController", 15000) +
      Controller("VirtualBusLogicController", 1000, "noSharing") +
      Controller("VirtualLsiLogicController", 1001, "physicalSharing") +
      Controller("VirtualLsiLogicSASController", 1002) +
      Controller("ParaVirtualSCSIController", 1003, "noSharing") +
      Controller("VirtualNVMEController", 31000) +
      Disk(2000, 1000, 0, 42'949'672'960, "VirtualDiskFlatVer2BackingInfo", "Hard disk 1") +
      Disk(2001, 1001, 1, 1'610'612'736, "VirtualDiskRawDiskMappingVer1BackingInfo") +
      Disk(2002, 1002, std::nullopt, 5, "VirtualDiskRawDiskVer2BackingInfo") +
      Disk(2003, 15000, 2, 1536, "VirtualDiskSeSparseBackingInfo") +
      Disk(2000, 1003, 9, 1, "VirtualDiskFlatVer1BackingInfo") +  // same key: dropped
      Disk(2004, 200, 0, 10, "VirtualDiskSparseVer1BackingInfo") +
      Disk(2005, 31000, 0, 10, "VirtualDiskSparseVer2BackingInfo") +
      Disk(2006, 1003, 3, 10, "VirtualDiskLocalPMemBackingInfo") +
      Disk(2007, 4242, 0, 10, "VirtualDiskFlatVer1BackingInfo") +  // no such controller
      Disk(2008, 1000, 4, 10, "VirtualDiskSomethingNewBackingInfo") +
      "<device xsi:type=\"VirtualCdrom\"><key>3002</key><deviceInfo><label>CD/DVD drive 1</label>"
      "</deviceInfo></device><device xsi:type=\"VirtualFloppy\"><key>8000</key><deviceInfo>"
      "<label>Floppy drive 1</label></deviceInfo></device><device xsi:type=\"VirtualCdrom\">"
      "<key>3003</key></device>";
  // The CD, floppy and keyless-label CD entries feed MediaDevices; the list has no Ethernet card.
  Got got = Extract(Record(p));

  // Disk IDs are "disk-<controllerKey>-<unitNumber>", and disks keep device order minus the
  // duplicate key. So nine of the ten disk elements survive.
  const auto disks = got.Value<f::DiskInfosCollection>(f::kDisks);
  struct Want {
    const char* id;
    const char* name;
    const char* iface;
    bool shared;
    const char* backing;
    const char* mode;
    const char* compat;
  } want[] = {
      {"disk-1000-0", "Hard disk 1 (40 GiB)", "scsi", false, "flat-v2", "persistent", ""},
      {"disk-1001-1", "Hard disk (1.5 GiB)", "scsi", true, "rdm-v1", "persistent", "physicalMode"},
      {"disk-1002-0", "Hard disk (5 B)", "scsi", true, "rdm-v2", "", ""},
      {"disk-15000-2", "Hard disk (1.5 KiB)", "sata", false, "sesparse", "persistent", ""},
      {"disk-200-0", "Hard disk (10 B)", "ide", false, "sesparse-v1", "persistent", ""},
      {"disk-31000-0", "Hard disk (10 B)", "unknown", false, "sesparse-v2", "persistent", ""},
      {"disk-1003-3", "Hard disk (10 B)", "scsi", false, "pmem", "persistent", ""},
      {"disk-4242-0", "Hard disk (10 B)", "unknown", false, "flat-v1", "persistent", ""},
      {"disk-1000-4", "Hard disk (10 B)", "scsi", false, "", "", ""},
  };
  // Per the table, the NVMe controller and the absent controller both give interface "unknown".
  // Only the two raw-device backings are shared, and compatibility mode survives only for rdm-v1,
  // although every backing carries "physicalMode".
  ASSERT_EQ(disks.size(), std::size(want));
  for (size_t i = 0; i < disks.size(); ++i) {
    const Want& w = want[i];
    ASSERT_TRUE(disks[i].has_value());
    const f::DiskInfo& d = *disks[i];
    EXPECT_EQ(d.ID, w.id) << i;
    EXPECT_EQ(d.Name, w.name) << i;
    EXPECT_EQ(d.InterfaceType, f::DiskInterfaceType(w.iface)) << w.id;
    EXPECT_EQ(d.IsShared, w.shared) << w.id;
    EXPECT_EQ(d.BackingType, f::DiskBackingType(w.backing)) << w.id;
    EXPECT_EQ(d.DiskMode, w.mode) << w.id;
    EXPECT_EQ(d.CompatibilityMode, w.compat) << w.id;
  }
  EXPECT_EQ(disks[0]->SizeBytes, 42'949'672'960);
  // Evidence lists each disk as "ID - Name" on its own line; only the first two lines are
  // compared.
  EXPECT_EQ(got.Feature(f::kDisks)->Evidence.rfind(
                "disk-1000-0 - Hard disk 1 (40 GiB)\ndisk-1001-1 - Hard disk (1.5 GiB)\n", 0),
            0u);
  // This record's disk confidence is 5, where the guest-derived features below carry 3.
  EXPECT_EQ(got.Feature(f::kDisks)->Confidence, 5u);

  // Media IDs are "<kind>-<key>" in device order. A device without deviceInfo still appears, with
  // an empty name, and the evidence joins the IDs with newlines.
  const auto media = got.Value<f::MediaDevicesCollection>(f::kMediaDevices);
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].ID, "cdrom-3002");
  EXPECT_EQ(media[0].Name, "CD/DVD drive 1");
  EXPECT_EQ(media[0].Type, f::MediaType("cdrom"));
  EXPECT_EQ(media[1].ID, "floppy-8000");
  EXPECT_EQ(media[1].Type, f::MediaType("floppy"));
  EXPECT_EQ(media[2].Name, "");  // no description
  EXPECT_EQ(got.Feature(f::kMediaDevices)->Evidence, "cdrom-3002\nfloppy-8000\ncdrom-3003");

  // No Ethernet card: an empty list, not an error.
  EXPECT_TRUE(got.Value<f::NICsCollection>(f::kNICs).empty());
}

TEST_F(VMDataTest, NICsOfEveryCardKind) {
  const char* kinds[] = {"VirtualE1000",   "VirtualE1000e",           "VirtualVmxnet",
                         "VirtualVmxnet2", "VirtualVmxnet3",          "VirtualVmxnet3Vrdma",
                         "VirtualPCNet32", "VirtualSriovEthernetCard"};
  Parts p;
  int key = 4000;
  for (const char* k : kinds) {
    // key & 0xff turns 4000 into 0xa0, so the eight MACs run 00:50:56:00:00:a0 to a7 and are all
    // distinct.
    p.devices += Card(k, key, Sprintf("00:50:56:00:00:%02x", key & 0xff));
    ++key;
  }
  // A card type outside the known kinds, whose MAC is valid, is expected to produce no NIC. The
  // IDE controller is not a card either, so eight NICs remain.
  p.devices += Card("VirtualEthernetCardOfTomorrow", key++, "00:50:56:00:00:ff");
  p.devices += Controller("VirtualIDEController", 200);
  Got got = Extract(Record(p));
  const auto nics = got.Value<f::NICsCollection>(f::kNICs);
  ASSERT_EQ(nics.size(), std::size(kinds));
  for (const f::NIC& n : nics) {
    // Every NIC is expected to have Index 0, count as hardware, and be up because Card marks it
    // connected.
    EXPECT_EQ(n.Index, 0);
    EXPECT_TRUE(n.IsHardware);
    EXPECT_TRUE(n.IsUp);
  }
}

TEST_F(VMDataTest, NICsAndTheirAddresses) {
  Parts p;
  // One card per MAC form: colons, an unparsable text, dashes with the card disconnected, and
  // dotted groups. Only the unparsable one yields no NIC.
  p.devices = Card("VirtualVmxnet3", 4000, "00:50:56:aa:bb:01") +
              Card("VirtualE1000", 4001, "not-a-mac") +
              Card("VirtualE1000e", 4002, "00-50-56-aa-bb-03", false) +
              Card("VirtualVmxnet3", 4003, "0050.56aa.bb04");
  p.guest = *p.guest + "<ipAddress>10.0.0.9</ipAddress>" +
            Net(4000, true, {"192.0.2.1"},
                IPConfigEntry("10.0.0.9", "dhcp") + IPConfigEntry("fe80::1", "") +
                    IPConfigEntry("10.0.0.7", "") + IPConfigEntry("10.0.0.8", "manual") +
                    IPConfigEntry("fe80::2", "manual") + IPConfigEntry("10.0.0.6", "linklayer") +
                    IPConfigEntry("bogus", "dhcp")) +
            Net(4000, true, {"198.51.100.1"}) +  // a second entry for the key: not used
            Net(4002, false, {"10.1.0.1", "nonsense", "fe80::5"});
  Got got = Extract(Record(p));
  const auto nics = got.Value<f::NICsCollection>(f::kNICs);
  // Evidence lists all four cards, including the one whose MAC is then rejected, and confidence is
  // 3.
  EXPECT_EQ(got.Feature(f::kNICs)->Evidence,
            "nic: mac=00:50:56:aa:bb:01, key=4000\nnic: mac=not-a-mac, key=4001\n"
            "nic: mac=00-50-56-aa-bb-03, key=4002\nnic: mac=0050.56aa.bb04, key=4003");
  EXPECT_EQ(got.Feature(f::kNICs)->Confidence, 3u);
  ASSERT_EQ(nics.size(), 3u);  // the bad MAC gives none

  EXPECT_EQ(nics[0].MACAddress.String(), "00:50:56:aa:bb:01");
  EXPECT_TRUE(nics[0].IsUp);
  struct IPWant {
    const char* ip;
    const char* assignment;
  } first[] = {{"10.0.0.9", "DHCP"},   {"fe80::1", ""},       {"10.0.0.7", "static"},
               {"10.0.0.8", "static"}, {"fe80::2", "static"}, {"10.0.0.6", ""}};
  ASSERT_EQ(nics[0].IPs.size(), std::size(first));  // ipConfig alone: the plain list is ignored
  for (size_t i = 0; i < std::size(first); ++i) {
    EXPECT_EQ(nics[0].IPs[i].IP.String(), first[i].ip);
    EXPECT_EQ(nics[0].IPs[i].Assignment, f::IPAssignment(first[i].assignment)) << first[i].ip;
    EXPECT_FALSE(nics[0].IPs[i].Subnet.has_value());
  }

  // The dashed MAC of card 4002 comes back in colon form. The card was disconnected, so its NIC is
  // not up.
  EXPECT_EQ(nics[1].MACAddress.String(), "00:50:56:aa:bb:03");
  EXPECT_FALSE(nics[1].IsUp);
  // Without ipConfig the plain list is used; "nonsense" is dropped, leaving two addresses with no
  // assignment.
  ASSERT_EQ(nics[1].IPs.size(), 2u);  // the plain list, without assignment; disconnected kept
  EXPECT_EQ(nics[1].IPs[0].IP.String(), "10.1.0.1");
  EXPECT_EQ(nics[1].IPs[1].IP.String(), "fe80::5");
  EXPECT_EQ(nics[1].IPs[1].Assignment, f::IPAssignment(""));

  EXPECT_EQ(nics[2].MACAddress.String(), "00:50:56:aa:bb:04");
  EXPECT_TRUE(nics[2].IPs.empty());  // no guest NIC for it

  // IPAddresses: connected guest NICs only, from their plain lists.
  const auto ips = got.Value<f::IPAddressesCollection>(f::kIPAddresses).Strings();
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.1", "198.51.100.1"}));
}

TEST_F(VMDataTest, IPAddressOrder) {
  struct Case {
    const char* primary;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.9", {"10.0.0.9", "10.0.0.10", "fe80::1"}},
      {"fe80::1", {"fe80::1", "10.0.0.10", "10.0.0.9"}},
      {"", {"10.0.0.10", "10.0.0.9", "fe80::1"}},
      {"192.0.2.99", {"10.0.0.10", "10.0.0.9", "fe80::1"}},
  };
  for (const Case& c : cases) {
    Parts p;
    p.guest = std::string("<ipAddress>") + c.primary + "</ipAddress>" +
              Net(4000, true, {"10.0.0.9", "fe80::1"}) + Net(4001, true, {"10.0.0.10", "x"}) +
              Net(4002, false, {"10.0.0.1"});
    Got got = Extract(Record(p));
    EXPECT_EQ(got.Value<f::IPAddressesCollection>(f::kIPAddresses).Strings(), c.want) << c.primary;
    EXPECT_EQ(got.Feature(f::kIPAddresses)->Evidence, "vm.Guest.Net");
  }
  // Duplicates stay.
  Parts dup;
  // The same address twice on one entry stays twice; no de-duplication is expected.
  dup.guest = Net(1, true, {"10.0.0.1", "10.0.0.1"});
  EXPECT_EQ(Extract(Record(dup)).Value<f::IPAddressesCollection>(f::kIPAddresses).size(), 2u);
}

TEST_F(VMDataTest, PlainFeatures) {
  Parts p;
  p.guest = *p.guest +
            "<disk><diskPath>/boot</diskPath><capacity>10</capacity>"
            "<freeSpace>5</freeSpace></disk>";
  Got got = Extract(Record(p));
  // NumCPU 4 becomes a 32-bit count, and the evidence names the config path it came from.
  EXPECT_EQ(got.Value<int32_t>(f::kLogicalCPUCount), 4);
  EXPECT_EQ(got.Feature(f::kLogicalCPUCount)->Evidence, "Config.Hardware.NumCPU");
  EXPECT_EQ(got.Value<int64_t>(f::kRAMSize), int64_t{8192} * 1048576);
  EXPECT_EQ(got.Value<f::FirmwareType>(f::kFirmware), f::FirmwareType("efi"));
  EXPECT_EQ(got.Feature(f::kFirmware)->Evidence, "Config.Firmware = efi");
  EXPECT_EQ(got.Value<std::string>(f::kVMName), "web01");
  EXPECT_EQ(got.Value<f::InstanceStatusType>(f::kInstanceStatus), f::InstanceStatusType("on"));
  EXPECT_EQ(got.Feature(f::kInstanceStatus)->Evidence, "VMInfo.Runtime.PowerState = poweredOn");
  EXPECT_EQ(got.Value<std::string>(f::kBIOSUUID), "4211aa");
  EXPECT_EQ(got.Value<std::string>(f::kPlatformVMID), "5011bb");
  // Each plain feature has its own fixed evidence text; these strings are compared exactly.
  EXPECT_EQ(got.Feature(f::kPlatformVMID)->Evidence, "Collection level");
  EXPECT_EQ(got.Value<std::string>(f::kVMMORef), "vm-42");
  EXPECT_EQ(got.Feature(f::kVMMORef)->Evidence, "Self.Value");
  EXPECT_EQ(got.Value<int32_t>(f::kGuestToolsVersion), 12352);
  // Tools version 12352 is read as a 32-bit integer, and this feature carries confidence 0.
  EXPECT_EQ(got.Feature(f::kGuestToolsVersion)->Confidence, 0u);
  EXPECT_EQ(got.Value<std::string>(f::kVSphereStoragePath), "[ds1] web01");
  EXPECT_EQ(got.Value<std::string>(f::kInventoryPath), "/DC0/vm/web01");
  EXPECT_EQ(got.Feature(f::kInventoryPath)->Evidence, "Queried from VCenter");

  // Partitions follow the guest disk order: the default "/" disk, then the added "/boot".
  const auto parts = got.Value<f::ListOf<f::DiskPartitionInfo>>(f::kPartitions);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].MountPoint, "/");
  EXPECT_EQ(parts[0].CapacityBytes, 1000);
  EXPECT_EQ(parts[0].FreeBytes, 400);
  EXPECT_EQ(parts[1].MountPoint, "/boot");
  EXPECT_EQ(got.Feature(f::kPartitions)->Evidence, "vm.Guest.Disk");

  const auto os = got.Value<f::GuestOSType>(f::kGuestOS);
  EXPECT_EQ(os.Family, f::OSFamily("Linux"));
  EXPECT_EQ(os.ID, f::kOSIDRedHat);
  EXPECT_EQ(os.Name, "Red Hat Enterprise Linux 8 (64-bit)");
  EXPECT_TRUE(os.Is64Bit);
  ASSERT_TRUE(os.Version.has_value());
  // The Linux guest ID with version 8 is expected to give a full three-part version "8.0.0",
  // 64-bit, family Linux.
  EXPECT_EQ(os.Version->String(), "8.0.0");
  EXPECT_EQ(got.Feature(f::kGuestOS)->Evidence,
            "Config.GuestId = rhel8_64Guest\nConfig.GuestFullName = Red Hat Enterprise Linux 8 "
            "(64-bit)");
  EXPECT_EQ(got.Feature(f::kGuestOS)->Confidence, 3u);
}

TEST_F(VMDataTest, StoragePath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"[ds] vm.vmx", "."},
      {"", "."},
      {"[ds1] web01/web01.vmx", "[ds1] web01"},
      {"[ds1] a//b/./c/../web.vmx", "[ds1] a/b"},
      {"[ds1] web01/", "[ds1] web01"},
      {"/vmfs/volumes/ds/web.vmx", "/vmfs/volumes/ds"},
      {"/web.vmx", "/"},
  };
  // Expected values follow directory-of-path rules: the last element is removed and the rest
  // cleaned of "//", "." and "..". A path without a slash, including the empty one, gives ".", and
  // a trailing slash only drops itself.
  for (const Case& c : cases) {
    Got got = Extract(Record(Parts::With<std::string>(&Parts::vm_path, std::string(c.path))));
    EXPECT_EQ(got.Value<std::string>(f::kVSphereStoragePath), c.want) << c.path;
  }
}

TEST_F(VMDataTest, ZeroValuesAndAbsentSections) {
  // memoryMB 0: only RAMSize fails.
  Got zero = Extract(Record(Parts::With<std::string>(&Parts::memory, "0")));
  // A memoryMB of 0 counts as empty rather than as zero bytes.
  EXPECT_EQ(zero.Err(f::kRAMSize), "empty or missing value in: Config.Hardware.MemoryMB");
  for (const auto& [id, entry] : zero.m) {
    // The default record has no Performance block, so InventoryPerfSamples fails with missing data
    // on every record here and is skipped.
    if (id == f::kRAMSize || id == f::kInventoryPerfSamples) continue;
    EXPECT_NE(entry->Get().first, nullptr) << id << ": " << zero.Err(id);
  }
  EXPECT_EQ(zero.Err(f::kInventoryPerfSamples), "missing data for feature InventoryPerfSamples");

  // toolsVersion 0 is kept; tools without a version count as 0.
  EXPECT_EQ(Extract(Record(Parts::With<std::string>(
                        &Parts::tools, "<tools><toolsVersion>0</toolsVersion></tools>")))
                .Value<int32_t>(f::kGuestToolsVersion),
            0);
  // A tools element without toolsVersion still gives 0, while a record without tools at all
  // reports missing data.
  EXPECT_EQ(Extract(Record(Parts::With<std::string>(&Parts::tools, "<tools></tools>")))
                .Value<int32_t>(f::kGuestToolsVersion),
            0);

  // Absent sections give missing data for the features that need them, and nothing else.
  struct Case {
    const char* name;
    Parts parts;
    std::vector<std::string_view> missing;
  } cases[] = {
      {"no guest",
       NoGuest(Card("VirtualE1000", 4000, "00:50:56:00:00:01")),
       {f::kNICs, f::kGuestOS, f::kPartitions, f::kIPAddresses}},
      {"card without connectable",
       Parts::With<std::string>(&Parts::devices,
                                Card("VirtualE1000", 4000, "00:50:56:00:00:01", std::nullopt)),
       {f::kNICs}},
      {"no tools", Parts::With<std::string>(&Parts::tools, ""), {f::kGuestToolsVersion}},
  };
  // For each case, exactly the listed features report "missing data for feature <id>" and every
  // other feature apart from the performance samples is produced.
  for (const Case& c : cases) {
    Got got = Extract(Record(c.parts));
    for (std::string_view id : c.missing) {
      EXPECT_EQ(got.Err(id), Sprintf("missing data for feature %s", id)) << c.name;
    }
    for (const auto& [id, entry] : got.m) {
      if (std::find(c.missing.begin(), c.missing.end(), id) != c.missing.end()) continue;
      if (id == f::kInventoryPerfSamples) continue;
      EXPECT_NE(entry->Get().first, nullptr) << c.name << " " << id << ": " << got.Err(id);
    }
  }

  // A VM without a power state or a known firmware keeps those errors with their features.
  Got odd = Extract(
      "<VSphereVMData><VMInfo><self type=\"VirtualMachine\">vm-1</self><config>"
      "<firmware>EFI</firmware></config></VMInfo></VSphereVMData>");
  EXPECT_EQ(odd.Err(f::kFirmware), "unknown firmware type: EFI");
  EXPECT_EQ(odd.Err(f::kInstanceStatus), "unrecognised VM status \"\"");
  EXPECT_EQ(odd.Err(f::kVMName), "empty or missing value in: Name");
  // No files element means an empty vmPathName, which gives the storage path "."; no runtime means
  // an empty power state, quoted in the error.
  EXPECT_EQ(odd.Value<std::string>(f::kVSphereStoragePath), ".");
}

TEST_F(VMDataTest, GuestOSSources) {
  struct Case {
    const char* name;
    std::string guest;
    std::string evidence;
    const char* family;
    uint64_t confidence;
  } cases[] = {
      {"guest values first",
       "<guestId>windows9Server64Guest</guestId><guestFullName>Microsoft Windows Server 2016 "
       "(64-bit)</guestFullName><guestFamily>windowsGuest</guestFamily>",
       "Config.GuestId = windows9Server64Guest\nConfig.GuestFullName = Microsoft Windows Server "
       "2016 (64-bit)",
       "Windows", 3},
      {"config when the guest has none", "<guestFamily>linuxGuest</guestFamily>",
       "Config.GuestId = rhel8_64Guest\nConfig.GuestFullName = Red Hat Enterprise Linux 8 (64-bit)",
       "Linux", 3},
      {"unknown family",
       "<guestId>zorkos7Guest</guestId><guestFullName>Zork</guestFullName>"
       "<guestFamily>otherGuestFamily</guestFamily>",
       "Config.GuestId = zorkos7Guest\nConfig.GuestFullName = Zork", "", 1},
  };
  for (const Case& c : cases) {
    // The evidence always names Config.GuestId and Config.GuestFullName, even in the first case
    // where the values come from the guest section. An unrecognised family gives an empty family
    // with confidence 1.
    Got got = Extract(Record(Parts::With<std::optional<std::string>>(&Parts::guest, c.guest)));
    const f::FeaturePtr os = got.Feature(f::kGuestOS);
    ASSERT_NE(os, nullptr) << c.name << ": " << got.Err(f::kGuestOS);
    EXPECT_EQ(os->Evidence, c.evidence) << c.name;
    EXPECT_EQ(os->Value.Get<f::GuestOSType>()->Family, f::OSFamily(c.family)) << c.name;
    EXPECT_EQ(os->Confidence, c.confidence) << c.name;
  }
}

// ---- performance series ----

const char* kT0 = "2026-12-01T10:00:00Z";
const char* kT1 = "2026-12-01T10:05:00Z";
const char* kT2 = "2026-12-01T10:10:00Z";

// Wraps the perf blocks in the default record and returns the samples. If the feature failed, the
// test fails and an empty list comes back.
std::vector<f::InventoryPerfSample> Samples(const std::string& perf) {
  Got got = Extract(Record(Parts::With<std::string>(&Parts::perf, perf)));
  return got.Value<f::ListOf<f::InventoryPerfSample>>(f::kInventoryPerfSamples);
}

// Timestamps are kept in order, and each sample takes the value at its index from every series.
TEST_F(VMDataTest, CounterConversions) {
  auto s =
      Samples(Perf({kT0, kT1, kT2}, {{"cpu.usage.average", "", {12'345, 4'250, -1}},
                                     {"mem.usage.average", "", {10'001, 0, -500}},
                                     {"virtualDisk.numberReadAveraged.average", "", {-1, 7, 0}},
                                     {"virtualDisk.numberWriteAveraged.average", "", {3, -2, 1}},
                                     {"net.received.average", "", {-1, 9'000'000'000, 5}},
                                     {"net.transmitted.average", "", {1, 2, -3}}}));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(FormatRFC3339(s[0].Timestamp), kT0);
  EXPECT_EQ(FormatRFC3339(s[2].Timestamp), kT2);
  EXPECT_EQ(s[0].Metrics.at(kCPU), 100);
  // CPU is hundredths of a percent held within 0 to 100: 4250 becomes 42.5, 12345 becomes 100 and
  // -1 becomes 0. Memory follows the same scale, 10001 becoming 100.
  EXPECT_EQ(s[1].Metrics.at(kCPU), 42.5);
  EXPECT_EQ(s[2].Metrics.at(kCPU), 0);
  EXPECT_EQ(s[0].Metrics.at(kMemory), 100);
  EXPECT_EQ(s[2].Metrics.at(kMemory), 0);
  // Disk and network counts pass through unscaled, with negatives turned into 0. 9,000,000,000
  // stays 9e9 without overflowing.
  EXPECT_EQ(s[0].Metrics.at(kDiskRead), 0);
  EXPECT_EQ(s[1].Metrics.at(kDiskRead), 7);
  EXPECT_EQ(s[1].Metrics.at(kDiskWrite), 0);
  EXPECT_EQ(s[0].Metrics.at(kNetworkIngress), 0);
  EXPECT_EQ(s[1].Metrics.at(kNetworkIngress), 9e9);
  EXPECT_EQ(s[2].Metrics.at(kNetworkEgress), 0);
}

TEST_F(VMDataTest, InstancesOfOneCounter) {
  struct Case {
    const char* name;
    std::vector<Series> series;
    std::vector<std::optional<double>> cpu, read, net;  // by sample
  } cases[] = {
      {"the \"\" instance wins, wherever it is",
       {{"virtualDisk.numberReadAveraged.average", "scsi0:0", {100, 100}},
        {"virtualDisk.numberReadAveraged.average", "", {5, 6}},
        {"virtualDisk.numberReadAveraged.average", "scsi0:1", {100, 100}},
        {"cpu.usage.average", "0", {9'000, 9'000}},
        {"cpu.usage.average", "", {1'000, 2'000}},
        {"net.received.average", "", {1, 2}},
        {"net.received.average", "4000", {50, 50}}},
       {10, 20},
       {5, 6},
       {1, 2}},
      {"without one, the instances add up after conversion",
       {{"virtualDisk.numberReadAveraged.average", "scsi0:0", {1, -4}},
        {"virtualDisk.numberReadAveraged.average", "scsi0:1", {2, 3}},
        {"cpu.usage.average", "0", {6'000, -100}},
        {"cpu.usage.average", "1", {7'000, 100}},
        {"net.received.average", "4000", {10, 20}},
        {"net.received.average", "4001", {1}}},  // short: adds where it has values
       {100, 1},
       {3, 3},
       {11, 20}},
      {"surplus values are dropped",
       {{"cpu.usage.average", "", {100, 200, 300, 400}},
        {"net.received.average", "4000", {1, 2, 3}}},
       {1, 2},
       {std::nullopt, std::nullopt},
       {1, 2}},
  };
  // With no "" series, instances are converted and then added. In the second case, sample 1 gives
  // CPU 0 + 1 = 1, disk read 0 + 3 = 3, and network 20 alone because instance 4001 has no second
  // value.
  for (const Case& c : cases) {
    auto s = Samples(Perf({kT0, kT1}, c.series));
    ASSERT_EQ(s.size(), 2u) << c.name;
    for (size_t i = 0; i < 2; ++i) {
      // Returns nullopt when a metric is absent from the sample. This distinguishes "no series for
      // this counter" from a value of 0.
      const auto at = [&](f::PerformanceMetric m) -> std::optional<double> {
        auto it = s[i].Metrics.find(m);
        return it == s[i].Metrics.end() ? std::nullopt : std::optional<double>(it->second);
      };
      EXPECT_EQ(at(kCPU), c.cpu[i]) << c.name << " sample " << i;
      EXPECT_EQ(at(kDiskRead), c.read[i]) << c.name << " sample " << i;
      EXPECT_EQ(at(kNetworkIngress), c.net[i]) << c.name << " sample " << i;
    }
  }
}

TEST_F(VMDataTest, SeriesOfItemsStoredBeforeTheNamesWereAgreed) {
  const std::string old =
      std::string(
          "<Performance><entity type=\"VirtualMachine\">vm-42</entity><sampleInfo>"
          "<timestamp>") +
      kT0 + "</timestamp><interval>300</interval></sampleInfo><sampleInfo><timestamp>" + kT1 +
      "</timestamp><interval>300</interval></sampleInfo><Value><Name>cpu.usage.average</Name>"
      "<Instance></Instance><Value>100</Value><Value>4250</Value></Value></Performance>";
  auto s = Samples(old);
  ASSERT_EQ(s.size(), 2u);
  // Older items use capitalised Value, Name and Instance elements; these still convert, 100
  // becoming 1.
  EXPECT_EQ(s[0].Metrics.at(kCPU), 1);
  EXPECT_EQ(s[1].Metrics.at(kCPU), 42.5);
}

TEST_F(VMDataTest, SeveralIntervalsAndUnknownCounters) {
  auto s = Samples(Perf({kT0, kT1}, {{"cpu.usage.average", "", {100, 200}}}) +
                   Perf({kT2}, {{"cpu.usage.average", "", {300}}}) + Perf({}, {}));
  // Each Performance block contributes its own samples in order. An empty block adds none, so
  // three blocks give 2 + 1 + 0 samples.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(FormatRFC3339(s[2].Timestamp), kT2);
  // The third sample comes from the second block: 300 hundredths of a percent gives 3.
  EXPECT_EQ(s[2].Metrics.at(kCPU), 3);

  Got got = Extract(Record(
      Parts::With<std::string>(&Parts::perf, Perf({kT0}, {{"cpu.usage.average", "", {1}}}) +
                                                 Perf({kT1}, {{"cpu.ready.summation", "", {1}}}))));
  // An unknown counter in any block fails the whole InventoryPerfSamples feature with the counter
  // name quoted. The good block before it does not rescue the feature.
  EXPECT_EQ(got.Err(f::kInventoryPerfSamples),
            "received an unsupported metric \"cpu.ready.summation\"");
  size_t produced = 0;
  for (const auto& [id, entry] : got.m) produced += entry->Get().first != nullptr;
  // Only that one feature fails; the other 18 are still produced.
  EXPECT_EQ(produced, 18u);
  auto it = got.m.find(f::kInventoryPerfSamples);
  // The stored error keeps its UnsupportedMetricError type, so callers can test for it rather than
  // parse the text.
  EXPECT_TRUE(Is<UnsupportedMetricError>(it->second->Get().second));
}

}  // namespace
}  // namespace kavet::featureextractors::vmdata
