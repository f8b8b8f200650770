/*
 * Tests the Linux issue collectors and their detectors by building parsed artifacts from small
 * helpers and comparing the returned issues, cause text included, with literal expectations. One
 * wraps a value as a single artifact of a given kind, and Conn, Host and M build connections,
 * hosts entries and mounts with fixed filler fields, so the expected cause strings depend on those
 * fillers. Table-driven cases cover which listeners, hosts entries, mounts, processes and ports
 * count. A last sweep checks that empty, wrong-kind and null artifact lists give no issue.
 */
#include "fitassessment/assess/bash/issues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavet::assess::bash {
namespace {

using features::AnyValue;
using features::ConnectionInfo;
using features::ConnectionsCollection;
using features::HostEntriesCollection;
using features::HostEntry;
using features::Mount;
using features::Mounts;
using features::NewParsedArtifact;
using Issues = std::vector<Issue>;

// Collectors take artifact lists, so each test wraps its one parsed value here as a list of one.
Artifacts One(std::string_view kind, AnyValue parsed) {
  return {NewParsedArtifact(features::InputType(kind), std::move(parsed))};
}

// RecvQ, SendQ, ProgramName and PID get fixed values so that the text form of a collection is
// predictable when a case compares causes.
ConnectionInfo Conn(std::string proto, std::string local, std::string state,
                    std::string foreign = "0.0.0.0:*") {
  ConnectionInfo c;
  c.Protocol = std::move(proto);
  c.RecvQ = "0";
  c.SendQ = "0";
  c.LocalAddress = std::move(local);
  c.ForeignAddress = std::move(foreign);
  c.State = std::move(state);
  c.ProgramName = "prog";
  c.PID = "42";
  return c;
}

// The address goes through net::ParseIP, and each name is entered in HostNames as true.
HostEntry Host(std::string_view ip, std::vector<std::string> names) {
  HostEntry e;
  e.IP = net::ParseIP(ip);
  for (auto& n : names) e.HostNames[n] = true;
  return e;
}

// Returns an optional so that a test can put std::nullopt among the mounts; MntOps is always
// rw,hard, which is why every expected cause below shows "rw,hard".
std::optional<Mount> M(std::string spec, std::string file, std::string type) {
  Mount m;
  m.Spec = std::move(spec);
  m.File = std::move(file);
  m.VfsType = std::move(type);
  m.MntOps = {"rw", "hard"};
  return m;
}

// Each case expects the most specific issue its listeners reach: one address gives
// IPSpecificListener, two addresses give ListenersOnMultipleIPs, and two addresses under one
// protocol-and-port key give MultipleIPsOnSamePort. The cause is the text of exactly the detected
// listeners, in input order.
TEST(CollectConnectionsIssuesTest, MostSpecificListenerIssue) {
  struct Case {
    const char* name;
    ConnectionsCollection conns;
    Issues want;
  };
  // a and c share tcp and port 8080, so together they give MultipleIPsOnSamePort; a and b differ
  // in port, so they only give ListenersOnMultipleIPs; a6 has c's address but is under tcp6.
  const ConnectionInfo a = Conn("tcp", "10.0.0.5:8080", "LISTEN");
  const ConnectionInfo b = Conn("tcp", "10.0.0.6:9090", "LISTEN");
  const ConnectionInfo c = Conn("tcp", "10.0.0.6:8080", "LISTEN");
  const ConnectionInfo a6 = Conn("tcp6", "10.0.0.6:8080", "LISTEN");
  // A link-local address with a zone is neither unspecified nor loopback, so it counts as
  // IP-specific.
  const ConnectionInfo zoned = Conn("tcp6", "fe80::1%eth0:22", "LISTEN");
  // "*" has no port separator, so it is not read as a wildcard; it counts as an absent address.
  const ConnectionInfo bare = Conn("tcp", "*", "LISTEN");
  // Builds the expected cause as the text form of a ConnectionsCollection of the given listeners
  // in order, so the cases do not hard-code that format.
  auto text = [](std::vector<ConnectionInfo> v) {
    return features::String(ConnectionsCollection(v.begin(), v.end()));
  };
  const Case cases[] = {
      {"unspecified and loopback",
       {Conn("tcp", "0.0.0.0:22", "LISTEN"), Conn("tcp6", ":::80", "LISTEN"),
        Conn("tcp", "127.0.0.1:5432", "LISTEN"), Conn("tcp6", "[::]:8083", "LISTEN"),
        Conn("tcp6", "[::ffff:127.0.0.1]:80", "LISTEN"), Conn("tcp6", "[::1]:631", "LISTEN")},
       {}},
      // ss writes every dual-stack wildcard listener as "*:port"; an empty host is the same.
      {"wildcards",
       {Conn("tcp", "*:8081", "LISTEN"), Conn("udp", "*:8084", "UNCONN"),
        Conn("tcp", ":8085", "LISTEN"), Conn("tcp", "*:*", "LISTEN")},
       {}},
      {"one address", {a}, {{IssueType::IPSpecificListener, text({a})}}},
      {"two addresses", {a, b}, {{IssueType::ListenersOnMultipleIPs, text({a, b})}}},
      {"two addresses on one port", {a, c}, {{IssueType::MultipleIPsOnSamePort, text({a, c})}}},
      // The key holds the protocol as written: tcp and tcp6 on one port are different keys.
      {"tcp and tcp6", {a, a6}, {{IssueType::ListenersOnMultipleIPs, text({a, a6})}}},
      // Two listings of one address under one key count as several.
      {"one address twice", {a, a}, {{IssueType::MultipleIPsOnSamePort, text({a, a})}}},
      {"zoned link-local", {zoned}, {{IssueType::IPSpecificListener, text({zoned})}}},
      // An address that does not split counts, as an absent address on port 0.
      {"unsplittable", {bare}, {{IssueType::IPSpecificListener, text({bare})}}},
      // Only tcp in LISTEN and udp in UNCONN listen; the Windows word LISTENING never does.
      {"not listening",
       {Conn("tcp", "10.0.0.5:80", "ESTABLISHED"), Conn("udp", "10.0.0.5:53", "LISTEN"),
        Conn("tcp", "10.0.0.5:80", "LISTENING"), Conn("TCP", "10.0.0.5:81", "LISTENING")},
       {}},
      {"udp unconnected",
       {Conn("udp", "10.0.0.5:53", "UNCONN")},
       {{IssueType::IPSpecificListener, text({Conn("udp", "10.0.0.5:53", "UNCONN")})}}},
      {"no connections", {}, {}},
  };
  // Each case goes in as one NetStat artifact, and its name is streamed so that a failure says
  // which case broke.
  for (const Case& k : cases) {
    EXPECT_EQ(CollectConnectionsIssues(One("NetStat", k.conns)), k.want) << k.name;
  }
  // An empty artifact list, as opposed to one artifact with no connections, also gives no issue.
  EXPECT_EQ(CollectConnectionsIssues({}), Issues{});
}

TEST(FindIPSpecificListenersTest, Flags) {
  IPSpecificListeners l = FindIPSpecificListeners(
      {Conn("tcp", "10.0.0.5:8080", "LISTEN"), Conn("tcp", "10.0.0.6:8080", "LISTEN"),
       Conn("tcp", "0.0.0.0:22", "LISTEN"), Conn("tcp", "10.0.0.7:1", "ESTABLISHED")});
  EXPECT_TRUE(l.Found);
  EXPECT_TRUE(l.HaveMultipleIPs);
  EXPECT_TRUE(l.HaveMultipleIPsListeningOnSamePort);
  ASSERT_EQ(l.DetectedConnections.size(), 2u);
  EXPECT_EQ(l.DetectedConnections[1].LocalAddress, "10.0.0.6:8080");

  // A "*:port" wildcard is unspecified, so nothing is found and the detected list stays empty.
  IPSpecificListeners none = FindIPSpecificListeners({Conn("tcp", "*:8081", "LISTEN")});
  EXPECT_FALSE(none.Found);
  EXPECT_TRUE(none.DetectedConnections.empty());
}

TEST(CollectHostsFileIssuesTest, StaticEntries) {
  const HostEntriesCollection hosts = {
      Host("127.0.0.1", {"localhost"}),
      Host("127.0.1.1", {"vm1"}),
      Host("::1", {"localhost", "ip6-localhost"}),
      Host("ff02::1", {"ip6-allnodes"}),
      Host("10.0.0.5", {"db01"}),
      Host("10.0.0.7", {"vm1", "vm1.example"}),  // the machine itself
      Host("169.254.169.254", {"metadata"}),
      Host("::ffff:127.0.0.2", {"mapped"}),  // IPv4-in-IPv6 form of an allowed address
      Host("::ffff:255.255.255.255", {"broadcast"}),
      Host("10.0.0.8", {"VM1"}),  // names compare case-sensitively
  };
  // The cause has one "address names" line per remaining entry, each ended by a line feed, in
  // hosts-file order.
  EXPECT_EQ(CollectHostsFileIssues(One("HostsFile", hosts), One("MachineName", "vm1")),
            Issues({{IssueType::StaticHostsEntries, "10.0.0.5 db01\n10.0.0.8 VM1\n"}}));

  HostEntriesCollection statics = FindStaticHosts(hosts, "vm1");
  ASSERT_EQ(statics.size(), 2u);
  EXPECT_EQ(statics[0].IP.String(), "10.0.0.5");

  // Both lists are needed.
  EXPECT_EQ(CollectHostsFileIssues(One("HostsFile", hosts), {}), Issues{});
  EXPECT_EQ(CollectHostsFileIssues({}, One("MachineName", "vm1")), Issues{});
  // A hosts file holding only loopback gives no issue, even with both lists present.
  EXPECT_EQ(CollectHostsFileIssues(
                One("HostsFile", HostEntriesCollection{Host("127.0.0.1", {"localhost"})}),
                One("MachineName", "vm1")),
            Issues{});
}

TEST(IsAllowedEntryTest, Addresses) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},    {"127.255.255.254", true}, {"169.254.1.1", true},
      {"169.255.0.1", false}, {"255.255.255.255", true}, {"::1", true},
      {"fe00::", true},       {"ff00::", true},          {"ff02::3", true},
      {"ff02::4", false},     {"10.0.0.1", false},       {"::ffff:169.254.0.9", true},
      {"fe80::1", false},
  };
  for (const Case& c : cases) {
    // Every case passes an empty hostNames map, so the result here rests on the address alone.
    EXPECT_EQ(isAllowedEntry(net::ParseIP(c.ip), {}), c.want) << c.ip;
  }
  EXPECT_FALSE(isAllowedEntry(net::IP(), {}));  // no address
}

// Only srv:/data counts. The nfs mount under /sys/fs and the cifs mount on /dev lie in the
// excluded trees, ext4 is not a network type, and the nullopt entry adds nothing.
TEST(CollectBadFSIssuesTest, NetworkMounts) {
  const Mounts mounts = {M("srv:/data", "/mnt/data", "nfs4"), M("srv:/x", "/sys/fs/x", "nfs"),
                         M("/dev/sda1", "/", "ext4"), M("srv:/y", "/dev", "cifs"), std::nullopt};
  // The cause lists the remaining mounts in fstab form, space-separated inside one pair of
  // brackets.
  EXPECT_EQ(
      CollectBadFSIssues(One("FSTab", mounts)),
      Issues({{IssueType::NetworkFileSystemMount, "[srv:/data /mnt/data nfs4 rw,hard 0 0]"}}));
  // Every artifact's mounts are joined.
  Artifacts two = One("FSTab", Mounts{M("a:/1", "/mnt/1", "nfs")});
  two.push_back(
      NewParsedArtifact(features::InputType("FSTab"), Mounts{M("//b/2", "/mnt/2", "smb")}));
  // nfs and smb both count as network types, and their lines appear in artifact order within the
  // one issue.
  EXPECT_EQ(CollectBadFSIssues(two),
            Issues({{IssueType::NetworkFileSystemMount,
                     "[a:/1 /mnt/1 nfs rw,hard 0 0 //b/2 /mnt/2 smb rw,hard 0 0]"}}));
  // With only a local disk mount there is no issue at all, rather than an issue with an empty
  // cause.
  EXPECT_EQ(CollectBadFSIssues(One("FSTab", Mounts{M("/dev/sda1", "/", "ext4")})), Issues{});

  // The result is keyed by issue type; the same five mounts give a single key that holds only the
  // srv:/data mount.
  auto troublesome = DetectTroublesomeMounts(mounts);
  ASSERT_EQ(troublesome.size(), 1u);
  EXPECT_EQ(troublesome[IssueType::NetworkFileSystemMount].size(), 1u);
}

// tmpfs and overlay are skipped types, nfs is a network type, and /dev/shm and /sys/x lie in
// excluded trees. The two disk mounts that remain keep input order, so / comes after /data.
TEST(InterestingDiskMountsTest, KeepsDiskMounts) {
  Mounts got = InterestingDiskMounts(
      {M("tmpfs", "/run", "tmpfs"), M("srv:/s", "/mnt/share", "nfs"),
       M("tmpfs", "/dev/shm", "tmpfs"), M("/dev/sdb1", "/data", "xfs"),
       M("/dev/sdc1", "/sys/x", "ext4"), M("o", "/var/o", "overlay"), M("/dev/sda1", "/", "ext4")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->File, "/data");
  EXPECT_EQ(got[1]->File, "/");
}

// Commands are matched whole: mysqld and postgres are databases and dockerd is a container
// runtime, while mysqld-helper and bash match nothing.
TEST(CollectRunningIssuesTest, ProcessesAndServices) {
  // The fixed fields show up in each expected cause in this order: pid, user, memory, command,
  // details, UID and parent pid.
  auto proc = [](int64_t pid, std::string cmd) {
    features::ProcessInfo p;
    p.Pid = pid;
    p.User = "u";
    p.MemUsagePercentage = 1.5;
    p.Command = std::move(cmd);
    p.CommandDetails = "/usr/sbin/" + p.Command + " --x";
    p.UID = 27;
    p.ParentPid = 1;
    return p;
  };
  features::ProcessesCollection list = {proc(10, "mysqld"), proc(11, "bash"), proc(12, "dockerd"),
                                        proc(13, "mysqld-helper"), proc(14, "postgres")};
  // DatabaseDetected comes before ContainerRuntimeDetected, and each cause lists its processes in
  // input order.
  EXPECT_EQ(CollectRunningProcessesIssues(One("ProcessList", list)),
            Issues({{IssueType::DatabaseDetected,
                     "[{10 u 1.5 mysqld /usr/sbin/mysqld --x 27 1} "
                     "{14 u 1.5 postgres /usr/sbin/postgres --x 27 1}]"},
                    {IssueType::ContainerRuntimeDetected,
                     "[{12 u 1.5 dockerd /usr/sbin/dockerd --x 27 1}]"}}));
  // A list with no match gives no issue, not issues with empty causes.
  EXPECT_EQ(CollectRunningProcessesIssues(
                One("ProcessList", features::ProcessesCollection{proc(1, "mysqld-helper")})),
            Issues{});
  // Pids 13 and 14 pass; DetectProcesses applies whatever predicate it is given.
  EXPECT_EQ(DetectProcesses(list, [](const features::ProcessInfo& p) { return p.Pid > 12; }).size(),
            2u);

  // Of the two services only "cassandra.service" is reported; the plain name "cassandra" does not
  // match. The State column appears as text at the end of the cause.
  features::ServiceInfo svc;
  svc.ServiceName = "cassandra.service";
  svc.Path = "/lib/systemd/system/cassandra.service";
  svc.Pid = 7;
  svc.State = features::ServiceState("running");
  features::ServiceInfo other = svc;
  other.ServiceName = "cassandra";
  EXPECT_EQ(
      CollectRunningServicesIssues(One("ServiceList", features::ServiceCollection{svc, other})),
      Issues({{IssueType::DatabaseDetected,
               "[{cassandra.service /lib/systemd/system/cassandra.service  7  running}]"}}));
}

TEST(CollectSmallIssuesTest, SELinuxOpenFilesAndNFS) {
  auto se = [](bool enabled, const char* mode) {
    features::SEStatusInfo s;
    s.Enabled = enabled;
    s.Mode = features::SELinuxMode(mode);
    return One("SeStatus", s);
  };
  // An issue needs SELinux both enabled and in enforcing mode, and its cause is the mode word.
  EXPECT_EQ(CollectSELinuxIssues(se(true, "enforcing")),
            Issues({{IssueType::SELinuxEnforced, "enforcing"}}));
  EXPECT_EQ(CollectSELinuxIssues(se(true, "permissive")), Issues{});
  EXPECT_EQ(CollectSELinuxIssues(se(false, "enforcing")), Issues{});

  // Only the BLK entry is reported, with its fields in order inside braces within brackets.
  features::OpenFilesCollection files = {{"qemu", "root", "BLK", "/dev/sdb"},
                                         {"bash", "root", "REG", "/bin/bash"}};
  EXPECT_EQ(CollectOpenFilesIssues(One("LsOf", files)),
            Issues({{IssueType::OpenBlockDevice, "[{qemu root BLK /dev/sdb}]"}}));

  // An export needs non-empty exports text and a loaded nfsd module; the nfs client module alone
  // is not enough. The cause is the exports text as it stands.
  const std::string exportsText = "/srv 10.0.0.0/24(rw)\n";
  auto exports =
      One("Exports", features::NFSExports(Bytes(exportsText.begin(), exportsText.end())));
  features::ModulesCollection withNfsd = {{"ext4", 100, "-"}, {"nfsd", 200, "-"}};
  features::ModulesCollection without = {{"nfs", 100, "-"}};
  EXPECT_EQ(CollectNFSIssues(exports, One("KernelModules", withNfsd)),
            Issues({{IssueType::NFSExported, exportsText}}));
  EXPECT_EQ(CollectNFSIssues(exports, One("KernelModules", without)), Issues{});
  EXPECT_EQ(
      CollectNFSIssues(One("Exports", features::NFSExports()), One("KernelModules", withNfsd)),
      Issues{});
  // With no Exports artifact at all there is no issue either.
  EXPECT_EQ(CollectNFSIssues({}, One("KernelModules", withNfsd)), Issues{});
}

// The two-list collectors do not fit the Collector type and are left out here. Each single-list
// collector must give no issue for an empty list, a wrong-kind artifact holding text or nothing,
// and a null artifact pointer.
TEST(CollectorsTest, MissingOrWrongKindArtifactsGiveNoIssue) {
  const Collector all[] = {CollectBadFSIssues,           CollectRunningProcessesIssues,
                           CollectRunningServicesIssues, CollectSELinuxIssues,
                           CollectConnectionsIssues,     CollectOpenFilesIssues};
  for (Collector c : all) {
    EXPECT_EQ(c({}), Issues{});
    EXPECT_EQ(c(One("Unknown", AnyValue(std::string("text")))), Issues{});
    EXPECT_EQ(c(One("Unknown", AnyValue())), Issues{});
    EXPECT_EQ(c(Artifacts{nullptr}), Issues{});
  }
}

// Matching drops one trailing 6 and ignores case, so "tcp66" and "sctp" match nothing. Port 1434
// is a database port under udp only, 11211 under both protocols, and port 0 or an empty protocol
// is never known.
TEST(KnownPortsTest, DatabaseAndWebServer) {
  struct Case {
    const char* proto;
    int64_t port;
    bool db, web;
  } cases[] = {
      {"udp6", 1434, true, false}, {"tcp", 1434, false, false},  {"TCP", 8443, false, true},
      {"tcp6", 5432, true, false}, {"UDP", 11211, true, false},  {"tcp", 11211, true, false},
      {"tcp", 9443, false, true},  {"", 5432, false, false},     {"tcp66", 5432, false, false},
      {"tcp", 0, false, false},    {"sctp", 5432, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDatabaseConnection(c.proto, c.port), c.db) << c.proto << " " << c.port;
    EXPECT_EQ(IsWebServerConnection(c.proto, c.port), c.web) << c.proto << " " << c.port;
  }
}

}  // namespace
}  // namespace kavet::assess::bash
