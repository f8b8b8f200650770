/*
 * Turns one Azure VM inventory record into a map of feature results, one per dispatch-table entry.
 * Resource Manager and Monitor sub-objects decode through hand-written DecodeJSON overloads on
 * exactObject, matching member names exactly. The outer Record and its shape use KAVET_JSON_FIELDS
 * instead. ExtractFeatures checks the record size, decodes it, names a logger after the VM's ID,
 * and hands the dispatch table and record to inventoryrecord::RunTable. Each provider reads only
 * the decoded record and returns a feature or its own error, with absent data as a data-missing
 * error. The dispatch table and metric-name map are filled through InitTables before use and only
 * read afterwards.
 */
#include "featureextractors/azure/azure.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "featureextractors/inventoryrecord.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/osid.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "util/net/cidr.h"
#include "util/net/ip.h"
#include "util/net/mac.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::azure {

// ---- The Resource Manager and Monitor records: members matched exactly ----

struct HardwareProfile {
  std::optional<std::string> vmSize;
};
struct OSDisk {
  std::optional<std::string> osType;
};
struct ImageReference {
  std::optional<std::string> offer;
  std::optional<std::string> exactVersion;
};
struct StorageProfile {
  std::optional<OSDisk> osDisk;
  std::optional<ImageReference> imageReference;
};
struct VMProperties {
  std::optional<std::string> vmId;
  std::optional<std::string> provisioningState;
  std::optional<HardwareProfile> hardwareProfile;
  std::optional<StorageProfile> storageProfile;
};
struct VirtualMachine {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> location;
  // A tag whose value decodes as null stays present with an empty optional. tags() turns it into
  // an empty string, and hyperthreading() treats it as not true.
  std::optional<std::map<std::string, std::optional<std::string>>> tags;
  std::optional<VMProperties> properties;
};

struct SubnetProperties {
  std::optional<std::string> addressPrefix;
};
struct Subnet {
  std::optional<SubnetProperties> properties;
};
struct PublicIPProperties {
  std::optional<std::string> ipAddress;
  std::optional<std::string> publicIPAllocationMethod;
};
struct PublicIPAddress {
  std::optional<PublicIPProperties> properties;
};
struct IPConfigurationProperties {
  std::optional<std::string> privateIPAddress;
  std::optional<std::string> privateIPAllocationMethod;
  std::optional<Subnet> subnet;
  std::optional<PublicIPAddress> publicIPAddress;
};
struct IPConfiguration {
  std::optional<IPConfigurationProperties> properties;
};
struct InterfaceProperties {
  std::optional<std::string> macAddress;
  // Null entries stay as empty optionals and are skipped by nicIPAddresses.
  std::vector<std::optional<IPConfiguration>> ipConfigurations;
};
struct Interface {
  std::optional<InterfaceProperties> properties;
};

struct DiskSku {
  std::optional<std::string> name;
};
struct DiskProperties {
  std::optional<int32_t> diskSizeGB;
};
struct Disk {
  std::optional<std::string> name;
  std::optional<DiskSku> sku;
  std::optional<DiskProperties> properties;
};

struct LocalizableString {
  std::optional<std::string> value;
};
struct MetricValue {
  // performanceSamples drops any point lacking either a timestamp or an average.
  std::optional<Time> timeStamp;
  std::optional<double> average;
};
struct TimeSeriesElement {
  std::vector<std::optional<MetricValue>> data;
};
struct Metric {
  std::optional<LocalizableString> name;
  std::vector<std::optional<TimeSeriesElement>> timeseries;
};

namespace {

// Walks one object and hands each member name to `member`, which reads the value and returns
// true, or returns false to have it skipped. null leaves the record as it is.
template <class F>
Status exactObject(JsonReader& r, F member) {
  // A null value is consumed and v's optionals keep whatever they held, so an explicit null reads
  // like an absent member.
  if (r.ConsumeNull()) return r.Err();
  if (!r.BeginObject()) return r.Err();
  std::string_view key;
  while (r.NextMember(key)) {
    // Unknown members, and known ones spelled with different case, are skipped rather than failing
    // the decode.
    if (!member(key)) r.Skip();
  }
  return r.Err();
}

}  // namespace

// Compares the member name exactly, case included, with the field's identifier and reads into that
// field. It relies on the lambda's k and the enclosing r and v being in scope.
#define KAVET_ARM_MEMBER(name) \
  if (k == #name) {            \
    r.Read(v.name);            \
    return true;               \
  }

Status DecodeJSON(JsonReader& r, HardwareProfile& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(vmSize)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, OSDisk& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(osType)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, ImageReference& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(offer)
    KAVET_ARM_MEMBER(exactVersion)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, StorageProfile& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(osDisk)
    KAVET_ARM_MEMBER(imageReference)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, VMProperties& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(vmId)
    KAVET_ARM_MEMBER(provisioningState)
    KAVET_ARM_MEMBER(hardwareProfile)
    KAVET_ARM_MEMBER(storageProfile)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, VirtualMachine& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(id)
    KAVET_ARM_MEMBER(name)
    KAVET_ARM_MEMBER(location)
    KAVET_ARM_MEMBER(tags)
    KAVET_ARM_MEMBER(properties)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, SubnetProperties& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(addressPrefix)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, Subnet& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(properties)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, PublicIPProperties& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(ipAddress)
    KAVET_ARM_MEMBER(publicIPAllocationMethod)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, PublicIPAddress& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(properties)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, IPConfigurationProperties& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(privateIPAddress)
    KAVET_ARM_MEMBER(privateIPAllocationMethod)
    KAVET_ARM_MEMBER(subnet)
    KAVET_ARM_MEMBER(publicIPAddress)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, IPConfiguration& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(properties)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, InterfaceProperties& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(macAddress)
    KAVET_ARM_MEMBER(ipConfigurations)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, Interface& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(properties)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, DiskSku& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(name)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, DiskProperties& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(diskSizeGB)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, Disk& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(name)
    KAVET_ARM_MEMBER(sku)
    KAVET_ARM_MEMBER(properties)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, LocalizableString& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(value)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, MetricValue& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(timeStamp)
    KAVET_ARM_MEMBER(average)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, TimeSeriesElement& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(data)
    return false;
  });
}
Status DecodeJSON(JsonReader& r, Metric& v) {
  return exactObject(r, [&](std::string_view k) {
    KAVET_ARM_MEMBER(name)
    KAVET_ARM_MEMBER(timeseries)
    return false;
  });
}

#undef KAVET_ARM_MEMBER

// The records are only ever read; the JSON module still wants an encoder for record members.
void EncodeJSON(JsonWriter& w, const VirtualMachine&) { w.Fail(NewError("not encodable")); }
void EncodeJSON(JsonWriter& w, const Interface&) { w.Fail(NewError("not encodable")); }
void EncodeJSON(JsonWriter& w, const Disk&) { w.Fail(NewError("not encodable")); }
void EncodeJSON(JsonWriter& w, const Metric&) { w.Fail(NewError("not encodable")); }

// ---- The record itself: members matched without regard to case ----

struct AzureVMShape {
  // Sizes arrive as text and are parsed by the providers that use them: VCPU as a 32-bit integer
  // and Memory as a GiB count that may have a fraction.
  std::optional<std::string> VCPU;
  std::optional<std::string> VCPUsPerCore;
  std::optional<std::string> Memory;
  std::optional<std::string> Architecture;
};
KAVET_JSON_FIELDS(AzureVMShape, VCPU, VCPUsPerCore, Memory, Architecture)

struct Record {
  // Without VirtualMachine, every provider that reads the VM reports its feature as missing. Shape
  // has no optional wrapper, so its fields are checked one by one.
  std::optional<azure::VirtualMachine> VirtualMachine;
  AzureVMShape Shape;
  std::vector<std::optional<Interface>> NICs;
  std::vector<std::optional<Disk>> Disks;
  std::vector<std::optional<Metric>> Metrics;
};
KAVET_JSON_FIELDS(Record, VirtualMachine, Shape, NICs, Disks, Metrics)

using features::FeaturePtr;

namespace {

// These are keys of each sample's metric map. Only kMemory has its value converted before storing.
constexpr features::PerformanceMetric kCPU{0};
constexpr features::PerformanceMetric kMemory{1};
constexpr features::PerformanceMetric kDiskRead{2};
constexpr features::PerformanceMetric kDiskWrite{3};
constexpr features::PerformanceMetric kNetworkIngress{4};
constexpr features::PerformanceMetric kNetworkEgress{5};

// 2^30 = 1,073,741,824 bytes, used for both the shape's memory and the disk sizes.
constexpr int64_t kGiB = int64_t{1} << 30;
// The tag's name is found by exact map look-up; only its value is compared regardless of case.
constexpr std::string_view kDisableHyperthreadingTag =
    "platformsettings.host_environment.disablehyperthreading";

// DispatchTable calls InitTables before returning this, so callers never see it unfilled.
DispatchTableMap g_dispatch;
// Monitor metric names, matched exactly. A name not listed is logged as a warning and its series
// ignored.
std::map<std::string, features::PerformanceMetric, std::less<>> g_metricNames;

// Every provider uses confidence 5 and empty evidence, except guestOS, which passes 2.
FeaturePtr newFeature(features::AnyValue value, features::ConfidenceScore confidence = 5) {
  return inventoryrecord::NewFeature(std::move(value), "", confidence);
}

Error missing(std::string_view feature) { return features::NewErrorFeatureDataMissing(feature); }

// Null when either the VM or its properties object is absent, so callers test one pointer.
const VMProperties* props(const Record& d) {
  return d.VirtualMachine && d.VirtualMachine->properties ? &*d.VirtualMachine->properties
                                                          : nullptr;
}

// A decimal number of the record's size texts, read like Go's strconv.ParseFloat with 64 bits;
// NaN and infinities are refused, as no size is either.
Result<double> parseFloat(std::string_view s) {
  std::string_view digits = s;
  // from_chars does not accept a leading plus, so it is stripped, while error messages still quote
  // the original s.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v, std::chars_format::general);
  // Empty text, leftover characters such as "8GB" and any failure other than range are all
  // reported as invalid syntax.
  if (digits.empty() || p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  }
  // An underflow comes out of strtod as a value at or near zero and is accepted. Only an infinite
  // result is refused here.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone; strtod tells an overflow (infinite) from an underflow (0).
    v = std::strtod(std::string(digits).c_str(), nullptr);
    if (std::isinf(v)) return Errorf("strconv.ParseFloat: parsing %q: value out of range", s);
  }
  // from_chars with the general format accepts "inf" and "nan", and this check turns them into
  // errors.
  if (!std::isfinite(v)) return Errorf("strconv.ParseFloat: parsing %q: not a finite number", s);
  return v;
}

// Go's strconv.ParseInt(s, 10, 32).
Result<int32_t> parseInt32(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v, 10);
  // Leftover text such as "4.0" is invalid syntax, and "-+" after the stripped plus is refused
  // explicitly.
  if (digits.empty() || p != end || (digits.size() > 1 && digits[0] == '-' && digits[1] == '+')) {
    return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  }
  // A number beyond 32 bits, such as "3000000000", is reported as out of range rather than as bad
  // syntax.
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseInt: parsing %q: value out of range", s);
  }
  if (ec != std::errc()) return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  return v;
}

// The memory size in bytes (Shape.Memory is in GiB, fractions allowed).
Result<int64_t> ramBytes(const Record& d) {
  if (!d.Shape.Memory) return missing(features::kRAMSize);
  Result<double> gib = parseFloat(*d.Shape.Memory);
  if (!gib) return Errorf("parsing RAM size: %v", gib.error());
  // A zero size is an error of its own, so "0" never becomes a 0-byte feature.
  if (*gib == 0) return Errorf("RAM size is 0");
  // Fractions go through doubles: "0.5" gives 536,870,912 bytes and "1.5" gives 1,610,612,736. Any
  // part below one byte is truncated.
  const double bytes = std::trunc(*gib * static_cast<double>(kGiB));
  // A size beyond 64 bits is no size; converting it would be undefined.
  if (!(bytes < 9.2233720368547758e18 && bytes >= -9.2233720368547758e18)) {
    return Errorf("parsing RAM size: %v", Errorf("value %q GiB out of range", *d.Shape.Memory));
  }
  return static_cast<int64_t>(bytes);
}

// Splits on every slash and keeps empty pieces, so
// "/subscriptions/S/resourceGroups/G/providers/P/virtualMachines/V" gives nine parts: an empty
// first part, S at index 2 and G at index 4. Any other count is an error. The ID is dereferenced
// unchecked, so callers must test for it first.
Result<std::vector<std::string_view>> idParts(const Record& d) {
  const std::string& id = *d.VirtualMachine->id;
  std::vector<std::string_view> parts;
  std::string_view rest = id;
  for (;;) {
    const size_t at = rest.find('/');
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (parts.size() != 9) return Errorf("invalid VM ID: %q", id);
  return parts;
}

// The interface's MAC; empty without properties or macAddress.
Result<net::HardwareAddr> macAddress(const std::optional<Interface>& nic) {
  // An absent NIC, properties object or macAddress gives an empty address rather than an error.
  // Only a present but unparsable MAC fails.
  if (!nic || !nic->properties || !nic->properties->macAddress) return net::HardwareAddr();
  return net::ParseMAC(*nic->properties->macAddress);
}

// The match is exact and case-sensitive. Any other value, or none, gives the default assignment.
features::IPAssignment assignment(const std::optional<std::string>& method) {
  if (method && *method == "Static") return features::IPAssignment("static");
  if (method && *method == "Dynamic") return features::IPAssignment("DHCP");
  return features::IPAssignment();
}

// Gives nothing when the prefix is absent or does not parse. A bad prefix then drops only the
// subnet, and the address is still listed.
std::optional<net::IPNet> subnet(const IPConfigurationProperties& p) {
  if (!p.subnet || !p.subnet->properties || !p.subnet->properties->addressPrefix) {
    return std::nullopt;
  }
  Result<net::CIDR> c = net::ParseCIDR(*p.subnet->properties->addressPrefix);
  if (!c) return std::nullopt;
  return c->Net;
}

// Within each configuration the private address comes first, then the public one, and both share
// the configuration's subnet. A configuration can thus add zero, one or two entries.
features::ListOf<features::IPDetails> nicIPAddresses(const std::optional<Interface>& nic) {
  auto out = features::ListOf<features::IPDetails>::Empty();
  if (!nic || !nic->properties) return out;
  for (const std::optional<IPConfiguration>& c : nic->properties->ipConfigurations) {
    if (!c || !c->properties) continue;
    const IPConfigurationProperties& p = *c->properties;
    if (p.privateIPAddress) {
      out.push_back({net::ParseIP(*p.privateIPAddress), subnet(p),
                     assignment(p.privateIPAllocationMethod)});
    }
    if (p.publicIPAddress && p.publicIPAddress->properties &&
        p.publicIPAddress->properties->ipAddress) {
      const PublicIPProperties& pub = *p.publicIPAddress->properties;
      out.push_back({net::ParseIP(*pub.ipAddress), subnet(p),
                     assignment(pub.publicIPAllocationMethod)});
    }
  }
  return out;
}

// Needs no record data, so it is produced even when the body decodes to nothing.
Result<FeaturePtr> platform(const Context&, const Record&) {
  return newFeature(features::kPlatformAzure);
}

Result<FeaturePtr> instanceID(const Context&, const Record& d) {
  const VMProperties* p = props(d);
  if (!p || !p->vmId) return missing(features::kPlatformVMID);
  return newFeature(*p->vmId);
}

Result<FeaturePtr> name(const Context&, const Record& d) {
  if (!d.VirtualMachine || !d.VirtualMachine->name) return missing(features::kVMName);
  return newFeature(*d.VirtualMachine->name);
}

Result<FeaturePtr> architecture(const Context&, const Record& d) {
  if (!d.Shape.Architecture) return missing(features::kCPUArchitecture);
  return newFeature(*d.Shape.Architecture);
}

// A present but unparsable count is an error wrapping parseInt32's message, distinct from the
// data-missing error for an absent count.
Result<FeaturePtr> vcpu(const Context&, const Record& d) {
  if (!d.Shape.VCPU) return missing(features::kLogicalCPUCount);
  Result<int32_t> n = parseInt32(*d.Shape.VCPU);
  if (!n) return Errorf("parsing vCPU count: %v", n.error());
  return newFeature(*n);
}

Result<FeaturePtr> memory(const Context&, const Record& d) {
  Result<int64_t> b = ramBytes(d);
  // ramBytes's error is passed on unchanged, so an absent Memory appears as missing kRAMSize.
  if (!b) return b.error();
  return newFeature(*b);
}

Result<FeaturePtr> location(const Context&, const Record& d) {
  if (!d.VirtualMachine || !d.VirtualMachine->location) return missing(features::kAzureLocation);
  return newFeature(*d.VirtualMachine->location);
}

Result<FeaturePtr> machineType(const Context&, const Record& d) {
  const VMProperties* p = props(d);
  if (!p || !p->hardwareProfile || !p->hardwareProfile->vmSize) {
    return missing(features::kAzureMachineType);
  }
  return newFeature(*p->hardwareProfile->vmSize);
}

Result<FeaturePtr> provisioningState(const Context&, const Record& d) {
  const VMProperties* p = props(d);
  if (!p || !p->provisioningState) return missing(features::kAzureProvisioningState);
  return newFeature(*p->provisioningState);
}

Result<FeaturePtr> nics(const Context&, const Record& d) {
  if (d.NICs.empty()) return missing(features::kNICs);
  auto out = features::NICsCollection::Empty();
  // Index is the entry's position in NICs, and every entry is marked hardware and up. A null entry
  // still yields a NIC with an empty MAC and no IPs. One unparsable MAC fails the whole feature.
  for (size_t i = 0; i < d.NICs.size(); ++i) {
    Result<net::HardwareAddr> mac = macAddress(d.NICs[i]);
    if (!mac) return Errorf("parsing MAC address: %v", mac.error());
    features::NIC nic;
    nic.Index = static_cast<uint8_t>(i);
    nic.IsHardware = true;
    nic.IsUp = true;
    nic.MACAddress = std::move(*mac);
    nic.IPs = nicIPAddresses(d.NICs[i]);
    out.push_back(std::move(nic));
  }
  return newFeature(std::move(out));
}

Result<FeaturePtr> primaryMACAddress(const Context&, const Record& d) {
  if (d.NICs.empty()) return missing(features::kPrimaryMACAddress);
  // Uses the first entry even when it is null, which then gives an empty address.
  Result<net::HardwareAddr> mac = macAddress(d.NICs.front());
  if (!mac) return Errorf("parsing MAC address: %v", mac.error());
  return newFeature(std::move(*mac));
}

// Never reports missing: with no NICs it gives an empty collection, unlike nics and
// primaryMACAddress. The order follows NICs, then configurations, with private before public.
Result<FeaturePtr> ipAddresses(const Context&, const Record& d) {
  auto out = features::IPAddressesCollection::Empty();
  for (const std::optional<Interface>& nic : d.NICs) {
    for (features::IPDetails& ip : nicIPAddresses(nic)) out.push_back(std::move(ip.IP));
  }
  return newFeature(features::IPAddressesCollection(std::move(out)));
}

Result<FeaturePtr> guestOS(const Context& ctx, const Record& d) {
  const VMProperties* p = props(d);
  if (!p || !p->storageProfile) return missing(features::kGuestOS);
  const StorageProfile& sp = *p->storageProfile;
  features::GuestOSType g;
  if (sp.osDisk && sp.osDisk->osType) {
    const std::string& t = *sp.osDisk->osType;
    // Only exact "Linux" or "Windows" are kept, and any other osType becomes "Other". Without an
    // osType, Family keeps its default.
    g.Family = features::OSFamily(t == "Linux" || t == "Windows" ? t : std::string("Other"));
  }
  if (sp.imageReference && sp.imageReference->offer) {
    const features::OSID id = features::DetectOSID(*sp.imageReference->offer);
    // A recognised offer is replaced by its OS ID's text, while an unrecognised one is kept as
    // given.
    g.Name = id.empty() ? *sp.imageReference->offer : id.String();
  }
  if (sp.imageReference && sp.imageReference->exactVersion) {
    Result<semver::Version> v = semver::NewVersion(*sp.imageReference->exactVersion);
    if (v) {
      g.Version = std::move(*v);
    } else {
      applogger::FromContextOrDiscard(ctx).Error(v.error(), "Parse OS version", "version",
                                                 *sp.imageReference->exactVersion);
    }
  }
  return newFeature(std::move(g), 2);
}

Result<FeaturePtr> disks(const Context& ctx, const Record& d) {
  // A list of entries that all lack properties still passes this check. Those entries are logged
  // and skipped, so the result can be an empty list rather than missing.
  if (d.Disks.empty()) return missing(features::kDisks);
  auto out = features::DiskInfosCollection::Empty();
  for (const std::optional<Disk>& disk : d.Disks) {
    if (!disk || !disk->properties) {
      applogger::FromContextOrDiscard(ctx).Info("VM disk has no properties");
      continue;
    }
    features::DiskInfo info;
    info.Label = disk->name.value_or("");
    info.VolumeTypeLabel = disk->sku && disk->sku->name ? *disk->sku->name : "";
    // Widened to 64 bits before multiplying, so 2,048 GB gives 2,199,023,255,552 bytes. An absent
    // size gives 0.
    info.SizeBytes = int64_t{disk->properties->diskSizeGB.value_or(0)} * kGiB;
    out.push_back(std::move(info));
  }
  return newFeature(std::move(out));
}

Result<FeaturePtr> performanceSamples(const Context& ctx, const Record& d) {
  // Only an empty list counts as missing. Metrics that are all unknown or pointless give an empty
  // sample list.
  if (d.Metrics.empty()) return missing(features::kInventoryPerfSamples);
  // Memory percentages need the total, so an absent or bad Memory fails this feature even when
  // only CPU metrics are present.
  Result<int64_t> total = ramBytes(d);
  if (!total) return Errorf("failed to get total memory: %w", total.error());
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // Keyed by Unix nanoseconds, so points of different metrics at the same instant merge into one
  // sample and the output comes out ordered by time.
  std::map<int64_t, features::InventoryPerfSample> byTime;
  for (const std::optional<Metric>& m : d.Metrics) {
    if (!m || !m->name || !m->name->value) continue;
    auto it = g_metricNames.find(*m->name->value);
    if (it == g_metricNames.end()) {
      log.Warning("Unknown metric name", "metric", *m->name->value);
      continue;
    }
    const features::PerformanceMetric metric = it->second;
    for (const std::optional<TimeSeriesElement>& ts : m->timeseries) {
      if (!ts) continue;
      for (const std::optional<MetricValue>& point : ts->data) {
        if (!point || !point->timeStamp || !point->average) continue;
        double v = *point->average;
        // Available bytes become percent used: with 8 GiB in total and 2 GiB available, (1 - 0.25)
        // * 100 = 75.
        if (metric == kMemory) v = (1 - v / static_cast<double>(*total)) * 100;
        auto [at, fresh] = byTime.try_emplace(point->timeStamp->UnixNano());
        // A new instant gets its timestamp and an empty map. A repeated value for the same metric
        // and instant overwrites the earlier one.
        if (fresh) at->second = {*point->timeStamp, features::PerformanceMetrics::Empty()};
        at->second.Metrics.insert_or_assign(metric, v);
      }
    }
  }
  auto out = features::ListOf<features::InventoryPerfSample>::Empty();
  for (auto& [ns, sample] : byTime) out.push_back(std::move(sample));
  return newFeature(std::move(out));
}

Result<FeaturePtr> subscriptionID(const Context&, const Record& d) {
  if (!d.VirtualMachine || !d.VirtualMachine->id) return missing(features::kAzureSubscriptionID);
  // Both ID features split the ID again, so a malformed ID fails each of them with the same
  // invalid VM ID error.
  auto parts = idParts(d);
  if (!parts) return parts.error();
  return newFeature(std::string((*parts)[2]));
}

Result<FeaturePtr> resourceGroupID(const Context&, const Record& d) {
  if (!d.VirtualMachine || !d.VirtualMachine->id) return missing(features::kAzureResourceGroupID);
  auto parts = idParts(d);
  if (!parts) return parts.error();
  return newFeature(std::string((*parts)[4]));
}

Result<FeaturePtr> tags(const Context&, const Record& d) {
  if (!d.VirtualMachine || !d.VirtualMachine->tags) return missing(features::kAzureTags);
  auto out = features::StringMap::Empty();
  // Null tag values are stored as empty strings.
  for (const auto& [k, v] : *d.VirtualMachine->tags) out.insert_or_assign(k, v.value_or(""));
  return newFeature(std::move(out));
}

// ASCII-only case folding against "true", so "TRUE" and "True" match while " true" and "yes" do
// not.
bool equalFoldTrue(std::string_view s) {
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

// Reported as enabled unless the tag holds true in any case. A VM with tags but without this tag
// counts as enabled, while one with no tags at all is missing.
Result<FeaturePtr> hyperthreading(const Context&, const Record& d) {
  if (!d.VirtualMachine || !d.VirtualMachine->tags) return missing(features::kAzureHyperthreading);
  const auto& tags = *d.VirtualMachine->tags;
  auto it = tags.find(std::string(kDisableHyperthreadingTag));
  const bool disabled = it != tags.end() && it->second && equalFoldTrue(*it->second);
  return newFeature(!disabled);
}

void fillTables() {
  g_metricNames = {{"Percentage CPU", kCPU},
                   {"Available Memory Bytes", kMemory},
                   {"Disk Read Operations/Sec", kDiskRead},
                   {"Disk Write Operations/Sec", kDiskWrite},
                   {"Network In", kNetworkIngress},
                   {"Network Out", kNetworkEgress}};
  // Nineteen rows, one provider per feature ID, loaded into g_dispatch by FillTable.
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kPlatform, platform},
      {features::kPlatformVMID, instanceID},
      {features::kVMName, name},
      {features::kCPUArchitecture, architecture},
      {features::kLogicalCPUCount, vcpu},
      {features::kRAMSize, memory},
      {features::kAzureLocation, location},
      {features::kAzureMachineType, machineType},
      {features::kAzureProvisioningState, provisioningState},
      {features::kNICs, nics},
      {features::kPrimaryMACAddress, primaryMACAddress},
      {features::kIPAddresses, ipAddresses},
      {features::kGuestOS, guestOS},
      {features::kDisks, disks},
      {features::kInventoryPerfSamples, performanceSamples},
      {features::kAzureSubscriptionID, subscriptionID},
      {features::kAzureResourceGroupID, resourceGroupID},
      {features::kAzureTags, tags},
      {features::kAzureHyperthreading, hyperthreading},
  };
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

Result<dataitem::FeatureOrErrorMap> ExtractFeatures(const Context& ctx,
                                                    std::span<const uint8_t> data) {
  // Oversized records are refused before any parsing.
  if (Status st = inventoryrecord::CheckRecordSize(dataitem::kAzureVM, data); !st) {
    return st.error();
  }
  Record d;
  if (Status st = FromJSON(inventoryrecord::AsText(data), d); !st) {
    return Errorf("unmarshalling AzureInventoryData: %v", st.error());
  }
  // vmID is set only when the VM has both an id and properties.vmId; otherwise the logger carries
  // an empty value.
  std::string vmID;
  if (d.VirtualMachine && d.VirtualMachine->id) {
    if (const VMProperties* p = props(d); p && p->vmId) vmID = *p->vmId;
  }
  const Context pctx = applogger::NewContext(
      ctx, applogger::FromContextOrDiscard(ctx).WithName("AzureInventoryExtractor").WithValues(
               "vmID", vmID));
  // Providers get pctx, so their log lines carry the extractor's name and the VM ID.
  return inventoryrecord::RunTable(DispatchTable(), pctx, d);
}

Status extract(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  // A decoding error is handed to AddRecordPDI as is, along with any successful map.
  return inventoryrecord::AddRecordPDI(rdi, ExtractFeatures(ctx, rdi.Data), result);
}

void Register() {
  // Fills the tables before registering, so the first extraction does not have to.
  InitTables();
  RegisterFeatureExtractor(dataitem::kAzureVM, kExtractorName, extract);
}

}  // namespace kavet::featureextractors::azure
