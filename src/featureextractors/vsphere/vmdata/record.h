// The typed view of a stored "VSphereVMData" item that the VM data extractor reads: the parts of
// the VM's property tree it uses (named as sorvicontracts::vmxml writes them down), its
// inventory path and its performance series. parseVMData decodes the stored form with the
// sorvicontracts reader (size cap, no entities) and then converts the element tree; a malformed
// number, flag or time is a decoding error. Plain values; parseVMData is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "shared/collect/vcenter/client/client.h"

namespace kavet::featureextractors::vmdata {

// One entry of config.hardware.device; which fields mean something depends on Kind.
struct VirtualDevice {
  std::string Kind;  // xsi:type without its prefix: "VirtualE1000", "VirtualDisk", ...
  int32_t Key = 0;
  std::optional<std::string> Label;  // deviceInfo.label; none without deviceInfo
  // Ethernet cards.
  std::string MACAddress;
  std::optional<bool> Connected;  // connectable.connected; none without connectable
  // Disks.
  int32_t ControllerKey = 0;
  std::optional<int32_t> UnitNumber;
  int64_t CapacityInBytes = 0;  // capacityInBytes, else capacityInKB * 1024
  std::string BackingKind;      // the backing's xsi:type; empty without a backing
  std::string DiskMode;
  std::string CompatibilityMode;
  // SCSI controllers.
  std::string SharedBus;
};

struct GuestIPAddress {
  std::string IPAddress;
  std::string Origin;
};

struct GuestNicInfo {
  int32_t DeviceConfigID = 0;
  bool Connected = false;
  std::vector<std::string> IPAddress;
  std::optional<std::vector<GuestIPAddress>> IPConfig;  // none without ipConfig
};

struct GuestDiskInfo {
  std::string DiskPath;
  int64_t Capacity = 0;
  int64_t FreeSpace = 0;
};

struct GuestInfo {
  std::string GuestID;
  std::string GuestFullName;
  std::string GuestFamily;
  std::string IPAddress;  // the primary address
  std::vector<GuestNicInfo> Net;
  std::vector<GuestDiskInfo> Disk;
};

struct ConfigInfo {
  std::string UUID;
  std::string InstanceUUID;
  std::string GuestID;
  std::string GuestFullName;
  std::string Firmware;
  int32_t NumCPU = 0;
  int32_t MemoryMB = 0;
  std::vector<VirtualDevice> Device;
  std::optional<int32_t> ToolsVersion;  // none without config.tools; 0 when tools lack it
  std::string VMPathName;
};

struct RuntimeInfo {
  std::string PowerState;
};

struct VMInfo {
  ::kavet::vsphere::ManagedObjectReference Self;
  std::string Name;
  std::optional<ConfigInfo> Config;
  std::optional<GuestInfo> Guest;
  std::optional<RuntimeInfo> Runtime;
};

struct MetricSeries {
  std::string Name;  // counter name, "cpu.usage.average"
  std::string Instance;
  std::vector<int64_t> Value;  // by sample position
};

struct EntityMetric {
  std::vector<Time> SampleTimes;  // one per sampleInfo, in stored order
  std::vector<MetricSeries> Series;
};

struct VSphereVMData {
  VMInfo VM;
  // The same VM as the vSphere client's record, for the guest family detection.
  ::kavet::vsphere::VMRecord Record;
  std::string InventoryPath;
  std::vector<EntityMetric> Performance;
};

// Errors: "unmarshal vmData: %v" when the payload or a value in it does not decode, "vm.Config
// is nil" without VMInfo, "vm,VMInfo.Config is nil" without its configuration.
Result<VSphereVMData> parseVMData(std::span<const uint8_t> raw);

}  // namespace kavet::featureextractors::vmdata
