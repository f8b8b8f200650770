/*
 * Turns the text of network listings from a Linux collection into typed records. Socket lines of
 * netstat and ss become ConnectionInfo values, with the owning PID and program taken from their
 * last column; `ip addr` output is cut into per-card blocks by regex, and each block's state, MAC
 * and inet addresses are looked up only between its own header and the next card's. Hosts lines
 * become address-to-names entries and /proc/net/dev lines per-interface byte counters. Input is
 * read line by line through ScanLines; bad lines are logged and skipped, except in the
 * /proc/net/dev parser, which stores its first error in the artifact instead of a value.
 */
#include "featureextractors/bash/artifacts/network.h"

#include <algorithm>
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
#include "util/net/cidr.h"

namespace kavet::artifacts {

using features::ConnectionInfo;
using features::ConnectionsCollection;
using features::HostEntriesCollection;
using features::HostEntry;
using features::IPDetails;
using textscan::Fields;
using textscan::ScanLines;

namespace {

re2::RE2::Options ByteOptions() {
  // The patterns are ASCII; byte matching keeps invalid UTF-8 in guest output harmless.
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

// The states netstat may print in the sixth column of a UDP line.
constexpr std::array<std::string_view, 12> netstatStates = {
    "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",  "TIME_WAIT",
    "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",   "CLOSING", "UNKNOWN",
};

// A header holding six of these titles has no process column; seven means records may end with a
// users:(...) column.
constexpr std::array<std::string_view, 7> ssColumns = {
    "Netid", "State", "Recv-Q", "Send-Q", "Local Address:Port", "Peer Address:Port", "Process",
};

// Compared with the lower-cased first column, so "TCP6" is accepted and stored as written.
constexpr std::array<std::string_view, 4> validProtocols = {"tcp", "tcp6", "udp", "udp6"};

// A card's first line ("2: eth0: <...> ... state UP ..."); its state and MAC are looked for in
// its own lines only, so that a card without a link-layer address (link/none: tun, wireguard)
// takes no MAC of the next card.
const re2::RE2& adapterPattern() {
  // (?m) lets ^ match at each line start; the name stops at its first non-alphanumeric character,
  // so "br-1234abcd" gives "br".
  static const re2::RE2 re(R"((?m)^(\d+):[ \t]*([[:alnum:]]+))", ByteOptions());
  return re;
}

const re2::RE2& adapterStatePattern() {
  // Only searched between a card's header and the next card, so a card without a state takes none
  // from its neighbour.
  static const re2::RE2 re(R"(state\s+([[:alnum:]]+))", ByteOptions());
  return re;
}

const re2::RE2& macPattern() {
  // Six colon-separated hex pairs in either case; "52:54:00:AB:cd:01" is kept as written.
  static const re2::RE2 re(R"(((?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}))", ByteOptions());
  return re;
}

const re2::RE2& ipsPatters() {
  static const re2::RE2 re(R"(inet[6]?\s(.*?)\s(.*))", ByteOptions());
  return re;
}

// The first process of the users:(...) list: a listener shared by several processes (a server's
// master and workers) lists each, and the name ends at its own closing quote.
const re2::RE2& ssProcessRegex() {
  // The lazy name runs up to the first `",pid=`, so a quote inside the name survives:
  // `("my"srv",pid=3` gives my"srv; the PID may be empty, the fd may not.
  static const re2::RE2 re(R"re(users:\(\("(.*?)",pid=(\d*),fd=(\d+)\))re", ByteOptions());
  return re;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Used only for comparisons; the stored protocol keeps its original case.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Both only rewrap the same pointer and length, so the views point into the caller's text.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// ---- netstat ----------------------------------------------------------------------------

// The PID and program name of netstat's "PID/Program name" column.
std::pair<std::string, std::string> parseNetstatProcess(std::string_view column) {
  std::string_view col = TrimSpace(column);
  const size_t slash = col.find('/');
  // "812/sshd   " gives {"812", "sshd"}; "1234/" gives {"1234", ""}; "-" or a column without a
  // slash gives two empty strings.
  if (col == "-" || slash == std::string_view::npos) return {};
  return {std::string(col.substr(0, slash)), std::string(TrimSpace(col.substr(slash + 1)))};
}

void fillProcess(ConnectionInfo& c, std::string_view column) {
  auto [pid, program] = parseNetstatProcess(column);
  // Both fields are always written, so an unreadable column leaves them empty.
  c.PID = std::move(pid);
  c.ProgramName = std::move(program);
}

// A line without the program column (six parts for TCP, or a UDP state in the sixth) is kept
// with an empty program and PID: the socket itself is still worth having.
void parseTCPConnection(const std::vector<std::string_view>& parts, ConnectionInfo& c) {
  c.Protocol = parts[0];
  c.RecvQ = parts[1];
  c.SendQ = parts[2];
  c.LocalAddress = parts[3];
  c.ForeignAddress = parts[4];
  c.State = parts[5];
  // The seventh part holds the rest of the line, so "1017/nginx: master p" keeps its blanks in the
  // name.
  if (parts.size() > 6) fillProcess(c, parts[6]);
}

void parseUDPConnection(const std::vector<std::string_view>& parts, ConnectionInfo& c) {
  c.Protocol = parts[0];
  c.RecvQ = parts[1];
  c.SendQ = parts[2];
  c.LocalAddress = parts[3];
  c.ForeignAddress = parts[4];
  // With no known state in the sixth part, that part is read as the program column and the state
  // is recorded as UNCONN.
  if (contains(netstatStates, parts[5])) {
    c.State = parts[5];
    if (parts.size() > 6) fillProcess(c, parts[6]);
  } else {
    c.State = "UNCONN";
    fillProcess(c, parts[5]);
  }
}

Result<ConnectionInfo> parseNetstatConnection(std::string_view line) {
  // At most seven parts, the last taking the rest of the line; a socket line has six without the
  // program column and seven with it.
  std::vector<std::string_view> parts = textscan::SplitSpaceN(line, 7);
  if (parts.size() != 6 && parts.size() != 7) {
    return Errorf("netstat TCP connection record unexpected number of parts: %d", parts.size());
  }
  const std::string protocol = toLowerASCII(parts[0]);
  ConnectionInfo c;
  // The lower-cased copy only chooses the branch; parts[0] is stored unchanged.
  if (protocol == "tcp" || protocol == "tcp6") {
    parseTCPConnection(parts, c);
  } else if (protocol == "udp" || protocol == "udp6") {
    parseUDPConnection(parts, c);
  } else {
    return Errorf("unsupported protocol: %s", parts[0]);
  }
  return c;
}

// ---- ss ---------------------------------------------------------------------------------

// Titles are found as substrings: ss prints "Peer Address:PortProcess" without a blank.
Result<size_t> parseSSHeader(std::string_view header) {
  size_t count = 0;
  for (std::string_view title : ssColumns) {
    // Titles are counted, not positioned, so their order and spacing do not matter.
    if (header.find(title) != std::string_view::npos) ++count;
  }
  // Six means the header lacks Process; any other count is taken as not an ss header.
  if (count != 6 && count != 7) return Errorf("invalid SS header column count: %d", count);
  return count;
}

Result<std::pair<std::string, std::string>> parseSSProcess(std::string_view column) {
  re2::StringPiece name, pid;
  if (!re2::RE2::PartialMatch(piece(column), ssProcessRegex(), &name, &pid)) {
    return Errorf("invalid SS process format: %q", column);
  }
  return std::pair<std::string, std::string>(view(name), view(pid));
}

Result<ConnectionInfo> parseSSRecord(const applogger::Logger& log, std::string_view line,
                                     size_t columns) {
  std::vector<std::string_view> parts = textscan::SplitSpaceN(line, 7);
  // The error reports the header's column count alongside the parts found, e.g. "(5) and columns
  // (7)".
  if (parts.size() < 6) {
    return Errorf("mismatch between parts (%d) and columns (%d)", parts.size(), columns);
  }
  if (!contains(validProtocols, toLowerASCII(parts[0]))) {
    return Errorf("unsupported protocol: %q", parts[0]);
  }
  // The queues are only checked to be decimal numbers; they are stored as the text read.
  if (auto n = features::internal::ParseDecimal(parts[2], 64, "Atoi"); !n) {
    return Errorf("recv-q not a number: %v", n.error());
  }
  if (auto n = features::internal::ParseDecimal(parts[3], 64, "Atoi"); !n) {
    return Errorf("send-q not a number: %v", n.error());
  }
  ConnectionInfo c;
  // The process column is read only when the header named Process and the line has a non-empty
  // seventh part.
  if (columns == ssColumns.size() && parts.size() == 7 && !parts[6].empty()) {
    auto process = parseSSProcess(parts[6]);
    if (process) {
      c.ProgramName = std::move(process->first);
      c.PID = std::move(process->second);
    } else {
      // A process column that does not match keeps the record, without name and PID, logged only
      // at debug level.
      log.Debug("parsing ss process", "line", line, "error", process.error());
    }
  }
  c.Protocol = parts[0];
  c.State = parts[1];
  c.RecvQ = parts[2];
  c.SendQ = parts[3];
  c.LocalAddress = parts[4];
  c.ForeignAddress = parts[5];
  return c;
}

// ---- ip addr ----------------------------------------------------------------------------

struct adapterMatch {
  // Byte offset of the card's header in the content; it also marks where the previous card's block
  // ends.
  size_t start;
  // Views into the parsed content; state and mac stay empty when the card's block has none.
  std::string_view number, name, state, mac;
};

struct addressMatch {
  // Offset of the inet match, compared with card offsets to tell which card's block holds it.
  size_t start;
  std::string_view address, rest;
};

}  // namespace

ConnectionsCollection ParseNetstatContent(std::string_view content,
                                          const applogger::Logger& log) {
  ConnectionsCollection out = ConnectionsCollection::Empty();
  size_t index = 0;
  ScanLines(content, [&](std::string_view line) {
    // The first two lines are always skipped, whatever they hold.
    if (index++ < 2) return true;  // the banner and the column titles
    Result<ConnectionInfo> c = parseNetstatConnection(line);
    if (c) {
      out.push_back(std::move(*c));
    } else {
      // A bad line is logged and skipped; the rest of the listing is still read.
      log.Warning("failed parsing netstat record", "line", line, "error", c.error());
    }
    return true;
  });
  return out;
}

ConnectionsCollection parseSSContent(std::string_view content, const applogger::Logger& log) {
  ConnectionsCollection out = ConnectionsCollection::Empty();
  // Unset until the first line has been read as the header; then 6 or 7.
  std::optional<size_t> columns;
  bool headerFailed = false;
  ScanLines(content, [&](std::string_view line) {
    if (!columns) {
      Result<size_t> n = parseSSHeader(line);
      if (!n) {
        log.Warning("failed parsing ss header", "error", n.error());
        headerFailed = true;
        // Returning false stops ScanLines, so no record is read after a bad header.
        return false;
      }
      columns = *n;
      return true;
    }
    Result<ConnectionInfo> c = parseSSRecord(log, line, *columns);
    if (c) {
      out.push_back(std::move(*c));
    } else {
      log.Debug("failed parsing ss record", "line", line, "error", c.error());
    }
    return true;
  });
  // Covers text whose first line was never delivered, such as empty content or a first line too
  // long for ScanLines; a failed header was already logged above.
  if (!columns && !headerFailed) log.Warning("failed parsing ss header", "error", NewError("no header"));
  return out;
}

IPAddrNICCollection ParseIPAddr(std::string_view content, const applogger::Logger&) {
  const re2::StringPiece text = piece(content);

  // Every match of both patterns first, then one walk over both lists.
  std::vector<adapterMatch> adapters;
  std::vector<size_t> headerEnds;
  for (size_t pos = 0; pos < content.size();) {
    re2::StringPiece m[3];
    // Searches [pos, end of content) with three groups: the whole match, the number and the name.
    if (!adapterPattern().Match(text, pos, content.size(), re2::RE2::UNANCHORED, m, 3)) break;
    const size_t start = static_cast<size_t>(m[0].data() - content.data());
    adapters.push_back({start, view(m[1]), view(m[2]), {}, {}});
    headerEnds.push_back(start + m[0].size());
    // Moves past the match, and at least one byte, before searching again.
    pos = start + std::max<size_t>(m[0].size(), 1);
  }
  // The state: the first "state WORD" of the card's lines; the MAC: the first one on its
  // "link/" line.
  for (size_t i = 0; i < adapters.size(); ++i) {
    // A card's block ends where the next card's header starts, or at the end of the content.
    const size_t end = i + 1 < adapters.size() ? adapters[i + 1].start : content.size();
    re2::StringPiece m[2];
    size_t after = headerEnds[i];
    if (adapterStatePattern().Match(text, headerEnds[i], end, re2::RE2::UNANCHORED, m, 2)) {
      adapters[i].state = view(m[1]);
      // The line walk below then starts from the newline after the state word, i.e. at the line
      // after the header.
      after = static_cast<size_t>(m[1].data() - content.data()) + m[1].size();
    }
    // Walks the block's lines; only the first one beginning with "link/" is searched for a MAC, so
    // "link/none" leaves mac empty instead of running on into the next card.
    for (size_t line = content.find('\n', after); line != std::string_view::npos && line < end;
         line = content.find('\n', line + 1)) {
      const size_t first = content.find_first_not_of(" \t", line + 1);
      // Past the block, or nothing left: this card has no link line.
      if (first == std::string_view::npos || first >= end) break;
      if (content.compare(first, 5, "link/") != 0) continue;
      size_t lineEnd = content.find('\n', first);
      // The MAC search is confined to that one line, cut at the block's end.
      if (lineEnd == std::string_view::npos || lineEnd > end) lineEnd = end;
      if (macPattern().Match(text, first, lineEnd, re2::RE2::UNANCHORED, m, 2)) {
        adapters[i].mac = view(m[1]);
      }
      break;
    }
  }
  std::vector<addressMatch> addresses;
  for (size_t pos = 0; pos < content.size();) {
    re2::StringPiece m[3];
    // Every inet/inet6 line of the whole content, in text order.
    if (!ipsPatters().Match(text, pos, content.size(), re2::RE2::UNANCHORED, m, 3)) break;
    const size_t start = static_cast<size_t>(m[0].data() - content.data());
    addresses.push_back({start, view(m[1]), view(m[2])});
    pos = start + std::max<size_t>(m[0].size(), 1);
  }

  IPAddrNICCollection out = IPAddrNICCollection::Empty();
  // Cursor into addresses; both lists are in text order, so one pass gives each address to the
  // card whose block holds its start.
  size_t next = 0;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const adapterMatch& a = adapters[i];
    const size_t end = i + 1 < adapters.size() ? adapters[i + 1].start : content.size();
    // A number beyond int64, such as a 20-digit one, fails here; the card's addresses are still
    // consumed below before it is dropped.
    Result<int64_t> number = features::internal::ParseDecimal(a.number, 64, "Atoi");
    IPAddrNIC nic;
    nic.IPs = features::ListOf<IPDetails>::Empty();
    for (; next < addresses.size() && addresses[next].start < end; ++next) {
      Result<net::CIDR> cidr = net::ParseCIDR(addresses[next].address);
      if (!cidr) continue;  // e.g. the bare local address of a point-to-point link
      IPDetails d;
      d.IP = std::move(cidr->IP);
      d.Subnet = std::move(cidr->Net);
      d.Assignment = features::IPAssignment(
          addresses[next].rest.find("dynamic") != std::string_view::npos ? "DHCP" : "static");
      nic.IPs.push_back(std::move(d));
    }
    // An interface whose number does not read is left out, with its addresses, so that they
    // are not credited to the next one.
    if (!number) continue;
    // The cast keeps the low 8 bits: card 300 becomes 44 (300 − 256).
    nic.Index = static_cast<uint8_t>(*number);
    nic.Name = a.name;
    nic.State = a.state;
    nic.MACAddress = a.mac;
    out.push_back(std::move(nic));
  }
  return out;
}

HostEntriesCollection ParseHostsFileContent(std::string_view content, const applogger::Logger&) {
  HostEntriesCollection out = HostEntriesCollection::Empty();
  ScanLines(content, [&](std::string_view line) {
    std::vector<std::string_view> fields = Fields(line);
    // Blank lines, lines with a single field and comment lines are skipped.
    if (fields.size() < 2 || fields[0].starts_with("#")) return true;
    net::IP ip = net::ParseIP(fields[0]);
    // Lines whose first field does not read as an address are skipped.
    if (ip.empty()) return true;
    HostEntry e;
    e.IP = std::move(ip);
    // Names end at the first field starting with "#", so a trailing comment is never taken as a
    // name.
    for (size_t i = 1; i < fields.size() && !fields[i].starts_with("#"); ++i) {
      // HostNames is keyed by name, so a name repeated on a line is kept once.
      e.HostNames[std::string(fields[i])] = true;
    }
    if (e.HostNames.empty()) return true;
    // Lines repeating an address give separate entries.
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

// These wrappers store the parser's result in the artifact and never set ParseError.
void parseNetstat(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = ParseNetstatContent(content, log);
}

void parseSS(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = parseSSContent(content, log);
}

void parseIPAddr(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = ParseIPAddr(content, log);
}

void parseNetDev(const applogger::Logger&, Artifact& art, std::string_view content) {
  NetDevs devs = NetDevs::Empty();
  Error err;
  size_t index = 0;
  ScanLines(content, [&](std::string_view line) {
    // Both title lines are skipped unread.
    if (index++ < 2) return true;  // the two title lines
    std::vector<std::string_view> fields = Fields(line);
    // The first short line ends the parse with an error.
    if (fields.size() < 11) {
      err = Errorf("invalid /proc/net/dev line: %q", line);
      return false;
    }
    std::string_view name = fields[0];
    // Accepts both "eth0:" and "eth0".
    if (name.ends_with(':')) name.remove_suffix(1);
    // Field 1 is received bytes; field 9 is sent bytes, after the name and eight receive columns
    // (bytes, packets, errs, drop, fifo, frame, compressed, multicast).
    Result<uint64_t> rx = internal::ParseUint64(fields[1]);
    if (!rx) {
      err = Errorf("unable to parse rxBytes: %s, error: %v", line, rx.error());
      return false;
    }
    Result<uint64_t> tx = internal::ParseUint64(fields[9]);
    if (!tx) {
      err = Errorf("unable to parse txBytes: %s, error: %v", line, tx.error());
      return false;
    }
    // A later line with the same name replaces the earlier counters.
    devs[std::string(name)] = NetDev{*rx, *tx};
    return true;
  });
  // On any bad line the partial map is discarded: ParseError is set and Parsed is left as it was.
  if (err) {
    art.ParseError = err;
    return;
  }
  art.Parsed = std::move(devs);
}

void parseHosts(const applogger::Logger& log, Artifact& art, std::string_view content) {
  art.Parsed = ParseHostsFileContent(content, log);
}

}  // namespace kavet::artifacts
