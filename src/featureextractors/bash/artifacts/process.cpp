/*
 * Turns the text output of guest commands into feature records on an Artifact: ps listings,
 * systemctl unit lists, lsof, lists of found paths, top's CPU line and /proc/uptime. Each parse*
 * entry point takes a logger, the artifact and the content, and sets either art.Parsed or
 * art.ParseError. Lines are walked with textscan::ScanLines, whose callback returns false to stop
 * early. For ps, psColumns maps header titles to column indexes, and fillProcess fills a
 * ProcessInfo through the kPsFields table of member pointers. parsePsAll then keeps one record per
 * command line and user in two passes, and PsListing rebuilds every original line from those
 * records plus a side table of duplicates.
 */
#include "featureextractors/bash/artifacts/process.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/bash/artifacts/textscan.h"
#include "fitassessment/features/internal/strconv.h"

namespace kavet::artifacts {

using features::OpenFileInfo;
using features::ProcessInfo;
using features::ServiceInfo;
using textscan::ScanLines;

namespace {

re2::RE2::Options ByteOptions() {
  // The patterns are ASCII; byte matching keeps invalid UTF-8 in guest output harmless.
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

// Compiled once. The capture takes the number just before " id", whether written as "98", "98.4"
// or ".4". For example, "%Cpu(s):  1.2 us,  0.3 sy, 98.4 id" yields "98.4".
const re2::RE2& idleTimeRegex() {
  static const re2::RE2 re(R"(,\s*((?:[0-9]*[.])?[0-9]+) id)", ByteOptions());
  return re;
}

// ---- ps ---------------------------------------------------------------------------------

enum class fieldKind { kInt, kFloat, kString };

// Only the member pointer that matches kind is set; the other two are null. fillProcess
// dereferences the pointer selected by kind.
struct fieldDescriptor {
  std::string_view title;
  fieldKind kind;
  int64_t ProcessInfo::*intField;
  double ProcessInfo::*floatField;
  std::string ProcessInfo::*stringField;
};

// The columns in the order they are read; a field whose column is missing or does not convert
// keeps its unset value (-1, NaN or empty).
constexpr fieldDescriptor kPsFields[] = {
    {"PID", fieldKind::kInt, &ProcessInfo::Pid, nullptr, nullptr},
    {"USER", fieldKind::kString, nullptr, nullptr, &ProcessInfo::User},
    {"%MEM", fieldKind::kFloat, nullptr, &ProcessInfo::MemUsagePercentage, nullptr},
    {"COMMAND", fieldKind::kString, nullptr, nullptr, &ProcessInfo::Command},
    {"COMMAND-1", fieldKind::kString, nullptr, nullptr, &ProcessInfo::CommandDetails},
    {"UID", fieldKind::kInt, &ProcessInfo::UID, nullptr, nullptr},
    {"PPID", fieldKind::kInt, &ProcessInfo::ParentPid, nullptr, nullptr},
};

// Titles to column index; a repeated title becomes "TITLE-1", "TITLE-2", ...
std::map<std::string, size_t, std::less<>> parseHeader(std::string_view line, size_t& count) {
  // The number of titles goes back through count. psColumns passes it to SplitSpaceN as the part
  // limit for every data line.
  std::vector<std::string_view> titles = textscan::SplitSpaceN(TrimSpace(line), -1);
  count = titles.size();
  std::map<std::string, size_t, std::less<>> columns;
  std::map<std::string_view, int> seen;
  for (size_t i = 0; i < titles.size(); ++i) {
    // seen returns the count before the increment. The first "COMMAND" keeps its name, the second
    // becomes "COMMAND-1" and a third becomes "COMMAND-2".
    int n = seen[titles[i]]++;
    std::string name = n == 0 ? std::string(titles[i]) : Sprintf("%s-%d", titles[i], n);
    columns[name] = i;
  }
  return columns;
}

// One ps entry per command line and user.
struct key {
  // Both members view the ps content, so a map of keys must not outlive that text.
  std::string_view CommandDetails;
  std::string_view User;
  bool operator==(const key&) const = default;
};

struct keyHash {
  // The two string hashes are combined as hash(command line) * 31 + hash(user).
  size_t operator()(const key& k) const {
    return std::hash<std::string_view>()(k.CommandDetails) * 31 +
           std::hash<std::string_view>()(k.User);
  }
};

}  // namespace

const re2::RE2& whitespaceSplit() {
  // Matches runs of whitespace. It is compiled once with the same byte encoding as the other
  // patterns.
  static const re2::RE2 re(R"(\s+)", ByteOptions());
  return re;
}

namespace {

// Marks a kPsFields title that is absent from the header. Because it is the largest size_t, it
// also fails every "< parts.size()" test.
constexpr size_t kNoColumn = std::numeric_limits<size_t>::max();

// Where each field of kPsFields sits in a listing's lines, from its title line.
struct psColumns {
  size_t titleCount = 0;
  // Holds the column index of kPsFields[i], or kNoColumn when that title is absent.
  size_t of[std::size(kPsFields)];

  explicit psColumns(std::string_view header) {
    const auto columns = parseHeader(header, titleCount);
    for (size_t i = 0; i < std::size(kPsFields); ++i) {
      auto col = columns.find(kPsFields[i].title);
      of[i] = col == columns.end() ? kNoColumn : col->second;
    }
  }

  void Split(std::string_view line, std::vector<std::string_view>& parts) const {
    textscan::SplitSpaceN(TrimSpace(line), static_cast<int>(titleCount), parts);
  }

  // The text of field i (an index into kPsFields), empty where the line has none.
  std::string_view Field(const std::vector<std::string_view>& parts, size_t i) const {
    // Lines shorter than the header give an empty view instead of indexing past parts.
    return of[i] < parts.size() ? parts[of[i]] : std::string_view();
  }
};

constexpr size_t kUserField = 1;
constexpr size_t kCommandDetailsField = 4;
// These asserts tie the two index constants to the table order. Reordering kPsFields breaks the
// build instead of silently swapping user and command line.
static_assert(kPsFields[kUserField].title == "USER");
static_assert(kPsFields[kCommandDetailsField].title == "COMMAND-1");

// Fills p from a line's parts (p's fields unset first); withKey false leaves its user and command
// line empty. Fields that do not convert are logged.
void fillProcess(ProcessInfo& p, const psColumns& cols, const std::vector<std::string_view>& parts,
                 std::string_view line, bool withKey, const applogger::Logger& log) {
  // The reset matters because parsePsAll reuses one scratch record for every duplicate. Without
  // it, a missing or unparsable column would carry over the previous line's value.
  p.Pid = p.UID = p.ParentPid = -1;
  p.MemUsagePercentage = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i < std::size(kPsFields); ++i) {
    const fieldDescriptor& d = kPsFields[i];
    const size_t col = cols.of[i];
    if (col == kNoColumn || col >= parts.size()) continue;
    const std::string_view text = parts[col];
    Error err;
    switch (d.kind) {
      case fieldKind::kString:
        // Duplicates share their user and command line with their entry, so with withKey false
        // those two strings are not copied. Command is still assigned.
        if (withKey || (i != kUserField && i != kCommandDetailsField)) {
          (p.*d.stringField).assign(text);
        }
        break;
      case fieldKind::kInt:
        // Parses a 64-bit decimal, so "1234" becomes 1234. Text like "-" leaves the field at -1
        // and is logged below.
        if (Result<int64_t> n = features::internal::ParseDecimal(text, 64, "Atoi")) {
          p.*d.intField = *n;
        } else {
          err = n.error();
        }
        break;
      case fieldKind::kFloat:
        if (Result<double> f = textscan::ParseFloat(text)) {
          p.*d.floatField = *f;
        } else {
          err = f.error();
        }
        break;
    }
    // Each failed field is logged on its own, and the record is still kept.
    if (err) {
      log.Error(err, "couldnt parse ps contents", "col", d.title, "colIdx", col, "fieldText",
                text, "psLine", line);
    }
  }
}

}  // namespace

// The first line is read as the header, and every later line becomes a record. Nothing is merged
// or dropped here, unlike parsePsAll.
std::vector<ProcessInfo> ParsePsContent(std::string_view content, const applogger::Logger& log) {
  std::vector<ProcessInfo> processes;
  processes.reserve(textscan::LineCountHint(content));
  std::optional<psColumns> cols;
  std::vector<std::string_view> parts;
  ScanLines(content, [&](std::string_view line) {
    if (!cols) {
      cols.emplace(line);
      return true;
    }
    cols->Split(line, parts);
    fillProcess(processes.emplace_back(), *cols, parts, line, true, log);
    return true;
  });
  return processes;
}

std::vector<ServiceInfo> ParseSystemctlContent(std::string_view content,
                                               const applogger::Logger& log) {
  std::vector<ServiceInfo> services;
  bool titles = true;
  std::optional<bool> marker;  // decided by the first data line
  ScanLines(content, [&](std::string_view line) {
    if (titles) {
      titles = false;
      return true;
    }
    // When the first data row begins with a space or "●", every row's columns are read one place
    // to the right, so the name comes from parts[1].
    if (!marker) marker = line.starts_with(" ") || line.starts_with("\u25CF");
    if (TrimSpace(line).empty()) return false;  // the legend follows
    std::vector<std::string_view> parts = textscan::SplitSpaceN(line, 6);
    // Rows with fewer than six parts are skipped without a log entry.
    if (parts.size() < 6) return true;
    const size_t b = *marker ? 1 : 0;
    ServiceInfo s;
    s.ServiceName = std::string(TrimSpace(parts[b]));
    std::string_view load = parts[b + 1];
    std::string_view active = parts[b + 2];
    // State is only set for loaded units. "active" maps to Active, and any other active value,
    // such as "inactive" or "failed", maps to Stopped.
    if (load == "loaded") {
      s.State = features::ServiceState(active == "active" ? "Active" : "Stopped");
    }
    log.Debug("service", "serviceInfo", s);
    services.push_back(std::move(s));
    return true;
  });
  return services;
}

std::vector<OpenFileInfo> ParseLsOfContent(std::string_view content, const applogger::Logger& log) {
  std::vector<OpenFileInfo> files;
  files.reserve(textscan::LineCountHint(content));
  std::vector<std::string_view> parts;
  ScanLines(content, [&](std::string_view line) {
    // Lines are cut into at most 11 parts. With 9 parts the record takes parts 0, 2, 4 and 8; with
    // 11 parts it takes 0, 4, 6 and 10.
    textscan::SplitSpaceN(line, 11, parts);
    const size_t n = parts.size();
    if (n < 7) {
      log.Warning("invalid number of parts in lsof line", "line", line);
      return true;
    }
    // Counted from the end: the optional thread columns sit between command and user.
    files.push_back(OpenFileInfo{std::string(parts[0]), std::string(parts[n - 7]),
                                 std::string(parts[n - 5]), std::string(parts[n - 1])});
    return true;
  });
  return files;
}

std::vector<std::string> parseFoundPathsContent(std::string_view content,
                                                const applogger::Logger&) {
  std::vector<std::string> paths;
  ScanLines(content, [&](std::string_view line) {
    paths.emplace_back(line);
    return true;
  });
  return paths;
}

// Matches case-insensitively on the text before the first colon, by substring, and returns the
// whole first matching line. For example, "cpu" matches "%Cpu(s): ..." because "%cpu(s)" contains
// it. Only ASCII letters are lowered.
Result<std::string> findTopSection(std::string_view content, std::string_view section) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string wanted = lower(section);
  std::optional<std::string> found;
  ScanLines(content, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (lower(line.substr(0, colon)).find(wanted) == std::string::npos) return true;
    found = std::string(line);
    return false;
  });
  if (!found) return Errorf("top command section %q not found", section);
  return *found;
}

// The number is taken from the first line whose label contains "cpu". A missing line, a missing "
// id" value or an unparsable number each give a distinct error.
Result<double> parseIdleTime(std::string_view content, const applogger::Logger&) {
  Result<std::string> line = findTopSection(content, "cpu");
  if (!line) return line.error();
  std::string idle;
  if (!re2::RE2::PartialMatch(*line, idleTimeRegex(), &idle)) {
    return NewError("cpu idle time not found");
  }
  Result<double> v = textscan::ParseFloat(idle);
  if (!v) return Errorf("failed parsing cpu idle time: %w", v.error());
  return *v;
}

namespace {

// The listing is returned only when keepAll is set. A first look at the lines finds the first
// of each command line and user (its keys view the content), so that the second, which parses,
// makes each record once, in a vector of the right size: the entries whole, the duplicates
// without the command line and user they repeat.
std::shared_ptr<const PsListing> parsePsAll(const applogger::Logger& log, Artifact& art,
                                            std::string_view content, bool keepAll) {
  // This size sets the reservations and is also the line limit given to PeekLines.
  const size_t most = textscan::LineCountHint(content);
  std::vector<uint32_t> of;  // per data line: the entry of its command line and user
  std::vector<bool> first;   // per data line: whether it is that entry
  of.reserve(most);
  first.reserve(most);
  uint32_t kept = 0;
  {
    std::optional<psColumns> cols;
    std::vector<std::string_view> parts;
    std::unordered_map<key, uint32_t, keyHash> entries;
    entries.reserve(most);
    textscan::PeekLines(content, most, [&](std::string_view line) {
      if (!cols) {
        cols.emplace(line);
        return true;
      }
      cols->Split(line, parts);
      // try_emplace stores kept only for a new key, and added is 0 or 1, so kept counts the
      // distinct entries. For example, lines A/root, B/root, A/root give of [0,1,0], first
      // [true,true,false] and kept 2.
      auto [it, added] = entries.try_emplace(
          key{cols->Field(parts, kCommandDetailsField), cols->Field(parts, kUserField)}, kept);
      of.push_back(it->second);
      first.push_back(added);
      kept += added;
      return true;
    });
  }
  auto listing = keepAll ? std::make_shared<PsListing>() : nullptr;
  features::ProcessesCollection unique = features::ProcessesCollection::Empty();
  unique.reserve(kept);
  if (listing) {
    // Exactly of.size() - kept lines are duplicates, and every data line gets one Order slot.
    listing->Duplicates.reserve(of.size() - kept);
    listing->Order.reserve(of.size());
  }
  std::optional<psColumns> cols;
  std::vector<std::string_view> parts;
  ProcessInfo scratch;
  size_t line = 0;
  ScanLines(content, [&](std::string_view text) {
    if (!cols) {
      cols.emplace(text);
      return true;
    }
    if (line >= of.size()) return false;  // the first look stopped here
    cols->Split(text, parts);
    if (first[line]) {
      fillProcess(unique.emplace_back(), *cols, parts, text, true, log);
      if (listing) listing->Order.push_back(of[line]);
    } else {
      fillProcess(scratch, *cols, parts, text, false, log);
      if (listing) {
        // The kDuplicate bit marks an index into Duplicates; without it, the value is an index
        // into Entries. The example above gives Order [0, 1, kDuplicate|0].
        listing->Order.push_back(PsListing::kDuplicate |
                                 static_cast<uint32_t>(listing->Duplicates.size()));
        listing->Duplicates.push_back({scratch.Pid, scratch.UID, scratch.ParentPid,
                                       scratch.MemUsagePercentage, std::move(scratch.Command),
                                       of[line]});
      }
      // Command has just been moved out, or was not touched when listing is null. Clearing it
      // makes sure a later line with no command column cannot inherit a stale string.
      scratch.Command.clear();
    }
    ++line;
    return true;
  });
  art.Parsed = std::move(unique);
  if (!listing) return nullptr;
  // The value's records stay where they are from here on: the listing reads them in place.
  listing->Value = art.Parsed;
  // Value shares ownership of art.Parsed, which keeps the collection that Entries points into
  // alive even if the artifact later gets a new value.
  listing->Entries = art.Parsed.Get<features::ProcessesCollection>();
  return listing;
}

}  // namespace

// line counts data lines from 0, excluding the header, and must be below Order.size().
const std::string& PsListing::Command(size_t line) const {
  const uint32_t at = Order[line];
  return at & kDuplicate ? Duplicates[at & ~kDuplicate].Command : (*Entries)[at].Command;
}

int64_t PsListing::Pid(size_t line) const {
  const uint32_t at = Order[line];
  return at & kDuplicate ? Duplicates[at & ~kDuplicate].Pid : (*Entries)[at].Pid;
}

int64_t PsListing::ParentPid(size_t line) const {
  const uint32_t at = Order[line];
  return at & kDuplicate ? Duplicates[at & ~kDuplicate].ParentPid : (*Entries)[at].ParentPid;
}

// For a duplicate, the record is rebuilt from its own numbers and Command, plus User and
// CommandDetails taken from the entry it repeats (d.Of).
ProcessInfo PsListing::Line(size_t line) const {
  const uint32_t at = Order[line];
  if (!(at & kDuplicate)) return (*Entries)[at];
  const Duplicate& d = Duplicates[at & ~kDuplicate];
  const ProcessInfo& entry = (*Entries)[d.Of];
  return ProcessInfo{d.Pid,          entry.User, d.MemUsagePercentage, d.Command,
                     entry.CommandDetails, d.UID, d.ParentPid};
}

std::shared_ptr<const PsListing> parsePsListing(const applogger::Logger& log, Artifact& art,
                                                std::string_view content) {
  return parsePsAll(log, art, content, true);
}

void parsePs(const applogger::Logger& log, Artifact& art, std::string_view content) {
  // The listing is not built, but the artifact still gets only the distinct entries.
  parsePsAll(log, art, content, false);
}

void parseServiceInfo(const applogger::Logger& log, Artifact& art, std::string_view content) {
  features::ServiceCollection list = features::ServiceCollection::Empty();
  for (ServiceInfo& s : ParseSystemctlContent(content, log)) list.push_back(std::move(s));
  art.Parsed = std::move(list);
}

void parseLsOf(const applogger::Logger& log, Artifact& art, std::string_view content) {
  features::OpenFilesCollection list = features::OpenFilesCollection::Empty();
  std::vector<OpenFileInfo> files = ParseLsOfContent(content, log);
  list.swap(files);  // the records stay where they are
  art.Parsed = std::move(list);
}

void parseFoundPaths(const applogger::Logger& log, Artifact& art, std::string_view content) {
  features::FoundPathsCollection list = features::FoundPathsCollection::Empty();
  for (std::string& p : parseFoundPathsContent(content, log)) list.push_back(std::move(p));
  art.Parsed = std::move(list);
}

// On failure only ParseError is set, and Parsed keeps whatever it held before.
void parseTop(const applogger::Logger& log, Artifact& art, std::string_view content) {
  Result<double> idle = parseIdleTime(content, log);
  if (!idle) {
    art.ParseError = idle.error();
    return;
  }
  art.Parsed = Top{*idle};
}

void parseUpTime(const applogger::Logger&, Artifact& art, std::string_view content) {
  // The content must hold exactly two numbers, and the first one is kept. For example, "350735.47
  // 234388.90" yields 350735.47, while one number or three numbers give an error.
  std::vector<std::string_view> fields = textscan::SplitSpaceN(TrimSpace(content), -1);
  if (fields.size() != 2) {
    art.ParseError = NewError("invalid /proc/uptime format");
    return;
  }
  Result<double> up = textscan::ParseFloat(fields[0]);
  if (!up) {
    art.ParseError = Errorf("falied to convert uptime: %v, error: %v", fields[0], up.error());
    return;
  }
  art.Parsed = *up;
}

}  // namespace kavet::artifacts
