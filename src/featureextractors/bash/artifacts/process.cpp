#include "featureextractors/bash/artifacts/process.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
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

const re2::RE2& idleTimeRegex() {
  static const re2::RE2 re(R"(,\s*((?:[0-9]*[.])?[0-9]+) id)", ByteOptions());
  return re;
}

// ---- ps ---------------------------------------------------------------------------------

enum class fieldKind { kInt, kFloat, kString };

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
  std::vector<std::string_view> titles = textscan::SplitSpaceN(TrimSpace(line), -1);
  count = titles.size();
  std::map<std::string, size_t, std::less<>> columns;
  std::map<std::string_view, int> seen;
  for (size_t i = 0; i < titles.size(); ++i) {
    int n = seen[titles[i]]++;
    std::string name = n == 0 ? std::string(titles[i]) : Sprintf("%s-%d", titles[i], n);
    columns[name] = i;
  }
  return columns;
}

// One ps entry per command line and user.
struct key {
  std::string_view CommandDetails;
  std::string_view User;
  bool operator==(const key&) const = default;
};

struct keyHash {
  size_t operator()(const key& k) const {
    return std::hash<std::string_view>()(k.CommandDetails) * 31 +
           std::hash<std::string_view>()(k.User);
  }
};

}  // namespace

const re2::RE2& whitespaceSplit() {
  static const re2::RE2 re(R"(\s+)", ByteOptions());
  return re;
}

std::vector<ProcessInfo> ParsePsContent(std::string_view content, const applogger::Logger& log) {
  std::vector<ProcessInfo> processes;
  processes.reserve(textscan::LineCountHint(content));
  bool header = true;
  size_t titleCount = 0;
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  size_t columnOf[std::size(kPsFields)];
  std::vector<std::string_view> parts;
  ScanLines(content, [&](std::string_view line) {
    if (header) {
      const auto columns = parseHeader(line, titleCount);
      for (size_t i = 0; i < std::size(kPsFields); ++i) {
        auto col = columns.find(kPsFields[i].title);
        columnOf[i] = col == columns.end() ? kNone : col->second;
      }
      header = false;
      return true;
    }
    textscan::SplitSpaceN(TrimSpace(line), static_cast<int>(titleCount), parts);
    ProcessInfo& p = processes.emplace_back();
    p.Pid = p.UID = p.ParentPid = -1;
    p.MemUsagePercentage = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 0; i < std::size(kPsFields); ++i) {
      const fieldDescriptor& d = kPsFields[i];
      const size_t col = columnOf[i];
      if (col == kNone || col >= parts.size()) continue;
      const std::string_view text = parts[col];
      Error err;
      switch (d.kind) {
        case fieldKind::kString:
          (p.*d.stringField).assign(text);
          break;
        case fieldKind::kInt:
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
      if (err) {
        log.Error(err, "couldnt parse ps contents", "col", d.title, "colIdx", col, "fieldText",
                  text, "psLine", line);
      }
    }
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
    if (!marker) marker = line.starts_with(" ") || line.starts_with("\u25CF");
    if (TrimSpace(line).empty()) return false;  // the legend follows
    std::vector<std::string_view> parts = textscan::SplitSpaceN(line, 6);
    if (parts.size() < 6) return true;
    const size_t b = *marker ? 1 : 0;
    ServiceInfo s;
    s.ServiceName = std::string(TrimSpace(parts[b]));
    std::string_view load = parts[b + 1];
    std::string_view active = parts[b + 2];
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

// The listing is returned only when keepAll is set. Nothing is copied: the kept entries move
// into the value, the duplicates into the listing, one side of them not at all.
std::shared_ptr<const PsListing> parsePsAll(const applogger::Logger& log, Artifact& art,
                                            std::string_view content, bool keepAll) {
  std::vector<ProcessInfo> all = ParsePsContent(content, log);
  // One entry per command line and user; the first line wins and line order is kept. The keys
  // view the strings of `all`, so the entries move only once every key is in.
  std::unordered_set<key, keyHash> seen;
  seen.reserve(all.size());
  std::vector<bool> keep(all.size());
  size_t kept = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    keep[i] = seen.insert(key{all[i].CommandDetails, all[i].User}).second;
    kept += keep[i];
  }
  seen = {};
  auto listing = keepAll ? std::make_shared<PsListing>() : nullptr;
  // The larger side (the kept entries, or the duplicates the listing keeps) closes up in place
  // and keeps the parsed vector; only the other side moves to a vector of its own.
  const size_t lines = all.size();
  const bool keptStay = !listing || kept >= lines - kept;
  std::vector<ProcessInfo> moved;
  if (listing) moved.reserve(keptStay ? lines - kept : kept);
  size_t next = 0;
  for (size_t i = 0; i < lines; ++i) {
    if (keep[i] == keptStay) {
      if (next != i) all[next] = std::move(all[i]);
      ++next;
    } else if (listing) {
      moved.push_back(std::move(all[i]));
    }
  }
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(next), all.end());
  features::ProcessesCollection unique = features::ProcessesCollection::Empty();
  unique.swap(keptStay ? all : moved);
  art.Parsed = std::move(unique);
  if (!listing) return nullptr;
  listing->Duplicates = std::move(keptStay ? moved : all);
  // The value's records stay where they are from here on: the lines can point at them.
  listing->Value = art.Parsed;
  const auto* value = art.Parsed.Get<features::ProcessesCollection>();
  listing->Lines.reserve(lines);
  size_t u = 0, d = 0;
  for (size_t i = 0; i < lines; ++i) {
    listing->Lines.push_back(keep[i] ? &(*value)[u++] : &listing->Duplicates[d++]);
  }
  return listing;
}

}  // namespace

std::shared_ptr<const PsListing> parsePsListing(const applogger::Logger& log, Artifact& art,
                                                std::string_view content) {
  return parsePsAll(log, art, content, true);
}

void parsePs(const applogger::Logger& log, Artifact& art, std::string_view content) {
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

void parseTop(const applogger::Logger& log, Artifact& art, std::string_view content) {
  Result<double> idle = parseIdleTime(content, log);
  if (!idle) {
    art.ParseError = idle.error();
    return;
  }
  art.Parsed = Top{*idle};
}

void parseUpTime(const applogger::Logger&, Artifact& art, std::string_view content) {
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
