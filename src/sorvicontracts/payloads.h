// Payload records of the raw data items that are not collection archives: the vCenter and ESX
// host records and the cloud inventory records. The embedded AWS, Azure, Halvex and Lodestra
// API records are kept as JSON values in their client libraries' JSON forms, which the
// collectors write and the extractors read. Plain values; safe to share once built.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fitassessment/features/types.h"

namespace kavet::sorvicontracts {

struct HostHyperThreadScheduleInfo {
  bool Active = false;
};
KAVET_JSON_FIELDS(HostHyperThreadScheduleInfo, Active)

// The largest "HostInfo" or "VCenterInfo" payload the extractors decode; a real record is well
// under a kilobyte.
inline constexpr size_t kMaxHostInfoJSONBytes = size_t{16} << 20;

// Raw data type "VCenterInfo" (and the host part of "HostInfo").
struct HostInfo {
  std::string Hostname;
  std::string Name;
  features::VersionRef Version;
  std::string Type;
  std::string OSType;
  std::string APIType;
  features::VersionRef APIVersion;
  std::string UUID;
  std::string CPUModel;
  std::optional<HostHyperThreadScheduleInfo> HyperThread;
};
KAVET_JSON_FIELDS(HostInfo, Hostname, Name, Version, Type, OSType, APIType, APIVersion, UUID,
                  CPUModel, HyperThread)

// Raw data type "HostInfo".
struct ESXData {
  std::shared_ptr<sorvicontracts::HostInfo> HostInfo;
  std::string MORef;
};
KAVET_JSON_FIELDS(ESXData, HostInfo, MORef)

// Raw data type "AWSVM".
struct AWSInventoryData {
  JsonValue Instance;                  // EC2 instance
  JsonValue InstanceType;              // EC2 instance type, may be null
  JsonValue InstanceInformation;       // SSM instance information, may be null
  std::vector<JsonValue> Volumes;      // EC2 volumes
  std::vector<JsonValue> Metrics;      // CloudWatch metric-data results
  std::string OwnerID;
};
KAVET_JSON_FIELDS(AWSInventoryData, Instance, InstanceType, InstanceInformation, Volumes, Metrics,
                  OwnerID)

// Raw data type "RDSDatabase".
struct RDSDatabase {
  JsonValue DBInstance;
  JsonValue DBEngineVersion;
  std::vector<JsonValue> Metrics;
};
KAVET_JSON_FIELDS(RDSDatabase, DBInstance, DBEngineVersion, Metrics)

struct AzureVMShape {
  std::optional<std::string> VCPU;
  std::optional<std::string> VCPUsPerCore;
  std::optional<std::string> Memory;
  std::optional<std::string> Architecture;
};
KAVET_JSON_FIELDS(AzureVMShape, VCPU, VCPUsPerCore, Memory, Architecture)

// Raw data type "AzureVM".
struct AzureInventoryData {
  JsonValue VirtualMachine;
  AzureVMShape Shape;
  std::vector<JsonValue> NICs;
  std::vector<JsonValue> Disks;
  std::vector<JsonValue> Metrics;
};
KAVET_JSON_FIELDS(AzureInventoryData, VirtualMachine, Shape, NICs, Disks, Metrics)

// Raw data type "HVXVM".
struct HVXInventoryData {
  std::string ProjectID;
  JsonValue HalvexInstance;
  JsonValue HalvexMachineType;  // left out when absent
};
KAVET_JSON_FIELDS(HVXInventoryData, (ProjectID, "projectID"), (HalvexInstance, "halvexInstance"),
                  (HalvexMachineType, "halvexMachineType,omitempty"))

// Raw data type "LDSTVM".
struct LDSTInventoryData {
  std::string ProjectID;
  std::string Location;
  std::string Source;
  JsonValue LodestraVMDetails;

  // The record's JSON, and back (member names matched without regard to case).
  Result<std::string> Marshal() const;
  Status Unmarshal(std::string_view data);
};
KAVET_JSON_FIELDS(LDSTInventoryData, (ProjectID, "projectID"), (Location, "location"),
                  (Source, "source"), (LodestraVMDetails, "lodestraVMDetails"))

}  // namespace kavet::sorvicontracts
