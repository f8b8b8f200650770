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

}  // namespace kavet::sorvicontracts
