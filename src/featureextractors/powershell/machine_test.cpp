// The machine providers over small archives; the full fixture is in extractor_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "featureextractors/powershell/providers.h"
#include "featureextractors/powershell/testing/winarch_builder.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/types.h"
#include "util/date/date.h"

namespace kavet::featureextractors::powershell {
namespace {

using testing::Entries;

// Builds a tar archive with a "windows" entry placed before the given entries. A parse failure
// records a test failure and returns an empty archive, so the test can continue.
archive files(Entries entries) {
  entries.insert(entries.begin(), {"windows", ""});
  Result<archive> a = parseWDTArchive(testing::BuildArchive(testing::Kind::kTar, entries));
  EXPECT_TRUE(a) << a.error().Message();
  return a ? std::move(*a) : archive();
}

const applogger::Logger kLog = applogger::Discard();

// Falls back to a static default-constructed T on error or when the stored type differs. The type
// asked for is therefore part of each check, such as int64_t against uint64_t.
template <class T>
const T& valueOf(const Result<FeaturePtr>& f) {
  static const T kNone{};
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return kNone;
  const T* v = (*f)->Value.Get<T>();
  EXPECT_NE(v, nullptr);
  return v ? *v : kNone;
}

// Records a failure if the result succeeded and then returns "" so comparisons still run.
std::string errorOf(const Result<FeaturePtr>& f) {
  EXPECT_FALSE(f);
  return f ? std::string() : f.error().Message();
}

bool isMissing(const Result<FeaturePtr>& f) {
  return !f && Is<features::ErrorFeatureDataMissing>(f.error());
}

// Covers colon, empty, dash, invalid and dotted MAC forms, which leave three cards. The interface
// indices 269 and 13 differ by exactly 256.
const char kAdapters[] =
    "InterfaceIndex,Index,MACAddress,PhysicalAdapter\r\n"
    "12,1,00:50:56:AA:BB:01,True\r\n"
    "13,2,,False\r\n"
    "269,3,00-50-56-aa-bb-02,TRUE\r\n"
    "14,4,not-a-mac,True\r\n"
    "15,5,0050.56aa.bb03,False\r\n";
// Row 15 has three addresses but one mask, and its "yes" in DHCPEnabled is expected to read as
// DHCP.
const char kConfigs[] =
    "InterfaceIndex,IPAddress,IPSubnet,DHCPEnabled\r\n"
    "12,10.0.0.5;fe80::1,255.255.255.0;64,False\r\n"
    "13,192.168.1.5,255.255.255.0,True\r\n"
    "15,172.16.0.9;bogus;2001:db8::7,255.255.0.0,yes\r\n";

TEST(MachineTest, NICsJoinTheirConfigurationOnTheFullInterfaceIndex) {
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  const Context ctx = testutil::RecordingContext(mirror);
  // The adapters are stored as UTF-16LE, yet the evidence must equal the plain text, so the reader
  // is expected to decode the file.
  const archive a = files({{"wmi\\networkAdapter.csv", testing::UTF16LE(kAdapters)},
                           {"wmi\\networkAdapterConfig.csv", kConfigs}});
  Result<FeaturePtr> f = nics(a, applogger::FromContextOrDiscard(ctx));
  const auto& list = valueOf<features::NICsCollection>(f);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ((*f)->Confidence, 4u);
  EXPECT_EQ((*f)->Evidence, kAdapters);

  EXPECT_EQ(list[0].Index, 1);
  EXPECT_TRUE(list[0].IsHardware);
  EXPECT_FALSE(list[0].IsUp);
  EXPECT_EQ(list[0].MACAddress.String(), "00:50:56:aa:bb:01");
  ASSERT_EQ(list[0].IPs.size(), 2u);
  EXPECT_EQ(list[0].IPs[0].IP.String(), "10.0.0.5");
  EXPECT_EQ(list[0].IPs[0].Assignment, features::IPAssignment("static"));
  ASSERT_TRUE(list[0].IPs[0].Subnet);
  EXPECT_EQ(list[0].IPs[0].Subnet->String(), "10.0.0.0/24");
  ASSERT_TRUE(list[0].IPs[1].Subnet);
  EXPECT_EQ(list[0].IPs[1].Subnet->String(), "fe80::/64");

  // 269 does not wrap onto 13's addresses.
  EXPECT_EQ(list[1].Index, 3);
  // 269 = 256 + 13, so a key cut to 8 bits would match row 13's configuration. The full key finds
  // nothing.
  EXPECT_TRUE(list[1].IPs.empty());

  // An address that does not parse still gives an entry; only the first has a subnet.
  EXPECT_EQ(list[2].MACAddress.String(), "00:50:56:aa:bb:03");
  ASSERT_EQ(list[2].IPs.size(), 3u);
  EXPECT_EQ(list[2].IPs[0].Assignment, features::IPAssignment("DHCP"));
  EXPECT_EQ(list[2].IPs[0].Subnet->String(), "172.16.0.0/16");
  EXPECT_TRUE(list[2].IPs[1].IP.empty());
  EXPECT_FALSE(list[2].IPs[2].Subnet);

  // Only the "not-a-mac" row warns; the empty-MAC row is skipped without a log entry.
  const auto warnings = mirror->Find("Invalid MACAddress");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(std::find(warnings[0].pairs.begin(), warnings[0].pairs.end(), "not-a-mac"),
            warnings[0].pairs.end());

  // Without the configuration file every card has no addresses, and the feature stands.
  f = nics(files({{"wmi\\networkAdapter.csv", kAdapters}}), kLog);
  ASSERT_EQ(valueOf<features::NICsCollection>(f).size(), 3u);
  for (const auto& nic : valueOf<features::NICsCollection>(f)) EXPECT_TRUE(nic.IPs.empty());

  // With no entries, the adapter lookup itself yields missing data.
  EXPECT_TRUE(isMissing(nics(files({}), kLog)));
}

TEST(MachineTest, SubnetIPv4) {
  const net::IP ip = net::ParseIP("10.1.2.3");
  EXPECT_EQ(subnetIPv4(ip, "255.255.255.0")->String(), "10.1.2.0/24");
  EXPECT_EQ(subnetIPv4(ip, "0.0.0.0")->String(), "0.0.0.0/0");
  EXPECT_EQ(subnetIPv4(ip, "255.255.255.255")->String(), "10.1.2.3/32");
  EXPECT_FALSE(subnetIPv4(ip, "255.0.255.0"));
  EXPECT_FALSE(subnetIPv4(ip, "64"));
  EXPECT_FALSE(subnetIPv4(ip, "ffff::"));
}

TEST(MachineTest, GuestOSAndSystemDrive) {
  // The Caption column is expected to arrive as Name. "64-bit" sets Is64Bit, and the whole CSV
  // text is the evidence.
  const char kOS[] = "Caption,Version,OSArchitecture,SystemDrive\r\nWindows Server 2019,10.0.17763,64-bit,C:\r\n";
  archive a = files({{"wmi\\os.csv", kOS}});
  Result<FeaturePtr> f = guestOS(a, kLog);
  const auto& os = valueOf<features::GuestOSType>(f);
  EXPECT_EQ(os.Family, features::OSFamily("Windows"));
  EXPECT_EQ(os.Name, "Windows Server 2019");
  EXPECT_TRUE(os.Is64Bit);
  EXPECT_EQ(os.Version->String(), "10.0.17763");
  EXPECT_EQ((*f)->Confidence, 5u);
  EXPECT_EQ((*f)->Evidence, kOS);
  f = getSystemDrive(a, kLog);
  EXPECT_EQ(valueOf<std::string>(f), "C:");
  EXPECT_EQ((*f)->Evidence, "Win32_OperatingSystem");
  EXPECT_EQ((*f)->Confidence, 5u);

  // Two rows: the PowerShell table gives the version, with confidence 1.
  a = files({{"wmi\\os.csv", "Caption,Version,SystemDrive\r\nA,10.0,C:\r\nB,10.0,D:\r\n"},
             {"ps\\psversiontable.csv", "BuildVersion\r\n10.0.17763.1\r\n"}});
  f = guestOS(a, kLog);
  EXPECT_EQ(valueOf<features::GuestOSType>(f).Name, "");
  EXPECT_FALSE(valueOf<features::GuestOSType>(f).Is64Bit);
  EXPECT_EQ((*f)->Confidence, 1u);
  EXPECT_EQ(errorOf(getSystemDrive(a, kLog)), "expected 1 row in os.csv, but found 2");

  a = files({{"wmi\\os.csv", "Version,SystemDrive\r\nnope,c:\r\n"},
             {"ps\\psversiontable.csv", "BuildVersion\r\n"}});
  // Both sources fail: the PowerShell table has no rows and "nope" is not a version. Sources
  // appear in key order, and only the prefix is compared because the semver error text follows.
  const std::string err = errorOf(guestOS(a, kLog));
  EXPECT_EQ(err.find("could not extract feature from any source:\nPSVersionTable: expected 1 row "
                     "in psVersiontable.csv, but found 0\nWMI: windows version: "),
            0u)
      << err;
  // A lowercase drive letter is rejected.
  EXPECT_EQ(errorOf(getSystemDrive(a, kLog)),
            "failed to parse SystemDrive from os.csv, SystemDrive value is \"c:\"");
}

// Four fixed header bytes, then the body length in four little-endian bytes, then the concatenated
// structures, so uuidFromRSMB starts its walk at offset 8.
std::string rsmb(std::initializer_list<std::string> structures) {
  std::string body;
  for (const auto& s : structures) body += s;
  std::string out("\0\3\0\0", 4);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  return out + body;
}

// Its bytes 8 to 23 run from 0x10 to 0x1F, giving the UUID 10111213-1415-1617-1819-1a1b1c1d1e1f
// expected below.
std::string type1() {
  std::string s("\x01\x1B\x01\x00\x01\x02\x03\x04", 8);
  for (int i = 0; i < 16; ++i) s += static_cast<char>(0x10 + i);
  s += std::string("\x06\x00\x00", 3) + std::string("Maker\0\0", 7);
  return s;
}

TEST(MachineTest, BIOSUUIDFromWMIOrTheRawSMBIOSTable) {
  archive a = files({{"wmi\\computerSystemProduct.csv",
                      "IdentifyingNumber\r\nVMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8\r\n"}});
  // A spaced hex serial in the WMI file gives the UUID directly, at confidence 4.
  Result<FeaturePtr> f = biosuuid(a, kLog);
  EXPECT_EQ(valueOf<std::string>(f), "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8");
  EXPECT_EQ((*f)->Confidence, 4u);

  const std::string noStrings("\x00\x04\x00\x00\x00\x00", 6);  // formatted section, then "\0\0"
  // "NOHYPHENS" fails the WMI source, so the UUID comes from the raw table with its fixed evidence
  // text.
  a = files({{"wmi\\computerSystemProduct.csv", "IdentifyingNumber\r\nNOHYPHENS\r\n"},
             {"framework_tables\\rsmb", rsmb({noStrings, type1()})}});
  f = biosuuid(a, kLog);
  EXPECT_EQ(valueOf<std::string>(f), "10111213-1415-1617-1819-1a1b1c1d1e1f");
  EXPECT_EQ((*f)->Evidence, "Parsed from RSMB Framework Table");

  // Walks that reach a System Information structure; its UUID bytes are taken as stored.
  std::string uuidBytes;
  for (int i = 0; i < 16; ++i) uuidBytes += static_cast<char>(0xA0 + i);
  // 8 + 16 + 1 = 25 bytes, the shortest tail that passes the length check when it is the last
  // structure.
  const std::string lastAtEnd = std::string("\x01\x1B\x00\x00\x00\x00\x00\x00", 8) + uuidBytes + "X";
  const std::string withStrings = std::string("\x00\x05\x00\x00\x00", 5) + std::string("Velmora\0" "1.0\0\0", 13);
  const std::pair<const char*, std::string> good[] = {
      {"a first structure without strings", rsmb({noStrings, type1()})},
      {"a first structure with strings", rsmb({withStrings, type1(), std::string("\x7F\x04\x00\x00\0\0", 6)})},
      {"only the first type 1 counts", rsmb({type1(), lastAtEnd})},
      {"type 1 exactly 25 bytes before the end", rsmb({withStrings, lastAtEnd})},
  };
  for (const auto& [name, table] : good) {
    const std::string want = std::string(name) == "type 1 exactly 25 bytes before the end"
                                 ? "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"
                                 : "10111213-1415-1617-1819-1a1b1c1d1e1f";
    // Each case walks past any strings before the first type 1, and never past it.
    Result<std::string> uuid = uuidFromRSMB(table);
    ASSERT_TRUE(uuid) << name << ": " << uuid.error().Message();
    EXPECT_EQ(*uuid, want) << name;
  }

  // The serial forms through the WMI source; with no table its error stays alone.
  const std::pair<std::string, std::string> serials[] = {
      {"VMware-42 1A 2B 3C 4D 5E 6F 70-81 92 A3 B4 C5 D6 E7 F8", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8"},
      {"\" VMware-421a2b3c4d5e6f70-8192a3b4c5d6e7f8 \"", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8"},
      {"Vendor-00112233-44556677-8899aabb-ccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
      {"421a2b3c4d5e6f708192a3b4c5d6e7f8", "error: parsing vm uuid: HEX UUID is 0 characters long, expected 32"},
      {"\"\"", "error: parsing vm uuid: empty product serial"},
      {"VMware-42 1a-2b", "error: parsing vm uuid: HEX UUID is 6 characters long, expected 32"},
  };
  for (const auto& [cell, want] : serials) {
    const std::string csv = "IdentifyingNumber\r\n" + cell + "\r\n";
    Result<FeaturePtr> got = biosuuid(files({{"wmi\\computerSystemProduct.csv", csv}}), kLog);
    if (want.starts_with("error: ")) {
      EXPECT_EQ(errorOf(got), want.substr(7)) << cell;
      continue;
    }
    EXPECT_EQ(valueOf<std::string>(got), want) << cell;
    EXPECT_EQ((*got)->Evidence, csv);
  }
  // A header with no row fails on the row count before any serial is parsed.
  EXPECT_EQ(errorOf(biosuuid(files({{"wmi\\computerSystemProduct.csv", "IdentifyingNumber\r\n"}}), kLog)),
            "expected 1 row in computerSystemProduct.csv, but found 0");

  const std::string type2("\x02\x08\x00\x00\x00\x00\x00\x00" "x\0\0", 11);
  // Each table fails the walk in a different way: no type 1, a type 1 of only 24 bytes, strings
  // with no double zero, or no structure at all.
  const std::pair<const char*, std::string> bad[] = {
      {"no type 1", rsmb({type2})},
      {"type 1 too close to the end", rsmb({std::string("\x01\x1B\x00\x00", 4) + std::string(20, '\x01')})},
      {"unterminated strings", rsmb({std::string("\x02\x04\x00\x00" "abc", 7)})},
      {"header only", rsmb({})},
  };
  for (const auto& [name, table] : bad) {
    a = files({{"wmi\\computerSystemProduct.csv", "IdentifyingNumber\r\nNOHYPHENS\r\n"},
               {"framework_tables\\rsmb", table}});
    // Every bad table gives the same combined message, with the raw-table source listed before
    // WMI.
    EXPECT_EQ(errorOf(biosuuid(a, kLog)),
              "could not extract feature from any source:\nRaw SMBIOS Firmware Table: could not "
              "parse smbios table\nWMI: parsing vm uuid: HEX UUID is 0 characters long, "
              "expected 32")
        << name;
  }
  // WMI absent, table absent: missing data.
  EXPECT_TRUE(isMissing(biosuuid(files({}), kLog)));
}

TEST(MachineTest, BIOSAndFirmware) {
  // Manufacturer is empty, so the vendor is missing while the name and version are found. The
  // UTF-16LE "uefi" maps to "efi".
  archive a = files({{"wmi\\bios.csv",
                      "Name,Version,Manufacturer,ReleaseDate\r\nB1,V1,,20190315000000.000000+000\r\n"},
                     {"ps\\firmware.txt", testing::UTF16LE("uefi\r\n")}});
  EXPECT_EQ(valueOf<std::string>(biosName(a, kLog)), "B1");
  EXPECT_EQ(valueOf<std::string>(biosVersion(a, kLog)), "V1");
  EXPECT_EQ((*biosVersion(a, kLog))->Evidence, "wmi/bios.csv");
  EXPECT_TRUE(isMissing(biosVendor(a, kLog)));
  const date::Date d = valueOf<date::Date>(biosDate(a, kLog));
  EXPECT_EQ(d.Year, 2019);
  EXPECT_EQ(d.Month, 3);
  EXPECT_EQ(d.Day, 15);
  Result<FeaturePtr> fw = firmware(a, kLog);
  EXPECT_EQ(valueOf<features::FirmwareType>(fw), features::FirmwareType("efi"));
  EXPECT_EQ((*fw)->Evidence, "$env:firmware_type");
  EXPECT_EQ((*fw)->Confidence, 5u);

  // "2019" is too short to be a date. " Bios" matches after trimming and uppercasing.
  a = files({{"wmi\\bios.csv", "ReleaseDate\r\n2019\r\n"}, {"ps\\firmware.txt", " Bios\r\n"}});
  EXPECT_TRUE(isMissing(biosDate(a, kLog)));
  EXPECT_EQ(valueOf<features::FirmwareType>(firmware(a, kLog)), features::FirmwareType("bios"));
  // "Legacy" is echoed with its line end, and "xx" fails as the month.
  a = files({{"ps\\firmware.txt", "Legacy\r\n"}, {"wmi\\bios.csv", "ReleaseDate\r\n2019xx15\r\n"}});
  EXPECT_EQ(errorOf(firmware(a, kLog)), "unknown firmware type: Legacy\r\n");
  EXPECT_EQ(errorOf(biosDate(a, kLog)), "strconv.ParseInt: parsing \"xx\": invalid syntax");
  // A collector error is still only missing data.
  a = files({{"ps.error", "failed"}});
  EXPECT_TRUE(isMissing(firmware(a, kLog)));
}

TEST(MachineTest, MachineName) {
  // The CSV wins over the text file.
  archive a = files({{"wmi\\hostname.csv", "DNSHostName\r\nWIN-A\r\n"}, {"cmds\\hostname.txt", "other"}});
  Result<FeaturePtr> f = hostname(a, kLog);
  EXPECT_EQ(valueOf<std::string>(f), "WIN-A");
  EXPECT_EQ((*f)->Confidence, 5u);
  // An empty quoted name is an error, with no fallback to the text file.
  a = files({{"wmi\\hostname.csv", "DNSHostName\r\n\"\"\r\n"}, {"cmds\\hostname.txt", "other"}});
  EXPECT_EQ(errorOf(hostname(a, kLog)), "missing hostname in hostname.csv");
  // Without the CSV, the name is trimmed but the evidence keeps "\r\n".
  a = files({{"cmds\\hostname.txt", "WIN-B\r\n"}});
  f = hostname(a, kLog);
  EXPECT_EQ(valueOf<std::string>(f), "WIN-B");
  EXPECT_EQ((*f)->Evidence, "WIN-B\r\n");
}

TEST(MachineTest, DisksAndPartitions) {
  // USB maps to an empty interface type. Only the C: row survives the partition filter: the second
  // row has no caption and the third has DriveType 5.
  archive a = files({{"wmi\\diskDrives.csv",
                      "Name,DeviceID,InterfaceType,Size\r\nd0,id0,SCSI,100\r\nd1,id1,IDE,200\r\nd2,id2,USB,1\r\n"},
                     {"wmi\\diskPartitions.csv",
                      "Caption,DriveType,DeviceID,FileSystem,Size,FreeSpace\r\nC:,3,C:,NTFS,10,4\r\n,3,X:,,1,1\r\nD:,5,D:,,,\r\n"}});
  Result<FeaturePtr> f = disks(a, kLog);
  const auto& list = valueOf<features::DiskInfosCollection>(f);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->InterfaceType, features::DiskInterfaceType("scsi"));
  EXPECT_EQ(list[1]->InterfaceType, features::DiskInterfaceType("ide"));
  EXPECT_EQ(list[2]->InterfaceType, features::DiskInterfaceType(""));
  EXPECT_EQ(list[1]->SizeBytes, 200);
  EXPECT_EQ((*f)->Confidence, 3u);
  Result<FeaturePtr> p = partitions(a, kLog);
  const auto& parts = valueOf<features::ListOf<features::DiskPartitionInfo>>(p);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].MountPoint, "C:");
  EXPECT_EQ(parts[0].CapacityBytes, 10);
  EXPECT_EQ(parts[0].FreeBytes, 4);
  EXPECT_EQ((*p)->Confidence, 4u);

  // A ".error" companion entry makes the WMI disk read fail, so the C# drive list is used.
  a = files({{"wmi\\diskDrives.csv.error", "denied"}, {"csharp\\drives.csv", "Name,TotalSize\r\nC:\\,5\r\n"}});
  f = disks(a, kLog);
  EXPECT_EQ(valueOf<features::DiskInfosCollection>(f)[0]->SizeBytes, 5);
  EXPECT_EQ((*f)->Evidence, "DriveInfo.GetDrives()");
  EXPECT_EQ((*f)->Confidence, 2u);
}

TEST(MachineTest, MemoryAndProcessors) {
  // A TotalPhys of 0 pushes RAM to the WMI sum, 2 × 8589934592 = 17179869184. The C# count of 4
  // hides the unparsable "x". Architecture 12 is ARM64, and 0 logical processors means Disabled.
  archive a = files({{"csharp\\memoryStatus.csv", "TotalPhys\r\n0\r\n"},
                     {"wmi\\memory.csv", "Capacity\r\n8589934592\r\n8589934592\r\n"},
                     {"csharp\\processorCount.txt", testing::UTF16LE("4\r\n")},
                     {"wmi\\computerSystem.csv",
                      "Manufacturer,NumberOfProcessors,NumberOfLogicalProcessors\r\n\"VMware, Inc.\",2,x\r\n"},
                     {"wmi\\processors.csv", "Name,Architecture,NumberOfLogicalProcessors,Manufacturer\r\nCPU,12,0,GenuineIntel\r\n"}});
  Result<FeaturePtr> f = ramSizeBytes(a, kLog);
  EXPECT_EQ(valueOf<int64_t>(f), int64_t{17179869184});
  EXPECT_EQ((*f)->Confidence, 3u);
  // Counts are 64-bit integers here; only the typed getters convert them.
  f = logicalCPUCount(a, kLog);
  EXPECT_EQ(valueOf<int64_t>(f), 4);
  EXPECT_EQ((*f)->Evidence, "Environment.ProcessorCount");
  f = cpuSocketCount(a, kLog);
  EXPECT_EQ(valueOf<int64_t>(f), 2);
  EXPECT_EQ((*f)->Evidence, "wmi/computerSystem.csv");
  EXPECT_EQ(valueOf<std::string>(hardwareVendor(a, kLog)), "VMware, Inc.");
  EXPECT_EQ(valueOf<std::string>(cpuName(a, kLog)), "CPU");
  EXPECT_EQ(valueOf<std::string>(cpuManufacturer(a, kLog)), "GenuineIntel");
  EXPECT_EQ(valueOf<std::string>(cpuArchitecture(a, kLog)), "ARM64");
  f = gcpuHyperthreading(a, kLog);
  EXPECT_EQ(valueOf<features::CPUHyperthreadingSupport>(f), features::CPUHyperthreadingSupport("Disabled"));
  EXPECT_EQ((*f)->Confidence, 3u);

  // The memory status now succeeds, so the value is uint64_t. "four" fails the C# count and there
  // is no computerSystem.csv; the expected text is the C# parse error alone.
  a = files({{"csharp\\memoryStatus.csv", "TotalPhys\r\n17179332608\r\n"},
             {"csharp\\processorCount.txt", "four"},
             {"wmi\\processors.csv", "Architecture,NumberOfLogicalProcessors\r\n4,1\r\n"},
             {"numa\\nodes_count.txt", "2\r\n"}});
  f = ramSizeBytes(a, kLog);
  EXPECT_EQ(valueOf<uint64_t>(f), 17179332608u);
  EXPECT_EQ((*f)->Evidence, "GlobalMemoryStatusEx");
  EXPECT_EQ((*f)->Confidence, 4u);
  EXPECT_EQ(errorOf(logicalCPUCount(a, kLog)),
            "parsing archive file 'csharp/processorCount.txt' as integer: strconv.ParseInt: "
            "parsing \"four\": invalid syntax");
  // Code 4 is not in the architecture table, while a count of 1 gives Enabled.
  EXPECT_TRUE(isMissing(cpuArchitecture(a, kLog)));
  EXPECT_EQ(valueOf<features::CPUHyperthreadingSupport>(gcpuHyperthreading(a, kLog)),
            features::CPUHyperthreadingSupport("Enabled"));
  EXPECT_EQ(valueOf<uint32_t>(numaNodeCount(a, kLog)), 2u);

  // Both memory sources fail: the first one's error alone.
  // Module sizes past the 64-bit range wrap instead of overflowing.
  a = files({{"csharp\\memoryStatus.csv", "TotalPhys\r\n0\r\n"},
             {"wmi\\memory.csv", "Capacity\r\n9223372036854775807\r\n2\r\n"}});
  // 9223372036854775807 + 2 wraps to INT64_MIN + 1.
  EXPECT_EQ(valueOf<int64_t>(ramSizeBytes(a, kLog)), INT64_MIN + 1);

  a = files({{"csharp\\memoryStatus.csv", "TotalPhys\r\n"}});
  // With no row and no WMI file, the expected text is only the memory-status error.
  EXPECT_EQ(errorOf(ramSizeBytes(a, kLog)),
            "archive file 'csharp/memoryStatus.csv' didn't contain any entries");
  a = files({{"csharp\\memoryStatus.csv", "TotalPhys\r\n1\r\n2\r\n"}, {"wmi\\processors.csv", "Architecture\r\n 9\r\n"}});
  EXPECT_EQ(errorOf(ramSizeBytes(a, kLog)),
            "archive file 'csharp/memoryStatus.csv' contained multiple entries");
  // " 9" keeps its space and so matches no code.
  EXPECT_TRUE(isMissing(cpuArchitecture(a, kLog)));
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
