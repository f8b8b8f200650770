/*
 * Tests the network parsers through the Parse helper, mostly with table-driven cases that pair one
 * input line with the record it must give or the log entry it must write. Records are compared as
 * pipe-joined rows, and a Logged recorder captures warning and debug entries by message so their
 * key/value pairs can be checked. Some tests run the real ss, netstat and ip tools, or read
 * /proc/net/dev, on the machine running them and skip when the tool is missing; the socket tests
 * first open a loopback listener so the listing must name this process as its owner.
 */
#include "featureextractors/bash/artifacts/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "featureextractors/bash/artifacts/testing/parsers_testutil.h"
#include "featureextractors/bash/artifacts/textscan.h"

namespace kavet::artifacts {
namespace {

using features::ConnectionInfo;
using features::ConnectionsCollection;
using features::HostEntriesCollection;
using testing::Logged;
using testing::Parse;
using testing::RunTool;

// "Protocol|RecvQ|SendQ|Local|Foreign|State|Program|PID", to compare records at a glance.
std::string Row(const ConnectionInfo& c) {
  // Empty program and PID leave two trailing bars, as in "tcp|0|0|a:1|b:2|LISTEN||".
  return c.Protocol + "|" + c.RecvQ + "|" + c.SendQ + "|" + c.LocalAddress + "|" +
         c.ForeignAddress + "|" + c.State + "|" + c.ProgramName + "|" + c.PID;
}

std::vector<std::string> Rows(const Artifact& art) {
  // A parser that stored anything other than a ConnectionsCollection fails the check and yields no
  // rows, so the caller's comparisons still run.
  const auto* list = art.Parsed.Get<ConnectionsCollection>();
  EXPECT_NE(list, nullptr);
  std::vector<std::string> out;
  if (list != nullptr) {
    for (const ConnectionInfo& c : *list) out.push_back(Row(c));
  }
  return out;
}

// Ten bytes over textscan::kMaxLineBytes; in every test that uses it, reading stops at this line
// and nothing after it is parsed.
std::string LongLine() { return std::string(textscan::kMaxLineBytes + 10, 'x'); }

// ---- netstat ----------------------------------------------------------------------------

constexpr std::string_view kNetstatTitles =
    "Active Internet connections (servers and established)\n"
    "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program "
    "name    \n";

// Each case puts one line after the two title lines: a case with want must give exactly that row
// and no warning, one without must give no row and exactly one warning whose pairs are the line
// and the error text.
TEST(ParseNetstat, RecordsByProtocolAndProgramColumn) {
  struct Case {
    std::string name;
    std::string line;
    std::string want;  // empty: the line is skipped with the warning text in warn
    // Empty for cases that must log nothing.
    std::string warn = "";
  };
  // The UDP cases show the sixth part changing meaning: a known state stays the state, anything
  // else is read as the program column.
  const std::vector<Case> cases = {
      {"tcp listener, program column with trailing blanks",
       "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      "
       "812/sshd            ",
       "tcp|0|0|0.0.0.0:22|0.0.0.0:*|LISTEN|sshd|812"},
      {"program name keeps its blanks (the rest of the line)",
       "tcp6 0 0 :::80 :::* LISTEN 1017/nginx: master p",
       "tcp6|0|0|:::80|:::*|LISTEN|nginx: master p|1017"},
      {"udp without a state is UNCONN, the sixth part is the program",
       "udp 0 0 0.0.0.0:123 0.0.0.0:* 1234/chronyd",
       "udp|0|0|0.0.0.0:123|0.0.0.0:*|UNCONN|chronyd|1234"},
      {"udp without a state, trailing blanks",
       "udp        0      0 0.0.0.0:68              0.0.0.0:*                           "
       "590/dhclient        ",
       "udp|0|0|0.0.0.0:68|0.0.0.0:*|UNCONN|dhclient|590"},
      {"udp with a state takes the seventh part",
       "udp6 0 0 ::1:5353 ::1:40000 ESTABLISHED 77/avahi-daemon: r",
       "udp6|0|0|::1:5353|::1:40000|ESTABLISHED|avahi-daemon: r|77"},
      {"program column '-' gives no program or PID",
       "tcp 0 0 10.0.0.5:22 10.0.0.9:50000 TIME_WAIT -", "tcp|0|0|10.0.0.5:22|10.0.0.9:50000|TIME_WAIT||"},
      {"PID with an empty program", "tcp 0 0 10.0.0.5:22 10.0.0.9:5 ESTABLISHED 1234/",
       "tcp|0|0|10.0.0.5:22|10.0.0.9:5|ESTABLISHED||1234"},
      {"column without a slash", "tcp 0 0 a:1 b:2 LISTEN sshd", "tcp|0|0|a:1|b:2|LISTEN||"},
      {"protocol in capitals is accepted and kept", "TCP 0 0 a:1 b:2 LISTEN 1/init",
       "TCP|0|0|a:1|b:2|LISTEN|init|1"},
      {"tcp without a program column is kept", "tcp 0 0 a:1 b:2 LISTEN",
       "tcp|0|0|a:1|b:2|LISTEN||"},
      {"udp with a state and no program column is kept", "udp 0 0 a:1 b:2 ESTABLISHED",
       "udp|0|0|a:1|b:2|ESTABLISHED||"},
      {"CRLF line end", "tcp 0 0 a:1 b:2 LISTEN 9/x\r", "tcp|0|0|a:1|b:2|LISTEN|x|9"},
      {"unsupported protocol", "unix  2      [ ACC ]     STREAM     LISTENING     12345", "",
       "unsupported protocol: unix"},
      {"too few parts", "tcp 0 0 a:1 b:2", "",
       "netstat TCP connection record unexpected number of parts: 5"},
  };
  for (const Case& c : cases) {
    Logged l;
    // The trailing newline makes the case a complete line, as it would be in a listing.
    Artifact art = Parse(parseNetstat, std::string(kNetstatTitles) + c.line + "\n", l.log);
    // Unreadable lines never set ParseError; they are only logged.
    EXPECT_TRUE(art.ParseError.IsNil()) << c.name;
    std::vector<std::string> rows = Rows(art);
    auto warnings = l.rec->Find("failed parsing netstat record");
    // Empty want means the line must be rejected and reported once.
    if (c.want.empty()) {
      EXPECT_TRUE(rows.empty()) << c.name;
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      // The error text is compared exactly, including the part count for short lines.
      EXPECT_EQ(warnings[0].pairs, (std::vector<std::string>{"line", c.line, "error", c.warn}))
          << c.name;
    } else {
      EXPECT_EQ(rows, std::vector<std::string>{c.want}) << c.name;
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
  }
}

TEST(ParseNetstat, TitlesSkippedBadLinesSkippedLongLineEndsReading) {
  // "garbage" has one part, so it is warned about and skipped; the long line stops reading, so the
  // "three" record after it must be missing.
  const std::string content = std::string(kNetstatTitles) +
                              "tcp 0 0 a:1 b:2 LISTEN 1/one\n"
                              "garbage\n"
                              "tcp 0 0 a:3 b:4 LISTEN 2/two\n" +
                              LongLine() + "\n" + "tcp 0 0 a:5 b:6 LISTEN 3/three\n";
  Artifact art = Parse(parseNetstat, content);
  EXPECT_TRUE(art.ParseError.IsNil());
  EXPECT_EQ(Rows(art), (std::vector<std::string>{"tcp|0|0|a:1|b:2|LISTEN|one|1",
                                                 "tcp|0|0|a:3|b:4|LISTEN|two|2"}));
  // A default string_view is empty text; empty text and titles alone both give a present, empty
  // list.
  for (std::string_view text : {std::string_view(), kNetstatTitles}) {
    Artifact empty = Parse(parseNetstat, text);
    EXPECT_TRUE(empty.ParseError.IsNil());
    EXPECT_TRUE(Rows(empty).empty());
  }
}

// ---- ss ---------------------------------------------------------------------------------

// As ss -tuanp prints it: no blank between the last two titles.
constexpr std::string_view kSSHeader =
    "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n";

// Each case is a header plus one line; debug names the one log entry the line must write, and with
// none the recorder must hold no entries at all, so valid records log nothing.
TEST(ParseSS, RecordsAndTheirProcessColumn) {
  struct Case {
    std::string name;
    std::string header;
    std::string line;
    std::string want;     // empty: the record is dropped
    std::string debug{};  // the debug message written for the line, if any
    // The error pair expected in that entry.
    std::string error{};
  };
  const std::string h(kSSHeader);
  // Six titles, no Process: the process column is ignored even when a line has one.
  const std::string noProcess = "Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port\n";
  const std::vector<Case> cases = {
      {"listener with its process", h,
       "tcp   LISTEN 0      128          0.0.0.0:22        0.0.0.0:*    "
       "users:((\"sshd\",pid=812,fd=3))",
       "tcp|0|128|0.0.0.0:22|0.0.0.0:*|LISTEN|sshd|812"},
      {"no process column, trailing blanks", h,
       "udp   UNCONN 0      0            0.0.0.0:68        0.0.0.0:*          ",
       "udp|0|0|0.0.0.0:68|0.0.0.0:*|UNCONN||"},
      {"two processes share the socket: the first one's name and PID", h,
       "tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:* "
       "users:((\"nginx\",pid=10,fd=6),(\"nginx\",pid=11,fd=6))",
       "tcp|0|511|0.0.0.0:80|0.0.0.0:*|LISTEN|nginx|10"},
      {"many processes of different names", h,
       "tcp LISTEN 0 511 *:443 *:* users:((\"apache2\",pid=52,fd=5),(\"apache2\",pid=53,fd=5),"
       "(\"php-fpm\",pid=54,fd=5),(\"apache2\",pid=55,fd=5))",
       "tcp|0|511|*:443|*:*|LISTEN|apache2|52"},
      {"a quote inside the name, shared socket", h,
       "tcp LISTEN 0 1 a:1 b:2 users:((\"my\"srv\",pid=3,fd=4),(\"w\",pid=5,fd=4))",
       "tcp|0|1|a:1|b:2|LISTEN|my\"srv|3"},
      {"program name with a blank", h,
       "tcp ESTAB 0 0 [::1]:5 [::1]:6 users:((\"Web Content\",pid=7,fd=80))",
       "tcp|0|0|[::1]:5|[::1]:6|ESTAB|Web Content|7"},
      {"empty PID is allowed", h, "tcp LISTEN 0 1 a:1 b:2 users:((\"x\",pid=,fd=1))",
       "tcp|0|1|a:1|b:2|LISTEN|x|"},
      {"header without Process: process column ignored", noProcess,
       "tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=812,fd=3))",
       "tcp|0|128|0.0.0.0:22|0.0.0.0:*|LISTEN||"},
      {"process column that does not match: record kept", h,
       "tcp LISTEN 0 1 a:1 b:2 something-else", "tcp|0|1|a:1|b:2|LISTEN||",
       "parsing ss process", "invalid SS process format: \"something-else\""},
      {"protocol in capitals", h, "TCP6 LISTEN 0 1 a:1 b:2", "TCP6|0|1|a:1|b:2|LISTEN||"},
      {"receive queue not a number", h, "tcp LISTEN x 1 a:1 b:2", "", "failed parsing ss record",
       "recv-q not a number: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"send queue not a number", h, "tcp LISTEN 0 -- a:1 b:2", "", "failed parsing ss record",
       "send-q not a number: strconv.Atoi: parsing \"--\": invalid syntax"},
      {"unsupported protocol", h, "u_str LISTEN 0 1 a:1 b:2", "", "failed parsing ss record",
       "unsupported protocol: \"u_str\""},
      {"too few parts", h, "tcp LISTEN 0 1 a:1", "", "failed parsing ss record",
       "mismatch between parts (5) and columns (7)"},
  };
  for (const Case& c : cases) {
    Logged l;
    // Header, line and newline form the whole content, so the line is read as the first record.
    Artifact art = Parse(parseSS, c.header + c.line + "\n", l.log);
    EXPECT_TRUE(art.ParseError.IsNil()) << c.name;
    std::vector<std::string> rows = Rows(art);
    if (c.want.empty()) {
      EXPECT_TRUE(rows.empty()) << c.name;
    } else {
      EXPECT_EQ(rows, std::vector<std::string>{c.want}) << c.name;
    }
    if (!c.debug.empty()) {
      auto recs = l.rec->Find(c.debug);
      // Exactly one entry for the line, not one per failed step.
      ASSERT_EQ(recs.size(), 1u) << c.name;
      EXPECT_EQ(recs[0].pairs, (std::vector<std::string>{"line", c.line, "error", c.error}))
          << c.name;
    } else {
      // No warning, no debug entry: a fully valid record, or one dropped silently, must not log.
      EXPECT_EQ(l.rec->Count(), 0u) << c.name;
    }
  }
}

// The three ways of having no usable header; each logs one "failed parsing ss header" warning
// whose only pair is the error, and leaves an empty list without ParseError.
TEST(ParseSS, HeaderErrorsGiveAnEmptyList) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty content", "", "no header"},
      {"too few titles", "Netid State Recv-Q\ntcp LISTEN 0 1 a:1 b:2\n",
       "invalid SS header column count: 3"},
      {"over-long header", LongLine() + "\n", "no header"},
  };
  for (const Case& c : cases) {
    Logged l;
    Artifact art = Parse(parseSS, c.content, l.log);
    EXPECT_TRUE(art.ParseError.IsNil()) << c.name;
    EXPECT_TRUE(Rows(art).empty()) << c.name;
    auto recs = l.rec->Find("failed parsing ss header");
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].pairs, (std::vector<std::string>{"error", c.error})) << c.name;
  }
  // After a good header, a long line still ends reading: only the record before it is kept.
  Artifact longLine = Parse(parseSS, std::string(kSSHeader) + "tcp LISTEN 0 1 a:1 b:2\n" +
                                         LongLine() + "\ntcp LISTEN 0 1 a:3 b:4\n");
  EXPECT_EQ(Rows(longLine), std::vector<std::string>{"tcp|0|1|a:1|b:2|LISTEN||"});
}

// A socket this test holds open shows in the real listings with its owner.
class ListeningSocket {
 public:
  // sin_port is left zero by a{}, so bind lets the kernel pick a free loopback port, read back by
  // getsockname into port_.
  ListeningSocket() {
    // Close-on-exec, so that the listing tools started below do not hold it too.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // port_ stays 0, so the lookup of this address in the listing fails the test too.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  // The socket stays listening until the test ends, so it is open while the listing tool runs.
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The form in which both ss and netstat print a local IPv4 address and port.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // -1 means no socket, so the destructor closes only one that was opened.
  int fd_ = -1;
  int port_ = 0;
};

// The pointer refers into list and is valid only while list lives.
const ConnectionInfo* FindLocal(const ConnectionsCollection& list, const std::string& local) {
  for (const ConnectionInfo& c : list) {
    if (c.LocalAddress == local) return &c;
  }
  return nullptr;
}

TEST(ParseSS, RealListingOfThisMachineNamesTheOwner) {
  ListeningSocket sock;
  // RunTool gives nothing when the tool cannot be run, and the test is skipped.
  auto out = RunTool("ss", "ss -tuanp");
  if (!out) GTEST_SKIP() << "ss is not installed";
  Logged l;
  ConnectionsCollection list = parseSSContent(*out, l.log);
  // A real header must read, so the record lookup below is meaningful.
  EXPECT_TRUE(l.rec->Find("failed parsing ss header").empty()) << *out;
  const ConnectionInfo* c = FindLocal(list, sock.Address());
  ASSERT_NE(c, nullptr) << *out;
  EXPECT_EQ(c->Protocol, "tcp");
  EXPECT_EQ(c->State, "LISTEN");
  // The listener belongs to this process, so its PID must be ours.
  EXPECT_EQ(c->PID, std::to_string(::getpid()));
  // The kernel keeps at most 15 characters of a process name, so the expected name is cut to that
  // length.
  EXPECT_EQ(c->ProgramName, std::string("linux_extract_test").substr(0, 15));
}

TEST(ParseNetstat, RealListingOfThisMachineNamesTheOwner) {
  ListeningSocket sock;
  // stderr is discarded so only the listing reaches the parser.
  auto out = RunTool("netstat", "netstat -tuanp 2>/dev/null");
  if (!out) GTEST_SKIP() << "netstat is not installed";
  Logged l;
  ConnectionsCollection list = ParseNetstatContent(*out, l.log);
  // No line of the real listing may be rejected.
  EXPECT_TRUE(l.rec->Find("failed parsing netstat record").empty()) << *out;
  const ConnectionInfo* c = FindLocal(list, sock.Address());
  ASSERT_NE(c, nullptr) << *out;
  EXPECT_EQ(c->State, "LISTEN");
  EXPECT_EQ(c->PID, std::to_string(::getpid()));
  // netstat shows the start of the command line's first word, cut to fit its column.
  EXPECT_FALSE(c->ProgramName.empty());
}

// ---- ip addr ----------------------------------------------------------------------------

constexpr std::string_view kIPAddr =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 ::1/128 scope host \n"
    "       valid_lft forever preferred_lft forever\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default\n"
    "    link/ether 52:54:00:AB:cd:01 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 192.168.1.23/24 brd 192.168.1.255 scope global dynamic noprefixroute eth0\n"
    "       valid_lft 85000sec preferred_lft 85000sec\n"
    "    inet6 fe80::5054:ff:feab:cd01/64 scope link \n"
    "       valid_lft forever preferred_lft forever\n"
    "300: br-1234abcd: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN\n"
    "    link/ether 02:42:7a:00:00:01 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 172.18.0.1/16 brd 172.18.255.255 scope global br-1234abcd\n"
    "       valid_lft forever preferred_lft forever\n"
    "7: ppp0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1496 state UNKNOWN group default\n"
    "    link/ether 02:00:00:00:00:07 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 10.64.64.64 peer 10.64.64.1/32 scope global ppp0\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet 10.9.0.2/30 scope global ppp0\n"
    "       valid_lft forever preferred_lft forever\n";

// Four cards: loopback, a card with a DHCP address, a number above 255 with a dashed name, and a
// point-to-point card whose first inet line has no prefix.
TEST(ParseIPAddr, InterfacesWithTheirAddresses) {
  Artifact art = Parse(parseIPAddr, kIPAddr);
  EXPECT_TRUE(art.ParseError.IsNil());
  const auto* nics = art.Parsed.Get<IPAddrNICCollection>();
  ASSERT_NE(nics, nullptr);
  struct Want {
    uint8_t index;
    std::string name, state, mac;
    std::vector<std::string> ips;  // "ip net assignment"
  };
  const std::vector<Want> want = {
      {1, "lo", "UNKNOWN", "00:00:00:00:00:00",
       {"127.0.0.1 127.0.0.0/8 static", "::1 ::1/128 static"}},
      {2, "eth0", "UP", "52:54:00:AB:cd:01",
       {"192.168.1.23 192.168.1.0/24 DHCP", "fe80::5054:ff:feab:cd01 fe80::/64 static"}},
      // 300 keeps its low 8 bits; the name stops at the "-".
      {44, "br", "DOWN", "02:42:7a:00:00:01", {"172.18.0.1 172.18.0.0/16 static"}},
      // The bare address of the point-to-point line is skipped, the next one is read.
      {7, "ppp0", "UNKNOWN", "02:00:00:00:00:07", {"10.9.0.2 10.9.0.0/30 static"}},
  };
  // Counts must match first, so the indexed comparisons below stay in range.
  ASSERT_EQ(nics->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const IPAddrNIC& n = (*nics)[i];
    EXPECT_EQ(n.Index, want[i].index) << i;
    EXPECT_EQ(n.Name, want[i].name) << i;
    EXPECT_EQ(n.State, want[i].state) << i;
    EXPECT_EQ(n.MACAddress, want[i].mac) << i;
    std::vector<std::string> ips;
    for (const features::IPDetails& d : n.IPs) {
      // Subnet is optional; "none" would show an address kept without one.
      ips.push_back(d.IP.String() + " " + (d.Subnet ? d.Subnet->String() : "none") + " " +
                    d.Assignment.String());
    }
    EXPECT_EQ(ips, want[i].ips) << want[i].name;
  }
  // The JSON must start the first card with its fields in declaration order and Index as a plain
  // number.
  auto json = ParsedToJSON(art);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"({"Index":1,"Name":"lo","State":"UNKNOWN")"), std::string::npos) << *json;

  // Empty text and text with no card header both give a present, empty list without error.
  for (std::string_view text : {std::string_view(), std::string_view("garbage\n")}) {
    Artifact empty = Parse(parseIPAddr, text);
    ASSERT_NE(empty.Parsed.Get<IPAddrNICCollection>(), nullptr);
    EXPECT_TRUE(empty.Parsed.Get<IPAddrNICCollection>()->empty());
    EXPECT_TRUE(empty.ParseError.IsNil());
  }
}

TEST(ParseIPAddr, InterfaceWhoseNumberDoesNotReadIsLeftOutWithItsAddresses) {
  Artifact art = Parse(parseIPAddr,
                       "99999999999999999999: eth9: <UP> mtu 1500 state UP\n"
                       "    link/ether 02:00:00:00:00:09 brd ff:ff:ff:ff:ff:ff\n"
                       "    inet 10.9.9.9/8 scope global eth9\n"
                       "3: eth3: <UP> mtu 1500 state UP\n"
                       "    link/ether 02:00:00:00:00:03 brd ff:ff:ff:ff:ff:ff\n"
                       "    inet 10.3.3.3/8 scope global eth3\n");
  const auto* nics = art.Parsed.Get<IPAddrNICCollection>();
  ASSERT_NE(nics, nullptr);
  ASSERT_EQ(nics->size(), 1u);
  EXPECT_EQ((*nics)[0].Name, "eth3");
  ASSERT_EQ((*nics)[0].IPs.size(), 1u);
  EXPECT_EQ((*nics)[0].IPs[0].IP.String(), "10.3.3.3");
}

// A card without a link-layer address takes no MAC of the next card, and the next card stays.
TEST(ParseIPAddr, CardWithoutLinkLayerAddressBetweenTwoEthernetCards) {
  // "link/none" gives tun0 no MAC and its IPv4 and IPv6 addresses both count; eth1 keeps its own
  // MAC and DOWN state.
  Artifact art = Parse(parseIPAddr,
                       "2: eth0: <UP> mtu 1500 state UP group default\n"
                       "    link/ether 02:00:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n"
                       "    inet 10.1.1.1/8 scope global eth0\n"
                       "5: tun0: <POINTOPOINT,UP> mtu 1500 qdisc fq_codel state UNKNOWN group default\n"
                       "    link/none \n"
                       "    inet 10.8.0.1/24 scope global tun0\n"
                       "    inet6 2001:db8:aa:bb:cc:dd:ee:ff/64 scope global\n"
                       "6: eth1: <UP> mtu 1500 state DOWN group default\n"
                       "    link/ether 02:00:00:00:00:02 brd ff:ff:ff:ff:ff:ff\n"
                       "    inet 10.2.2.2/8 scope global eth1\n");
  const auto* nics = art.Parsed.Get<IPAddrNICCollection>();
  ASSERT_NE(nics, nullptr);
  ASSERT_EQ(nics->size(), 3u);
  const std::string names[] = {"eth0", "tun0", "eth1"};
  const std::string macs[] = {"02:00:00:00:00:01", "", "02:00:00:00:00:02"};
  const std::string states[] = {"UP", "UNKNOWN", "DOWN"};
  // Address counts per card show that no address crossed into a neighbouring block.
  const size_t ips[] = {1, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*nics)[i].Name, names[i]);
    EXPECT_EQ((*nics)[i].MACAddress, macs[i]) << names[i];
    EXPECT_EQ((*nics)[i].State, states[i]) << names[i];
    EXPECT_EQ((*nics)[i].IPs.size(), ips[i]) << names[i];
  }
}

TEST(ParseIPAddr, RealListingOfThisMachineHasLoopback) {
  auto out = RunTool("ip", "ip addr");
  if (!out) GTEST_SKIP() << "ip is not installed";
  // The discarding logger is enough here: only the result is checked.
  IPAddrNICCollection nics = ParseIPAddr(*out, applogger::Discard());
  const IPAddrNIC* lo = nullptr;
  for (const IPAddrNIC& n : nics) {
    if (n.Name == "lo") lo = &n;
  }
  ASSERT_NE(lo, nullptr) << *out;
  // Loopback's link line carries an all-zero address, which must still be read as its MAC.
  EXPECT_EQ(lo->MACAddress, "00:00:00:00:00:00");
  ASSERT_FALSE(lo->IPs.empty()) << *out;
  EXPECT_EQ(lo->IPs[0].IP.String(), "127.0.0.1");
  ASSERT_TRUE(lo->IPs[0].Subnet.has_value());
  EXPECT_EQ(lo->IPs[0].Subnet->String(), "127.0.0.0/8");
}

// ---- /proc/net/dev ------------------------------------------------------------------------

constexpr std::string_view kNetDevTitles =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// want maps a name to (received, sent); error set means the parse must fail with exactly that
// message and leave no value.
TEST(ParseNetDev, CountersByInterfaceAndTheFirstBadLineStops) {
  struct Case {
    std::string name;
    std::string lines;
    std::map<std::string, std::pair<uint64_t, uint64_t>> want;
    std::string error{};  // set: the parse fails with it and leaves no value
  };
  // 18446744073709551615 is the largest uint64 and still reads: at its last digit n =
  // 1844674407370955161 equals (UINT64_MAX − 5) / 10, so the check passes; a further digit would
  // be out of range.
  const std::vector<Case> cases = {
      {"two interfaces",
       "    lo:  251778    1682    0    0    0     0          0         0   251778    1682    0 "
       "   0    0     0       0          0\n"
       "  eth0: 18446744073709551615 9 0 0 0 0 0 0 42 7 0 0 0 0 0 0\n",
       {{"lo", {251778, 251778}}, {"eth0", {18446744073709551615ull, 42}}}},
      {"a later line for the same name overwrites", "a: 1 0 0 0 0 0 0 0 2 0 0\na: 3 0 0 0 0 0 0 0 4 0 0\n",
       {{"a", {3, 4}}}},
      {"name written without the colon", "eth1 5 0 0 0 0 0 0 0 6 0 0\n", {{"eth1", {5, 6}}}},
      {"titles only", "", {}},
      {"fewer than 11 fields", "eth0: 1 2 3 4 5 6 7 8 9\n", {},
       "invalid /proc/net/dev line: \"eth0: 1 2 3 4 5 6 7 8 9\""},
      {"received bytes not a number", "eth0: x 0 0 0 0 0 0 0 1 0 0\n", {},
       "unable to parse rxBytes: eth0: x 0 0 0 0 0 0 0 1 0 0, error: strconv.ParseUint: parsing "
       "\"x\": invalid syntax"},
      {"sent bytes negative", "eth0: 1 0 0 0 0 0 0 0 -1 0 0\n", {},
       "unable to parse txBytes: eth0: 1 0 0 0 0 0 0 0 -1 0 0, error: strconv.ParseUint: parsing "
       "\"-1\": invalid syntax"},
      {"long line ends the reading", "lo: 1 0 0 0 0 0 0 0 2 0 0\n" + LongLine() + "\nbad\n",
       {{"lo", {1, 2}}}},
  };
  for (const Case& c : cases) {
    // The two title lines go first, as the parser skips two lines unread.
    Artifact art = Parse(parseNetDev, std::string(kNetDevTitles) + c.lines);
    if (!c.error.empty()) {
      EXPECT_EQ(art.ParseError.Message(), c.error) << c.name;
      // Not even the lines read before the bad one survive as a value.
      EXPECT_FALSE(art.Parsed.HasValue()) << c.name;
      continue;
    }
    ASSERT_TRUE(art.ParseError.IsNil()) << c.name << ": " << art.ParseError.Message();
    const auto* devs = art.Parsed.Get<NetDevs>();
    ASSERT_NE(devs, nullptr) << c.name;
    std::map<std::string, std::pair<uint64_t, uint64_t>> got;
    // Copied into a std::map so the comparison does not depend on MapOf's order or equality.
    for (const auto& [name, d] : *devs) got[name] = {d.ReceivedBytes, d.SentBytes};
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ParseNetDev, RealCountersOfThisMachine) {
  std::ifstream f("/proc/net/dev");
  // Skipped where /proc is not mounted or readable.
  if (!f) GTEST_SKIP() << "no /proc/net/dev";
  std::stringstream s;
  s << f.rdbuf();
  Artifact art = Parse(parseNetDev, s.str());
  ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message();
  const auto* devs = art.Parsed.Get<NetDevs>();
  ASSERT_NE(devs, nullptr);
  // Only lo is checked, as the other interfaces differ between machines.
  EXPECT_EQ(devs->count("lo"), 1u) << s.str();
}

// ---- /etc/hosts -------------------------------------------------------------------------

TEST(ParseHosts, AddressLinesWithTheirNames) {
  // Covers trailing comments, a commented-out line, tab separators with a repeated name, an
  // address with a zone suffix that gives no entry, a non-address first field, lines with no
  // names, a blank line, a CRLF end, a repeated address and a long line that ends reading.
  const std::string content =
      "127.0.0.1 localhost # the loopback\n"
      "# 10.0.0.1 commented-out\n"
      "::1\tip6-localhost ip6-loopback ip6-localhost\n"
      "fe80::1%eth0 zoned\n"
      "not-an-address name\n"
      "192.168.0.10 #only-a-comment\n"
      "192.168.0.11\n"
      "\n"
      "   10.1.2.3   app.velmora.example   app\r\n"
      "127.0.0.1 again\n" +
      LongLine() + "\n10.9.9.9 unread\n";
  Artifact art = Parse(parseHosts, content);
  EXPECT_TRUE(art.ParseError.IsNil());
  const auto* list = art.Parsed.Get<HostEntriesCollection>();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> got;
  for (const features::HostEntry& e : *list) {
    std::string line = e.IP.String();
    for (const auto& [name, on] : e.HostNames) line += " " + name;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1 localhost",
                                           "::1 ip6-localhost ip6-loopback",
                                           "10.1.2.3 app app.velmora.example",
                                           "127.0.0.1 again"}));
  // Empty content still gives a present, empty collection.
  Artifact empty = Parse(parseHosts, "");
  ASSERT_NE(empty.Parsed.Get<HostEntriesCollection>(), nullptr);
  EXPECT_TRUE(empty.Parsed.Get<HostEntriesCollection>()->empty());
}

}  // namespace
}  // namespace kavet::artifacts
