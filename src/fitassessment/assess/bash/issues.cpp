/*
 * Turns parsed artifacts from a Linux host into issues, each pairing an issue type with a text
 * rendering of the items that caused it. The inputs are mounts, processes, services, SELinux
 * status, listening sockets, open files, hosts entries checked against the machine name, and NFS
 * exports checked against loaded modules. Each Collect function reads the first artifact that
 * parses as the expected kind and returns no issue when it is missing or of another kind, except
 * CollectBadFSIssues, which merges every mount artifact. The fixed tables are function-local
 * statics built once; the allowed hosts addresses are parsed while the program starts. Port
 * lookups decide whether a protocol and port belong to a database or a web server.
 */
#include "fitassessment/assess/bash/issues.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "base/format.h"
#include "fitassessment/features/value.h"
#include "util/net/cidr.h"

namespace kavet::assess::bash {
namespace {

using features::ConnectionInfo;
using features::ConnectionsCollection;
using features::HostEntriesCollection;
using features::HostEntry;
using features::ModulesCollection;
using features::Mounts;
using features::OpenFilesCollection;
using features::ProcessesCollection;
using features::ProcessInfo;
using features::ServiceCollection;
using features::SEStatusInfo;

// Ports by protocol; a std::set keeps the lookups cheap and the tables easy to read.
using PortTable = std::map<std::string, std::set<int64_t>, std::less<>>;

// Keyed by lower-case protocol without a trailing "6"; lookupPort normalises its input to that
// form.
const PortTable& defaultDatabasePorts() {
  static const PortTable t = {
      {"tcp",
       {1433, 1521, 1830, 3306, 5432, 6379, 7000, 7001, 7210, 9042, 9200, 9300, 11211, 25000, 27017,
        27018, 27019, 28017, 50000}},
      {"udp", {1434, 11211}},
  };
  return t;
}

const PortTable& defaultWebServerPorts() {
  static const PortTable t = {{"tcp", {8080, 8443, 9080, 9443}}};
  return t;
}

// Mounts of these types are reported as network file-system issues and never counted as disks.
constexpr std::string_view kNetFS[] = {"nfs", "nfs4", "cifs", "smb"};

// Matched exactly and case-sensitively by IsSkippedFS and InterestingDiskMounts.
constexpr std::string_view kSkipFS[] = {
    "swap",      "tmpfs",    "devfs",  "devtmpfs",   "udev",        "initramfs", "initrd",
    "cramfs",    "unionfs",  "aufs",   "debugfs",    "binfmt_misc", "proc",      "sysfs",
    "autofs",    "fusectl",  "sunrpc", "fuse.lxcfs", "rpc_pipefs",  "rootfs",    "usbfs",
    "selinuxfs", "squashfs", "nsfs",   "nfsd",       "overlay"};
// Pins the list at 26 entries, so adding or removing a type also means changing this count.
static_assert(std::size(kSkipFS) == 26);

constexpr std::string_view kDatabaseProcessNames[] = {"postgres", "mysqld", "mongod",
                                                      "redis-server"};
constexpr std::string_view kContainerRuntimeProcessNames[] = {"dockerd", "containerd"};
constexpr std::string_view kDatabaseServiceNames[] = {"cassandra.service", "elasticsearch.service"};

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&set)[N]) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

// The allowed hosts-file addresses, parsed once from their texts.
struct AllowedAddresses {
  std::vector<net::IPNet> cidrs;
  std::vector<net::IP> ips;
};

const AllowedAddresses& allowedAddresses() {
  // A function-local static, so the parse runs once, and C++ makes the first call thread-safe.
  static const AllowedAddresses a = [] {
    AllowedAddresses out;
    for (std::string_view text : {"127.0.0.0/8", "169.254.0.0/16"}) {
      Result<net::CIDR> c = net::ParseCIDR(text);
      if (!c) std::abort();  // constants only
      out.cidrs.push_back(c->Net);
    }
    for (std::string_view text :
         {"255.255.255.255", "::1", "fe00::0", "ff00::0", "ff02::1", "ff02::2", "ff02::3"}) {
      net::IP ip = net::ParseIP(text);
      // ParseIP returns an empty IP on failure; aborting here means a bad constant cannot silently
      // shrink the allowed list.
      if (ip.empty()) std::abort();
      out.ips.push_back(std::move(ip));
    }
    return out;
  }();
  return a;
}

// Parsed when the program starts, not at the first assessment.
[[maybe_unused]] const AllowedAddresses& kAllowedAtStartup = allowedAddresses();

bool contains(const net::IPNet& n, const net::IP& ip) {
  net::IP nn = n.IP.To4();
  if (nn.empty()) nn = n.IP;
  net::IP x = ip.To4();
  if (x.empty()) x = ip;
  const Bytes& m = n.Mask.bytes();
  // An IPv6 address against an IPv4 net, or a mask whose length differs from the net's, never
  // matches.
  if (x.size() != nn.size() || m.size() != nn.size()) return false;
  for (size_t i = 0; i < nn.size(); ++i) {
    if ((nn.bytes()[i] & m[i]) != (x.bytes()[i] & m[i])) return false;
  }
  return true;
}

bool isUnspecified(const net::IP& ip) {
  // Both the IPv4 and the IPv6 all-zero addresses count as unspecified.
  static const net::IP v4 = net::IP::V4(0, 0, 0, 0), v6 = net::ParseIP("::");
  return ip.Equal(v4) || ip.Equal(v6);
}

bool isLoopback(const net::IP& ip) {
  static const net::IP v6 = net::ParseIP("::1");
  net::IP v4 = ip.To4();
  // Any address with a 4-byte form whose first byte is 127 is loopback; otherwise only ::1 is.
  if (!v4.empty()) return v4.bytes()[0] == 127;
  return ip.Equal(v6);
}

// The parsed value of an artifact of the expected kind; null for a missing artifact or one of
// another kind.
template <class T>
const T* parsedAs(const std::shared_ptr<features::Artifact>& a) {
  return a ? a->Parsed.Get<T>() : nullptr;
}

template <class T>
const T* firstParsed(const Artifacts& artifacts) {
  // Only the first artifact is looked at; the others are ignored.
  return artifacts.empty() ? nullptr : parsedAs<T>(artifacts.front());
}

// Whether the socket address is the wildcard as ss writes it ("*:port") or has an empty host:
// both mean the unspecified address. The host is read as the splitter reads it: before the
// last ":", brackets and zone removed. Without a ":" there is no host to read.
bool isWildcardHost(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  return host.empty() || host == "*";
}

bool lookupPort(const PortTable& table, std::string_view protocol, int64_t port) {
  // "tcp6" becomes "tcp" and "UDP" becomes "udp"; only one trailing "6" is removed. An empty
  // protocol never matches.
  if (protocol.empty()) return false;
  if (protocol.ends_with('6')) protocol.remove_suffix(1);
  std::string lower(protocol);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = table.find(lower);
  return it != table.end() && it->second.contains(port);
}

bool underDevOrSys(const std::string& file) {
  // The trailing slash keeps paths such as "/devices" or "/system" from matching.
  return file == "/dev" || file == "/sys" || file.starts_with("/dev/") || file.starts_with("/sys/");
}

}  // namespace

bool IsSkippedFS(std::string_view fsType) { return oneOf(fsType, kSkipFS); }

std::vector<Issue> CollectBadFSIssues(const Artifacts& mounts) {
  Mounts all;
  for (const auto& a : mounts) {
    // Unlike the other collectors, this gathers mounts from every artifact.
    if (const Mounts* m = parsedAs<Mounts>(a)) all.insert(all.end(), m->begin(), m->end());
  }
  std::vector<Issue> issues;
  // One issue per issue type, in map order; at present only network mounts produce one.
  for (const auto& [type, list] : DetectTroublesomeMounts(all)) {
    issues.push_back({type, features::FormatV(list)});
  }
  return issues;
}

std::map<IssueType, Mounts> DetectTroublesomeMounts(const Mounts& mounts) {
  std::map<IssueType, Mounts> out;
  for (const auto& m : mounts) {
    // Null entries and mounts at or below /dev or /sys are skipped.
    if (!m || underDevOrSys(m->File)) continue;
    if (oneOf(m->VfsType, kNetFS)) out[IssueType::NetworkFileSystemMount].push_back(m);
  }
  return out;
}

Mounts InterestingDiskMounts(const Mounts& mounts) {
  Mounts out;
  for (const auto& m : mounts) {
    if (!m || underDevOrSys(m->File)) continue;
    // A mount that is skipped or network-based is not a disk, whatever its mount point.
    if (oneOf(m->VfsType, kSkipFS) || oneOf(m->VfsType, kNetFS)) continue;
    out.push_back(m);
  }
  return out;
}

ProcessesCollection DetectProcesses(const ProcessesCollection& processes,
                                    const std::function<bool(const ProcessInfo&)>& test) {
  ProcessesCollection out;
  // Keeps the input order of the processes that pass the test.
  for (const ProcessInfo& p : processes) {
    if (test(p)) out.push_back(p);
  }
  return out;
}

std::vector<Issue> CollectRunningProcessesIssues(const Artifacts& processes) {
  std::vector<Issue> issues;
  const ProcessesCollection* list = firstParsed<ProcessesCollection>(processes);
  if (list == nullptr) return issues;
  // One pass for both kinds (DetectProcesses twice gives the same lists): several rules run
  // this per asset over lists of hundreds of processes.
  ProcessesCollection dbs, runtimes;
  for (const ProcessInfo& p : *list) {
    // Exact command names; the database issue is pushed before the container-runtime one.
    if (oneOf(p.Command, kDatabaseProcessNames)) {
      dbs.push_back(p);
    } else if (oneOf(p.Command, kContainerRuntimeProcessNames)) {
      runtimes.push_back(p);
    }
  }
  if (!dbs.empty()) issues.push_back({IssueType::DatabaseDetected, features::FormatV(dbs)});
  if (!runtimes.empty()) {
    issues.push_back({IssueType::ContainerRuntimeDetected, features::FormatV(runtimes)});
  }
  return issues;
}

std::vector<Issue> CollectRunningServicesIssues(const Artifacts& services) {
  std::vector<Issue> issues;
  const ServiceCollection* list = firstParsed<ServiceCollection>(services);
  if (list == nullptr) return issues;
  ServiceCollection dbs;
  for (const features::ServiceInfo& s : *list) {
    // Matched by exact unit name; services produce only the database issue.
    if (oneOf(s.ServiceName, kDatabaseServiceNames)) dbs.push_back(s);
  }
  if (!dbs.empty()) issues.push_back({IssueType::DatabaseDetected, features::FormatV(dbs)});
  return issues;
}

std::vector<Issue> CollectSELinuxIssues(const Artifacts& status) {
  const SEStatusInfo* s = firstParsed<SEStatusInfo>(status);
  // No issue when the status is absent, SELinux is disabled, or the mode is anything but
  // enforcing; the issue text is the mode.
  if (s == nullptr || !s->Enabled || s->Mode != features::kEnforcing) return {};
  return {{IssueType::SELinuxEnforced, s->Mode.String()}};
}

std::vector<Issue> CollectConnectionsIssues(const Artifacts& connections) {
  const ConnectionsCollection* list = firstParsed<ConnectionsCollection>(connections);
  if (list == nullptr) return {};
  // FindIPSpecificListeners keeps only the listening sockets itself.
  IPSpecificListeners l = FindIPSpecificListeners(*list);
  if (!l.Found) return {};
  IssueType type = l.HaveMultipleIPsListeningOnSamePort ? IssueType::MultipleIPsOnSamePort
                   : l.HaveMultipleIPs                  ? IssueType::ListenersOnMultipleIPs
                                                        : IssueType::IPSpecificListener;
  return {{type, features::String(l.DetectedConnections)}};
}

IPSpecificListeners FindIPSpecificListeners(const ConnectionsCollection& connections) {
  IPSpecificListeners out;
  // Addresses as their text would tell them apart: the bytes of the IPv4 form when there is
  // one, else the address's own (an absent address is the empty key).
  std::set<std::string> addresses;
  // Protocol and port, as the "%s_%d" key of the pair told them apart.
  std::set<std::pair<std::string_view, int64_t>> protocolPorts;
  // The connection rules all run this once per asset: no copy of the list, no text per socket.
  for (const ConnectionInfo& c : connections) {
    // The wildcard test works on the raw text, before splitting, so "*:port" is dropped even when
    // it would not parse as an IP.
    if (!features::IsListeningConnection(c) || isWildcardHost(c.LocalAddress)) continue;
    net::IP ip;
    int64_t port = 0;
    // An address that does not split counts as an absent address on port 0.
    if (Result<features::IPAndPort> split = features::SplitIPAndPort(c.LocalAddress)) {
      ip = split->IP;
      port = split->Port;
    }
    // A listener whose address did not split is kept and counted under the empty address key.
    if (!ip.empty() && (isUnspecified(ip) || isLoopback(ip))) continue;
    out.Found = true;
    out.DetectedConnections.push_back(c);
    const net::IP v4 = ip.To4();
    const Bytes& key = v4.empty() ? ip.bytes() : v4.bytes();
    addresses.emplace(key.begin(), key.end());
    // The flag is set by the second listener with an already-seen protocol and port, whatever its
    // address. The set holds views into the connections' Protocol strings, so it must not outlive
    // the list.
    if (!protocolPorts.emplace(c.Protocol, port).second) {
      out.HaveMultipleIPsListeningOnSamePort = true;
    }
  }
  // The empty key of an address that did not split counts as one address of its own.
  out.HaveMultipleIPs = addresses.size() > 1;
  return out;
}

std::vector<Issue> CollectOpenFilesIssues(const Artifacts& openFiles) {
  const OpenFilesCollection* list = firstParsed<OpenFilesCollection>(openFiles);
  if (list == nullptr) return {};
  OpenFilesCollection blocks;
  for (const features::OpenFileInfo& f : *list) {
    // Only open files whose type is exactly "BLK" are reported.
    if (f.FileType == "BLK") blocks.push_back(f);
  }
  if (blocks.empty()) return {};
  return {{IssueType::OpenBlockDevice, features::FormatV(blocks)}};
}

std::vector<Issue> CollectHostsFileIssues(const Artifacts& hostsFiles,
                                          const Artifacts& machineNames) {
  const HostEntriesCollection* hosts = firstParsed<HostEntriesCollection>(hostsFiles);
  const std::string* name = firstParsed<std::string>(machineNames);
  // Both the hosts entries and a machine name parsed as a string are needed; without either, no
  // issue is raised.
  if (hosts == nullptr || name == nullptr) return {};
  HostEntriesCollection statics = FindStaticHosts(*hosts, *name);
  if (statics.empty()) return {};
  return {{IssueType::StaticHostsEntries, features::String(statics)}};
}

HostEntriesCollection FindStaticHosts(const HostEntriesCollection& entries,
                                      std::string_view machineName) {
  HostEntriesCollection out;
  for (const HostEntry& e : entries) {
    // An entry that lists this machine's own name is never reported.
    if (e.HostNames.contains(std::string(machineName))) continue;
    if (isAllowedEntry(e.IP, e.HostNames)) continue;
    out.push_back(e);
  }
  return out;
}

bool isAllowedEntry(const net::IP& ip, const features::MapOf<std::string, bool>& /*hostNames*/) {
  const AllowedAddresses& allowed = allowedAddresses();
  for (const net::IPNet& n : allowed.cidrs) {
    if (contains(n, ip)) return true;
  }
  for (const net::IP& a : allowed.ips) {
    if (a.Equal(ip)) return true;
  }
  return false;
}

std::vector<Issue> CollectNFSIssues(const Artifacts& exports, const Artifacts& modules) {
  const features::NFSExports* ex = firstParsed<features::NFSExports>(exports);
  const ModulesCollection* mods = firstParsed<ModulesCollection>(modules);
  // Exports that are absent or have no bytes give no issue, and neither does a missing module
  // list.
  if (ex == nullptr || mods == nullptr || ex->bytes.empty()) return {};
  for (const features::ModuleInfo& m : *mods) {
    // Reported only when the nfsd module is loaded; the issue text is the exports' own text.
    if (m.Name == "nfsd") return {{IssueType::NFSExported, ex->String()}};
  }
  return {};
}

bool IsDatabaseConnection(std::string_view protocol, int64_t port) {
  // Example: ("tcp6", 5432) normalises to tcp and matches, while ("sctp", 5432) has no table and
  // gives false.
  return lookupPort(defaultDatabasePorts(), protocol, port);
}

bool IsWebServerConnection(std::string_view protocol, int64_t port) {
  return lookupPort(defaultWebServerPorts(), protocol, port);
}

}  // namespace kavet::assess::bash
