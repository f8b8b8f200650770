/*
 * Finds the root Apache processes in a Linux archive and builds one server parsed item for each,
 * with a virtual host item per host and a WordPress site item where a site's version file was
 * collected. For each server, the server directory and the main configuration file come from the
 * command line flags or else from the program's "-V" output. The Include directives are then
 * followed breadth-first from the main file to list every loaded file, and those files give the
 * virtual hosts and the LoadModule names. Item URLs chain from the raw item to the server, then
 * the host, then the site, and each link is also recorded as a relation. cleanPath and joinPath
 * build the archive entry names, which all start with "./".
 */
#include "featureextractors/bash/apache/apache.h"

#include <re2/re2.h>

#include <deque>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/bash/apache/url.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/providers.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "fitassessment/features/feature_ids.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::bash {

using features::ApacheServer;
using features::ApacheVirtualHost;
using features::FeatureID;

namespace {

// Compile budget of one expression built from an Include argument; RE2 refuses larger ones.
constexpr int64_t kIncludeRegexMaxMem = 4 << 20;

// Archive entries holding the captured ps listing and the PHP information output, which is shared
// by every server found.
constexpr std::string_view kPsEntry = "./commands/ps";
constexpr std::string_view kPHPEntry = "./commands/php";
constexpr std::string_view kVirtualHostOpen = "<VirtualHost";
constexpr std::string_view kVirtualHostClose = "</VirtualHost>";

// Command names that count as Apache processes; the match is exact and case-sensitive.
const std::set<std::string, std::less<>>& apacheCliNames() {
  static const std::set<std::string, std::less<>> names = {"httpd", "apache2"};
  return names;
}

// Each pattern captures a single group. For example, dashD turns "-d /etc/httpd" into
// "/etc/httpd", and since \s* allows no space, "-d/etc/httpd" matches too. include uses (?m) so
// that ^ matches at every line start, which covers both Include and IncludeOptional. The three
// host patterns need a newline before the directive; the block text starts inside the opening tag,
// so every directive line in it follows one. wpVersion takes 6.4.2 from $wp_version = '6.4.2';.
struct Patterns {
  RE2 dashD{R"(-d\s*(\S+))"};
  RE2 dashF{R"(-f\s*(\S+))"};
  RE2 httpdRoot{R"re(-D HTTPD_ROOT="(\S*)")re"};
  RE2 serverConfigFile{R"re(-D SERVER_CONFIG_FILE="(\S*)")re"};
  RE2 include{R"((?m)^\s*Include(?:Optional)?\s*(\S+))"};
  RE2 loadModule{R"((?m)^\s*LoadModule\s+(\S*))"};
  RE2 version{R"(Server version: Apache/(\S*))"};
  RE2 php{R"(PHP Version => (\S*))"};
  RE2 documentRoot{R"(\n\s*DocumentRoot\s*(\S*))"};
  RE2 sslEngine{R"(\n\s*SSLEngine\s*(\S*))"};
  RE2 serverName{R"(\n\s*ServerName\s*(\S*))"};
  RE2 wpVersion{R"([\s]*\$wp_version[\s]*=[\s]*'(\S*)'[\s]*;)"};
};

// Built on the first call only; C++ makes that initialisation thread-safe, and the patterns are
// only read afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The group of the first match, or empty.
std::string firstGroup(const RE2& re, std::string_view text) {
  re2::StringPiece group;
  // PartialMatch looks for the first match anywhere in the text; when nothing matches, an empty
  // string is returned, which callers read as "not found".
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) return {};
  return std::string(group.data(), group.size());
}

// The groups of every match, in order.
std::vector<std::string> allGroups(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  // FindAndConsume moves input past each match, so the matches come in text order and none is read
  // twice.
  while (!input.empty() && RE2::FindAndConsume(&input, re, &group)) {
    out.emplace_back(group.data(), group.size());
  }
  return out;
}

// The pointer points into the map and stays valid only while the map lives; it is null when the
// entry was not collected.
const SharedText* fileOf(const FileMap& files, std::string_view path) {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

// The "-V" output of the server's program: commands/<program>.
std::string getApacheCli(const FileMap& files, const ApacheServer& server) {
  // A server whose Command is "httpd" reads "./commands/httpd"; a missing entry gives empty text,
  // so the pattern searches that follow find nothing.
  const SharedText* out = fileOf(files, "./" + joinPath({"commands", server.Command}));
  return out ? out->str() : std::string();
}

// The -d flag on the command line wins; when it is absent, HTTPD_ROOT from the "-V" output is
// used. If both are empty, ServerDir stays empty and an error is returned.
Status locateApacheServerDir(ApacheServer& server, const FileMap& files) {
  server.ServerDir = firstGroup(patterns().dashD, server.CommandDetails);
  if (server.ServerDir.empty()) {
    server.ServerDir = firstGroup(patterns().httpdRoot, getApacheCli(files, server));
  }
  if (server.ServerDir.empty()) return NewError("could not extract apacheHomeDir");
  return Ok();
}

// Like the directory: the -f flag first, then SERVER_CONFIG_FILE from the "-V" output. The result
// may be relative to ServerDir.
Status locateApacheConfigurationFile(ApacheServer& server, const FileMap& files) {
  server.ConfigurationFile = firstGroup(patterns().dashF, server.CommandDetails);
  if (server.ConfigurationFile.empty()) {
    server.ConfigurationFile = firstGroup(patterns().serverConfigFile, getApacheCli(files, server));
  }
  if (server.ConfigurationFile.empty()) {
    return NewError("could not extract apacheConfigurationFile");
  }
  return Ok();
}

// Replaces the non-overlapping hits from left to right, so "a*b*" with "*" replaced by "\S*"
// becomes "a\S*b\S*".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Two virtual hosts are the same when all three fields are.
using HostKey = std::tuple<std::string, bool, std::string>;
HostKey keyOf(const ApacheVirtualHost& vh) { return {vh.DocumentRoot, vh.SSLEnabled, vh.Address}; }

// Fills the virtual hosts and the modules from the loaded configuration files.
Status readConfiguration(ApacheServer& server, const FileMap& files, const applogger::Logger& log) {
  // When the main configuration file is missing, the error is returned and VirtualHosts and
  // Modules keep their earlier values.
  Result<std::vector<std::string>> loaded = getAllLoadedConfigurationFiles(server, files);
  if (!loaded) return loaded.error();

  // One host defined in several files counts once.
  features::ListOf<ApacheVirtualHost> hosts;
  std::set<HostKey> seen;
  for (const std::string& entry : *loaded) {
    // files.at cannot throw here, because every loaded entry is either the main entry, which was
    // checked to be present, or a key taken from the files map itself.
    for (ApacheVirtualHost& vh : existingVirtualHostFromFile(files.at(entry), entry, log)) {
      if (seen.insert(keyOf(vh)).second) hosts.push_back(std::move(vh));
    }
  }
  server.VirtualHosts = std::move(hosts);

  // The walk over the same archive gives the same files, so the list is read once.
  features::ListOf<std::string> modules = features::ListOf<std::string>::Empty();
  for (const std::string& entry : *loaded) {
    for (std::string& name : allGroups(patterns().loadModule, files.at(entry))) {
      modules.push_back(std::move(name));
    }
  }
  server.Modules = std::move(modules);
  return Ok();
}

// --- Items ---

void put(dataitem::FeatureOrErrorMap& m, std::string_view id, Result<FeaturePtr> f) {
  if (f) {
    m.insert_or_assign(FeatureID(id), dataitem::NewFeaturesOrError(std::move(*f), Error()));
  } else {
    m.insert_or_assign(FeatureID(id), dataitem::NewFeaturesOrError(nullptr, f.error()));
  }
}

// Empty text gives a missing-data error rather than an empty feature; the confidence passes
// through, and host addresses use 0.
Result<FeaturePtr> textFeature(std::string_view id, const std::string& value,
                               features::ConfidenceScore confidence) {
  if (value.empty()) return missingData(id);
  return newFeature(value, "", confidence);
}

// Empty text is missing data, but text that does not parse returns the parse error itself, unlike
// the WordPress version, which turns such text into missing data.
Result<FeaturePtr> versionFeature(std::string_view id, std::string_view text) {
  if (text.empty()) return missingData(id);
  Result<semver::Version> v = semver::NewVersion(text);
  if (!v) return v.error();
  return newFeature(features::VersionRef(std::move(*v)), "", 5);
}

// With no base URL, the part starts a new multi-part URL; otherwise it is appended to the base
// URL.
dataitem::URLPtr joinURL(const dataitem::URLPtr& base,
                         std::shared_ptr<const asseturl::AssetURL> part) {
  if (!base) return asseturl::NewMultiPartURL({std::move(part)});
  return base->Join(std::move(part));
}

Result<dataitem::ParsedDataItemPtr> extractApacheServerPDI(const dataitem::RawDataItem& rdi,
                                                           const ApacheServer& server) {
  // This error reaches ApacheFeatureExtractor, which then returns it and stops the whole
  // extraction.
  if (server.ServerDir.empty()) return NewError("could not extract server directory for Apache");
  dataitem::FeatureOrErrorMap m;
  put(m, features::kApacheServerDir, newFeature(server.ServerDir, "", 5));
  put(m, features::kApacheVersion, versionFeature(features::kApacheVersion, server.ApacheVersion));
  // Nil modules mean the configuration was never read, so the feature is missing data rather than
  // an empty list.
  put(m, features::kApacheModules,
      server.Modules.IsNil() ? Result<FeaturePtr>(missingData(features::kApacheModules))
                             : Result<FeaturePtr>(newFeature(server.Modules, "", 5)));
  put(m, features::kApachePHPVersion,
      versionFeature(features::kApachePHPVersion, server.PHPVersion));
  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTApacheServer, std::move(m));
  if (!pdi) return pdi.error();
  (*pdi)->URL = joinURL(rdi.URL, std::make_shared<ApacheServerURL>(server.ServerDir));
  return pdi;
}

Result<dataitem::ParsedDataItemPtr> extractApacheVirtualHostPDI(
    const dataitem::RawDataItem& rdi, const dataitem::ParsedDataItem& serverPDI,
    const ApacheVirtualHost& vh) {
  dataitem::FeatureOrErrorMap m;
  // The whole host is always stored; the path and address features become missing data when those
  // fields are empty.
  put(m, features::kApacheVirtualHostConf, newFeature(vh, "", 5));
  put(m, features::kApacheVirtualHostPath,
      textFeature(features::kApacheVirtualHostPath, vh.DocumentRoot, 5));
  put(m, features::kApacheVirtualHostAddress,
      textFeature(features::kApacheVirtualHostAddress, vh.Address, 0));
  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTApacheVirtualHost, std::move(m));
  if (!pdi) return pdi.error();
  auto url = std::make_shared<ApacheVirtualHostURL>();
  url->DocumentRoot = vh.DocumentRoot;
  url->SSLEnabled = vh.SSLEnabled;
  url->Address = vh.Address;
  (*pdi)->URL = joinURL(serverPDI.URL, std::move(url));
  return pdi;
}

// Reads the version file that wordpressVersionFile names. A missing file, an assignment the
// pattern does not find, or a value semver cannot parse all give missing data.
Result<FeaturePtr> extractWordpressVersion(const FileMap& files, std::string_view documentRoot) {
  const SharedText* file = fileOf(files, wordpressVersionFile(documentRoot));
  std::string text = file ? firstGroup(patterns().wpVersion, *file) : std::string();
  if (text.empty()) return missingData(features::kWordPressVersion);
  Result<semver::Version> v = semver::NewVersion(text);
  if (!v) return missingData(features::kWordPressVersion);
  return newFeature(features::VersionRef(std::move(*v)), "", 5);
}

// Reads one plugin per line, trims it and drops a ".php" suffix, and skips blank lines:
// "akismet.php\n hello \n\n" gives ["akismet", "hello"]. No names at all gives missing data.
Result<FeaturePtr> extractWordpressPlugins(const FileMap& files, std::string_view documentRoot) {
  const SharedText* list =
      fileOf(files, "./" + joinPath({"wordpress", documentRoot, "plugin-list"}));
  if (list == nullptr) return missingData(features::kWordPressPlugins);
  features::ListOf<std::string> plugins;
  std::string_view rest = *list;
  while (true) {
    const size_t nl = rest.find('\n');
    std::string_view name = TrimSpace(rest.substr(0, nl));
    if (name.ends_with(".php")) name.remove_suffix(4);
    if (!name.empty()) plugins.emplace_back(name);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (plugins.empty()) return missingData(features::kWordPressPlugins);
  // The loop has read the last line, with or without a trailing newline, before it breaks.
  return newFeature(std::move(plugins), "", 5);
}

Result<dataitem::ParsedDataItemPtr> extractWordPressSitePDI(const dataitem::RawDataItem& rdi,
                                                            const dataitem::ParsedDataItem& hostPDI,
                                                            const ApacheVirtualHost& vh,
                                                            const FileMap& files) {
  dataitem::FeatureOrErrorMap m;
  put(m, features::kWordPressVersion, extractWordpressVersion(files, vh.DocumentRoot));
  put(m, features::kWordPressPlugins, extractWordpressPlugins(files, vh.DocumentRoot));
  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTWordPressSite, std::move(m));
  if (!pdi) return pdi.error();
  (*pdi)->URL = joinURL(hostPDI.URL, std::make_shared<WordPressSiteURL>());
  return pdi;
}

}  // namespace

// --- Paths ---

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // The current element is popped back to its separator, and then the separator too, but never
      // below dotdot. This keeps a leading "/" or an earlier kept ".." intact.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A separator goes in only when something other than the root slash is already written.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

// Empty elements are skipped and the rest joined with "/" and cleaned; joinPath({"/etc/httpd",
// "conf/x"}) gives "/etc/httpd/conf/x". When every element is empty, the result is "" rather than
// ".".
std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  return any ? cleanPath(joined) : std::string();
}

std::string wordpressVersionFile(std::string_view documentRoot) {
  // "/var/www/html" gives "./wordpress/var/www/html/wp-includes/version.php"; the root is joined
  // directly after "./wordpress" with no separator added.
  return "./wordpress" + joinPath({documentRoot, "wp-includes", "version.php"});
}

// --- Servers ---

namespace {

// The root Apache processes among every line of a ps listing.
std::vector<features::ProcessInfo> apacheServersOf(const artifacts::PsListing& ps) {
  // Keyed by process ID, so a later line with the same ID replaces the earlier one, and servers
  // come out in ascending ID order.
  std::map<int64_t, size_t> apache;  // process ID to line
  for (size_t i = 0; i < ps.size(); ++i) {
    if (apacheCliNames().contains(ps.Command(i))) apache.insert_or_assign(ps.Pid(i), i);
  }
  std::vector<features::ProcessInfo> servers;
  for (auto& [pid, line] : apache) {
    // A process counts as a server only when its parent is not itself an Apache process. With
    // httpd 100 (parent 1) and httpd 101 (parent 100), only 100 is kept.
    if (!apache.contains(ps.ParentPid(line))) servers.push_back(ps.Line(line));
  }
  return servers;
}

}  // namespace

std::vector<features::ProcessInfo> extractApacheServersFromPS(const FileMap& files,
                                                              const applogger::Logger& log) {
  // A missing ps entry is parsed as empty text; the result is dereferenced directly, and art is a
  // scratch artifact whose contents are not used.
  const SharedText* ps = fileOf(files, kPsEntry);
  features::Artifact art;
  return apacheServersOf(
      *artifacts::parsePsListing(log, art, ps ? ps->view() : std::string_view()));
}

// The directory must come first, because a relative configuration file and every relative Include
// are resolved below it. The first failing step returns, leaving the later fields empty. The PHP
// version comes from the archive's single PHP output, whichever server this is.
Status populateApacheServerData(ApacheServer& server, const FileMap& files,
                                const applogger::Logger& log) {
  if (Status s = locateApacheServerDir(server, files); !s) return s;
  if (Status s = locateApacheConfigurationFile(server, files); !s) return s;
  if (Status s = readConfiguration(server, files, log); !s) return s;
  server.ApacheVersion = firstGroup(patterns().version, getApacheCli(files, server));
  if (const SharedText* php = fileOf(files, kPHPEntry)) {
    server.PHPVersion = firstGroup(patterns().php, *php);
  } else {
    log.Warning("php information was not collected");
  }
  return Ok();
}

Result<std::vector<std::string>> getAllLoadedConfigurationFiles(const ApacheServer& server,
                                                                const FileMap& files) {
  // An absolute file stands as it is; ServerDir "/etc/httpd" with "conf/httpd.conf" gives the
  // entry "./files/etc/httpd/conf/httpd.conf".
  const std::string mainPath = server.ConfigurationFile.starts_with("/")
                                   ? server.ConfigurationFile
                                   : joinPath({server.ServerDir, server.ConfigurationFile});
  const std::string mainEntry = "./" + joinPath({"files", mainPath});
  if (!files.contains(mainEntry)) {
    return Errorf("configuration file was not collected: %q", mainEntry);
  }

  RE2::Options options;
  options.set_max_mem(kIncludeRegexMaxMem);
  options.set_log_errors(false);

  // An entry is queued at most once: a later copy would be skipped as visited anyway, so the
  // visiting order is the same and the queue stays as small as the archive. The entries an
  // argument matches are the same wherever it appears, so each argument is matched once.
  std::deque<std::string> queue{mainEntry};
  std::set<std::string, std::less<>> queued{mainEntry};
  std::map<std::string, std::vector<std::string>, std::less<>> matchesOf;
  std::vector<std::string> visited;
  while (!queue.empty()) {
    std::string entry = std::move(queue.front());
    queue.pop_front();
    visited.push_back(entry);
    // files.at cannot throw: queued entries come only from the main entry or from keys of the
    // files map.
    for (const std::string& arg : allGroups(patterns().include, files.at(entry))) {
      auto known = matchesOf.find(arg);
      if (known == matchesOf.end()) {
        std::string pattern = replaceAll(arg, "*", R"(\S*)");
        // An absolute argument names its files as it stands; a relative one is below the
        // server directory.
        if (!pattern.starts_with("/")) pattern = joinPath({server.ServerDir, pattern});
        pattern = "./" + joinPath({"files", pattern});
        RE2 re(pattern, options);
        // A pattern that RE2 refuses, whether too large for the compile budget or invalid, ends
        // the walk without an error and returns the files visited so far.
        if (!re.ok()) return visited;
        std::vector<std::string> hits;
        // Each archive path is tested against the pattern once per distinct argument; matches are
        // queued in the order the files map iterates.
        for (const auto& [path, content] : files) {
          if (RE2::PartialMatch(path, re)) hits.push_back(path);
        }
        known = matchesOf.emplace(arg, std::move(hits)).first;
      }
      for (const std::string& hit : known->second) {
        if (queued.insert(hit).second) queue.push_back(hit);
      }
    }
  }
  return visited;
}

// Reads the blocks from the start of the file. An opening tag with no closing tag, or a block
// without DocumentRoot, logs a warning and stops the scan, so later blocks in that file are not
// read.
std::vector<ApacheVirtualHost> existingVirtualHostFromFile(std::string_view content,
                                                           std::string_view filename,
                                                           const applogger::Logger& log) {
  std::vector<ApacheVirtualHost> hosts;
  std::set<HostKey> seen;
  std::string_view rest = content;
  while (true) {
    const size_t open = rest.find(kVirtualHostOpen);
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open + kVirtualHostOpen.size());
    const size_t close = rest.find(kVirtualHostClose);
    if (close == std::string_view::npos) {
      log.Warning("malformed VirtualHost configuration file found, skipping it", "filename",
                  filename);
      break;
    }
    const std::string_view block = rest.substr(0, close);
    rest.remove_prefix(close + kVirtualHostClose.size());

    ApacheVirtualHost vh;
    vh.DocumentRoot = firstGroup(patterns().documentRoot, block);
    if (vh.DocumentRoot.empty()) {
      log.Warning("unable to parse virtual host definition", "filename", filename);
      break;
    }
    const std::string ssl = firstGroup(patterns().sslEngine, block);
    // SSL counts as enabled for "on" or "optional" in any case; any other value, or no SSLEngine
    // line, counts as disabled.
    vh.SSLEnabled = EqualFoldASCII(ssl, "on") || EqualFoldASCII(ssl, "optional");
    // ServerName may be absent, which leaves Address empty and the address feature missing.
    vh.Address = firstGroup(patterns().serverName, block);
    if (seen.insert(keyOf(vh)).second) hosts.push_back(std::move(vh));
  }
  return hosts;
}

// Needs the archive's file list to be present and non-empty. Servers come from the process listing
// the archive's own parse made when there is one, otherwise from the ps entry. Only a failure to
// build an item ends the extraction, returning that item's error.
Status ApacheFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                              ExtractionResult& result) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  std::shared_ptr<const LinuxArchive> archive = ArchiveOf(ctx, rdi);
  const Result<FileMap>& files = archive->Files;
  if (!files) return Errorf("failed reading files from tar: %w", files.error());
  if (files->empty()) return NewError("failed reading files from tar: the archive holds no files");

  // The listing the archive's parse made, when it made one.
  const std::vector<features::ProcessInfo> servers =
      archive->Processes ? apacheServersOf(*archive->Processes)
                         : extractApacheServersFromPS(*files, log);
  for (const features::ProcessInfo& proc : servers) {
    ApacheServer server;
    // Copies the process fields into the ProcessInfo base of the server, leaving the Apache fields
    // empty.
    static_cast<features::ProcessInfo&>(server) = proc;
    // What this step did not reach stays empty and shows in the features.
    if (Status s = populateApacheServerData(server, *files, log); !s) {
      log.Debug("apache server data incomplete", "pid", server.Pid, "err", s.error().Message());
    }
    Result<dataitem::ParsedDataItemPtr> serverPDI = extractApacheServerPDI(rdi, server);
    if (!serverPDI) return serverPDI.error();
    result.AddPDI(*serverPDI);
    // Relates the raw item, the VM, to the server just added.
    result.AddSelfRDIRelation(dataitem::kVMOfApacheServer);

    for (const ApacheVirtualHost& vh : server.VirtualHosts) {
      Result<dataitem::ParsedDataItemPtr> hostPDI =
          extractApacheVirtualHostPDI(rdi, **serverPDI, vh);
      if (!hostPDI) return hostPDI.error();
      result.AddPDI(*hostPDI);
      result.AddPDIRelation(dataitem::NewParsedDataItemRelation(
          *serverPDI, *hostPDI, dataitem::kApacheServerOfApacheVirtualHost));
      // A WordPress site item is made only when that host's version file was collected; the plugin
      // list on its own does not make one.
      if (!files->contains(wordpressVersionFile(vh.DocumentRoot))) continue;
      Result<dataitem::ParsedDataItemPtr> sitePDI =
          extractWordPressSitePDI(rdi, **hostPDI, vh, *files);
      if (!sitePDI) return sitePDI.error();
      result.AddPDI(*sitePDI);
      result.AddPDIRelation(dataitem::NewParsedDataItemRelation(
          *hostPDI, *sitePDI, dataitem::kApacheVirtualHostOfWordPressSite));
    }
  }
  return Ok();
}

}  // namespace kavet::featureextractors::bash
