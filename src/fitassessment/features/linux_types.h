// Value types of the Linux collection artifacts that are also feature values (fstab mounts,
// NFS exports, sockets, SELinux status, open files, kernel modules, hosts-file entries, disk
// usage), with their stored JSON forms and text renderings, and the artifact kind `InputType`.
// Plain data; safe to share once built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/features/named.h"
#include "util/net/ip.h"

namespace kavet::features {

// The kind of a Linux collection artifact; a kind that is also a feature has its text.
KAVET_FEATURES_TEXT_TYPE(InputType);

KAVET_FEATURES_TEXT_TYPE(SELinuxMode);
inline const SELinuxMode kEnforcing{"enforcing"};
inline const SELinuxMode kPermissive{"permissive"};

// One fstab line.
struct Mount {
  static constexpr const char* kGoTypeName = "features.Mount";
  std::string Spec;
  std::string File;
  std::string VfsType;
  ListOf<std::string> MntOps;
  int64_t Freq = 0;
  int64_t PassNo = 0;

  // "Spec File VfsType opts Freq PassNo", the options joined with ",".
  std::string String() const;
  std::string MntOpsString() const;
  // An NFS mount: the type is "nfs" or "nfs4", exactly.
  bool IsNFS() const;
};
KAVET_JSON_FIELDS(Mount, Spec, File, VfsType, MntOps, Freq, PassNo)

KAVET_FEATURES_LIST_TYPE(Mounts, std::optional<Mount>);

// The exports file as collected; stored as base64 (null when empty).
struct NFSExports {
  using GoUnderlying = Bytes;
  static constexpr const char* kGoTypeName = "features.NFSExports";
  NFSExports() = default;
  explicit NFSExports(Bytes b) : bytes(std::move(b)) {}
  const Bytes& Rep() const { return bytes; }
  // The file's bytes as text.
  std::string String() const { return std::string(bytes.begin(), bytes.end()); }
  friend bool operator==(const NFSExports&, const NFSExports&) = default;
  Bytes bytes;
};
inline void EncodeJSON(JsonWriter& w, const NFSExports& v) { w.Value(v.bytes); }
inline Status DecodeJSON(JsonReader& r, NFSExports& v) { return r.Read(v.bytes); }
inline bool IsEmptyJSON(const NFSExports& v) { return v.bytes.empty(); }

// One socket line of netstat or ss.
struct ConnectionInfo {
  static constexpr const char* kGoTypeName = "features.ConnectionInfo";
  std::string Protocol;
  std::string RecvQ;
  std::string SendQ;
  std::string LocalAddress;
  std::string ForeignAddress;
  std::string State;
  std::string ProgramName;
  std::string PID;

  // The fields but PID, separated by tabs.
  std::string String() const;
};
KAVET_JSON_FIELDS(ConnectionInfo, Protocol, RecvQ, SendQ, LocalAddress, ForeignAddress, State,
                  ProgramName, PID)

KAVET_FEATURES_LIST_TYPE(ConnectionsCollection, ConnectionInfo);

struct SEStatusInfo {
  static constexpr const char* kGoTypeName = "features.SEStatusInfo";
  bool Enabled = false;
  SELinuxMode Mode;

  // "disabled", or the mode.
  std::string String() const { return Enabled ? Mode.String() : "disabled"; }
};
KAVET_JSON_FIELDS(SEStatusInfo, Enabled, Mode)

struct OpenFileInfo {
  static constexpr const char* kGoTypeName = "features.OpenFileInfo";
  std::string Command;
  std::string User;
  std::string FileType;
  std::string FilePath;
};
KAVET_JSON_FIELDS(OpenFileInfo, Command, User, FileType, FilePath)

KAVET_FEATURES_LIST_TYPE(OpenFilesCollection, OpenFileInfo);

struct ModuleInfo {
  static constexpr const char* kGoTypeName = "features.ModuleInfo";
  std::string Name;
  int64_t Size = 0;
  std::string UsedBy;

  std::string String() const;  // "Name Size UsedBy"
};
KAVET_JSON_FIELDS(ModuleInfo, Name, Size, UsedBy)

KAVET_FEATURES_LIST_TYPE(ModulesCollection, ModuleInfo);

// One hosts-file line. The host names are a set, stored as an object of names mapped to true.
struct HostEntry {
  static constexpr const char* kGoTypeName = "features.HostEntry";
  net::IP IP;
  MapOf<std::string, bool> HostNames;

  // The address, a blank and the host names in sorted order, separated by blanks.
  std::string String() const;
};
KAVET_JSON_FIELDS(HostEntry, IP, HostNames)

KAVET_FEATURES_LIST_TYPE(HostEntriesCollection, HostEntry);

// One df line; sizes in units of 1024 bytes, as df -B 1024 lists them.
struct DiskUsageInfo {
  static constexpr const char* kGoTypeName = "features.DiskUsageInfo";
  std::string Filesystem;
  std::string Type;
  int64_t Used = 0;
  int64_t Available = 0;
  int64_t Capacity = 0;
  std::string MountedOn;

  // The mount point, file system, type and the human-readable used and available sizes (in
  // bytes).
  std::string String() const;
};
KAVET_JSON_FIELDS(DiskUsageInfo, Filesystem, Type, Used, Available, Capacity, MountedOn)

KAVET_FEATURES_LIST_TYPE(DiskUsageInfoCollection, DiskUsageInfo);

// Renderings of the collections: the elements' texts joined with a line feed, except hosts-file
// entries, where every line (the last included) ends with one.
std::string String(const ConnectionsCollection& c);
std::string String(const ModulesCollection& c);
std::string String(const HostEntriesCollection& c);
std::string String(const DiskUsageInfoCollection& c);

// The sockets that listen, in order: tcp or tcp6 (any case) in state "LISTEN", udp or udp6 in
// state "UNCONN".
ConnectionsCollection GetListeningConnections(const ConnectionsCollection& c);
// Whether the socket is one GetListeningConnections keeps.
bool IsListeningConnection(const ConnectionInfo& c);

// A byte count in decimal units: "7 B", "1.5 kB", "83 MB", "1000 kB" (for 999999).
std::string HumanReadableSize(int64_t n);
// The same in binary units, as rule evidence shows sizes: "1.0 GiB" (1073741824), "1.5 KiB",
// "10 GiB" (10.5 GiB: "%.0f" rounds the exact half to even), "12 TiB".
std::string HumanReadableBinarySize(int64_t n);

}  // namespace kavet::features
