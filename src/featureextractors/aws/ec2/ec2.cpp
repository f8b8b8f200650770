/*
 * Turns one EC2 instance's inventory record from JSON into features. ExtractFeatures checks the
 * record's size, decodes the JSON into the Record structs below, and runs a table of providers
 * over it. Each provider reads part of the record and returns one feature, with an evidence string
 * and a confidence score, or an error. fillTables fills two globals, the dispatch table and the
 * metric query prefixes, once; every public entry point reaches InitTables before either is read.
 * nics and primaryMACAddress both build the interface list through nicsCollection, and
 * privateIPAddresses feeds both ipAddresses and nicsCollection.
 */
#include "featureextractors/aws/ec2/ec2.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "featureextractors/aws/metricpoints.h"
#include "featureextractors/inventoryrecord.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/osid.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "shared/collect/aws/ec2/collector.h"
#include "util/net/ip.h"
#include "util/net/mac.h"
#include "util/semver/version.h"

namespace kavet::featureextractors::ec2 {

// The members of the AWS records that the providers read, in the API's member names. Pointers
// of the AWS records are optionals here: absent and null members stay unset.
struct EC2Placement {
  std::optional<std::string> AvailabilityZone;
};
KAVET_JSON_FIELDS(EC2Placement, AvailabilityZone)

struct EC2Tag {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
};
KAVET_JSON_FIELDS(EC2Tag, Key, Value)

struct EC2CpuOptions {
  std::optional<int32_t> CoreCount;
  std::optional<int32_t> ThreadsPerCore;
};
KAVET_JSON_FIELDS(EC2CpuOptions, CoreCount, ThreadsPerCore)

struct EC2EbsDevice {
  std::optional<std::string> VolumeId;
};
KAVET_JSON_FIELDS(EC2EbsDevice, VolumeId)

struct EC2BlockDeviceMapping {
  std::optional<std::string> DeviceName;
  std::optional<EC2EbsDevice> Ebs;
};
KAVET_JSON_FIELDS(EC2BlockDeviceMapping, DeviceName, Ebs)

struct EC2InstanceState {
  std::optional<std::string> Name;
};
KAVET_JSON_FIELDS(EC2InstanceState, Name)

struct EC2NetworkInterfaceAttachment {
  std::optional<int32_t> DeviceIndex;
  std::optional<int32_t> NetworkCardIndex;
};
KAVET_JSON_FIELDS(EC2NetworkInterfaceAttachment, DeviceIndex, NetworkCardIndex)

struct EC2NetworkInterfaceAssociation {
  std::optional<std::string> PublicIp;
};
KAVET_JSON_FIELDS(EC2NetworkInterfaceAssociation, PublicIp)

struct EC2PrivateIpAddress {
  std::optional<std::string> PrivateIpAddress;
};
KAVET_JSON_FIELDS(EC2PrivateIpAddress, PrivateIpAddress)

struct EC2NetworkInterface {
  std::optional<EC2NetworkInterfaceAttachment> Attachment;
  std::optional<std::string> MacAddress;
  // A plain string, so an absent member decodes as empty; nicsCollection marks an interface up
  // only when this is exactly "in-use".
  std::string Status;
  std::optional<EC2NetworkInterfaceAssociation> Association;
  std::vector<EC2PrivateIpAddress> PrivateIpAddresses;
};
KAVET_JSON_FIELDS(EC2NetworkInterface, Attachment, MacAddress, Status, Association,
                  PrivateIpAddresses)

struct EC2Instance {
  std::optional<std::string> InstanceId;
  std::optional<EC2Placement> Placement;
  // Optional so that an absent tag list differs from an empty one: tags() reports missing only
  // when the list is absent, and an empty list gives an empty map.
  std::optional<std::vector<EC2Tag>> Tags;
  // An empty string is reported as missing by cpuArchitecture, and os treats only "i386" as
  // 32-bit.
  std::string Architecture;
  std::optional<EC2CpuOptions> CpuOptions;
  // In os, an empty Platform means Linux at confidence 2, used only when SSM gives no
  // PlatformType. The only other accepted value is lower-case "windows".
  std::string Platform;
  std::optional<std::string> PlatformDetails;
  // disks searches these by Ebs.VolumeId to find each volume's device name.
  std::vector<EC2BlockDeviceMapping> BlockDeviceMappings;
  std::optional<EC2InstanceState> State;
  std::optional<std::string> PublicIpAddress;
  std::optional<std::string> PrivateIpAddress;
  // When absent, nics and primaryMACAddress report missing and nicsCollection returns an error. An
  // empty list instead yields empty results.
  std::optional<std::vector<EC2NetworkInterface>> NetworkInterfaces;
};
KAVET_JSON_FIELDS(EC2Instance, InstanceId, Placement, Tags, Architecture, CpuOptions, Platform,
                  PlatformDetails, BlockDeviceMappings, State, PublicIpAddress, PrivateIpAddress,
                  NetworkInterfaces)

struct EC2MemoryInfo {
  // Converted to bytes by ramSizeBytes through kMiB.
  std::optional<int64_t> SizeInMiB;
};
KAVET_JSON_FIELDS(EC2MemoryInfo, SizeInMiB)

struct EC2InstanceTypeInfo {
  std::string InstanceType;
  std::optional<EC2MemoryInfo> MemoryInfo;
};
KAVET_JSON_FIELDS(EC2InstanceTypeInfo, InstanceType, MemoryInfo)

struct SSMInstanceInformation {
  std::string PlatformType;
  std::optional<std::string> PlatformName;
  std::optional<std::string> PlatformVersion;
};
KAVET_JSON_FIELDS(SSMInstanceInformation, PlatformType, PlatformName, PlatformVersion)

struct EC2Volume {
  std::optional<std::string> VolumeId;
  std::string VolumeType;
  // In GiB; disks multiplies it by kGiB, and an unset size gives 0 bytes.
  std::optional<int32_t> Size;
};
KAVET_JSON_FIELDS(EC2Volume, VolumeId, VolumeType, Size)

struct MetricDataResult {
  std::optional<std::string> Id;
  // Paired with Values by position. ByInstant skips a result whose two lengths differ and reports
  // it through the callback in perfSamples.
  std::vector<Time> Timestamps;
  std::vector<double> Values;
};
KAVET_JSON_FIELDS(MetricDataResult, Id, Timestamps, Values)

struct Record {
  EC2Instance Instance;
  std::optional<EC2InstanceTypeInfo> InstanceType;
  std::optional<SSMInstanceInformation> InstanceInformation;
  std::vector<EC2Volume> Volumes;
  // Absent means perfSamples reports missing; a present but empty list gives an empty sample list.
  std::optional<std::vector<MetricDataResult>> Metrics;
  // An empty OwnerID is reported as missing by awsAccountID.
  std::string OwnerID;
};
KAVET_JSON_FIELDS(Record, Instance, InstanceType, InstanceInformation, Volumes, Metrics, OwnerID)

using features::FeaturePtr;
using inventoryrecord::NewFeature;

namespace {

// Keys of each sample's PerformanceMetrics map; fillTables pairs each with a metric query prefix.
constexpr features::PerformanceMetric kCPU{0};
constexpr features::PerformanceMetric kMemory{1};
constexpr features::PerformanceMetric kDiskRead{2};
constexpr features::PerformanceMetric kDiskWrite{3};
constexpr features::PerformanceMetric kNetworkIngress{4};
constexpr features::PerformanceMetric kNetworkEgress{5};

// kGiB scales volume sizes and kMiB scales memory sizes into bytes.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

// Filled once by fillTables and only read after that.
DispatchTableMap g_dispatch;
// The metric query prefixes in the order they are compared.
std::vector<std::pair<std::string, features::PerformanceMetric>> g_metricPrefixes;

// Lets a provider report an absent input as missing feature data instead of as a general error.
Error missing(std::string_view feature) { return features::NewErrorFeatureDataMissing(feature); }

// Joins with sep between parts only: {"a","b"} with "\n" gives "a\nb", and an empty vector gives
// "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Keeps empty pieces and always returns at least one: "a__b" gives "a", "", "b", and a string with
// no sep gives itself. classify relies on this to count exactly two parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Formats an unset value as "<nil>", so the evidence shows which CPU options were absent.
std::string optText(const std::optional<int32_t>& v) {
  return v ? Sprintf("%d", *v) : std::string("<nil>");
}

// Constant for every record; nothing in the record is read.
Result<FeaturePtr> platform(const Context&, const Record&) {
  return NewFeature(features::kPlatformAWS, "User Input", 5);
}

// An unset InstanceId gives an empty value rather than a missing-data error.
Result<FeaturePtr> platformID(const Context&, const Record& d) {
  const std::string id = d.Instance.InstanceId.value_or("");
  return NewFeature(id, Sprintf("EC2:DescribeInstances().InstanceID = %s", id), 5);
}

Result<FeaturePtr> region(const Context&, const Record& d) {
  if (!d.Instance.Placement || !d.Instance.Placement->AvailabilityZone ||
      d.Instance.Placement->AvailabilityZone->empty()) {
    return missing(features::kAWSRegion);
  }
  const std::string& zone = *d.Instance.Placement->AvailabilityZone;
  // Local and Wavelength Zones ("us-west-2-lax-1a") carry their parent region in front.
  std::optional<std::string> r = RegionOfZone(zone);
  if (!r) return missing(features::kAWSRegion);
  return NewFeature(std::move(*r),
                    Sprintf("EC2:DescribeInstances().Placement.AvailabilityZone = %s", zone), 5);
}

Result<FeaturePtr> awsAccountID(const Context&, const Record& d) {
  if (d.OwnerID.empty()) return missing(features::kAWSAccountID);
  return NewFeature(d.OwnerID,
                    Sprintf("EC2:DescribeInstances().Reservations.OwnerID = %s", d.OwnerID), 5);
}

// The first tag with key "Name" and a non-empty value wins at confidence 5. An empty Name tag is
// passed over, so a later one can still match. Without a match, the instance ID is used at
// confidence 1.
Result<FeaturePtr> name(const Context&, const Record& d) {
  if (d.Instance.Tags) {
    for (const EC2Tag& t : *d.Instance.Tags) {
      if (t.Key && *t.Key == "Name" && t.Value && !t.Value->empty()) {
        return NewFeature(*t.Value, Sprintf("EC2:DescribeInstances().Tags[Name] = %s", *t.Value),
                          5);
      }
    }
  }
  const std::string id = d.Instance.InstanceId.value_or("");
  return NewFeature(id, Sprintf("EC2:DescribeInstances().InstanceID = %s", id), 1);
}

Result<FeaturePtr> cpuArchitecture(const Context&, const Record& d) {
  if (d.Instance.Architecture.empty()) return missing(features::kCPUArchitecture);
  return NewFeature(d.Instance.Architecture,
                    Sprintf("EC2:DescribeInstances().Architecture = %s", d.Instance.Architecture),
                    5);
}

// ThreadsPerCore defaults to 2 when unset. For example, CoreCount 4 gives 8 when ThreadsPerCore is
// unset, and 4 when it is 1. An unset CoreCount is reported as missing.
Result<FeaturePtr> cpuCount(const Context&, const Record& d) {
  const auto& o = d.Instance.CpuOptions;
  if (!o || !o->CoreCount) return missing(features::kLogicalCPUCount);
  // 32-bit like the record's fields; a product that does not fit wraps as Go's int32 does.
  const int64_t threads = o->ThreadsPerCore ? *o->ThreadsPerCore : 2;
  const auto count = static_cast<int32_t>(static_cast<uint32_t>(int64_t{*o->CoreCount} * threads));
  return NewFeature(count,
                    Sprintf("EC2:DescribeInstances().CpuOptions = {CoreCount:%s ThreadsPerCore:%s}",
                            optText(o->CoreCount), optText(o->ThreadsPerCore)),
                    5);
}

// Two or more threads per core means hyperthreading is on and 1 means off. Zero is returned as an
// error, not as missing.
Result<FeaturePtr> hyperthreading(const Context&, const Record& d) {
  const auto& o = d.Instance.CpuOptions;
  if (!o || !o->ThreadsPerCore) return missing(features::kAWSHyperthreading);
  const int32_t tpc = *o->ThreadsPerCore;
  if (tpc == 0) return Errorf("ThreadsPerCore is 0");
  return NewFeature(tpc >= 2,
                    Sprintf("EC2:DescribeInstances().CpuOptions.ThreadsPerCore = %d", tpc), 5);
}

// Scaled from MiB to bytes in unsigned arithmetic: 8192 MiB gives 8589934592 bytes.
Result<FeaturePtr> ramSizeBytes(const Context&, const Record& d) {
  if (!d.InstanceType || !d.InstanceType->MemoryInfo || !d.InstanceType->MemoryInfo->SizeInMiB) {
    return missing(features::kRAMSize);
  }
  const int64_t mib = *d.InstanceType->MemoryInfo->SizeInMiB;
  return NewFeature(static_cast<int64_t>(static_cast<uint64_t>(mib) * kMiB),
                    Sprintf("EC2:DescribeInstanceTypes().MemoryInfo.SizeInMiB = %d", mib), 5);
}

// The family comes from SSM's PlatformType when it is non-empty (confidence 3); otherwise it comes
// from the EC2 Platform. An unknown SSM type is an error even when the EC2 Platform alone would
// have settled the family.
Result<FeaturePtr> os(const Context& ctx, const Record& d) {
  features::GuestOSType g;
  features::ConfidenceScore confidence = 0;
  const auto& ssm = d.InstanceInformation;
  if (ssm && !ssm->PlatformType.empty()) {
    if (ssm->PlatformType == "Linux") g.Family = features::OSFamily("Linux");
    else if (ssm->PlatformType == "Windows") g.Family = features::OSFamily("Windows");
    else if (ssm->PlatformType == "MacOS") g.Family = features::OSFamily("Other");
    else return Errorf("unknown platform: %v", ssm->PlatformType);
    confidence = 3;
  } else if (d.Instance.Platform.empty()) {
    g.Family = features::OSFamily("Linux");
    confidence = 2;
  } else if (d.Instance.Platform == "windows") {
    g.Family = features::OSFamily("Windows");
    confidence = 3;
  } else {
    return Errorf("unknown platform: %v", d.Instance.Platform);
  }

  // The SSM PlatformName is tried first. PlatformDetails is tried only when SSM gives no name or
  // DetectOSID finds no ID in it.
  if (ssm && ssm->PlatformName) g.ID = features::DetectOSID(*ssm->PlatformName);
  if (g.ID.empty() && d.Instance.PlatformDetails) {
    g.ID = features::DetectOSID(*d.Instance.PlatformDetails);
  }
  // Chosen separately from the ID, so Name can come from SSM while the ID comes from
  // PlatformDetails.
  if (ssm && ssm->PlatformName) g.Name = *ssm->PlatformName;
  else if (d.Instance.PlatformDetails) g.Name = *d.Instance.PlatformDetails;
  // Anything other than "i386" counts as 64-bit, including an empty architecture.
  g.Is64Bit = d.Instance.Architecture != "i386";
  // An unparsable version only logs a warning; the feature is still returned, without a version.
  if (ssm && ssm->PlatformVersion) {
    Result<semver::Version> v = semver::NewVersion(*ssm->PlatformVersion);
    if (v) {
      g.Version = std::move(*v);
    } else {
      applogger::FromContextOrDiscard(ctx).Warning(
          "Could not parse PlatformVersion", "error", v.error().Message(), "instance-id",
          d.Instance.InstanceId.value_or(""), "platform version", *ssm->PlatformVersion);
    }
  }
  g.Architecture = d.Instance.Architecture;
  std::string evidence = "EC2:DescribeInstances().{Platform,PlatformDetails}";
  // The SSM line is added only when the record carries SSM information.
  if (ssm) evidence += "\nSSM:DescribeInstanceInformation().{PlatformType,PlatformName,PlatformVersion}";
  return NewFeature(std::move(g), std::move(evidence), confidence);
}

// Each volume must have a block device mapping with its volume ID. One unmatched volume logs an
// error and fails the whole feature, discarding the disks already built.
Result<FeaturePtr> disks(const Context& ctx, const Record& d) {
  auto out = features::DiskInfosCollection::Empty();
  for (const EC2Volume& v : d.Volumes) {
    const std::string id = v.VolumeId.value_or("");
    const EC2BlockDeviceMapping* mapping = nullptr;
    for (const EC2BlockDeviceMapping& m : d.Instance.BlockDeviceMappings) {
      // The first mapping with this volume ID is used.
      if (m.Ebs && m.Ebs->VolumeId && *m.Ebs->VolumeId == id) {
        mapping = &m;
        break;
      }
    }
    if (!mapping) {
      Error err = Errorf("no mapping found for volume %q", id);
      applogger::FromContextOrDiscard(ctx).Error(err, err.Message(), "volumeID", id);
      return err;
    }
    features::DiskInfo disk;
    disk.ID = id;
    disk.VolumeTypeLabel = v.VolumeType;
    disk.Label = mapping->DeviceName.value_or("");
    // For example, a Size of 100 gives 107374182400 bytes.
    disk.SizeBytes = v.Size ? int64_t{*v.Size} * kGiB : 0;
    out.push_back(std::move(disk));
  }
  return NewFeature(std::move(out), "EC2:DescribeVolumes()", 5);
}

// Maps running to on, stopped to off, stopping to suspending, and pending to pending. Any other
// state name is an error rather than missing.
Result<FeaturePtr> instanceStatus(const Context&, const Record& d) {
  if (!d.Instance.State || !d.Instance.State->Name) return missing(features::kInstanceStatus);
  const std::string& s = *d.Instance.State->Name;
  features::InstanceStatusType status;
  if (s == "pending") status = features::InstanceStatusType("pending");
  else if (s == "running") status = features::InstanceStatusType("on");
  else if (s == "stopped") status = features::InstanceStatusType("off");
  else if (s == "stopping") status = features::InstanceStatusType("suspending");
  else return Errorf("unsupported AWS Instance State Name %q", s);
  return NewFeature(status, Sprintf("EC2:DescribeInstances().State.Name = %s", s), 5);
}

// Appends the private addresses of one interface that parse; warns about the others.
template <class Add>
void privateIPAddresses(const applogger::Logger& log, const EC2NetworkInterface& nic, Add add) {
  for (const EC2PrivateIpAddress& p : nic.PrivateIpAddresses) {
    if (!p.PrivateIpAddress) continue;
    net::IP ip = net::ParseIP(*p.PrivateIpAddress);
    if (ip.empty()) {
      log.Warning("Invalid PrivateIpAddress", "PrivateIpAddress", *p.PrivateIpAddress);
      continue;
    }
    add(std::move(ip));
  }
}

// The public address comes first, then each interface's private addresses in list order.
// Unparsable addresses are logged and dropped, and the feature is returned even when nothing
// parsed. No duplicates are removed.
Result<FeaturePtr> ipAddresses(const Context& ctx, const Record& d) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("IPAddresses");
  auto out = features::IPAddressesCollection::Empty();
  if (d.Instance.PublicIpAddress) {
    net::IP ip = net::ParseIP(*d.Instance.PublicIpAddress);
    if (!ip.empty()) out.push_back(std::move(ip));
    else log.Warning("Invalid PublicIpAddress", "PublicIpAddress", *d.Instance.PublicIpAddress);
  }
  if (d.Instance.NetworkInterfaces) {
    for (const EC2NetworkInterface& nic : *d.Instance.NetworkInterfaces) {
      privateIPAddresses(log, nic, [&](net::IP ip) { out.push_back(std::move(ip)); });
    }
  }
  return NewFeature(features::IPAddressesCollection(std::move(out)),
                    "EC2:DescribeInstances().{PublicIpAddress,NetworkInterfaces.PrivateIpAddresses}",
                    5);
}

// Holds one evidence line for each NIC that was kept, in the same order.
struct nicsResult {
  features::NICsCollection nics = features::NICsCollection::Empty();
  std::vector<std::string> evidence;
};

// An interface is skipped, with a log line, when it has no attachment, no device index, or a MAC
// that fails to parse. With no MAC at all, it is kept without one.
Result<nicsResult> nicsCollection(const Context& ctx, const Record& d) {
  if (!d.Instance.NetworkInterfaces) return Errorf("Instance.NetworkInterfaces is nil");
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("NICs");
  nicsResult out;
  for (const EC2NetworkInterface& n : *d.Instance.NetworkInterfaces) {
    if (!n.Attachment) {
      log.Warning("No attachment");
      continue;
    }
    if (!n.Attachment->DeviceIndex) {
      log.Warning("No device index");
      continue;
    }
    const int32_t index = *n.Attachment->DeviceIndex;
    features::NIC nic;
    // Keeps only the low 8 bits of the index, so 257 gives 1.
    nic.Index = static_cast<uint8_t>(index);
    if (n.MacAddress) {
      Result<net::HardwareAddr> mac = net::ParseMAC(*n.MacAddress);
      if (!mac) {
        log.Error(mac.error(), "Invalid MACAddress", "MACAddress", *n.MacAddress);
        continue;
      }
      nic.MACAddress = std::move(*mac);
    }
    // True whenever NetworkCardIndex is present, whatever its value.
    nic.IsHardware = n.Attachment->NetworkCardIndex.has_value();
    nic.IsUp = n.Status == "in-use";
    if (n.Association && n.Association->PublicIp) {
      net::IP ip = net::ParseIP(*n.Association->PublicIp);
      // The interface's public address goes first in its IP list, ahead of the private ones.
      if (!ip.empty()) nic.IPs.push_back({std::move(ip), std::nullopt, {}});
      else log.Warning("Invalid PublicIp", "PublicIp", *n.Association->PublicIp);
    }
    privateIPAddresses(log, n,
                       [&](net::IP ip) { nic.IPs.push_back({std::move(ip), std::nullopt, {}}); });
    out.nics.push_back(std::move(nic));
    out.evidence.push_back(
        Sprintf("EC2:DescribeNetworkInterfaces().Attachment.DeviceIndex = %d", index));
  }
  return out;
}

// Checks for absent interfaces itself so they are reported as missing rather than as
// nicsCollection's error.
Result<FeaturePtr> nics(const Context& ctx, const Record& d) {
  if (!d.Instance.NetworkInterfaces) return missing(features::kNICs);
  Result<nicsResult> r = nicsCollection(ctx, d);
  if (!r) return r.error();
  return NewFeature(std::move(r->nics), join(r->evidence, "\n"), 3);
}

// Only the last interface at index 0 counts. For example, with two such interfaces, the first with
// a MAC and the second without, the result is missing.
Result<FeaturePtr> primaryMACAddress(const Context& ctx, const Record& d) {
  if (!d.Instance.NetworkInterfaces) return missing(features::kPrimaryMACAddress);
  Result<nicsResult> r = nicsCollection(ctx, d);
  if (!r) return r.error();
  // The last card at index 0 decides, as the list is walked to its end.
  std::optional<net::HardwareAddr> kept;
  for (const features::NIC& n : r->nics) {
    if (n.Index == 0) kept = n.MACAddress.empty() ? std::nullopt : std::optional(n.MACAddress);
  }
  if (!kept) return missing(features::kPrimaryMACAddress);
  return NewFeature(std::move(*kept), "EC2:DescribeNetworkInterfaces().Attachment.DeviceIndex = 0",
                    3);
}

// An unparsable address is reported as missing, not logged as in ipAddresses.
Result<FeaturePtr> primaryIPAddress(const Context&, const Record& d) {
  if (!d.Instance.PrivateIpAddress) return missing(features::kPrimaryIPAddress);
  net::IP ip = net::ParseIP(*d.Instance.PrivateIpAddress);
  if (ip.empty()) return missing(features::kPrimaryIPAddress);
  return NewFeature(std::move(ip), "EC2:DescribeInstances().PrivateIpAddress", 5);
}

// A present type record with an empty InstanceType still produces a feature.
Result<FeaturePtr> instanceType(const Context&, const Record& d) {
  if (!d.InstanceType) return missing(features::kAWSInstanceType);
  return NewFeature(d.InstanceType->InstanceType,
                    Sprintf("EC2:DescribeInstanceTypes().InstanceType = %s",
                            d.InstanceType->InstanceType),
                    5);
}

// What one metric ID files its values under, decided once per ID.
struct metricOfID {
  std::string_view id;
  std::optional<features::PerformanceMetric> metric;  // none: skipped, with `warning`
  const char* warning = nullptr;
};

// An ID must split on '_' into exactly two parts: "abc_def" passes and "abc_def_ghi" is malformed.
// The first part must equal a prefix exactly, and prefixes are tried in fillTables order.
metricOfID classify(std::string_view id) {
  const std::vector<std::string_view> parts = split(id, '_');
  if (parts.size() != 2) {
    return {id, std::nullopt, "Malformed metric ID, expected <metric prefix>_<instance ID tail>"};
  }
  // The second part, the instance ID less its first two characters, is not checked.
  for (const auto& [prefix, metric] : g_metricPrefixes) {
    if (parts[0] == prefix) return {id, metric, nullptr};
  }
  return {id, std::nullopt, "Unknown metric"};
}

// Each distinct ID is classified once; its values are then filed instant by instant. An unknown or
// malformed ID is warned about once for each of its values. Every instant yields a sample, even
// when none of its values could be filed.
Result<FeaturePtr> perfSamples(const Context& ctx, const Record& d) {
  if (!d.Metrics) return missing(features::kInventoryPerfSamples);
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("perfSamples");

  // The distinct IDs in byte order: where two IDs give one metric at one instant, the later ID
  // in that order wins, whatever order the results came in.
  const std::vector<std::string_view> ids = metricpoints::DistinctIDs(*d.Metrics);
  std::vector<metricOfID> kinds;
  kinds.reserve(ids.size());
  for (std::string_view id : ids) kinds.push_back(classify(id));

  const auto points = metricpoints::ByInstant(
      *d.Metrics, ids, [&](const MetricDataResult& m, metricpoints::Skip why) {
        if (why == metricpoints::Skip::kNoID) {
          log.Warning("Got nil metric id");
        } else {
          log.Warning("Timestamps and Values lengths mismatch", "timestamps",
                      m.Timestamps.size(), "values", m.Values.size());
        }
      });
  auto out = features::ListOf<features::InventoryPerfSample>::Empty();
  out.reserve(points.size());
  for (const metricpoints::AtInstant& at : points) {
    features::InventoryPerfSample sample{at.time, features::PerformanceMetrics::Empty()};
    for (const auto& [rank, value] : at.values) {
      // kinds was built in the same order as ids, so a value's rank indexes its ID's
      // classification.
      const metricOfID& k = kinds[rank];
      if (k.metric) {
        sample.Metrics.insert_or_assign(*k.metric, value);
      } else {
        log.WithValues("metric ID", std::string(k.id)).Warning(k.warning);
      }
    }
    out.push_back(std::move(sample));
  }
  // The evidence string is empty for this feature.
  return NewFeature(std::move(out), "", 5);
}

// An entry with no key is skipped, and an unset value becomes "". A repeated key keeps the later
// tag's value.
Result<FeaturePtr> tags(const Context&, const Record& d) {
  if (!d.Instance.Tags) return missing(features::kAWSTags);
  auto out = features::StringMap::Empty();
  for (const EC2Tag& t : *d.Instance.Tags) {
    if (t.Key) out.insert_or_assign(*t.Key, t.Value.value_or(""));
  }
  return NewFeature(std::move(out), "EC2:DescribeInstances().Tags", 5);
}

// Runs under FillOnce from InitTables. The order of the prefix list sets the order in which
// classify compares.
void fillTables() {
  for (const auto& [name, metric] : std::initializer_list<std::pair<const char*, features::PerformanceMetric>>{
           {"CPUUtilization", kCPU},
           {"mem_used_percent", kMemory},
           {"NetworkOut", kNetworkEgress},
           {"NetworkIn", kNetworkIngress},
           {"EBSReadOps", kDiskRead},
           {"EBSWriteOps", kDiskWrite}}) {
    // The prefixes come from the collector's QueryPrefix rather than being written out here.
    g_metricPrefixes.emplace_back(kavet::ec2::QueryPrefix(name), metric);
  }
  // Lists 19 rows, pairing each feature ID with the provider that computes it.
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kPlatform, platform},
      {features::kPlatformVMID, platformID},
      {features::kAWSRegion, region},
      {features::kAWSAccountID, awsAccountID},
      {features::kVMName, name},
      {features::kCPUArchitecture, cpuArchitecture},
      {features::kLogicalCPUCount, cpuCount},
      {features::kAWSHyperthreading, hyperthreading},
      {features::kRAMSize, ramSizeBytes},
      {features::kGuestOS, os},
      {features::kDisks, disks},
      {features::kInstanceStatus, instanceStatus},
      {features::kIPAddresses, ipAddresses},
      {features::kNICs, nics},
      {features::kPrimaryMACAddress, primaryMACAddress},
      {features::kPrimaryIPAddress, primaryIPAddress},
      {features::kAWSInstanceType, instanceType},
      {features::kInventoryPerfSamples, perfSamples},
      {features::kAWSTags, tags},
  };
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

// Matches from the start of the zone only, and PartialMatch lets anything follow the match:
// "eu-central-1b" gives "eu-central-1". A zone with no "-<digits>" after its name parts gives
// none.
std::optional<std::string> RegionOfZone(std::string_view zone) {
  // A function-local static, so the pattern is compiled once, on first use.
  static const RE2 kRegion(R"(^([a-z]{2}(?:-[a-z]+)+-\d+))");
  re2::StringPiece match;
  if (!RE2::PartialMatch(re2::StringPiece(zone.data(), zone.size()), kRegion, &match)) {
    return std::nullopt;
  }
  return std::string(match.data(), match.size());
}

void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

// Calls InitTables first, so callers never see an unfilled table.
const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

// The size check comes before decoding, so an oversized record is refused without being parsed.
Result<dataitem::FeatureOrErrorMap> ExtractFeatures(const Context& ctx,
                                                    std::span<const uint8_t> data) {
  if (Status st = inventoryrecord::CheckRecordSize(dataitem::kAWSVM, data); !st) return st.error();
  Record d;
  if (Status st = FromJSON(inventoryrecord::AsText(data), d); !st) return st.error();
  return inventoryrecord::RunTable(DispatchTable(), ctx, d);
}

Status extract(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  // A decoding failure from ExtractFeatures is passed to AddRecordPDI together with the raw item.
  return inventoryrecord::AddRecordPDI(rdi, ExtractFeatures(ctx, rdi.Data), result);
}

// Fills the table before registering, so it is ready before extract can first run.
void Register() {
  InitTables();
  RegisterFeatureExtractor(dataitem::kAWSVM, kExtractorName, extract);
}

}  // namespace kavet::featureextractors::ec2
