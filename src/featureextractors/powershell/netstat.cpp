// The connections of a Windows guest: the WMI TCP table joined with the process names, or the
// text of netstat -a -n -o -b, where a program's "[name]" line follows its connection line.
// The text is a guest's: a line past the reader's bound ends the reading, and a line that does
// not parse is logged and skipped, never failing the feature.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/powershell/providers.h"
#include "featureextractors/powershell/records.h"
#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::powershell {

namespace {

// Turns a guest's connection table into a connections feature. The WMI TCP export is used whenever
// the archive holds it: each row becomes one TCP connection and takes its program name from the
// process export by PID. Otherwise the netstat text is read line by line: a TCP or UDP line adds a
// connection, and a "[name]" line sets the program of the connection just added. The split and
// bracket patterns and the state table live in one ConnectionTables, which is built once on first
// use and then only read.
constexpr std::string_view kTCPConnectionsCSV = "wmi/tcpConnections.csv";
constexpr std::string_view kProcessesWMICSV = "wmi/processes.csv";
constexpr std::string_view kNetstatTxt = "cmds/netstat_all.txt";
// The first four lines are skipped whatever they hold, blank ones included; a text with fewer than
// four lines fails as a whole, and an empty text is one of those.
constexpr size_t kHeaderLines = 4;
// The check comes before the carriage return is stripped, so a CR counts toward the limit; a line
// of exactly 65,535 bytes is still read.
constexpr size_t kMaxLineBytes = 65'535;  // before the line feed
// The split is capped at five pieces, so a TCP line with extra words keeps them in its fifth
// field, while a UDP line with five or more words fails its four-field check.
constexpr int kConnectionFields = 5;

// Allocated once and never freed, so references from tablesOrInit stay valid for the rest of the
// process.
struct ConnectionTables {
  std::unique_ptr<re2::RE2> whitespaceSplit;
  std::unique_ptr<re2::RE2> bracketsContent;
  std::map<int64_t, std::string> tcpStateResolver;
};

std::once_flag connectionTablesOnce;
// Set only inside call_once, so any thread that has passed call_once sees the finished tables.
const ConnectionTables* connectionTables = nullptr;

// Calls the initialiser every time; after the first run call_once returns at once, so the tables
// exist even if start-up never called initConnectionTables.
const ConnectionTables& tablesOrInit() {
  initConnectionTables();
  return *connectionTables;
}

// A bad pattern is a fault in this file, not in guest data, so it prints the RE2 error and aborts
// instead of returning one.
std::unique_ptr<re2::RE2> mustCompile(std::string_view pattern) {
  auto re = std::make_unique<re2::RE2>(pattern);
  if (!re->ok()) {
    std::fprintf(stderr, "compiling %s: %s\n", std::string(pattern).c_str(), re->error().c_str());
    std::abort();
  }
  return re;
}

// ASCII-only and locale-free; bytes outside a to z pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Go's Regexp.Split(s, n) for a pattern that never matches the empty text.
std::vector<std::string_view> split(const re2::RE2& re, std::string_view s, int n) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  re2::StringPiece match;
  while (static_cast<int>(out.size()) < n - 1 &&
         re.Match(s, begin, s.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // The match is a view into s, so its offset is taken by pointer difference from the start of
    // s.
    const size_t at = static_cast<size_t>(match.data() - s.data());
    out.push_back(s.substr(begin, at - begin));
    begin = at + match.size();
  }
  out.push_back(s.substr(begin));
  return out;
}

// f always has at least one element, because split always appends the remainder, so f[0] is safe
// even for an empty line.
Result<features::ConnectionInfo> parseConnectionLine(std::string_view line) {
  const std::vector<std::string_view> f =
      split(*tablesOrInit().whitespaceSplit, line, kConnectionFields);
  features::ConnectionInfo c;
  // The protocol is compared in upper case but stored as the guest wrote it.
  const std::string protocol = upper(f[0]);
  if (protocol == "TCP") {
    if (f.size() != 5) {
      return Errorf("netstat TCP connection record unexpected number of parts: %d", f.size());
    }
    c.Protocol = f[0];
    c.LocalAddress = f[1];
    c.ForeignAddress = f[2];
    c.State = f[3];
    c.PID = f[4];
    return c;
  }
  if (protocol == "UDP") {
    if (f.size() != 4) {
      return Errorf("netstat UDP connection record unexpected number of parts: %d", f.size());
    }
    c.Protocol = f[0];
    c.LocalAddress = f[1];
    c.ForeignAddress = f[2];
    c.PID = f[3];
    // A UDP line has no state column, so its fourth field is the PID and "UNCONN" fills the state.
    c.State = "UNCONN";
    return c;
  }
  return Errorf("unsupported protocol: %s", f[0]);
}

std::string joinHostPort(const std::string& address, int64_t port) {
  if (address.find(':') != std::string::npos) return Sprintf("[%s]:%d", address, port);
  return Sprintf("%s:%d", address, port);
}

// Both exports must read; if either one fails, the feature fails and no text fallback is tried.
Result<FeaturePtr> tcpConnections(const archive& files) {
  Result<CSVFile<tcpConnection>> conns =
      findAndReadCSVFile<tcpConnection>(files, kTCPConnectionsCSV, features::kNetStat);
  if (!conns) return conns.error();
  Result<CSVFile<processNameWMI>> procs =
      findAndReadCSVFile<processNameWMI>(files, kProcessesWMICSV, features::kNetStat);
  if (!procs) return procs.error();
  std::unordered_map<int64_t, std::string> names;
  names.reserve(procs->records.size());
  // Names are moved out of the records; when a PID appears twice, the later row wins.
  for (processNameWMI& p : procs->records) names.insert_or_assign(p.PID, std::move(p.Name));
  features::ConnectionsCollection list = features::ConnectionsCollection::Empty();
  for (const tcpConnection& row : conns->records) {
    features::ConnectionInfo c;
    c.Protocol = "TCP";
    c.LocalAddress = joinHostPort(row.LocalAddress, row.LocalPort);
    c.ForeignAddress = joinHostPort(row.RemoteAddress, row.RemotePort);
    c.State = tcpStateName(row.State);
    c.PID = Sprintf("%d", row.PID);
    // A PID with no process row leaves ProgramName empty.
    if (auto it = names.find(row.PID); it != names.end()) c.ProgramName = it->second;
    list.push_back(std::move(c));
  }
  // The evidence path names the netstat text even on this WMI branch.
  return newFeature(std::move(list), std::string(kNetstatTxt), 5);
}

}  // namespace

void initConnectionTables() {
  std::call_once(connectionTablesOnce, [] {
    auto* t = new ConnectionTables();
    t->whitespaceSplit = mustCompile(R"(\s+)");
    // (?s) lets the group span newlines, and the greedy group runs to the last bracket, so "[a]
    // [b]" gives "a] [b".
    t->bracketsContent = mustCompile(R"((?s)\[(.*)\])");
    t->tcpStateResolver = {
        {1, "CLOSE"},       {2, "LISTEN"},     {3, "SYN_SENT"},   {4, "SYN_RECV"},
        {5, "ESTABLISHED"}, {6, "FIN_WAIT1"},  {7, "FIN_WAIT2"},  {8, "CLOSE_WAIT"},
        {9, "CLOSING"},     {10, "LAST_ACK"},  {11, "TIME_WAIT"}, {12, "UNKNOWN"},
    };
    // Assigned after every member is filled, so the pointer is never seen half-built.
    connectionTables = t;  // lives for the process
  });
}

std::string tcpStateName(int64_t state) {
  const auto& states = tablesOrInit().tcpStateResolver;
  auto it = states.find(state);
  // For example, 5 gives "ESTABLISHED", while 0 or 13 gives "UNKNOWN".
  return it != states.end() ? it->second : "UNKNOWN";
}

Result<features::ConnectionsCollection> parseNetstatText(std::string_view text,
                                                         const applogger::Logger& log) {
  const ConnectionTables& tables = tablesOrInit();
  features::ConnectionsCollection list = features::ConnectionsCollection::Empty();
  size_t lineNo = 0;
  bool haveConnection = false;
  while (!text.empty()) {
    // Without a line feed, the rest of the text is one last line and is consumed whole.
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLineBytes) break;  // a guest's runaway line ends the reading
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Lines are counted before trimming, so the header count is by raw line.
    if (++lineNo <= kHeaderLines) continue;

    line = TrimSpace(line);
    // Only the first three characters decide the kind of line, so any line starting with "tcp" in
    // any case is parsed as a connection; other lines, such as component names without brackets,
    // are dropped silently.
    const std::string head = upper(line.substr(0, 3));
    if (head == "TCP" || head == "UDP") {
      Result<features::ConnectionInfo> c = parseConnectionLine(line);
      if (!c) {
        log.Warning(c.error().Message(), "line", line);
        continue;
      }
      list.push_back(std::move(*c));
      haveConnection = true;
    } else if (line.starts_with('[')) {
      // The bracket line goes to the last connection that parsed, and a later bracket line
      // overwrites it.
      if (!haveConnection) {
        log.Warning("failed parsing netstat record no matching connection", "line", line);
        continue;
      }
      std::string program;
      if (!re2::RE2::PartialMatch(line, *tables.bracketsContent, &program)) {
        log.Warning("failed parsing netstat record", "line", line);
        continue;
      }
      list.back().ProgramName = std::move(program);
    }
  }
  // The count covers only lines read before any early stop.
  if (lineNo < kHeaderLines) return NewError("not enough header lines got");
  return list;
}

Result<FeaturePtr> netstat(const archive& files, const applogger::Logger& log) {
  // The CSV's presence alone picks the source, so a broken CSV is not replaced by the text.
  if (files.contains(kTCPConnectionsCSV)) return tcpConnections(files);
  Result<std::string> text = findAndReadTextFile(files, kNetstatTxt, features::kNetStat);
  if (!text) return text.error();
  Result<features::ConnectionsCollection> list = parseNetstatText(*text, log);
  if (!list) return list.error();
  return newFeature(std::move(*list), std::string(kNetstatTxt), 5);
}

}  // namespace kavet::featureextractors::powershell
