/*
 * Parsers for system artifacts: os-release key=value lines, dpkg and rpm package listings,
 * sestatus output, and a JSON identity document. Each reads its content line by line, or as a
 * single JSON value, and stores the result in art.Parsed without setting ParseError; lines it
 * cannot use are skipped. The identity document passes through NormalizeJSON so its numbers and
 * object keys come out as a generic decoder would give them, and decoding failures are only
 * logged.
 */
#include "featureextractors/bash/artifacts/system.h"

#include <map>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "featureextractors/bash/artifacts/textscan.h"
#include "fitassessment/features/internal/strconv.h"
#include "fitassessment/features/types.h"

namespace kavet::artifacts {

using features::ApplicationInfo;
using textscan::ScanLines;

namespace {

// s without any leading and trailing quote characters of either kind.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  // Quotes inside the text stay; for example, '"a"b"' becomes a"b.
  return s;
}

// Every bar splits, so "a||b" gives three parts with an empty middle and "" gives one empty part.
// A length of npos takes the rest of the text.
std::vector<std::string_view> SplitBar(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// Both prefixes match only at the start of a line.
constexpr std::string_view kSELinuxStatus = "SELinux status:";
constexpr std::string_view kCurrentMode = "Current mode:";

constexpr std::string_view kIdentityDocumentType =
    "artifacts.AWSInstanceIdentityDocumentDataCollection";

// The value as a generic decoder leaves it: numbers become 64-bit floats (written back in
// their float form), objects maps (sorted keys, the last of duplicates). A number beyond the
// float's range becomes null and sets err, as such a decoder reports it.
JsonValue NormalizeJSON(const JsonValue& v, Error& err) {
  switch (v.Kind()) {
    case JsonKind::kNumber: {
      const std::string& text = v.Text();
      Result<double> d = textscan::ParseFloat(text);
      if (!d) {
        // Only the first failing number is kept in err. The number becomes null, and normalization
        // of the remaining values goes on.
        if (!err) {
          err = NewError(
              Sprintf("json: cannot unmarshal number %s into Go value of type float64", text));
        }
        return JsonValue();
      }
      JsonWriter w;
      w.Double(*d);
      return JsonValue::Number(w.Take());
    }
    case JsonKind::kArray: {
      std::vector<JsonValue> items;
      items.reserve(v.Items().size());
      for (const JsonValue& item : v.Items()) items.push_back(NormalizeJSON(item, err));
      return JsonValue::Array(std::move(items));
    }
    case JsonKind::kObject: {
      std::map<std::string, JsonValue> members;
      for (const JsonMember& m : v.Members()) members[m.key] = NormalizeJSON(m.value, err);
      std::vector<JsonMember> sorted;
      sorted.reserve(members.size());
      for (auto& [k, value] : members) sorted.push_back(JsonMember{k, std::move(value)});
      return JsonValue::Object(std::move(sorted));
    }
    default:
      return v;
  }
}

// Used for the error message on a top-level value that is not an object. Null is handled before
// any call, so the default branch in practice meets only objects.
const char* KindName(JsonKind k) {
  switch (k) {
    case JsonKind::kArray:
      return "array";
    case JsonKind::kString:
      return "string";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kBool:
      return "bool";
    default:
      return "object";
  }
}

}  // namespace

// The line may end with its line feed, which TrimSpace removes. A later line with the same prefix
// overwrites the earlier value, and the mode text is stored unchecked.
void parseSeStatusLine(std::string_view line, features::SEStatusInfo& info) {
  if (line.starts_with(kSELinuxStatus)) {
    info.Enabled = TrimSpace(line.substr(kSELinuxStatus.size())) == "enabled";
  } else if (line.starts_with(kCurrentMode)) {
    info.Mode = features::SELinuxMode(TrimSpace(line.substr(kCurrentMode.size())));
  }
}

std::pair<bool, features::SELinuxMode> ParseSeStatusContent(std::string_view content,
                                                            const applogger::Logger&) {
  features::SEStatusInfo info;
  // Each line with its line feed; what follows the last line feed is a last line.
  size_t pos = 0;
  for (;;) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      parseSeStatusLine(content.substr(pos), info);
      break;
    }
    // The piece includes its line feed. Content that ends with a line feed leaves an empty last
    // piece, which matches neither prefix.
    parseSeStatusLine(content.substr(pos, nl + 1 - pos), info);
    pos = nl + 1;
  }
  return {info.Enabled, info.Mode};
}

// Invalid JSON and a top-level non-object both return an empty collection and are logged. A number
// that fails normalization is logged too, but the document is still returned, with null for that
// member.
AWSInstanceIdentityDocumentDataCollection parseAWSInstanceIdentityDocumentContent(
    std::string_view content, const applogger::Logger& log) {
  auto doc = AWSInstanceIdentityDocumentDataCollection::Empty();
  Result<JsonValue> parsed = ParseJSON(content);
  if (!parsed) {
    log.Error(parsed.error(), "failed to unmarshal AWS Instance Identity Document json");
    return doc;
  }
  if (parsed->IsNull()) return AWSInstanceIdentityDocumentDataCollection();  // null: no map
  if (parsed->Kind() != JsonKind::kObject) {
    log.Error(NewError(Sprintf("json: cannot unmarshal %s into Go value of type %s",
                               KindName(parsed->Kind()), kIdentityDocumentType)),
              "failed to unmarshal AWS Instance Identity Document json");
    return doc;
  }
  Error err;
  // Duplicate top-level keys keep the last value, because each member assigns into doc.
  for (const JsonMember& m : parsed->Members()) doc[m.key] = NormalizeJSON(m.value, err);
  if (err) log.Error(err, "failed to unmarshal AWS Instance Identity Document json");
  return doc;
}

void parseOSRelease(const applogger::Logger&, Artifact& art, std::string_view content) {
  OSInfo info = OSInfo::Empty();
  ScanLines(content, [&](std::string_view line) {
    // The split is at the first '=', so a value may contain more '=' characters. Lines without one
    // are skipped, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view key = TrimQuotes(TrimSpace(line.substr(0, eq)));
    std::string_view value = TrimQuotes(TrimSpace(line.substr(eq + 1)));
    info[std::string(key)] = std::string(value);
    return true;
  });
  art.Parsed = std::move(info);
}

void parseDpkg(const applogger::Logger& log, Artifact& art, std::string_view content) {
  features::ApplicationCollection apps = features::ApplicationCollection::Empty();
  // Reserves by the line count hint, since at most one package comes from each line.
  apps.reserve(textscan::LineCountHint(content));
  bool first = true;
  std::vector<std::string_view> fields;
  ScanLines(content, [&](std::string_view line) {
    // The first line is skipped without being parsed, whatever it holds.
    if (first) {
      first = false;
      return true;
    }
    textscan::FieldsN(line, 5, fields);  // the first three are used, five must be there
    if (fields.size() < 5) {
      log.Debug("Skipping line in dpkg file", "line", line, "fields", fields.size());
      return true;
    }
    // Only packages that are wanted and installed.
    if (fields[0] != "ii") return true;
    ApplicationInfo app;
    app.ApplicationName = std::string(fields[1]);
    app.Version = std::string(fields[2]);
    apps.push_back(std::move(app));
    return true;
  });
  art.Parsed = std::move(apps);
}

void parseRPM(const applogger::Logger&, Artifact& art, std::string_view content) {
  features::ApplicationCollection apps = features::ApplicationCollection::Empty();
  ScanLines(content, [&](std::string_view line) {
    // Rows are vendor|name|version|path|install time; parts after the fifth are ignored.
    std::vector<std::string_view> parts = SplitBar(line);
    if (parts.size() < 5) return true;
    for (size_t i = 0; i < 5; ++i) {
      // "(none)" in any of the five parts becomes an empty string.
      if (parts[i] == "(none)") parts[i] = {};
    }
    ApplicationInfo app;
    app.Vendor = std::string(parts[0]);
    app.ApplicationName = std::string(parts[1]);
    app.Version = std::string(parts[2]);
    app.Path = std::string(parts[3]);
    Result<int64_t> installed = features::internal::ParseDecimal(parts[4], 64, "ParseInt");
    // An install time that is not a signed 64-bit decimal, such as "x", leaves InstallTime at its
    // default while the package is still listed.
    if (installed) app.InstallTime = Time::FromUnix(*installed).Local();
    apps.push_back(std::move(app));
    return true;
  });
  art.Parsed = std::move(apps);
}

void parseSeStatus(const applogger::Logger& log, Artifact& art, std::string_view content) {
  auto [enabled, mode] = ParseSeStatusContent(content, log);
  features::SEStatusInfo info;
  info.Enabled = enabled;
  info.Mode = std::move(mode);
  art.Parsed = std::move(info);
}

void parseAWSInstanceIdentityDocument(const applogger::Logger& log, Artifact& art,
                                      std::string_view content) {
  art.Parsed = parseAWSInstanceIdentityDocumentContent(content, log);
}

}  // namespace kavet::artifacts
