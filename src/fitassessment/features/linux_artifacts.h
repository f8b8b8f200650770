// The Linux collection archive as the extractors see it: the 57 artifact kinds (`InputType`),
// one parsed archive entry (`Artifact`) and the entries by kind, plus the intermediate results
// of the Linux extractors (Tomcat and Apache servers, found paths, zpools, raw items) and the
// address split that assessment rules use on socket addresses. Plain data; safe to share once
// built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/shared_text.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/named.h"
#include "fitassessment/features/tomcat/server.h"
#include "fitassessment/features/types.h"
#include "fitassessment/features/value.h"
#include "util/net/ip.h"

namespace kavet::features {

// Artifact kinds. A kind that is also a feature has the feature's text.
inline const InputType kLDTFsTab{"FSTab"};
inline const InputType kLDTOsIssue{"OSIssue"};
inline const InputType kLDTExports{"Exports"};
inline const InputType kLDTMachineName{"MachineName"};
inline const InputType kLDTTimestamp{"Timestamp"};
inline const InputType kLDTInterfaces{"Interfaces"};
inline const InputType kLDTDpkgList{"DpkgList"};
inline const InputType kLDTRPM{"Rpm"};
inline const InputType kLDTProcessList{"ProcessList"};
inline const InputType kLDTNetStat{"NetStat"};
inline const InputType kLDTSS{"SS"};
inline const InputType kLDTSeStatus{"SeStatus"};
inline const InputType kLDTLsOf{"LsOf"};
inline const InputType kLDTKernelModules{"KernelModules"};
inline const InputType kLDTDiskUsage{"DiskUsage"};
inline const InputType kLDTServiceList{"ServiceList"};
inline const InputType kLDTHostsFile{"HostsFile"};
inline const InputType kLDTHostname{"Hostname"};
inline const InputType kLDTFoundPaths{"FoundPaths"};
inline const InputType kLDTNICsSymlinks{"NICsSymlinks"};
inline const InputType kLDTNICsOperstate{"NICsOperstate"};
inline const InputType kLDTNICsIPAddr{"NICsIPAddr"};
inline const InputType kLDTTomcat{"Tomcat"};
inline const InputType kLDTBIOSUUID{"BIOSUUID"};
inline const InputType kLDTBIOSDate{"BIOSDate"};
inline const InputType kLDTBIOSVersion{"BIOSVersion"};
inline const InputType kLDTBIOSVendor{"BIOSVendor"};
inline const InputType kLDTPlatform{"Platform"};
inline const InputType kLDTPlatformVMID{"PlatformVMID"};
inline const InputType kLDTOSRelease{"OSRelease"};
inline const InputType kLDTCentOSRelease{"CentOSRelease"};
inline const InputType kLDTRedHatRelease{"RedHatRelease"};
inline const InputType kLDTDebianVersion{"DebianVersion"};
inline const InputType kLDTMemInfo{"MemInfo"};
inline const InputType kLDTNUMANodes{"NUMANodes"};
inline const InputType kLDTLsblk{"Lsblk"};
inline const InputType kLDTLsblkFallback{"LsblkFallback"};
inline const InputType kLDTZpool{"Zpool"};
inline const InputType kLDTBtrfs{"Btrfs"};
inline const InputType kLDTLsCPU{"LsCPU"};
inline const InputType kLDTCPUInfo{"CPUInfo"};
inline const InputType kLDTTop{"Top"};
inline const InputType kLDTUpTime{"UpTime"};
inline const InputType kLDTNetDev{"NetDev"};
inline const InputType kLDTDiskStats{"DiskStats"};
inline const InputType kLDTHardwareVendor{"HardwareVendor"};
inline const InputType kLDTDriversKernelConfiguration{"DriversKernelConfiguration"};
inline const InputType kLDTDriversKernelLibModules{"DriversKernelLibModules"};
inline const InputType kLDTDriversKernelFSModules{"DriversKernelFSModules"};
inline const InputType kLDTCollectionMode{"CollectionMode"};
inline const InputType kLDTDatabaseEngine{"DatabaseEngine"};
inline const InputType kLDTDatabaseManualUniqueID{"DatabaseManualUniqueID"};
inline const InputType kLDTAWSInstanceIdentityDocument{"AWSInstanceIdentityDocument"};
inline const InputType kLDTArchitecture{"Architecture"};
inline const InputType kLDTMachineID{"MachineID"};
// Whether the guest has SELinux at all ("present" or "absent").
inline const InputType kLDTSELinuxFS{"SELinuxFS"};
inline const InputType kLDTSpecificUser{"SpecificUser"};
inline const InputType kLDTDirectory{"Directory"};
inline const InputType kLDTRaw{"Raw"};
inline const InputType kLDTUnknown{"Unknown"};

// One entry of the archive with its parsed value (whose type depends on the kind).
struct Artifact {
  ::kavet::features::InputType InputType;
  std::string OriginalPath;  // the entry's path in the archive
  SharedText Content;        // shared with the archive's file map where both are read
  AnyValue Parsed;
  Error ParseError;
  // For content read from an archive: the feature whose Evidence holds the bytes Content views,
  // its Value set to Parsed once parsed (confidence 5), so that a provider giving the parsed
  // value with the content as evidence hands it out as it stands instead of a copy.
  std::shared_ptr<Feature> ContentFeature;
};

using ArtifactsCollection = std::map<InputType, std::vector<std::shared_ptr<Artifact>>>;

// An artifact of the kind holding an already parsed value: no path, no content, no error.
std::shared_ptr<Artifact> NewParsedArtifact(InputType kind, AnyValue parsed);

// A Tomcat installation found on the guest.
struct TomcatServerInfo {
  static constexpr const char* kGoTypeName = "features.TomcatServerInfo";
  std::optional<::kavet::features::PsInfo> PsInfo;
  std::string TomcatVersion;
  std::string JavaVersion;
  ListOf<std::string> Applications;
  std::optional<tomcat::Server> ServerConf;

  // The process's catalina.base property, else catalina.home (empty values skipped).
  Result<std::string> GetServerDir() const;
  // "TomcatServer<dir>", the directory empty when it is unknown.
  std::string String() const;
};

KAVET_FEATURES_LIST_TYPE(TomcatServersCollection, TomcatServerInfo);

// An Apache HTTP server found on the guest: its process, then what its configuration says.
struct ApacheServer : ProcessInfo {
  static constexpr const char* kGoTypeName = "features.ApacheServer";
  std::string ServerDir;
  std::string ApacheVersion;
  std::string ConfigurationFile;
  ListOf<ApacheVirtualHost> VirtualHosts;
  ListOf<std::string> Modules;
  std::string PHPVersion;
};

KAVET_FEATURES_LIST_TYPE(FoundPathsCollection, std::string);

struct Zpool {
  static constexpr const char* kGoTypeName = "features.Zpool";
  std::string Name;
  int64_t Capacity = 0;
  int64_t Available = 0;
};

struct RawCollection {
  static constexpr const char* kGoTypeName = "features.RawCollection";
  std::string RawTar;
  std::set<std::string> Rawitems;
};

// A socket address split into its parts.
struct IPAndPort {
  net::IP IP;        // 16-byte form, IPv4 included
  int64_t Port = 0;  // as written; not limited to 0..65535
};

// Splits "host:port" at the last ":". Brackets around the host and an IPv6 zone ("%eth0") are
// dropped. Errors: "missing network address delimiter", "bad ip address: <host>",
// "bad port: <number parser's message>".
Result<IPAndPort> SplitIPAndPort(std::string_view address);

}  // namespace kavet::features
