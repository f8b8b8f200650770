// The value records and enumerations of feature values: network cards, disks and partitions,
// the guest OS, services, processes, applications, drivers, IIS directories and pools, Java
// server processes, Apache virtual hosts, and `ValueOrError`. Each record's JSON form (the form
// feature values are stored in) is declared next to it: keys are the field names in
// declaration order unless a JSON name is given. Lists and maps are ListOf and MapOf (named.h),
// so that an absent one stays null and an empty one [] or {}. Plain data; safe to share once
// built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "fitassessment/features/named.h"
#include "fitassessment/features/osid.h"
#include "fitassessment/features/value.h"
#include "util/net/ip.h"
#include "util/date/date.h"
#include "util/semver/version.h"

namespace kavet::date {
// The name %T gives the calendar date of the BIOSDate feature.
inline const char* KavetGoTypeName(const Date*) { return "date.Date"; }
}  // namespace kavet::date

namespace kavet::features {

// A parsed version, or none. Stored as its normalised text ("1.2" -> "1.2.0"), null when none.
using VersionRef = std::optional<semver::Version>;

// The maps of feature values (null when absent, {} when empty).
using StringMap = MapOf<std::string, std::string>;
using Int64Map = MapOf<std::string, int64_t>;

// Text enumerations.
KAVET_FEATURES_TEXT_TYPE(CPUHyperthreadingSupport);
KAVET_FEATURES_TEXT_TYPE(DatabaseEngineType);
KAVET_FEATURES_TEXT_TYPE(DatabasePlatformType);
KAVET_FEATURES_TEXT_TYPE(DiskInterfaceType);
KAVET_FEATURES_TEXT_TYPE(DiskBackingType);
KAVET_FEATURES_TEXT_TYPE(DriverID);
KAVET_FEATURES_TEXT_TYPE(FirmwareType);
KAVET_FEATURES_TEXT_TYPE(IISIdentityType);
KAVET_FEATURES_TEXT_TYPE(InstanceStatusType);
KAVET_FEATURES_TEXT_TYPE(IPAssignment);
KAVET_FEATURES_TEXT_TYPE(JBossServerType);
KAVET_FEATURES_TEXT_TYPE(MediaType);
KAVET_FEATURES_TEXT_TYPE(OSFamily);
KAVET_FEATURES_TEXT_TYPE(PhysicalPath);
KAVET_FEATURES_TEXT_TYPE(PlatformType);
KAVET_FEATURES_TEXT_TYPE(Protocol);
KAVET_FEATURES_TEXT_TYPE(ServiceState);
KAVET_FEATURES_TEXT_TYPE(StartMode);

inline const DatabasePlatformType kDatabasePlatformNonManaged{"Non Managed"};
inline const DatabasePlatformType kDatabasePlatformRDS{"RDS"};
inline const IISIdentityType kSpecificUserIdentity{"SpecificUser"};
inline const InstanceStatusType kInstanceStatusOn{"on"};
inline const PlatformType kPlatformVMware{"VMware"};
inline const PlatformType kPlatformAWS{"AWS"};
inline const PlatformType kPlatformAzure{"Azure"};
inline const PlatformType kPlatformVelmoraCloud{"Velmora Cloud"};

// Integer enumerations; their values are fixed by the extractors that set them.
enum class DriverStatus : int64_t {};
enum class PerformanceMetric : int64_t {};
inline const char* KavetGoTypeName(DriverStatus) { return "features.DriverStatus"; }
inline const char* KavetGoTypeName(PerformanceMetric) { return "features.PerformanceMetric"; }

struct IPDetails {
  static constexpr const char* kGoTypeName = "features.IPDetails";
  net::IP IP;
  std::optional<net::IPNet> Subnet;
  IPAssignment Assignment;
};
KAVET_JSON_FIELDS(IPDetails, IP, Subnet, Assignment)

struct NIC {
  static constexpr const char* kGoTypeName = "features.NIC";
  uint8_t Index = 0;
  bool IsHardware = false;
  net::HardwareAddr MACAddress;
  bool IsUp = false;
  ListOf<IPDetails> IPs;
};
KAVET_JSON_FIELDS(NIC, Index, IsHardware, MACAddress, IsUp, IPs)

KAVET_FEATURES_LIST_TYPE(NICsCollection, NIC);

struct DiskPartitionInfo {
  static constexpr const char* kGoTypeName = "features.DiskPartitionInfo";
  int64_t CapacityBytes = 0;
  std::string FileSystem;
  int64_t FreeBytes = 0;
  std::string MountPoint;
  std::string Type;
  std::string UUID;
};
KAVET_JSON_FIELDS(DiskPartitionInfo, (CapacityBytes, "capacityBytes,string,omitempty"),
                  (FileSystem, "fileSystem,omitempty"), (FreeBytes, "freeBytes,string,omitempty"),
                  (MountPoint, "mountPoint,omitempty"), (Type, "type,omitempty"),
                  (UUID, "uuid,omitempty"))

struct DiskInfo {
  static constexpr const char* kGoTypeName = "features.DiskInfo";
  std::string ID;
  std::string Name;
  std::string Label;
  int64_t SizeBytes = 0;
  DiskInterfaceType InterfaceType;
  std::string VolumeTypeLabel;
  DiskBackingType BackingType;
  bool IsShared = false;
  std::string DiskMode;
  std::string CompatibilityMode;
  ListOf<DiskPartitionInfo> Partitions;
  bool SkipExportToTRV = false;  // the disk is left out of the frames sent to Trevanta
};
KAVET_JSON_FIELDS(DiskInfo, ID, Name, Label, SizeBytes, InterfaceType, VolumeTypeLabel,
                  BackingType, IsShared, DiskMode, CompatibilityMode, Partitions, SkipExportToTRV)

KAVET_FEATURES_LIST_TYPE(DiskInfosCollection, std::optional<DiskInfo>);

struct MediaDevice {
  static constexpr const char* kGoTypeName = "features.MediaDevice";
  std::string ID;
  std::string Name;
  MediaType Type;
};
KAVET_JSON_FIELDS(MediaDevice, ID, Name, Type)

KAVET_FEATURES_LIST_TYPE(MediaDevicesCollection, MediaDevice);

// Bits per second; `IgressBPS` is spelt so in the stored form.
struct NetworkUsageSample {
  static constexpr const char* kGoTypeName = "features.NetworkUsageSample";
  double EgressBPS = 0;
  double IgressBPS = 0;
};
KAVET_JSON_FIELDS(NetworkUsageSample, EgressBPS, IgressBPS)

struct GuestOSType {
  static constexpr const char* kGoTypeName = "features.GuestOSType";
  OSFamily Family;
  OSID ID;
  std::string Name;
  bool Is64Bit = false;
  VersionRef Version;
  std::string Architecture;
};
KAVET_JSON_FIELDS(GuestOSType, Family, ID, Name, Is64Bit, Version, Architecture)

struct IPAddressesCollectionTag {
  static constexpr const char* kName = "features.IPAddressesCollection";
};
class IPAddressesCollection : public List<IPAddressesCollectionTag, net::IP> {
 public:
  using List::List;
  IPAddressesCollection() = default;
  IPAddressesCollection(List l) : List(std::move(l)) {}  // NOLINT
  // The text form of each address, in order.
  std::vector<std::string> Strings() const;
};

struct ServiceInfo {
  static constexpr const char* kGoTypeName = "features.ServiceInfo";
  std::string ServiceName;
  std::string Path;
  std::string CmdLine;
  int64_t Pid = 0;
  ::kavet::features::StartMode StartMode;
  ServiceState State;
};
KAVET_JSON_FIELDS(ServiceInfo, ServiceName, Path, CmdLine, Pid, StartMode, State)

KAVET_FEATURES_LIST_TYPE(ServiceCollection, ServiceInfo);

struct ProcessInfo {
  static constexpr const char* kGoTypeName = "features.ProcessInfo";
  int64_t Pid = 0;
  std::string User;
  double MemUsagePercentage = 0;
  std::string Command;
  std::string CommandDetails;
  int64_t UID = 0;
  int64_t ParentPid = 0;
};
KAVET_JSON_FIELDS(ProcessInfo, Pid, User, MemUsagePercentage, Command, CommandDetails, UID,
                  ParentPid)

KAVET_FEATURES_LIST_TYPE(ProcessesCollection, ProcessInfo);

struct ApplicationInfo {
  static constexpr const char* kGoTypeName = "features.ApplicationInfo";
  std::string ApplicationName;
  Time InstallTime;
  std::string Path;
  std::string Vendor;
  std::string Version;
  std::string License;
};
KAVET_JSON_FIELDS(ApplicationInfo, ApplicationName, InstallTime, Path, Vendor, Version, License)

KAVET_FEATURES_LIST_TYPE(ApplicationCollection, ApplicationInfo);

struct BitLockerVolume {
  static constexpr const char* kGoTypeName = "features.BitLockerVolume";
  std::string MountPoint;
  std::string VolumeStatus;
};
KAVET_JSON_FIELDS(BitLockerVolume, MountPoint, VolumeStatus)

KAVET_FEATURES_LIST_TYPE(BitLockerVolumesCollection, BitLockerVolume);

// Metric values by metric; stored with the metric numbers as keys, sorted as text.
using PerformanceMetrics = MapOf<PerformanceMetric, double>;
void EncodeJSON(JsonWriter& w, const PerformanceMetrics& m);
Status DecodeJSON(JsonReader& r, PerformanceMetrics& m);

struct InventoryPerfSample {
  static constexpr const char* kGoTypeName = "features.InventoryPerfSample";
  Time Timestamp;
  PerformanceMetrics Metrics;
};
KAVET_JSON_FIELDS(InventoryPerfSample, Timestamp, Metrics)

struct Driver {
  static constexpr const char* kGoTypeName = "features.Driver";
  DriverID ID;
  DriverStatus Status{};
};
KAVET_JSON_FIELDS(Driver, ID, Status)

KAVET_FEATURES_LIST_TYPE(DriversCollection, Driver);

struct IISVirtualDirectory {
  static constexpr const char* kGoTypeName = "features.IISVirtualDirectory";
  std::string Path;
  std::string PhysicalPath;
};
KAVET_JSON_FIELDS(IISVirtualDirectory, Path, PhysicalPath)

// A result or the error that prevented it. Stored as {"t": ..., "err": "text"}: "t" is left out
// when T is an absent reference, "err" when there is no error (or its text is empty). Only the
// error's text survives a round trip.
template <class T>
class ValueOrError {
 public:
  static std::string GoName();
  ValueOrError() = default;
  ValueOrError(T t, Error err) : t_(std::move(t)), err_(std::move(err)) {}

  std::pair<T, Error> Get() const { return {t_, err_}; }
  const T& Value() const { return t_; }
  const Error& Err() const { return err_; }

  friend bool operator==(const ValueOrError& a, const ValueOrError& b) {
    return a.t_ == b.t_ && a.err_.Message() == b.err_.Message();
  }

 private:
  T t_{};
  Error err_;
};

template <class T>
ValueOrError<T> NewValueOrError(T t, Error err) {
  return ValueOrError<T>(std::move(t), std::move(err));
}

namespace internal {
template <class T> struct IsOpt : std::false_type {};
template <class T> struct IsOpt<std::optional<T>> : std::true_type {};
}  // namespace internal

template <class T>
void EncodeJSON(JsonWriter& w, const ValueOrError<T>& v) {
  w.BeginObject();
  bool write_t = true;
  if constexpr (internal::IsOpt<T>::value) write_t = v.Value().has_value();
  if (write_t) {
    w.Key("t");
    w.Value(v.Value());
  }
  if (v.Err()) {
    std::string text = v.Err().Message();
    if (!text.empty()) {
      w.Key("err");
      w.String(text);
    }
  }
  w.EndObject();
}

template <class T>
Status DecodeJSON(JsonReader& r, ValueOrError<T>& v) {
  if (r.ConsumeNull()) return Ok();
  if (r.Peek() != JsonKind::kObject) {
    r.Mismatch(ValueOrError<T>::GoName());
    return r.Err();
  }
  auto [t, err] = v.Get();
  std::string text = err ? err.Message() : std::string();
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    if (EqualFoldASCII(key, "t")) {
      r.Read(t);
    } else if (EqualFoldASCII(key, "err")) {
      if (!r.ConsumeNull()) r.Read(text);
    } else {
      r.Skip();
    }
    if (r.Err()) return r.Err();
  }
  if (r.Err()) return r.Err();
  v = ValueOrError<T>(std::move(t), text.empty() ? Error() : NewError(text));
  return Ok();
}

struct IISPathInfo {
  static constexpr const char* kGoTypeName = "features.IISPathInfo";
  std::string Path;
  bool Exists = false;
  bool IsUNC = false;
  friend bool operator==(const IISPathInfo&, const IISPathInfo&) = default;
};
KAVET_JSON_FIELDS(IISPathInfo, Path, Exists, IsUNC)

struct IISWebConfig {
  static constexpr const char* kGoTypeName = "features.IISWebConfig";
  std::string Path;
  bool IsAspNetCore = false;
  friend bool operator==(const IISWebConfig&, const IISWebConfig&) = default;
};
KAVET_JSON_FIELDS(IISWebConfig, Path, IsAspNetCore)

struct IISPathInfosTag {
  static constexpr const char* kName = "features.IISPathInfos";
};
using IISPathInfos =
    NamedMap<IISPathInfosTag, PhysicalPath, ValueOrError<std::optional<IISPathInfo>>>;
struct IISWebConfigsTag {
  static constexpr const char* kName = "features.IISWebConfigs";
};
using IISWebConfigs = NamedMap<IISWebConfigsTag, PhysicalPath, ValueOrError<IISWebConfig>>;

void EncodeJSON(JsonWriter& w, const IISPathInfos& m);
Status DecodeJSON(JsonReader& r, IISPathInfos& m);
void EncodeJSON(JsonWriter& w, const IISWebConfigs& m);
Status DecodeJSON(JsonReader& r, IISWebConfigs& m);

struct IISProcessModel {
  static constexpr const char* kGoTypeName = "features.IISProcessModel";
  IISIdentityType IdentityType;
};
KAVET_JSON_FIELDS(IISProcessModel, IdentityType)

struct IISApplicationPool {
  static constexpr const char* kGoTypeName = "features.IISApplicationPool";
  std::string Name;
  IISProcessModel ProcessModel;
};
KAVET_JSON_FIELDS(IISApplicationPool, Name, ProcessModel)

// Memory settings as written on the command line ("-Xms512m").
struct JVMArgs {
  static constexpr const char* kGoTypeName = "features.JVMArgs";
  std::string InitialMemory;
  std::string MaximalMemory;
};
KAVET_JSON_FIELDS(JVMArgs, InitialMemory, MaximalMemory)

// A Java server process.
struct PsInfo {
  static constexpr const char* kGoTypeName = "features.PsInfo";
  std::string Executable;
  JVMArgs JvmArgs;
  std::string Entrypoint;
  StringMap CliKeywords;  // system properties from the command line ("catalina.base")
  ListOf<std::string> Classpath;
  ListOf<std::string> ProgramArgs;
};
KAVET_JSON_FIELDS(PsInfo, Executable, JvmArgs, Entrypoint, CliKeywords, Classpath, ProgramArgs)

struct ApacheVirtualHost {
  static constexpr const char* kGoTypeName = "features.ApacheVirtualHost";
  std::string DocumentRoot;
  bool SSLEnabled = false;
  std::string Address;
};
KAVET_JSON_FIELDS(ApacheVirtualHost, DocumentRoot, SSLEnabled, Address)

template <class T>
std::string ValueOrError<T>::GoName() {
  return "features.ValueOrError[" + GoTypeName<T>() + "]";
}

}  // namespace kavet::features
