// The hardware and operating-system providers of the Windows guest extractor: network cards,
// guest OS, system drive, NUMA nodes, BIOS, firmware, host name, disks, partitions, memory and
// processors, each from the WMI, PowerShell, C# or raw exports of the collection archive.
#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "util/date/date.h"
#include "featureextractors/bash/artifacts/hardware.h"
#include "featureextractors/powershell/providers.h"
#include "featureextractors/powershell/records.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "util/net/cidr.h"
#include "util/net/mac.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::powershell {

namespace {

// Archive entry paths the providers look up, written with forward slashes. The tests name their
// entries with backslashes and still expect these lookups to find them. wmi/os.csv is read twice,
// once as the os record for the guest OS and once as the systemDrive record for the system drive.
constexpr std::string_view kNetworkAdapterCSV = "wmi/networkAdapter.csv";
constexpr std::string_view kNetworkAdapterConfigCSV = "wmi/networkAdapterConfig.csv";
constexpr std::string_view kOSCSV = "wmi/os.csv";
constexpr std::string_view kPSVersionTableCSV = "ps/psversiontable.csv";
constexpr std::string_view kComputerSystemProductCSV = "wmi/computerSystemProduct.csv";
constexpr std::string_view kRSMB = "framework_tables/rsmb";
constexpr std::string_view kBIOSCSV = "wmi/bios.csv";
constexpr std::string_view kFirmwareTxt = "ps/firmware.txt";
constexpr std::string_view kHostnameCSV = "wmi/hostname.csv";
constexpr std::string_view kHostnameTxt = "cmds/hostname.txt";
constexpr std::string_view kDiskDrivesCSV = "wmi/diskDrives.csv";
constexpr std::string_view kDrivesCSV = "csharp/drives.csv";
constexpr std::string_view kDiskPartitionsCSV = "wmi/diskPartitions.csv";
constexpr std::string_view kMemoryStatusCSV = "csharp/memoryStatus.csv";
constexpr std::string_view kMemoryCSV = "wmi/memory.csv";
constexpr std::string_view kComputerSystemCSV = "wmi/computerSystem.csv";
constexpr std::string_view kProcessorCountTxt = "csharp/processorCount.txt";
constexpr std::string_view kProcessorsCSV = "wmi/processors.csv";
constexpr std::string_view kNUMANodesTxt = "numa/nodes_count.txt";

// The missing-data error that the tests recognise as ErrorFeatureDataMissing. It is used only
// where a row or a cell is absent; a value that is present but fails to parse gets an ordinary
// error instead.
Error missing(std::string_view id) { return features::NewErrorFeatureDataMissing(id); }

// A plain error rather than missing data, so hostname reports this exact text when
// wmi/hostname.csv exists but carries no name.
Error errMissingHostname() { return NewError("missing hostname in hostname.csv"); }

// Go's strconv.ParseInt(s, 10, 64): an optional sign and decimal digits only.
Result<int64_t> parseDecimal(std::string_view s) {
  // Works on a view, so the sign can be stripped without copying the input.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Anything but an optional sign followed by at least one digit is a syntax error. That covers
  // "", "+", " 9" and "xx", so spaces must be trimmed by the caller.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  }
  uint64_t u = 0;
  // The digits are already validated at this point, so from_chars can fail here only by
  // overflowing uint64_t.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // A positive value may reach 2^63-1, while a negative one may reach 2^63, so that
  // "-9223372036854775808" parses to INT64_MIN and "9223372036854775808" is out of range.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (ec != std::errc() || (!neg && u >= cutoff) || (neg && u > cutoff)) {
    return Errorf("strconv.ParseInt: parsing %q: value out of range", s);
  }
  // Negation is done in unsigned arithmetic first. For u = 2^63, 0 - u is 2^63 again and converts
  // to INT64_MIN without a signed overflow.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// Unlike a split that drops empty fields, every separator yields a piece. An empty string gives
// one empty piece, and "a;;b" gives three pieces.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A text cell of the first row, or missing data for id when there is no row or it is empty.
template <class R>
Result<FeaturePtr> firstRowText(const archive& files, std::string_view entry,
                                std::string_view id, std::string R::*field) {
  // Shared by the text features that read one cell of a CSV's first row. The evidence is the entry
  // path rather than the file text, and the confidence is 4.
  Result<CSVFile<R>> csv = findAndReadCSVFile<R>(files, entry, id);
  if (!csv) return csv.error();
  if (csv->records.empty() || (csv->records.front().*field).empty()) return missing(id);
  return newFeature(csv->records.front().*field, std::string(entry), 4);
}

// --- Network cards ---

std::map<uint64_t, networkAdapterConfigWMI> networkAdapterConfigMap(const archive& files,
                                                                    const applogger::Logger& log) {
  // Maps each full 64-bit InterfaceIndex to its configuration row. With insert_or_assign, a later
  // row with the same index replaces an earlier one.
  std::map<uint64_t, networkAdapterConfigWMI> out;
  Result<CSVFile<networkAdapterConfigWMI>> csv =
      findAndReadCSVFile<networkAdapterConfigWMI>(files, kNetworkAdapterConfigCSV, features::kNICs);
  // A missing or unreadable configuration file is only logged at debug level, and the empty map
  // lets nics still report every card with no addresses.
  if (!csv) {
    log.Debug("Error reading wmi/networkAdapterConfig.csv file, continuing using "
              "wmi/networkAdapter.csv",
              "Error", csv.error());
    return out;
  }
  for (auto& row : csv->records) out.insert_or_assign(row.InterfaceIndex, std::move(row));
  return out;
}

// Pairs the i-th address of the semicolon list with the i-th subnet. Addresses past the end of the
// subnet list get no subnet. Every address takes the same DHCP or static assignment from the row.
void enrichNicFromNetworkAdapterConfig(features::NIC& nic, const networkAdapterConfigWMI& cfg) {
  const std::vector<std::string_view> addresses = splitAll(cfg.IPAddress, ';');
  const std::vector<std::string_view> subnets = splitAll(cfg.IPSubnet, ';');
  features::ListOf<features::IPDetails> ips = features::ListOf<features::IPDetails>::Empty();
  for (size_t i = 0; i < addresses.size(); ++i) {
    features::IPDetails d;
    // An address that does not parse still produces an entry, with an empty IP, as the test for
    // "bogus" shows.
    d.IP = net::ParseIP(addresses[i]);
    d.Assignment = features::IPAssignment(cfg.DHCPEnabled ? "DHCP" : "static");
    if (i < subnets.size()) {
      // A non-empty To4 marks an IPv4 address, whose subnet is given as a dotted mask. Otherwise
      // the cell is taken as a prefix length, so "fe80::1" with "64" becomes the CIDR
      // "fe80::1/64", whose network is fe80::/64.
      if (!d.IP.To4().empty()) {
        d.Subnet = subnetIPv4(d.IP, subnets[i]);
      } else if (Result<net::CIDR> cidr = net::ParseCIDR(Sprintf("%s/%s", d.IP.String(), subnets[i]))) {
        d.Subnet = cidr->Net;
      }
    }
    ips.push_back(std::move(d));
  }
  // Replaces the card's address list wholesale with the one built from this configuration row.
  nic.IPs = std::move(ips);
}

// --- Guest OS ---

Result<FeaturePtr> getGuestOSFromWMI(const archive& files) {
  // Needs exactly one row and a version that semver accepts; anything else is an error that lets
  // guestOS fall back to the PowerShell table. Is64Bit only checks that OSArchitecture contains
  // "64", as in "64-bit". The evidence is the whole CSV text, with confidence 5.
  Result<CSVFile<os>> csv = findAndReadCSVFile<os>(files, kOSCSV, features::kGuestOS);
  if (!csv) return csv.error();
  if (csv->records.size() != 1) {
    return Errorf("expected 1 row in os.csv, but found %d", csv->records.size());
  }
  const os& row = csv->records.front();
  Result<semver::Version> version = semver::NewVersion(row.Version);
  if (!version) return Errorf("windows version: %w", version.error());
  features::GuestOSType value;
  value.Family = features::OSFamily("Windows");
  value.Name = row.Name;
  value.Is64Bit = row.OSArchitecture.find("64") != std::string::npos;
  value.Version = std::move(*version);
  return newFeature(std::move(value), std::move(csv->text), 5);
}

Result<FeaturePtr> getGuestOSFromPS(const archive& files) {
  // The fallback source fills only the family and the version, leaving Name empty and Is64Bit
  // false. Its confidence of 1 marks it as far weaker than WMI.
  Result<CSVFile<psVersionTable>> csv =
      findAndReadCSVFile<psVersionTable>(files, kPSVersionTableCSV, features::kGuestOS);
  if (!csv) return csv.error();
  if (csv->records.size() != 1) {
    return Errorf("expected 1 row in psVersiontable.csv, but found %d", csv->records.size());
  }
  Result<semver::Version> version = semver::NewVersion(csv->records.front().BuildVersion);
  if (!version) return Errorf("windows version: %w", version.error());
  features::GuestOSType value;
  value.Family = features::OSFamily("Windows");
  value.Version = std::move(*version);
  return newFeature(std::move(value), std::move(csv->text), 1);
}

// --- BIOS ---

Result<FeaturePtr> getBIOSUUIDFromWMI(const archive& files, const applogger::Logger& log) {
  // The single row's IdentifyingNumber is turned into a UUID by the shared parser from the bash
  // artifacts. A parse failure is wrapped as "parsing vm uuid: …", which the tests match exactly.
  Result<CSVFile<computerSystemProduct>> csv = findAndReadCSVFile<computerSystemProduct>(
      files, kComputerSystemProductCSV, features::kBIOSUUID);
  if (!csv) return csv.error();
  if (csv->records.size() != 1) {
    return Errorf("expected 1 row in computerSystemProduct.csv, but found %d",
                  csv->records.size());
  }
  Result<std::string> uuid =
      artifacts::ParseProductSerialIntoUUID(csv->records.front().IdentifyingNumber, log);
  if (!uuid) return Errorf("parsing vm uuid: %w", uuid.error());
  return newFeature(std::move(*uuid), std::move(csv->text), 4);
}

Result<FeaturePtr> getBIOSUUIDFromRSMBTable(const archive& files, const applogger::Logger&) {
  // Reads the raw firmware-table bytes and hands them to uuidFromRSMB. The evidence is a fixed
  // description rather than the binary content.
  Result<std::string> table = findAndReadFile(files, kRSMB, features::kBIOSUUID, false);
  if (!table) return table.error();
  Result<std::string> uuid = uuidFromRSMB(*table);
  if (!uuid) return uuid.error();
  return newFeature(std::move(*uuid), "Parsed from RSMB Framework Table", 4);
}

// The first row of wmi/bios.csv, or missing data for id.
Result<bios> getBIOS(const archive& files, std::string_view id) {
  // Only the first row counts, and any further rows are ignored.
  Result<CSVFile<bios>> csv = findAndReadCSVFile<bios>(files, kBIOSCSV, id);
  if (!csv) return csv.error();
  if (csv->records.empty()) return missing(id);
  return std::move(csv->records.front());
}

// Any empty BIOS cell counts as missing data. The evidence is the path "wmi/bios.csv", not the
// file content.
Result<FeaturePtr> biosText(const archive& files, std::string_view id, std::string bios::*field) {
  Result<bios> row = getBIOS(files, id);
  if (!row) return row.error();
  if ((*row.*field).empty()) return missing(id);
  return newFeature(std::move(*row.*field), std::string(kBIOSCSV), 4);
}

// --- Memory, processors ---

Result<FeaturePtr> getRAMSizeBytesFromMemoryStatus(const archive& files) {
  // Requires exactly one row with a non-zero TotalPhys. A zero is an error, so ramSizeBytes moves
  // on to the WMI module sum. The value is stored as uint64_t with confidence 4.
  Result<CSVFile<memoryStatus>> csv =
      findAndReadCSVFile<memoryStatus>(files, kMemoryStatusCSV, features::kRAMSize);
  if (!csv) return csv.error();
  if (csv->records.empty()) {
    return Errorf("archive file '%s' didn't contain any entries", kMemoryStatusCSV);
  }
  if (csv->records.size() > 1) {
    return Errorf("archive file '%s' contained multiple entries", kMemoryStatusCSV);
  }
  const uint64_t total = csv->records.front().TotalPhys;
  if (total == 0) {
    return Errorf("archive file '%s' contained invalid value '0' for total physical memory",
                  kMemoryStatusCSV);
  }
  return newFeature(total, "GlobalMemoryStatusEx", 4);
}

Result<FeaturePtr> getRAMSizeBytesFromWMI(const archive& files) {
  Result<CSVFile<memoryWMI>> csv =
      findAndReadCSVFile<memoryWMI>(files, kMemoryCSV, features::kRAMSize);
  if (!csv) return csv.error();
  // Wraps like a 64-bit register: a guest's absurd capacities must not overflow a signed sum.
  uint64_t sum = 0;
  // Each module's Size is added in unsigned arithmetic. An empty file adds nothing and yields 0.
  for (const memoryWMI& m : csv->records) sum += static_cast<uint64_t>(m.Size);
  // The wrapped sum is reinterpreted as signed. For example, 9223372036854775807 + 2 = 2^63 + 1
  // becomes INT64_MIN + 1. Confidence is 3, below the memory-status source.
  return newFeature(static_cast<int64_t>(sum), std::move(csv->text), 3);
}

// A decimal count of the first row of wmi/computerSystem.csv.
Result<FeaturePtr> computerSystemCount(const archive& files, std::string_view id,
                                       std::string computerSystem::*field) {
  // Shared by the counts taken from the computerSystem row. An empty cell is missing data, while a
  // non-numeric cell such as "x" is a parse error. The value is int64_t with the path as evidence.
  Result<CSVFile<computerSystem>> csv =
      findAndReadCSVFile<computerSystem>(files, kComputerSystemCSV, id);
  if (!csv) return csv.error();
  if (csv->records.empty() || (csv->records.front().*field).empty()) return missing(id);
  Result<int64_t> n = parseDecimal(csv->records.front().*field);
  if (!n) return n.error();
  return newFeature(*n, std::string(kComputerSystemCSV), 4);
}

// The processor count as written by the C# collector. A parse failure is wrapped with the file
// name, and logicalCPUCount then tries WMI.
Result<FeaturePtr> logicalCPUCountFromCSharp(const archive& files) {
  Result<std::string> text =
      findAndReadTextFile(files, kProcessorCountTxt, features::kLogicalCPUCount);
  if (!text) return text.error();
  // Out-File ends the number with a line end.
  Result<int64_t> n = parseDecimal(TrimSpace(*text));
  if (!n) return Errorf("parsing archive file '%s' as integer: %v", kProcessorCountTxt, n.error());
  return newFeature(*n, "Environment.ProcessorCount", 4);
}

Result<FeaturePtr> firstProcessorText(const archive& files, std::string_view id,
                                      std::string processor::*field) {
  // cpuName and cpuManufacturer read the same processors.csv through the shared helper, each
  // taking a different column of the first row.
  return firstRowText<processor>(files, kProcessorsCSV, id, field);
}

}  // namespace

// --- Providers ---

std::optional<net::IPNet> subnetIPv4(const net::IP& address, std::string_view mask) {
  const net::IP m = net::ParseIP(mask).To4();
  const net::IP a = address.To4();
  if (m.empty() || a.empty()) return std::nullopt;
  uint32_t bits = 0;
  for (uint8_t b : m.bytes()) bits = bits << 8 | b;
  // A run of ones followed by zeros: its complement plus one is a power of two (or zero).
  const uint32_t inv = ~bits;
  if ((inv & (inv + 1)) != 0) return std::nullopt;
  net::IPNet net;
  Bytes network(4), maskBytes(4);
  for (size_t i = 0; i < 4; ++i) {
    network[i] = a.bytes()[i] & m.bytes()[i];
    maskBytes[i] = m.bytes()[i];
  }
  net.IP = net::IP(std::move(network));
  net.Mask = net::IPMask(std::move(maskBytes));
  return net;
}

Result<std::string> uuidFromRSMB(std::string_view table) {
  // Walks SMBIOS structures after the 8-byte header. Each structure starts with a type byte and a
  // length byte covering its formatted section, and is followed by strings that end in a double
  // zero.
  const size_t len = table.size();
  auto at = [&](size_t i) { return static_cast<uint8_t>(table[i]); };
  size_t p = 8;  // the header of the firmware-table call
  while (p + 2 < len) {
    // The first type-1 structure wins. Its bytes 8 to 23 are printed as lowercase hex in stored
    // order, with no byte swapping, and split by dashes into groups of 4, 2, 2, 2 and 6 bytes.
    if (at(p) == 1) {
      // The structure needs at least 25 bytes from p. A table ending 25 bytes after p passes,
      // while one ending 24 bytes after p stops the walk.
      if (len <= p + 24) break;
      std::string hex;
      for (size_t i = p + 8; i < p + 24; ++i) {
        if (i == p + 12 || i == p + 14 || i == p + 16 || i == p + 18) hex += '-';
        hex += Sprintf("%02x", at(i));
      }
      return hex;
    }
    // Skips the formatted section using its length byte, then looks for the double zero that ends
    // the string set.
    p += at(p + 1);
    // The string set ends at the first pair of zero bytes.
    size_t q = p;
    while (q + 1 < len && !(at(q) == 0 && at(q + 1) == 0)) ++q;
    // With no double zero before the end, the walk gives up rather than reading past the table.
    if (q + 1 >= len) break;
    p = q + 2;
  }
  // Every failed walk ends with this one message: no type 1, a truncated type 1, unterminated
  // strings, or a table holding only its header.
  return NewError("could not parse smbios table");
}

Result<FeaturePtr> nics(const archive& files, const applogger::Logger& log) {
  // Failing to read the adapter file, including its absence, fails the whole feature. A failure in
  // the configuration file only leaves cards without addresses.
  Result<CSVFile<networkAdapterWMI>> csv =
      findAndReadCSVFile<networkAdapterWMI>(files, kNetworkAdapterCSV, features::kNICs);
  if (!csv) return csv.error();
  const std::map<uint64_t, networkAdapterConfigWMI> configs = networkAdapterConfigMap(files, log);
  features::NICsCollection list = features::NICsCollection::Empty();
  for (const networkAdapterWMI& row : csv->records) {
    // Adapters with no MAC are dropped silently, while unparsable MACs are dropped with a warning
    // that carries the raw value. Colon, dash and dotted forms are all accepted.
    if (row.MACAddress.empty()) continue;
    Result<net::HardwareAddr> mac = net::ParseMAC(row.MACAddress);
    if (!mac) {
      log.Warning("Invalid MACAddress", "MACAddress", row.MACAddress, "Error", mac.error());
      continue;
    }
    features::NIC nic;
    nic.Index = row.Index;
    nic.IsHardware = row.IsPhysical;
    nic.MACAddress = std::move(*mac);
    // Set false for every card, since neither CSV is consulted for link state here.
    nic.IsUp = false;
    nic.IPs = features::ListOf<features::IPDetails>::Empty();
    // Joined on the full InterfaceIndex: an 8-bit key would hand adapter 269 the addresses of 13.
    if (auto it = configs.find(row.InterfaceIndex); it != configs.end()) {
      enrichNicFromNetworkAdapterConfig(nic, it->second);
    }
    list.push_back(std::move(nic));
  }
  return newFeature(std::move(list), std::move(csv->text), 4);
}

Result<FeaturePtr> guestOS(const archive& files, const applogger::Logger&) {
  // WMI first, then the PowerShell table. The errors are keyed by source, and std::map orders the
  // keys, so the combined message lists "PSVersionTable" before "WMI", as the test expects.
  Result<FeaturePtr> wmi = getGuestOSFromWMI(files);
  if (wmi) return wmi;
  Result<FeaturePtr> ps = getGuestOSFromPS(files);
  if (ps) return ps;
  std::map<std::string, Error> errs{{"WMI", wmi.error()}, {"PSVersionTable", ps.error()}};
  return combineErrors(errs);
}

Result<FeaturePtr> getSystemDrive(const archive& files, const applogger::Logger&) {
  // Re-reads wmi/os.csv for its SystemDrive column, again demanding exactly one row. Only an
  // uppercase letter followed by a colon passes, so "c:" and "C:\" are rejected.
  Result<CSVFile<systemDrive>> csv =
      findAndReadCSVFile<systemDrive>(files, kOSCSV, features::kSystemDrive);
  if (!csv) return csv.error();
  if (csv->records.size() != 1) {
    return Errorf("expected 1 row in os.csv, but found %d", csv->records.size());
  }
  const std::string& drive = csv->records.front().SystemDrive;
  if (drive.size() != 2 || drive[0] < 'A' || drive[0] > 'Z' || drive[1] != ':') {
    return Errorf("failed to parse SystemDrive from os.csv, SystemDrive value is %q", drive);
  }
  return newFeature(drive, "Win32_OperatingSystem", 5);
}

Result<FeaturePtr> numaNodeCount(const archive& files, const applogger::Logger&) {
  // The NUMA node count is read raw and trimmed. The digit check rejects signs and inner spaces
  // before the range check runs, so "4294967296" reports out of range while "-1" reports invalid
  // syntax.
  Result<std::string> raw = findAndReadFile(files, kNUMANodesTxt, features::kNUMANodeCount, false);
  if (!raw) return raw.error();
  const std::string_view s = TrimSpace(*raw);
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size() ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  }
  return newFeature(n, "GetLogicalProcessorInformationEx()", 4);
}

Result<FeaturePtr> biosuuid(const archive& files, const applogger::Logger& log) {
  // The WMI serial is tried first and the raw SMBIOS table second. Errors from both are reported
  // only when neither yields a UUID.
  Result<FeaturePtr> wmi = getBIOSUUIDFromWMI(files, log);
  if (wmi) return wmi;
  Result<FeaturePtr> rsmb = getBIOSUUIDFromRSMBTable(files, log);
  if (rsmb) return rsmb;
  std::map<std::string, Error> errs{{"WMI", wmi.error()},
                                    {"Raw SMBIOS Firmware Table", rsmb.error()}};
  return combineErrors(errs);
}

Result<FeaturePtr> biosName(const archive& files, const applogger::Logger&) {
  return biosText(files, features::kBIOSName, &bios::Name);
}
Result<FeaturePtr> biosVersion(const archive& files, const applogger::Logger&) {
  return biosText(files, features::kBIOSVersion, &bios::Version);
}
Result<FeaturePtr> biosVendor(const archive& files, const applogger::Logger&) {
  return biosText(files, features::kBIOSVendor, &bios::Manufacturer);
}

Result<FeaturePtr> biosDate(const archive& files, const applogger::Logger&) {
  // Reads the first eight characters as YYYYMMDD and ignores the rest, so
  // "20190315000000.000000+000" becomes 2019-03-15. A value shorter than 8 characters is missing
  // data, and non-digits such as "xx" are a parse error.
  Result<bios> row = getBIOS(files, features::kBIOSDate);
  if (!row) return row.error();
  const std::string& d = row->ReleaseDate;
  if (d.size() < 8) return missing(features::kBIOSDate);
  Result<int64_t> year = parseDecimal(std::string_view(d).substr(0, 4));
  if (!year) return year.error();
  Result<int64_t> month = parseDecimal(std::string_view(d).substr(4, 2));
  if (!month) return month.error();
  Result<int64_t> day = parseDecimal(std::string_view(d).substr(6, 2));
  if (!day) return day.error();
  date::Date value;
  value.Year = *year;
  value.Month = *month;
  value.Day = *day;
  return newFeature(value, std::string(kBIOSCSV), 4);
}

Result<FeaturePtr> firmware(const archive& files, const applogger::Logger&) {
  // Any read failure, including a collector error file, is treated as missing data rather than
  // passed through.
  Result<std::string> text = findAndReadTextFile(files, kFirmwareTxt, features::kFirmware);
  if (!text) return missing(features::kFirmware);
  // Trims the text and uppercases ASCII letters, so "uefi\r\n" and " Bios\r\n" match. Unknown
  // words are reported with the untrimmed text.
  std::string word(TrimSpace(*text));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (word == "BIOS") return newFeature(features::FirmwareType("bios"), "$env:firmware_type", 5);
  if (word == "UEFI") return newFeature(features::FirmwareType("efi"), "$env:firmware_type", 5);
  return Errorf("unknown firmware type: %s", *text);
}

Result<FeaturePtr> hostname(const archive& files, const applogger::Logger&) {
  // If the CSV entry exists it alone decides, and an empty name is an error even when
  // cmds/hostname.txt is present. The text file is used only when the CSV is absent, trimmed, with
  // the raw text as evidence.
  if (files.contains(kHostnameCSV)) {
    Result<CSVFile<hostnameWMI>> csv =
        findAndReadCSVFile<hostnameWMI>(files, kHostnameCSV, features::kMachineName);
    if (!csv) return csv.error();
    if (csv->records.empty() || csv->records.front().DNSHostName.empty()) {
      return errMissingHostname();
    }
    return newFeature(csv->records.front().DNSHostName, std::move(csv->text), 5);
  }
  Result<std::string> text = findAndReadTextFile(files, kHostnameTxt, features::kMachineName);
  if (!text) return text.error();
  std::string name(TrimSpace(*text));
  return newFeature(std::move(name), std::move(*text), 5);
}

Result<FeaturePtr> disks(const archive& files, const applogger::Logger&) {
  // Any WMI read error falls through to the C# drive list. WMI rows map only "IDE" and "SCSI",
  // leaving other interfaces empty, with confidence 3. C# rows carry just the name and size, with
  // confidence 2.
  Result<CSVFile<diskDriveWMI>> wmi =
      findAndReadCSVFile<diskDriveWMI>(files, kDiskDrivesCSV, features::kDisks);
  if (wmi) {
    features::DiskInfosCollection list = features::DiskInfosCollection::Empty();
    for (const diskDriveWMI& row : wmi->records) {
      features::DiskInfo d;
      d.ID = row.ID;
      d.Name = row.Name;
      d.SizeBytes = row.SizeBytes;
      d.InterfaceType = features::DiskInterfaceType(row.Type == "IDE"    ? "ide"
                                                    : row.Type == "SCSI" ? "scsi"
                                                                         : "");
      list.push_back(std::move(d));
    }
    return newFeature(std::move(list), "Win32_DiskDrive, Win32_DiskPartition, Win32_LogicalDisk",
                      3);
  }
  Result<CSVFile<diskCSharp>> cs = findAndReadCSVFile<diskCSharp>(files, kDrivesCSV, features::kDisks);
  if (cs) {
    features::DiskInfosCollection list = features::DiskInfosCollection::Empty();
    for (const diskCSharp& row : cs->records) {
      features::DiskInfo d;
      d.Name = row.Name;
      d.SizeBytes = row.TotalSize;
      list.push_back(std::move(d));
    }
    return newFeature(std::move(list), "DriveInfo.GetDrives()", 2);
  }
  std::map<std::string, Error> errs{{"WMI", wmi.error()}, {"DriveInfo.GetDrives", cs.error()}};
  return combineErrors(errs);
}

Result<FeaturePtr> partitions(const archive& files, const applogger::Logger&) {
  // Keeps only rows with a Caption and DriveType 3. The mount point is taken from DeviceID.
  Result<CSVFile<diskPartitionWMI>> csv =
      findAndReadCSVFile<diskPartitionWMI>(files, kDiskPartitionsCSV, features::kPartitions);
  if (!csv) return csv.error();
  auto list = features::ListOf<features::DiskPartitionInfo>::Empty();
  for (const diskPartitionWMI& row : csv->records) {
    if (row.Caption.empty() || row.DriveType != 3) continue;
    features::DiskPartitionInfo p;
    p.CapacityBytes = row.Size;
    p.FileSystem = row.FileSystem;
    p.FreeBytes = row.FreeSpace;
    p.MountPoint = row.DeviceID;
    list.push_back(std::move(p));
  }
  return newFeature(std::move(list), std::string(kDiskPartitionsCSV), 4);
}

Result<FeaturePtr> ramSizeBytes(const archive& files, const applogger::Logger&) {
  // The single memory-status value comes first, at confidence 4, and the WMI module sum second, at
  // confidence 3.
  Result<FeaturePtr> status = getRAMSizeBytesFromMemoryStatus(files);
  if (status) return status;
  Result<FeaturePtr> wmi = getRAMSizeBytesFromWMI(files);
  if (wmi) return wmi;
  std::map<std::string, Error> errs{{"GlobalMemoryStatusEx", status.error()},
                                    {"WMI", wmi.error()}};
  return combineErrors(errs);
}

Result<FeaturePtr> hardwareVendor(const archive& files, const applogger::Logger&) {
  // Vendor text from the first computerSystem row. An empty Manufacturer cell is missing data.
  return firstRowText<computerSystem>(files, kComputerSystemCSV, features::kHardwareVendor,
                                      &computerSystem::Manufacturer);
}

Result<FeaturePtr> cpuSocketCount(const archive& files, const applogger::Logger&) {
  return computerSystemCount(files, features::kCPUSocketCount,
                             &computerSystem::NumberOfProcessors);
}

Result<FeaturePtr> logicalCPUCount(const archive& files, const applogger::Logger&) {
  // The C# processor count comes first; the WMI NumberOfLogicalProcessors column is only parsed
  // when the C# count fails.
  Result<FeaturePtr> cs = logicalCPUCountFromCSharp(files);
  if (cs) return cs;
  Result<FeaturePtr> wmi = computerSystemCount(files, features::kLogicalCPUCount,
                                               &computerSystem::NumberOfLogicalProcessors);
  if (wmi) return wmi;
  std::map<std::string, Error> errs{{"Environment.ProcessorCount", cs.error()},
                                    {"WMI", wmi.error()}};
  return combineErrors(errs);
}

Result<FeaturePtr> cpuName(const archive& files, const applogger::Logger&) {
  return firstProcessorText(files, features::kCPUName, &processor::Name);
}

Result<FeaturePtr> cpuManufacturer(const archive& files, const applogger::Logger&) {
  return firstProcessorText(files, features::kCPUManufacturer, &processor::Manufacturer);
}

Result<FeaturePtr> gcpuHyperthreading(const archive& files, const applogger::Logger&) {
  // Looks only at the first processor row. A count above 0 means Enabled and 0 means Disabled,
  // while an unparsable count is missing data rather than an error.
  Result<CSVFile<processor>> csv =
      findAndReadCSVFile<processor>(files, kProcessorsCSV, features::kCPUHyperthreading);
  if (!csv) return csv.error();
  if (csv->records.empty()) return missing(features::kCPUHyperthreading);
  Result<int64_t> n = parseDecimal(csv->records.front().NumberOfLogicalProcessors);
  if (!n) return missing(features::kCPUHyperthreading);
  return newFeature(features::CPUHyperthreadingSupport(*n > 0 ? "Enabled" : "Disabled"),
                    std::string(kProcessorsCSV), 3);
}

Result<FeaturePtr> cpuArchitecture(const archive& files, const applogger::Logger&) {
  // Matching is on the exact cell text, so " 9" with a leading space and codes not in the table
  // both give missing data.
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"0", "x86"}, {"1", "MIPS"}, {"2", "Alpha"}, {"3", "PowerPC"},
      {"5", "ARM"}, {"6", "ia64"}, {"9", "x64"},   {"12", "ARM64"},
  };
  Result<CSVFile<processor>> csv =
      findAndReadCSVFile<processor>(files, kProcessorsCSV, features::kCPUArchitecture);
  if (!csv) return csv.error();
  if (csv->records.empty()) return missing(features::kCPUArchitecture);
  for (const auto& [code, name] : kCodes) {
    if (csv->records.front().Architecture == code) {
      return newFeature(std::string(name), std::string(kProcessorsCSV), 4);
    }
  }
  return missing(features::kCPUArchitecture);
}

}  // namespace kavet::featureextractors::powershell
