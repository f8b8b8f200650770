// The stored form of one vSphere VM ("VSphereVMData" raw items): the VM's managed-object
// properties, its inventory path and its performance series as vSphere web-services XML,
// gzip-compressed up to a sync flush (no final block, no trailer). The vSphere properties are
// kept as a generic element tree in that XML vocabulary, so writer and reader agree with the
// stored payloads whatever they hold. Reading is bounded: plain or decompressed XML over
// kMaxVSphereVMDataXMLBytes is refused, and DTDs and custom entities are never expanded.
// Plain values; the functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"  // Bytes

namespace kavet::sorvicontracts {

inline constexpr size_t kMaxVSphereVMDataXMLBytes = size_t{16} << 20;
inline constexpr int kMaxVSphereVMDataXMLDepth = 256;

struct XMLAttr {
  std::string Name;  // as written, with its prefix ("xsi:type")
  std::string Value;
  friend bool operator==(const XMLAttr&, const XMLAttr&) = default;
};

// One XML element: name, attributes in order, its character data, its child elements.
struct XMLElement {
  std::string Name;
  std::vector<XMLAttr> Attrs;
  std::string Text;
  std::vector<XMLElement> Children;

  // The first child with this name, or nullptr.
  const XMLElement* Child(std::string_view name) const;
  // The value of the named attribute, or nullptr.
  const std::string* Attr(std::string_view name) const;

  friend bool operator==(const XMLElement&, const XMLElement&) = default;
};

// A read-only element, as VSphereVMDataTree holds it: the strings point into the tree's own
// decoded text and the attributes and children into its arrays, so reading a VM with tens of
// thousands of performance samples copies nothing. Valid while its tree lives.
struct XMLAttrView {
  std::string_view Name;
  std::string_view Value;
};

struct XMLNode {
  std::string_view Name;
  std::span<const XMLAttrView> Attrs;
  std::string_view Text;
  std::span<const XMLNode> Children;

  const XMLNode* Child(std::string_view name) const;
  // The value of the named attribute, or nullptr.
  const std::string_view* Attr(std::string_view name) const;
  // A copy that owns its strings.
  XMLElement ToElement() const;
};

// The element names of a stored VM record, agreed between the vCenter collector (the writer)
// and the VM data extractor (the reader). They are the vSphere web-services names, as the
// property collector's answers carry them: VMInfo holds one child per VirtualMachine property
// ("name", "config", "guest", "runtime", "parent", ...) with the server's own sub-elements
// below, lists as repeated elements and abstract values with their type in "xsi:type"
// (config/hardware/device xsi:type="VirtualE1000"). The VM's own reference, which is no
// property, comes first as <self type="VirtualMachine">vm-42</self>. Readers match names
// without their namespace prefix; the collector keeps the server's tree as it came.
namespace vmxml {
// A reference's own type attribute; a schema type is in an attribute ending in ":type".
inline constexpr char kRefType[] = "type";
inline constexpr char kXSIType[] = "xsi:type";

// Children of VMInfo.
inline constexpr char kSelf[] = "self";
inline constexpr char kName[] = "name";
inline constexpr char kConfig[] = "config";
inline constexpr char kGuest[] = "guest";
inline constexpr char kRuntime[] = "runtime";
inline constexpr char kParent[] = "parent";

// config
inline constexpr char kUUID[] = "uuid";
inline constexpr char kInstanceUUID[] = "instanceUuid";
inline constexpr char kGuestID[] = "guestId";
inline constexpr char kGuestFullName[] = "guestFullName";
inline constexpr char kFirmware[] = "firmware";
inline constexpr char kHardware[] = "hardware";
inline constexpr char kNumCPU[] = "numCPU";
inline constexpr char kMemoryMB[] = "memoryMB";
inline constexpr char kDevice[] = "device";  // one per virtual device, kind in xsi:type
inline constexpr char kTools[] = "tools";
inline constexpr char kToolsVersion[] = "toolsVersion";
inline constexpr char kFiles[] = "files";
inline constexpr char kVMPathName[] = "vmPathName";

// config/hardware/device
inline constexpr char kKey[] = "key";
inline constexpr char kDeviceInfo[] = "deviceInfo";
inline constexpr char kLabel[] = "label";
inline constexpr char kMACAddress[] = "macAddress";
inline constexpr char kConnectable[] = "connectable";
inline constexpr char kConnected[] = "connected";
inline constexpr char kControllerKey[] = "controllerKey";
inline constexpr char kUnitNumber[] = "unitNumber";
inline constexpr char kCapacityInBytes[] = "capacityInBytes";
inline constexpr char kCapacityInKB[] = "capacityInKB";  // older servers give only this
inline constexpr char kBacking[] = "backing";  // kind in xsi:type
inline constexpr char kDiskMode[] = "diskMode";
inline constexpr char kCompatibilityMode[] = "compatibilityMode";
inline constexpr char kSharedBus[] = "sharedBus";

// guest
inline constexpr char kGuestFamily[] = "guestFamily";
inline constexpr char kIPAddress[] = "ipAddress";  // guest, net (repeated), ipConfig/ipAddress
inline constexpr char kNet[] = "net";              // one per guest NIC
inline constexpr char kDeviceConfigID[] = "deviceConfigId";
inline constexpr char kIPConfig[] = "ipConfig";
inline constexpr char kOrigin[] = "origin";
inline constexpr char kDisk[] = "disk";  // one per guest file system
inline constexpr char kDiskPath[] = "diskPath";
inline constexpr char kCapacity[] = "capacity";
inline constexpr char kFreeSpace[] = "freeSpace";

// runtime
inline constexpr char kPowerState[] = "powerState";
inline constexpr char kHost[] = "host";

// One Performance element per entity metric, in the named form of a QueryPerf result: the
// entity reference, one sampleInfo per sample, one value per series (counter name, instance,
// one value per sample, in sampleInfo order).
inline constexpr char kEntity[] = "entity";
inline constexpr char kSampleInfo[] = "sampleInfo";
inline constexpr char kTimestamp[] = "timestamp";  // RFC 3339
inline constexpr char kInterval[] = "interval";
inline constexpr char kSeries[] = "value";
inline constexpr char kCounterName[] = "name";
inline constexpr char kInstance[] = "instance";
inline constexpr char kSample[] = "value";
}  // namespace vmxml

struct VSphereVMData {
  // The VM's managed-object properties (element "VMInfo"); absent when not collected. The
  // Name of this element and of the Performance elements is not written (the field decides
  // it) and reads back as found.
  std::optional<XMLElement> VMInfo;
  std::string InventoryPath;
  // One entity metric per element "Performance".
  std::vector<XMLElement> Performance;

  // XML, gzip header (mtime 0, no name, OS 255), deflate at level 6, ended by a sync flush.
  Result<Bytes> Marshal() const;
  // Accepts that form, a complete gzip stream, or plain XML. Decoding stops at the end of the
  // root element. Element names of the three fields match without their namespace prefix.
  Status Unmarshal(std::span<const uint8_t> data);

  friend bool operator==(const VSphereVMData&, const VSphereVMData&) = default;
};

// The stored form decoded without building owned copies: the same input forms, limits and
// errors as VSphereVMData::Unmarshal (which is built on it), for readers that only look at the
// tree. Neither copied nor moved, as its nodes point into it.
class VSphereVMDataTree {
 public:
  VSphereVMDataTree() = default;
  VSphereVMDataTree(const VSphereVMDataTree&) = delete;
  VSphereVMDataTree& operator=(const VSphereVMDataTree&) = delete;

  // Replaces what an earlier call decoded; on an error the tree is empty.
  Status Parse(std::span<const uint8_t> data);

  // The last "VMInfo" element, or nullptr.
  const XMLNode* VMInfo() const { return vm_info_; }
  // The text of the last "InventoryPath" element.
  std::string_view InventoryPath() const { return inventory_path_; }
  // The "Performance" elements in order.
  std::span<const XMLNode* const> Performance() const { return performance_; }

 private:
  struct Builder;
  void Clear();

  std::string text_;                // the decoded XML; most strings point into it
  std::vector<XMLNode> nodes_;      // every kept element; a node's children are adjacent
  std::vector<XMLAttrView> attrs_;  // every attribute; an element's attributes are adjacent
  std::deque<std::string> joined_;  // texts of several pieces, or with references resolved
  const XMLNode* vm_info_ = nullptr;
  std::string_view inventory_path_;
  std::vector<const XMLNode*> performance_;
};

}  // namespace kavet::sorvicontracts
