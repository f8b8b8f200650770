/*
 * Turns the text of collected Linux artifacts into typed values stored in an Artifact's Parsed
 * field. It covers /proc/cpuinfo, lscpu output, /proc/meminfo, the SMBIOS product serial, a cloud
 * metadata path, kernel configuration, module listings and lsmod output. Each parse* entry point
 * has the same (logger, artifact, content) shape and hands the content to a record reader. Most
 * readers walk the text line by line through ScanLines, whose callback returns true to keep
 * reading and false to stop. The anonymous-namespace helpers split key/value lines, convert
 * integers and lower-case ASCII, and the platform table is a function-local static built on first
 * use.
 */
#include "featureextractors/bash/artifacts/hardware.h"

#include <limits>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/artifacts/textscan.h"
#include "fitassessment/features/internal/strconv.h"

namespace kavet::artifacts {

using features::Driver;
using features::DriverID;
using features::DriversCollection;
using features::DriverStatus;
using features::ModuleInfo;
using features::ModulesCollection;
using textscan::ScanLines;

namespace {

// Driver identifiers shared by the kernel configuration parser and the module listing parser, so
// both report the same ID for a given virtio driver.
inline const DriverID kVirtIONet{"VirtIO-NET"};
inline const DriverID kVirtIOSCSI{"VirtIO-SCSI"};
inline const DriverID kVirtIOBLK{"VirtIO-BLK"};

// A "key: value" line split at its first ":", both sides trimmed; false without a ":".
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splitting at the first colon keeps later colons in the value: "flags : a:b:c" gives key
  // "flags" and value "a:b:c".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = TrimSpace(line.substr(0, colon));
  value = TrimSpace(line.substr(colon + 1));
  return true;
}

// A signed 64-bit decimal as a lenient reader yields it: 0 for text that is no number, the
// nearest limit for one out of range; the error says which.
int64_t ParseInt64(std::string_view s, Error& err) {
  // The error text is matched by suffix below to tell a number out of range from text that is no
  // number at all.
  Result<int64_t> n = features::internal::ParseDecimal(s, 64, "ParseInt");
  if (n) return *n;
  err = n.error();
  // Any other error, such as for "12k", yields 0. err stays set in both cases so the caller can
  // log it.
  if (!err.Message().ends_with("value out of range")) return 0;
  // The sign of the text picks the limit: "99999999999999999999" becomes the int64 maximum, and
  // the same digits with a leading "-" become the minimum.
  return s.starts_with('-') ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// Only ASCII letters change, so the text keeps its length and any other bytes as they are.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at every sep and keeps empty pieces, so the result is never empty: "./aws" gives [".",
// "aws"] and "" gives one empty piece.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// Keys are case-sensitive, so "AWS" misses. std::less<> lets a string_view folder name be looked
// up without building a std::string.
const std::map<std::string, features::PlatformType, std::less<>>& folderNamePlatform() {
  static const std::map<std::string, features::PlatformType, std::less<>> table = {
      {"aws", features::kPlatformAWS},
      {"hvx", features::kPlatformVelmoraCloud},
      {"azure", features::kPlatformAzure},
  };
  return table;
}

// --- Processors and memory ---

CPUInfoCollection ParseCPUInfoContent(std::string_view content, const applogger::Logger& log) {
  // Starts as an explicitly empty collection, so content with no processor line still yields []
  // rather than a nil collection.
  CPUInfoCollection cpus = CPUInfoCollection::Empty();
  // The record being filled. It is pushed only when the next "processor" line or the end of the
  // content closes it.
  std::optional<CPUInfo> current;
  ScanLines(content, [&](std::string_view line) {
    std::string_view key, value;
    if (!SplitKeyValue(line, key, value)) {
      // Blank separator lines between processors also lack a colon, so each one is logged here
      // too.
      log.Debug("Skipping line in /proc/cpuinfo", "line", line);
      return true;
    }
    if (key == "processor") {
      // A new "processor" line closes the previous record. Fields after a blank line still land on
      // the newest record.
      if (current) cpus.push_back(std::move(*current));
      current.emplace();
      current->Processor = std::string(value);
      return true;
    }
    // A field before the first "processor" line has no record to land on.
    if (!current) return true;
    // Keys are matched exactly, case included. A repeated key overwrites the earlier value, and
    // keys such as vendor_id are dropped.
    if (key == "model name") {
      current->ModelName = std::string(value);
    } else if (key == "flags") {
      current->Flags = std::string(value);
    } else if (key == "physical id") {
      current->PhysicalID = std::string(value);
    } else if (key == "core id") {
      current->CoreID = std::string(value);
    }
    return true;
  });
  // The last record has no following processor line to close it.
  if (current) cpus.push_back(std::move(*current));
  return cpus;
}

LsCPU ParseLsCPU(std::string_view content, const applogger::Logger&) {
  LsCPU info;
  ScanLines(content, [&](std::string_view line) {
    std::string_view key, value;
    // Lines without a colon are skipped without logging. Because the key is trimmed, an indented "
    // Model name:" still matches, while "model name" does not.
    if (!SplitKeyValue(line, key, value)) return true;
    if (key == "Architecture") {
      info.Architecture = std::string(value);
    } else if (key == "Model name") {
      info.Name = std::string(value);
    } else if (key == "Vendor ID") {
      info.VendorID = std::string(value);
    }
    return true;
  });
  return info;
}

int64_t parseValue(std::string_view value) {
  // Only the exact suffix " kB" is removed, and a bare number is multiplied all the same. "2048"
  // gives 2097152, while "2048  kB" keeps a blank, fails to convert and gives 0.
  if (value.ends_with(" kB")) value.remove_suffix(3);
  Result<int64_t> n = features::internal::ParseDecimal(value, 64, "ParseInt");
  if (!n) return 0;
  int64_t bytes = 0;
  // A count this large is no real memory size; 0 rather than a wrapped, negative one.
  if (__builtin_mul_overflow(*n, int64_t{1024}, &bytes)) return 0;
  return bytes;
}

MemInfo parseMemInfoContent(std::string_view content, const applogger::Logger&) {
  MemInfo info;
  ScanLines(content, [&](std::string_view line) {
    std::string_view key, value;
    if (!SplitKeyValue(line, key, value)) return true;
    // Each matching line overwrites its field, so the last MemFree line wins. Keys such as Cached
    // are ignored, and missing counters stay 0.
    if (key == "MemTotal") {
      info.TotalBytes = parseValue(value);
    } else if (key == "MemFree") {
      info.FreeBytes = parseValue(value);
    } else if (key == "MemAvailable") {
      info.AvailableBytes = parseValue(value);
    } else if (key == "Buffers") {
      info.Buffers = parseValue(value);
    }
    return true;
  });
  return info;
}

void parseCPUInfo(const applogger::Logger& log, Artifact& art, std::string_view content) {
  // Parsed holds the collection by value; readers get it back by type with
  // Parsed.Get<CPUInfoCollection>().
  art.Parsed = ParseCPUInfoContent(content, log);
}

void parseLsCPU(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = ParseLsCPU(content, log);
}

void parseMemInfo(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = parseMemInfoContent(content, log);
}

// --- SMBIOS serial and platform ---

Result<std::string> ParseProductSerialIntoUUID(std::string_view serial,
                                               const applogger::Logger&) {
  // Checked before trimming, so a serial of only blanks or a newline gets past here and fails on
  // the length check with 0 characters.
  if (serial.empty()) return Errorf("empty product serial");
  // parts[0] is the vendor prefix and the loop starts at index 1 to skip it. A serial without any
  // "-" therefore contributes no characters, even if it holds 32 hex digits.
  std::vector<std::string_view> parts = SplitAll(TrimSpace(serial), '-');
  std::string hex;
  for (size_t i = 1; i < parts.size(); ++i) {
    for (char c : parts[i]) {
      // Only the space character is removed. Tabs and other bytes are kept and counted, so a tab
      // inside makes the length 33.
      if (c != ' ') hex.push_back(c);
    }
  }
  // Example: a prefix followed by two groups of eight space-separated byte pairs joins to 32
  // characters and passes. One more "-99" group makes 34 and fails.
  if (hex.size() != 32) {
    return Errorf("HEX UUID is %d characters long, expected 32", hex.size());
  }
  // Only ASCII letters change, so non-hex letters and multi-byte characters pass through. The cuts
  // below count bytes, not characters.
  const std::string lower = LowerASCII(hex);
  // The 32 bytes are cut at 8, 4, 4, 4 and 12 into the grouped form.
  return Sprintf("%s-%s-%s-%s-%s", lower.substr(0, 8), lower.substr(8, 4), lower.substr(12, 4),
                 lower.substr(16, 4), lower.substr(20, 12));
}

void parseProductSerial(const applogger::Logger& log, Artifact& art, std::string_view content) {
  Result<std::string> uuid = ParseProductSerialIntoUUID(content, log);
  if (uuid) {
    art.Parsed = std::move(*uuid);
  } else {
    // On failure Parsed still holds an empty string next to the error, so readers asking for a
    // string find one.
    art.Parsed = std::string();
    art.ParseError = uuid.error();
  }
}

void parsePlatform(const applogger::Logger& log, Artifact& art, std::string_view content) {
  // Content is a path such as "./aws/instance-id": parts[0] is "." and parts[1] is the folder
  // name.
  std::vector<std::string_view> parts = SplitAll(content, '/');
  // Fewer than three pieces, as for "./aws" or an empty path, means no file under a folder. Parsed
  // stays unset, and no ParseError is raised.
  if (parts.size() < 3) {
    log.Warning("failed to parse platform directory path", "content", content);
    return;
  }
  const std::string_view folderName = parts[1];
  auto it = folderNamePlatform().find(folderName);
  // An unknown folder only logs a warning, leaving Parsed unset rather than failing the artifact.
  if (it == folderNamePlatform().end()) {
    log.Warning("failed to map folder name to platform", "folderName", folderName);
    return;
  }
  art.Parsed = it->second;
}

// --- Drivers ---

void parseDriversKernelConfiguration(const applogger::Logger&, Artifact& art,
                                     std::string_view content) {
  // Option names are written without the CONFIG_ prefix. Only y (built in) and m (module) count,
  // so "=n" and quoted values are skipped.
  const std::map<std::string_view, DriverID> options = {
      {"VIRTIO_NET", kVirtIONet}, {"SCSI_VIRTIO", kVirtIOSCSI}, {"VIRTIO_BLK", kVirtIOBLK}};
  const std::map<std::string_view, DriverStatus> values = {{"y", kDriverStatusBuiltIn},
                                                            {"m", kDriverStatusModule}};
  DriversCollection drivers = DriversCollection::Empty();
  // Only accepted lines mark a driver, so "=n" followed by "=m" is no duplicate.
  std::map<DriverID, bool> seen;
  Error err;
  ScanLines(content, [&](std::string_view line) {
    line = TrimSpace(line);
    constexpr std::string_view kPrefix = "CONFIG_";
    // After trimming, comment lines such as "# CONFIG_VIRTIO_NET is not set" fail this prefix
    // check.
    if (!line.starts_with(kPrefix)) return true;
    line.remove_prefix(kPrefix.size());
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    auto option = options.find(TrimSpace(line.substr(0, eq)));
    auto value = values.find(TrimSpace(line.substr(eq + 1)));
    if (option == options.end() || value == values.end()) return true;
    // A second accepted value for one driver stops the scan by returning false. The error then
    // replaces any result, so nothing partial is stored.
    if (seen[option->second]) {
      err = Errorf("duplicate value for driver type %v", option->second);
      return false;
    }
    seen[option->second] = true;
    drivers.push_back(Driver{option->second, value->second});
    return true;
  });
  // On error Parsed is left unset and only ParseError is filled.
  if (err) {
    art.ParseError = err;
    return;
  }
  art.Parsed = std::move(drivers);
}

void parseDriversKernelModules(const applogger::Logger& log, std::string_view content,
                               DriverStatus status, Artifact& art) {
  // The map's key order (blk, net, scsi) builds the alternation. The captured key is looked up
  // here again to get the ID.
  const std::map<std::string, DriverID, std::less<>> modules = {
      {"net", kVirtIONet}, {"scsi", kVirtIOSCSI}, {"blk", kVirtIOBLK}};
  std::string names;
  for (const auto& [name, id] : modules) {
    if (!names.empty()) names += "|";
    names += name;
  }
  // The result is virtio_(blk|net|scsi)\.ko, matched unanchored so it hits inside a full path and
  // before a suffix like .xz. virtio_balloon.ko and virtio_blk.ok do not match.
  const std::string pattern = Sprintf("virtio_(%s)\\.ko", names);
  // Quiet keeps RE2 from logging a compile failure itself; the failure goes to ParseError instead.
  const re2::RE2 re(pattern, re2::RE2::Quiet);
  if (!re.ok()) {
    art.ParseError = Errorf("failed to compile regex %q: %v", pattern, re.error());
    return;
  }
  DriversCollection drivers = DriversCollection::Empty();
  const int groups = re.NumberOfCapturingGroups();
  // One slot for the whole match plus one per capturing group.
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  ScanLines(content, [&](std::string_view line) {
    const re2::StringPiece text(line.data(), line.size());
    if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, match.data(),
                  static_cast<int>(match.size()))) {
      return true;
    }
    // match was sized from the group count, so this holds exactly when the pattern has one
    // capturing group.
    if (match.size() != 2) {
      std::vector<std::string> found;
      for (const auto& m : match) found.emplace_back(m.data(), m.size());
      const std::string msg = Sprintf(
          "Wrong number of matches %q was found in parsing drivers, for regex %q on line %q",
          found, pattern, line);
      log.Error(NewError(msg), msg);
      return true;
    }
    const std::string_view name(match[1].data(), match[1].size());
    auto it = modules.find(name);
    if (it == modules.end()) {
      const std::string msg =
          Sprintf("Unknown driver id %q for regex %q on line %q", name, pattern, line);
      log.Error(NewError(msg), msg);
      return true;
    }
    // Every matching line adds an entry, so a driver listed twice appears twice, in line order.
    drivers.push_back(Driver{it->second, status});
    return true;
  });
  // With no matching line the stored collection is empty rather than unset.
  art.Parsed = std::move(drivers);
}

void parseDriversKernelLibModules(const applogger::Logger& log, Artifact& art,
                                  std::string_view content) {
  parseDriversKernelModules(log, content, kDriverStatusLibModules, art);
}

void parseDriversKernelFSModules(const applogger::Logger& log, Artifact& art,
                                 std::string_view content) {
  // Same reading as the /lib/modules listing; only the status attached to each driver differs.
  parseDriversKernelModules(log, content, kDriverStatusFSModules, art);
}

// --- Loaded modules ---

ModulesCollection ParseLsMod(std::string_view content, const applogger::Logger& log) {
  ModulesCollection mods = ModulesCollection::Empty();
  // The first line is lsmod's header and is dropped whatever it contains.
  bool titles = true;
  ScanLines(content, [&](std::string_view line) {
    if (titles) {
      titles = false;
      return true;
    }
    // Splits into at most three pieces: name, size and the rest as UsedBy, so "2 nf_nat,xt_nat"
    // stays whole. Blank and one-word lines give fewer pieces and are only logged.
    std::vector<std::string_view> parts = textscan::SplitSpaceN(TrimSpace(line), 3);
    if (parts.size() < 3) {
      std::vector<std::string> texts(parts.begin(), parts.end());
      log.Debug("lsmod: invalid line parts", "line", line, "parts", texts);
      return true;
    }
    ModuleInfo mod;
    mod.Name = std::string(parts[0]);
    Error err;
    // A size that is no number becomes 0, and one out of range saturates. Either way the module is
    // still recorded and the error logged.
    mod.Size = ParseInt64(parts[1], err);
    if (err) log.Error(err, "failed to parse module size", "line", line, "moduleSize", parts[1]);
    mod.UsedBy = std::string(parts[2]);
    log.Debug("kernel module (lsmod)", "info", mod);
    mods.push_back(std::move(mod));
    return true;
  });
  return mods;
}

void parseLsmod(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = ParseLsMod(content, log);
}

}  // namespace kavet::artifacts
