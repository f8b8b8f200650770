// The Linux issue collectors: what in a Linux guest's parsed collection artifacts stands in the
// way of moving its workload into a container (network mounts, SELinux, database and
// container-runtime processes, listeners bound to specific addresses, static hosts entries, NFS
// exports, open block devices), as issues of fixed types. The machine evaluators rebuild the
// artifacts from the guest's features and turn the issues of one type into a rule result.
// Also the detectors they rely on, and InterestingDiskMounts for the JSON report. Pure
// functions over their arguments and tables built at program start; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/types.h"
#include "util/net/ip.h"

namespace kavet::assess::bash {

// The numbers are what the evaluator table binds to rules.
enum class IssueType : int {
  NetworkFileSystemMount = 0,
  SELinuxEnforced = 1,
  DatabaseDetected = 2,
  ContainerRuntimeDetected = 3,
  NFSExported = 4,
  IPSpecificListener = 5,
  ListenersOnMultipleIPs = 6,
  MultipleIPsOnSamePort = 7,
  StaticHostsEntries = 8,
  OpenBlockDevice = 9,
};

struct Issue {
  bash::IssueType IssueType{};
  // The text form of the values that make up the issue.
  std::string Cause;

  friend bool operator==(const Issue&, const Issue&) = default;
};

using Artifacts = std::vector<std::shared_ptr<features::Artifact>>;

// A collector of one artifact list. Collectors never fail: no artifact gives no issue. Each
// artifact's Parsed value must have its kind's value type (a caller's duty); one that does not
// is passed over.
using Collector = std::vector<Issue> (*)(const Artifacts&);

// FSTab artifacts (features::Mounts), all of them joined: one NetworkFileSystemMount issue.
std::vector<Issue> CollectBadFSIssues(const Artifacts& mounts);
// ProcessList (features::ProcessesCollection): DatabaseDetected, then ContainerRuntimeDetected.
std::vector<Issue> CollectRunningProcessesIssues(const Artifacts& processes);
// ServiceList (features::ServiceCollection): DatabaseDetected.
std::vector<Issue> CollectRunningServicesIssues(const Artifacts& services);
// SeStatus (features::SEStatusInfo): SELinuxEnforced.
std::vector<Issue> CollectSELinuxIssues(const Artifacts& status);
// NetStat (features::ConnectionsCollection): the most specific of types 5, 6 and 7.
std::vector<Issue> CollectConnectionsIssues(const Artifacts& connections);
// LsOf (features::OpenFilesCollection): OpenBlockDevice.
std::vector<Issue> CollectOpenFilesIssues(const Artifacts& openFiles);
// HostsFile (features::HostEntriesCollection) and MachineName (text): StaticHostsEntries.
std::vector<Issue> CollectHostsFileIssues(const Artifacts& hostsFiles,
                                          const Artifacts& machineNames);
// Exports (features::NFSExports) and KernelModules (features::ModulesCollection): NFSExported.
std::vector<Issue> CollectNFSIssues(const Artifacts& exports, const Artifacts& modules);

struct IPSpecificListeners {
  bool Found = false;
  bool HaveMultipleIPs = false;
  bool HaveMultipleIPsListeningOnSamePort = false;
  features::ConnectionsCollection DetectedConnections;
};

// The listeners bound to one address that is neither unspecified nor loopback. A local address
// "*:port" or with an empty host is the unspecified address (ss writes every dual-stack wildcard
// listener so). One that does not split otherwise counts, as an absent address with port 0.
IPSpecificListeners FindIPSpecificListeners(const features::ConnectionsCollection& connections);

// Whether the protocol ("tcp", "TCP6", "udp6", ...) and port are a well-known database or web
// server port. One trailing "6" is dropped and the rest lower-cased; an empty protocol is
// neither.
bool IsDatabaseConnection(std::string_view protocol, int64_t port);
bool IsWebServerConnection(std::string_view protocol, int64_t port);

// The entries, in order, that do not name the machine and whose address is not allowed.
features::HostEntriesCollection FindStaticHosts(const features::HostEntriesCollection& entries,
                                                std::string_view machineName);
// Whether the address is loopback, link-local IPv4 or one of the well-known local IPv6 ones.
bool isAllowedEntry(const net::IP& ip, const features::MapOf<std::string, bool>& hostNames);

// The network file-system mounts outside /dev and /sys, under NetworkFileSystemMount.
std::map<IssueType, features::Mounts> DetectTroublesomeMounts(const features::Mounts& mounts);

// The mounts, in order, outside /dev and /sys whose type is neither a pseudo nor a network
// file system.
features::Mounts InterestingDiskMounts(const features::Mounts& mounts);

// The processes for which the test holds, in order.
features::ProcessesCollection DetectProcesses(
    const features::ProcessesCollection& processes,
    const std::function<bool(const features::ProcessInfo&)>& test);

// The pseudo and virtual file-system types that hold no disk data.
bool IsSkippedFS(std::string_view fsType);

}  // namespace kavet::assess::bash
