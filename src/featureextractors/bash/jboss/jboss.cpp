/*
 * Builds one JBoss server parsed item for each server number found under ./jboss/<number>/ in a
 * Linux archive. Each item holds five features: the home dir, the server base dir and the bind
 * address, matched by regex in jboss-ps; the Java process info from jboss-cmdline; and the
 * key-store paths from jboss-config.xml. Extractor takes the shared file map from bash::ArchiveOf,
 * groups it with extractFilesPerServer and runs every provider of jbossServerFPDispatchTable on
 * each group. A provider's failure stays as that feature's error, and only a failed tar read or
 * item construction stops the run. Register adds the two URL types once, however often it is
 * called.
 */
#include "featureextractors/bash/jboss/jboss.h"

#include <re2/re2.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/bash/artifacts/java/java.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/guest_xml.h"
#include "fitassessment/features/named.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::jboss {

using features::Feature;
using features::FeaturePtr;

namespace {

constexpr char kPsFile[] = "jboss-ps";
constexpr char kCmdlineFile[] = "jboss-cmdline";
constexpr char kConfigFile[] = "jboss-config.xml";
constexpr char kPsEvidence[] = "JBoss process command line";
constexpr char kConfigEvidence[] = "JBoss configuration file";

// Every JBoss feature is made here, each with confidence 5.
FeaturePtr newFeature(features::AnyValue value, std::string evidence) {
  auto f = std::make_shared<Feature>();
  f->Value = std::move(value);
  f->Evidence = std::move(evidence);
  f->Confidence = 5;
  return f;
}

struct Match {
  // whole is the full match, trimmed and used as evidence; group is the first capture and becomes
  // the feature value.
  std::string whole;  // trimmed
  std::string group;
};

// The first match of re in the named file, or two empty texts when the file is missing or
// nothing matches.
Match extractMatchInFile(const FileMap& files, std::string_view name, const re2::RE2& re) {
  auto it = files.find(name);
  if (it == files.end()) return {};
  const std::string_view content = it->second;
  re2::StringPiece text(content.data(), content.size()), m[2];
  // UNANCHORED finds the first match anywhere in the file; m[1] is empty when the group matched
  // nothing.
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, m, 2)) return {};
  return {std::string(TrimSpace(std::string_view(m[0].data(), m[0].size()))),
          std::string(m[1].data(), m[1].size())};
}

const re2::RE2& homeDirRegex() {
  // The leading whitespace keeps it from matching inside a longer option; '
  // -Djboss.home.dir="/opt/jb"' captures /opt/jb, quotes excluded.
  static const re2::RE2 re(R"re(\s-Djboss\.home\.dir="?([^"\s]*)"?)re");
  return re;
}
const re2::RE2& serverBaseRegex() {
  static const re2::RE2 re(R"re(\s-Djboss\.server\.base\.dir="?([^"\s]*)"?)re");
  return re;
}
const re2::RE2& bindRegex() {
  static const re2::RE2 re(R"re(\s-b[\s+|=](\S*))re");
  return re;
}

Result<FeaturePtr> homeDir(const FileMap& files) {
  Match m = extractMatchInFile(files, kPsFile, homeDirRegex());
  // An empty capture counts as not found, whether the file is absent, nothing matched or the value
  // is empty.
  if (m.group.empty()) return NewError("could not extract JBoss home dir");
  return newFeature(m.group, Sprintf("%s: %s", kPsEvidence, m.whole));
}

Result<FeaturePtr> serverBase(const FileMap& files) {
  Match m = extractMatchInFile(files, kPsFile, serverBaseRegex());
  if (m.group.empty()) return NewError("could not extract JBoss server base dir");
  return newFeature(m.group, Sprintf("%s: %s", kPsEvidence, m.whole));
}

Result<FeaturePtr> serverBind(const FileMap& files) {
  Match m = extractMatchInFile(files, kPsFile, bindRegex());
  std::string_view addr = m.group;
  while (!addr.empty() && addr.front() == '"') addr.remove_prefix(1);
  while (!addr.empty() && addr.back() == '"') addr.remove_suffix(1);
  if (addr.empty()) return NewError("failed to parse bind address");
  return newFeature(std::string(addr), Sprintf("%s: %s", kCmdlineFile, m.whole));
}

Result<FeaturePtr> process(const FileMap& files) {
  auto it = files.find(kCmdlineFile);
  if (it == files.end()) return Errorf("missing cmdline file: %s", kCmdlineFile);
  std::string cmdline = it->second.str();
  // NUL bytes, as in a /proc cmdline, become spaces so java::NewPsInfo sees one space-separated
  // command line.
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  Result<features::PsInfo> info = java::NewPsInfo(cmdline);
  if (!info) return Errorf("failed to parse java ps info: %v", info.error());
  return newFeature(std::move(*info), "JBoss ps output");
}

Result<FeaturePtr> keyStore(const FileMap& files) {
  auto it = files.find(kConfigFile);
  if (it == files.end()) return Errorf("file %q was not collected", kConfigFile);
  Result<std::vector<std::string>> paths = ParseKeyStoreFiles(it->second);
  if (!paths) {
    return Errorf("failed parsing configuration file %q: %w", kConfigFile, paths.error());
  }
  std::string evidence = kConfigEvidence;
  // Evidence lists the paths comma-joined, or just the label when none were found; an empty list
  // is still a feature, not an error.
  if (!paths->empty()) {
    std::string joined;
    for (size_t i = 0; i < paths->size(); ++i) joined += (i > 0 ? "," : "") + (*paths)[i];
    evidence = Sprintf("%s: %s", kConfigEvidence, joined);
  }
  auto list = features::ListOf<std::string>::Empty();
  list.insert(list.end(), paths->begin(), paths->end());
  return newFeature(std::move(list), std::move(evidence));
}

// The element's name without its namespace prefix.
std::string_view localName(const char* name) {
  std::string_view n(name);
  // 'urn:x:profile' gives 'profile'; a name without ':' is returned whole.
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Collects the "path" attributes of the elements reached from `n` along `path`.
void collectFiles(const pugi::xml_node& n, std::span<const std::string_view> path,
                  std::vector<std::string>& out) {
  for (const pugi::xml_node& c : n.children()) {
    // Non-element nodes are skipped, and elements match by local name only, so prefixed and
    // unprefixed forms both count.
    if (c.type() != pugi::node_element || localName(c.name()) != path.front()) continue;
    if (path.size() > 1) {
      collectFiles(c, path.subspan(1), out);
      continue;
    }
    std::string value;
    for (const pugi::xml_attribute& a : c.attributes()) {
      if (localName(a.name()) == "path") {
        value = a.value();
        break;
      }
    }
    // A final element without a path attribute still adds an empty string, so each matched element
    // gives one entry.
    out.push_back(std::move(value));
  }
}

// The server number of a folder's number text: a decimal integer with an optional "+".
Result<int64_t> parseServerNumber(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // '+7' gives 7. An empty text, a bare '+', or trailing characters as in '3+' are invalid syntax;
  // a digit run past the int64 range is out of range.
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  if (ec != std::errc()) return Errorf("strconv.Atoi: parsing %q: value out of range", text);
  return n;
}

const re2::RE2& serverFolderRegex() {
  // Captures only a top-level folder's number, made of digits and '+' in any order, possibly
  // empty. './jboss/2/' captures '2', and './jboss/2/conf/' does not match.
  static const re2::RE2 re(R"(^\./jboss/([\d+]*)/$)");
  return re;
}

// Server number to that server's files.
std::map<int64_t, FileMap> extractFilesPerServer(const tarfiles::FileMap& files,
                                                 const applogger::Logger& log) {
  std::map<int64_t, FileMap> out;
  for (const auto& [path, content] : files) {
    // Splits at the last '/': './jboss/3/jboss-ps' gives folder './jboss/3/' and name 'jboss-ps'.
    // A path with no '/' has an empty folder and fails the regex.
    size_t slash = path.rfind('/');
    std::string_view folder = slash == std::string::npos
                                  ? std::string_view()
                                  : std::string_view(path).substr(0, slash + 1);
    std::string_view name = std::string_view(path).substr(folder.size());
    std::string number;
    if (!re2::RE2::FullMatch(re2::StringPiece(folder.data(), folder.size()), serverFolderRegex(),
                             &number)) {
      continue;
    }
    // A directory entry ends in '/' and so has an empty name.
    if (name.empty()) continue;
    Result<int64_t> n = parseServerNumber(number);
    // A bad number is logged and only that file is skipped; the other files are still grouped.
    if (!n) {
      log.Error(n.error(),
                Sprintf("failed to convert server number to integer, %s %s", name, number));
      continue;
    }
    // '+3' and '3' land in the same group; if a name repeats within a group, emplace keeps the
    // first file.
    out[*n].emplace(std::string(name), content);
  }
  return out;
}

Result<dataitem::ParsedDataItemPtr> extractJBossServerPDIs(const dataitem::RawDataItem& rdi,
                                                           const FileMap& files,
                                                           const applogger::Logger& log) {
  dataitem::FeatureOrErrorMap featureMap;
  // Every provider runs, and each result or error is stored under its ID.
  for (const auto& [id, provider] : jbossServerFPDispatchTable()) {
    Result<FeaturePtr> f = provider(files);
    featureMap.emplace(id, f ? dataitem::NewFeaturesOrError(std::move(*f), Error())
                             : dataitem::NewFeaturesOrError(nullptr, f.error()));
  }

  std::string basePath;
  // homeDir runs again to get the URL's base path; a failure is only logged and leaves the path
  // blank.
  if (Result<FeaturePtr> home = homeDir(files); home) {
    if (const auto* dir = (*home)->Value.Get<std::string>()) basePath = *dir;
  } else {
    log.Error(home.error(),
              "Could not extract server directory for JBoss, leaving base path "
              "blank in URL");
  }

  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTJBossServer, std::move(featureMap));
  if (!pdi) return pdi.error();
  auto part = std::make_shared<ServerURL>(std::move(basePath));
  (*pdi)->URL = rdi.URL ? rdi.URL->Join(part) : asseturl::NewMultiPartURL(part);
  return pdi;
}

}  // namespace

std::string ServerURL::String() const { return Sprintf("%s://?basePath=%s", Scheme(), BasePath); }

std::string AppURL::String() const { return Sprintf("%s://?appPath=%s", Scheme(), AppPath); }

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    asseturl::RegisterURL<ServerURL>();
    asseturl::RegisterURL<AppURL>();
  });
}

const DispatchTable& jbossServerFPDispatchTable() {
  static const DispatchTable table = {
      {features::FeatureID(features::kJBossHomeDir), homeDir},
      {features::FeatureID(features::kJBossServerBase), serverBase},
      {features::FeatureID(features::kJBossServerBind), serverBind},
      {features::FeatureID(features::kJBossProcess), process},
      {features::FeatureID(features::kJBossKeyStore), keyStore},
  };
  return table;
}

Result<std::vector<std::string>> ParseKeyStoreFiles(std::string_view xml) {
  // Oversized input is rejected before any parsing.
  if (xml.size() > kMaxConfigXMLBytes) {
    return Errorf("configuration of %d bytes exceeds the limit of %d bytes", xml.size(),
                  kMaxConfigXMLBytes);
  }
  pugi::xml_document doc;
  // No DOCTYPE node and no entities beyond the predefined and numeric ones; attribute values
  // are kept as written (line ends normalised).
  const unsigned options = features::kGuestXMLParseOptions;
  pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  // A document with no root element is reported as "EOF", both here and in the root check below.
  if (res.status == pugi::status_no_document_element) return NewError("EOF");
  if (!res) {
    return Errorf("XML syntax error at offset %d: %s", static_cast<int64_t>(res.offset),
                  res.description());
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return NewError("EOF");
  // The walk starts at the root's children, so the root element itself is not a step. Each
  // key-store file's 'path' attribute is collected.
  static constexpr std::string_view kPath[] = {"profile",    "subsystem", "tls",
                                               "key-stores", "key-store", "file"};
  std::vector<std::string> out;
  collectFiles(root, kPath, out);
  return out;
}

Status Extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  const applogger::Logger log =
      applogger::FromContextOrDiscard(ctx).WithName("JBossFeatureExtractor");
  // Only the shared archive's file map is used here.
  std::shared_ptr<const bash::LinuxArchive> archive = bash::ArchiveOf(ctx, rdi);
  const Result<tarfiles::FileMap>& files = archive->Files;
  if (!files) return Errorf("failed reading files from tar: %v", files.error());

  // Servers are visited in ascending number order, and each gets a logger tagged with its number.
  for (const auto& [number, serverFiles] : extractFilesPerServer(*files, log)) {
    const applogger::Logger serverLog = log.WithValues("serverNum", number);
    Result<dataitem::ParsedDataItemPtr> pdi = extractJBossServerPDIs(rdi, serverFiles, serverLog);
    // The first server whose item cannot be built stops the loop; items added for earlier servers
    // stay in result.
    if (!pdi) return pdi.error();
    result.AddPDI(std::move(*pdi));
    // Each server item adds one VM-of-JBoss-server self relation.
    result.AddSelfRDIRelation(dataitem::kVMOfJBossServer);
  }
  return Ok();
}

}  // namespace kavet::featureextractors::jboss
