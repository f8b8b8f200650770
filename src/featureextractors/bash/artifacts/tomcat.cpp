/*
 * Reads the inner tar archive of Tomcat data into an ordered list of servers. ParseTomcatInfo
 * walks the entries once and takes each entry's server number from its path with getServerIndex.
 * It fills that number's TomcatServerInfo from the files it recognises, reading the ps file
 * through parsePsInfo and keeping ServerInfo.properties versions aside in a second map. Only after
 * every entry is read does it emit servers 1, 2, and so on in order, filling in the jar version
 * where release notes gave none.
 */
#include "featureextractors/bash/artifacts/tomcat.h"

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/format.h"
#include "featureextractors/bash/artifacts/java/java.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/tarfiles/tar_reader.h"
#include "fitassessment/features/tomcat/server_xml.h"

namespace kavet::artifacts {

using features::TomcatServerInfo;

namespace {

// strconv.Atoi's rules and texts: an optional sign, then decimal digits, within 64 bits.
Result<int64_t> atoi64(std::string_view s) {
  // Both failure texts quote the whole input. So "+-1" reports invalid syntax with both signs
  // shown: the '+' is stripped and the '-' is then not a digit.
  auto fail = [&](const char* why) {
    return Errorf("strconv.Atoi: parsing %s: %s", Quote(s), why);
  };
  std::string_view digits = s;
  // The sign is read before it is stripped, and only a leading minus selects the wider negative
  // limit below.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // The negative limit is one past INT64_MAX because the negative range is one wider:
    // "-9223372036854775808" is accepted, while "9223372036854775808" gives value out of range.
    if (n > (negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX})) {
      return fail("value out of range");
    }
  }
  // Subtracting from zero in unsigned arithmetic turns 2^63 into the bit pattern of INT64_MIN
  // without signed overflow.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<int64_t> getServerIndex(std::string_view path) {
  // The captured class takes digits and plus signs right after the leftmost "tomcat/".
  // "./tomcat/2/conf/server.xml" gives "2", while "./tomcat/conf/x" captures nothing and is
  // reported as an error.
  static const RE2 re(R"(tomcat/([\d+]*))");
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), re, &group) || group.empty()) {
    return Errorf("failed to extract server index from path %s", path);
  }
  return atoi64(std::string_view(group.data(), group.size()));
}

Result<features::PsInfo> parsePsInfo(std::string_view content, const applogger::Logger& log) {
  std::vector<features::ProcessInfo> procs = ParsePsContent(content, log);
  // Exactly one process must parse from the ps file; none or several both fail this field.
  if (procs.size() != 1) return Errorf("ps file contains %d lines", procs.size());
  Result<features::PsInfo> info = java::NewPsInfo(procs.front().CommandDetails);
  if (!info) return Errorf("failed to parse java ps info: %w", info.error());
  return info;
}

}  // namespace

features::TomcatServersCollection ParseTomcatInfo(std::string_view data,
                                                  const applogger::Logger& log) {
  // One entry of the collection archive: it inflates to no more than an entry may hold.
  tarfiles::TarReader reader(tarfiles::kMaxEntryBytes, tarfiles::kMaxEntryBytes);
  // Keyed by server number, so entries may arrive in any order. An entry is made for any file in a
  // numbered folder, even one whose content is never read, and that alone makes the folder count.
  std::map<int64_t, TomcatServerInfo> servers;
  // A packaged server's catalina.jar version, used only where no release notes gave one.
  std::map<int64_t, std::string> jarVersions;
  Status opened = reader.Open(data);
  if (!opened) {
    log.Error(opened.error(), "failed to read from tomcat tar file");
    return features::TomcatServersCollection::Empty();
  }
  while (true) {
    tarfiles::TarEntry entry;
    Result<bool> more = reader.Next(entry);
    if (!more) {
      log.Error(more.error(), "failed to read from tomcat tar file");
      return features::TomcatServersCollection::Empty();
    }
    if (!*more) break;
    if (entry.is_dir) continue;
    const std::string& path = entry.path;
    Result<int64_t> index = getServerIndex(path);
    if (!index) {
      log.Error(index.error(), "failed to get server index");
      continue;
    }
    TomcatServerInfo& server = servers[*index];

    const bool isServerXML = path.ends_with("conf/server.xml");
    const bool isAppList = path.ends_with("applications_list");
    // Only the first release notes of a folder are read, since a later one finds the version
    // already set.
    const bool isReleaseNotes = path.ends_with("RELEASE-NOTES") && server.TomcatVersion.empty();
    const bool isPs = path.ends_with("ps");
    const bool isServerInfo = path.ends_with("ServerInfo.properties");
    if (!isServerXML && !isAppList && !isReleaseNotes && !isPs && !isServerInfo) continue;
    Result<std::string> read = reader.ReadContent();
    // A failed read leaves content empty. Each branch below then carries the read error in place
    // of its parse result, so each failing file is logged once.
    const std::string content = read ? std::move(*read) : std::string();

    if (isServerXML) {
      Result<tomcat::Server> conf =
          read ? tomcat::ServerXMLExtraction(content) : Result<tomcat::Server>(read.error());
      if (conf) {
        server.ServerConf = std::move(*conf);
      } else {
        log.Error(conf.error(), "failed to parse server.xml file", "fileName", path);
      }
    }
    if (isAppList) {
      if (!read) log.Error(read.error(), "failed to read application list file", "fileName", path);
      std::string_view rest = content;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        // Lines are split at line feeds only, and empty ones are dropped: "a\n\nb\n" gives a and
        // b. A carriage return stays in its line.
        std::string_view line = rest.substr(0, nl);
        if (!line.empty()) server.Applications.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    if (isReleaseNotes) {
      Result<std::string> version =
          read ? tomcat::ParseVersionFromReleaseNotes(content) : Result<std::string>(read.error());
      if (version) {
        server.TomcatVersion = std::move(*version);
      } else {
        log.Error(version.error(), "failed to parse version file from release notes", "fileName",
                  path);
      }
    }
    if (isServerInfo) {
      Result<std::string> version =
          read ? tomcat::ParseVersionFromServerInfo(content) : Result<std::string>(read.error());
      if (version) {
        // Kept apart rather than written to TomcatVersion, so release notes met later in the
        // archive still take precedence.
        jarVersions[*index] = std::move(*version);
      } else {
        log.Error(version.error(), "failed to parse version file from ServerInfo.properties",
                  "fileName", path);
      }
    }
    if (isPs) {
      Result<features::PsInfo> info =
          read ? parsePsInfo(content, log)
               : Result<features::PsInfo>(Errorf("failed to read ps file: %w", read.error()));
      if (info) {
        server.PsInfo = std::move(*info);
      } else {
        log.Error(info.error(), "failed to parse ps file", "fileName", path);
      }
    }
  }

  // Numbered from 1; a gap ends the list (and folder 0 never counts).
  features::TomcatServersCollection out = features::TomcatServersCollection::Empty();
  // Folders 1, 2 and 4 give two servers: the search stops at the missing 3, and 4 is dropped.
  for (int64_t i = 1;; ++i) {
    auto it = servers.find(i);
    if (it == servers.end()) break;
    // The catalina.jar version fills in only when no release notes set one.
    if (auto jar = jarVersions.find(i); it->second.TomcatVersion.empty() && jar != jarVersions.end()) {
      it->second.TomcatVersion = jar->second;
    }
    out.push_back(std::move(it->second));
  }
  return out;
}

void parseTomcatInfo(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = ParseTomcatInfo(content, log);
}

}  // namespace kavet::artifacts
