/*
 * Turns the text output of storage tools and files (lsblk pairs, df, fstab, btrfs filesystem
 * listings, zpool rows, diskstats samples, exports) into typed feature values on an Artifact. Most
 * entry points feed content through ScanLines, parse each line with a helper from the anonymous
 * namespace, stop at the first bad line by returning false from the callback, and then set either
 * art.Parsed or art.ParseError. The btrfs parser carries the filesystem being built across lines
 * in a std::optional, so its line kinds must arrive in order: Label first, then Total devices and
 * devid lines. EncodeZpools serializes the value that parseZpools stores.
 */
#include "featureextractors/bash/artifacts/storage.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/bash/artifacts/internal/parse_uint.h"
#include "featureextractors/bash/artifacts/textscan.h"
#include "fitassessment/features/internal/strconv.h"

namespace kavet::artifacts {

using features::DiskUsageInfo;
using features::DiskUsageInfoCollection;
using features::ListOf;
using features::Mount;
using features::Mounts;
using features::Zpool;
using textscan::Fields;
using textscan::ScanLines;

namespace {

re2::RE2::Options ByteOptions() {
  // The patterns are ASCII; byte matching keeps invalid UTF-8 in guest output harmless.
  re2::RE2::Options o;
  // Latin-1 encoding makes RE2 treat each byte as one character.
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

const re2::RE2& lsblkRowRegEx() {
  // Each match is one KEY="value" pair for a listed key; the value cannot contain a double quote,
  // and pairs with other keys simply do not match.
  static const re2::RE2 re(R"((?:NAME|SIZE|TYPE|LABEL|UUID|MOUNTPOINT|TRAN|SUBSYSTEMS)="[^"]*")",
                           ByteOptions());
  return re;
}

const re2::RE2& labelUUIDRegex() {
  // The lazy label group plus \s* drops the spaces before "uuid:", and the UUID takes the rest of
  // the line. PartialMatch allows leading text before "Label:".
  static const re2::RE2 re(R"(Label:\s*(.*?)\s*uuid:\s*(.*))", ByteOptions());
  return re;
}

constexpr std::array<std::string_view, 5> temporaryFilesystemTypes = {
    "tmpfs", "devtmpfs", "squashfs", "procfs", "sysfs"};
constexpr std::array<std::string_view, 6> networkFilesystemTypes = {
    "beegfs", "cifs", "lustre", "mvfs", "nfs", "panfs"};

// Built once, on first use, from both arrays (11 entries). parseDiskUsage matches the entries as
// prefixes of the type field.
const std::vector<std::string_view>& filesystemTypesDenyList() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> l(temporaryFilesystemTypes.begin(),
                                    temporaryFilesystemTypes.end());
    l.insert(l.end(), networkFilesystemTypes.begin(), networkFilesystemTypes.end());
    return l;
  }();
  return list;
}

constexpr size_t kMinLsblkParts = 6;
constexpr size_t kMinDfParts = 7;
constexpr size_t kDevidFields = 8;
constexpr size_t kMinDiskstatsFields = 14;
// An lsblk device whose name contains "fd" and whose size is at or below this many bytes is
// skipped.
constexpr uint64_t kFloppyMaxBytes = 1000000000;
// OriginalPath must start with this prefix; the rest of the path is the sample index.
constexpr std::string_view kDiskStatsPrefix = "./diskstats/";

Result<int64_t> parseInt64(std::string_view s) {
  // Parses a signed base-10 value that must fit in 64 bits.
  return features::internal::ParseDecimal(s, 64, "ParseInt");
}

// Joins parts[from..] with single spaces; from at or past the end gives "". For example,
// {"a","b","c"} with from 1 gives "b c".
std::string join(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// ---- lsblk ------------------------------------------------------------------------------

Result<std::map<std::string, std::string>> extractLSBLKValues(
    const std::vector<std::string_view>& parts) {
  // A later duplicate key overwrites an earlier one. Every leading and trailing quote is stripped,
  // so NAME="sda" becomes sda and an empty value becomes "".
  std::map<std::string, std::string> values;
  for (std::string_view part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return Errorf("invalid part: %s", part);
    std::string_view value = part.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    values[std::string(part.substr(0, eq))] = std::string(value);
  }
  return values;
}

Result<BlockDevice> parseLSBLKRow(std::string_view row) {
  std::vector<std::string_view> parts;
  // Collects the matches left to right, resuming each search just past the previous match.
  for (size_t pos = 0; pos < row.size();) {
    re2::StringPiece whole;
    if (!lsblkRowRegEx().Match(re2::StringPiece(row.data(), row.size()), pos, row.size(),
                               re2::RE2::UNANCHORED, &whole, 1)) {
      break;
    }
    parts.emplace_back(whole.data(), whole.size());
    // The next start is the match's offset in row plus its length.
    pos = static_cast<size_t>(whole.data() - row.data()) + whole.size();
  }
  // This counts matched pairs, not distinct keys.
  if (parts.size() < kMinLsblkParts) {
    return Errorf("invalid number of parts in lsblk row: got %d, want at least %d", parts.size(),
                  kMinLsblkParts);
  }
  auto values = extractLSBLKValues(parts);
  if (!values) return values.error();
  for (const char* key : {"NAME", "SIZE", "TYPE", "LABEL", "UUID", "MOUNTPOINT"}) {
    if (!values->contains(key)) return Errorf("missing mandatory key: %s", key);
  }
  // SIZE must be an unsigned integer byte count; an empty SIZE="" fails here.
  Result<uint64_t> size = internal::ParseUint64((*values)["SIZE"]);
  if (!size) return Errorf("failed to parse size: %w", size.error());
  BlockDevice d;
  d.Name = (*values)["NAME"];
  d.UUID = (*values)["UUID"];
  d.Label = (*values)["LABEL"];
  d.Type = (*values)["TYPE"];
  d.SizeBytes = *size;
  d.MountPoint = (*values)["MOUNTPOINT"];
  d.Tran = (*values)["TRAN"];
  d.Subsystems = (*values)["SUBSYSTEMS"];
  return d;
}

// ---- fstab ------------------------------------------------------------------------------

// A mount, nothing for a blank or comment line, or the line's error.
Result<std::optional<Mount>> parseFsTabLine(std::string_view raw) {
  // Trimming happens before the "#" check, so indented comments and blank lines both give no
  // mount.
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() == '#') return std::optional<Mount>();
  std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 3) {
    return Errorf("too few fields (%d), at least 3 are expected", fields.size());
  }
  Mount m;
  m.Spec = fields[0];
  m.File = fields[1];
  m.VfsType = fields[2];
  if (fields.size() > 3) {
    std::string_view opts = fields[3];
    // Options are split at every comma and empty pieces are kept, so "rw,,noatime" gives rw, ""
    // and noatime. At the last piece, comma is npos and substr takes the rest.
    for (size_t start = 0;;) {
      const size_t comma = opts.find(',', start);
      m.MntOps.emplace_back(opts.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (fields.size() > 4) {
    // Freq and PassNo are optional trailing fields; anything after field 5 is ignored.
    auto n = features::internal::ParseDecimal(fields[4], 64, "Atoi");
    if (!n) return Errorf("%s is not a number", fields[4]);
    m.Freq = *n;
  }
  if (fields.size() > 5) {
    auto n = features::internal::ParseDecimal(fields[5], 64, "Atoi");
    if (!n) return Errorf("%s it not a number", fields[5]);
    m.PassNo = *n;
  }
  return std::optional<Mount>(std::move(m));
}

// ---- btrfs ------------------------------------------------------------------------------

Status parseLabelUUIDLine(std::string_view line, std::optional<BTRFSFilesystem>& current) {
  re2::StringPiece label, uuid;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), labelUUIDRegex(),
                              &label, &uuid)) {
    return Errorf("failed to parse Label/UUID line: %s", line);
  }
  BTRFSFilesystem fs;
  fs.Label = TrimSpace(std::string_view(label.data(), label.size()));
  // The literal label "none" is stored as an empty label.
  if (fs.Label == "none") fs.Label.clear();
  fs.UUID = TrimSpace(std::string_view(uuid.data(), uuid.size()));
  fs.Devices = ListOf<BTRFSDevice>::Empty();
  current = std::move(fs);
  return Ok();
}

Status parseTotalDevicesLine(std::string_view line, std::optional<BTRFSFilesystem>& current) {
  if (!current) return NewError("Total devices line found before Label/UUID line");
  std::vector<std::string_view> fields = Fields(line);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != "used") continue;
    if (i + 1 == fields.size()) break;
    Result<int64_t> used = parseInt64(fields[i + 1]);
    if (!used) return Errorf("invalid 'used' value in Total devices line: %v", used.error());
    current->Used = *used;
    return Ok();
  }
  return Errorf("failed to find 'used' value in Total devices line: %s", line);
}

Status parseDevidLine(std::string_view line, std::optional<BTRFSFilesystem>& current) {
  if (!current) return NewError("devid line found before Label/UUID line");
  std::vector<std::string_view> fields = Fields(line);
  // Needs exactly eight fields. For example, "devid 1 size 100 used 50 path /dev/sda" gives size
  // 100, used 50 and path /dev/sda.
  if (fields.size() != kDevidFields) {
    return Errorf("invalid number of fields in devid line: got %d, want %d", fields.size(),
                  kDevidFields);
  }
  Result<int64_t> size = parseInt64(fields[3]);
  if (!size) return Errorf("invalid size value: %v", size.error());
  Result<int64_t> used = parseInt64(fields[5]);
  if (!used) return Errorf("invalid used value: %v", used.error());
  current->Devices.push_back(BTRFSDevice{*size, *used, std::string(fields[7])});
  return Ok();
}

// ---- zpool ------------------------------------------------------------------------------

struct zpoolRawItem {
  std::string name;
  int64_t value = 0;
};

Result<zpoolRawItem> parseZpoolRow(std::string_view row) {
  std::vector<std::string_view> fields = Fields(row);
  if (fields.size() < 2) {
    return Errorf("unexpected number of parts (%d), expected at least 2", fields.size());
  }
  // The last field is the value and the fields before it, joined with single spaces, are the name.
  // So "my pool 42" gives name "my pool" and value 42.
  Result<int64_t> value = parseInt64(fields.back());
  if (!value) return Errorf("invalid size value '%s': %w", fields.back(), value.error());
  fields.pop_back();
  return zpoolRawItem{join(fields, 0), *value};
}

}  // namespace

void parseLSBLK(const applogger::Logger& log, Artifact& art, std::string_view content) {
  // Parsed is set to an empty BlockDevices first, so a failed parse leaves that value next to
  // ParseError.
  art.Parsed = BlockDevices{};
  ListOf<BlockDevice> devices = ListOf<BlockDevice>::Empty();
  Error err;
  ScanLines(content, [&](std::string_view row) {
    Result<BlockDevice> d = parseLSBLKRow(row);
    if (!d) {
      log.Debug("Failed to parse lsblk row", "row", row, "error", d.error());
      err = d.error();
      return false;
    }
    // Swap entries and small devices whose names contain "fd" are dropped without error. For
    // example, fd0 at 1440000 bytes is skipped.
    if (d->MountPoint.find("[SWAP]") != std::string::npos) return true;
    if (d->Name.find("fd") != std::string::npos && d->SizeBytes <= kFloppyMaxBytes) {
      log.Debug("Skipping potential floppy disk based on name and size", "name", d->Name,
                "sizeBytes", d->SizeBytes);
      return true;
    }
    devices.push_back(std::move(*d));
    return true;
  });
  if (err) {
    art.ParseError = err;
    return;
  }
  art.Parsed = BlockDevices{std::move(devices)};
}

void parseDiskUsage(const applogger::Logger& log, Artifact& art, std::string_view content) {
  DiskUsageInfoCollection list = DiskUsageInfoCollection::Empty();
  Error err;
  bool title = true;
  ScanLines(content, [&](std::string_view line) {
    // std::exchange returns true only on the first call, so the header line is skipped.
    if (std::exchange(title, false)) return true;
    std::vector<std::string_view> fields = Fields(line);
    // Field 5 is never read; fields 2 to 4 are the numbers and field 6 onward is the mount point.
    if (fields.size() < kMinDfParts) {
      err = Errorf("invalid number of parts in df row: got %d, want at least %d", fields.size(),
                   kMinDfParts);
      return false;
    }
    for (std::string_view denied : filesystemTypesDenyList()) {
      // Prefix matching also drops types such as "nfs4" through the "nfs" entry.
      if (fields[1].starts_with(denied)) {
        log.Debug("Skipping df line with filesystem type", "filesystemType", fields[1]);
        return true;
      }
    }
    DiskUsageInfo info;
    const std::pair<size_t, int64_t*> numbers[] = {
        {2, &info.Capacity}, {3, &info.Used}, {4, &info.Available}};
    for (auto [index, field] : numbers) {
      Result<int64_t> n = parseInt64(fields[index]);
      if (!n) {
        err = n.error();
        return false;
      }
      *field = *n;
    }
    info.Filesystem = fields[0];
    info.Type = fields[1];
    // Rebuilding from field 6 onward keeps mount points that contain single spaces, but runs of
    // spaces collapse to one.
    info.MountedOn = join(fields, 6);
    list.push_back(std::move(info));
    return true;
  });
  if (err) {
    // On error, Parsed becomes an empty collection, not the rows parsed so far.
    art.Parsed = DiskUsageInfoCollection::Empty();
    art.ParseError = err;
    return;
  }
  art.Parsed = std::move(list);
}

Result<Mounts> ParseFsTabFileContent(std::string_view content, const applogger::Logger&) {
  Mounts mounts = Mounts::Empty();
  size_t index = 0;
  // Every line counts, however long: the mount table is split at each line feed.
  for (size_t start = 0;; ++index) {
    const size_t nl = content.find('\n', start);
    Result<std::optional<Mount>> m = parseFsTabLine(content.substr(start, nl - start));
    if (!m) return Errorf("syntax error at line %d: %s", index, m.error().Message());
    if (*m) mounts.push_back(std::move(*m));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return mounts;
}

void parseFsTab(const applogger::Logger& log, Artifact& art, std::string_view content) {
  Result<Mounts> mounts = ParseFsTabFileContent(content, log);
  if (!mounts) {
    art.ParseError = mounts.error();
    return;
  }
  art.Parsed = std::move(*mounts);
}

void parseBTRFSFilesystems(const applogger::Logger&, Artifact& art, std::string_view content) {
  BTRFSFilesystems result = BTRFSFilesystems::Empty();
  std::optional<BTRFSFilesystem> current;
  Status st = Ok();
  ScanLines(content, [&](std::string_view line) {
    const std::string_view trimmed = TrimSpace(line);
    // "Label:" must start the raw line, while the other kinds are matched after trimming. The
    // previous filesystem is saved before the new one is parsed.
    if (line.starts_with("Label:")) {
      if (current) result.push_back(std::move(*current));
      current.reset();
      st = parseLabelUUIDLine(line, current);
    } else if (trimmed.starts_with("Total devices")) {
      st = parseTotalDevicesLine(line, current);
    } else if (trimmed.starts_with("devid")) {
      st = parseDevidLine(line, current);
    }
    // st holds the last parsed line's status; other lines leave it unchanged, and the first
    // failure stops the scan.
    return st.has_value();
  });
  if (!st) {
    art.ParseError = st.error();
    return;
  }
  // The filesystem still open at the end of the input is saved here.
  if (current) result.push_back(std::move(*current));
  art.Parsed = std::move(result);
}

void parseZpools(const applogger::Logger&, Artifact& art, std::string_view content) {
  art.Parsed = Zpools::Empty();
  std::vector<zpoolRawItem> rows;
  Error err;
  ScanLines(content, [&](std::string_view line) {
    Result<zpoolRawItem> row = parseZpoolRow(line);
    if (!row) {
      err = Errorf("failed to parse zpool row: %w", row.error());
      return false;
    }
    rows.push_back(std::move(*row));
    return true;
  });
  // Rows come in pairs for the same pool: the first value is Capacity and the second Available.
  // For example, "tank 100" then "tank 40" gives Zpool{tank, 100, 40}.
  if (!err && rows.size() % 2 != 0) err = NewError("invalid input: odd number of lines");
  Zpools pools = Zpools::Empty();
  // The !err test also keeps the loop from running when the row count is odd.
  for (size_t i = 0; !err && i < rows.size(); i += 2) {
    if (rows[i].name != rows[i + 1].name) {
      err = Errorf("invalid input: non matching zpool names '%s' and '%s'", rows[i].name,
                   rows[i + 1].name);
      break;
    }
    pools.push_back(Zpool{rows[i].name, rows[i].value, rows[i + 1].value});
  }
  if (err) {
    art.ParseError = err;
    return;
  }
  art.Parsed = std::move(pools);
}

void parseDiskStats(const applogger::Logger&, Artifact& art, std::string_view content) {
  const std::string& path = art.OriginalPath;
  if (!std::string_view(path).starts_with(kDiskStatsPrefix)) {
    art.ParseError = Errorf("unable to parse sample index from path: %s, expected prefix: %s",
                            path, kDiskStatsPrefix);
    return;
  }
  // For example, OriginalPath "./diskstats/3" gives index 3.
  Result<uint64_t> index = internal::ParseUint64(path.substr(kDiskStatsPrefix.size()));
  if (!index) {
    art.ParseError =
        Errorf("unable to parse sample index from path: %s, error: %v", path, index.error());
    return;
  }
  DiskStatsSamples samples;
  // The cast keeps only the low eight bits of the parsed index, so 260 becomes 4.
  samples.Index = static_cast<uint8_t>(*index);
  samples.Values = features::MapOf<std::string, DiskStats>::Empty();
  Error err;
  ScanLines(content, [&](std::string_view line) {
    std::vector<std::string_view> fields = Fields(line);
    // Lines with fewer than 14 fields are rejected. Field 2 is the device name, field 3 the reads
    // and field 7 the writes, and a repeated device name overwrites the earlier entry.
    if (fields.size() < kMinDiskstatsFields) {
      err = Errorf("invalid /proc/diskstats line: %q", line);
      return false;
    }
    Result<uint64_t> reads = internal::ParseUint64(fields[3]);
    if (!reads) {
      err = Errorf("unable to parse readIOs: %s, error: %v", line, reads.error());
      return false;
    }
    Result<uint64_t> writes = internal::ParseUint64(fields[7]);
    if (!writes) {
      err = Errorf("unable to parse writeIOs: %s, error: %v", line, writes.error());
      return false;
    }
    samples.Values[std::string(fields[2])] = DiskStats{*reads, *writes};
    return true;
  });
  if (err) {
    art.ParseError = err;
    return;
  }
  art.Parsed = std::move(samples);
}

void parseExports(const applogger::Logger&, Artifact& art, std::string_view content) {
  // The raw content is stored as bytes without parsing, so this parser never sets ParseError.
  art.Parsed = features::NFSExports(Bytes(content.begin(), content.end()));
}

Result<std::string> EncodeZpools(const features::AnyValue& v) {
  // Get returns null when the value holds another type, and the error names the type it holds.
  const Zpools* pools = v.Get<Zpools>();
  if (pools == nullptr) return Errorf("parsed value is a %s", v.TypeName());
  JsonWriter w;
  // Writes a JSON array with one object per pool, in list order, holding Name, Capacity and
  // Available.
  w.BeginArray();
  for (const Zpool& p : *pools) {
    w.BeginObject();
    w.Key("Name");
    w.String(p.Name);
    w.Key("Capacity");
    w.Int(p.Capacity);
    w.Key("Available");
    w.Int(p.Available);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace kavet::artifacts
