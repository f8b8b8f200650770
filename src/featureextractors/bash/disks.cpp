// The disk and partition providers of the Linux VM extractor: they join the df usage listing,
// the lsblk block devices and the ZFS and btrfs pool listings.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "featureextractors/bash/artifacts/storage.h"
#include "featureextractors/bash/providers.h"
#include "featureextractors/bash/saturating.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::bash {

using artifacts::BlockDevices;
using features::Artifact;
using features::DiskInfo;
using features::DiskInterfaceType;
using features::DiskPartitionInfo;
using features::DiskUsageInfo;
using features::ListOf;

namespace {

// df sizes are in units of 1024 bytes.
constexpr int64_t kDfUnit = 1024;

// A guest's figures may be absurd: sizes stop at the int64 limits instead of wrapping.
int64_t dfBytes(int64_t units) {
  int64_t bytes = 0;
  return __builtin_mul_overflow(units, kDfUnit, &bytes) ? Saturated(units) : bytes;
}

// File system to its usage line; a later line of the same file system replaces the earlier.
using UsageMap = std::map<std::string, DiskUsageInfo>;

UsageMap diskUsageMap(const ArtifactsCollection& artifacts) {
  UsageMap usage;
  if (const auto* list =
          artifact<features::DiskUsageInfoCollection>(artifacts, features::kLDTDiskUsage)) {
    for (const DiskUsageInfo& info : *list) usage[info.Filesystem] = info;
  }
  return usage;
}

// The block devices of "Lsblk", else of its fallback listing; null when neither is found.
const BlockDevices* lsblk(const ArtifactsCollection& artifacts) {
  if (const auto* devices = artifact<BlockDevices>(artifacts, features::kLDTLsblk)) return devices;
  return artifact<BlockDevices>(artifacts, features::kLDTLsblkFallback);
}

// The mount point of the usage line of file system `fs` (empty without one).
std::string mountedOn(const UsageMap& usage, const std::string& fs) {
  auto it = usage.find(fs);
  return it == usage.end() ? std::string() : it->second.MountedOn;
}

DiskPartitionInfo usagePartition(const DiskUsageInfo& info) {
  DiskPartitionInfo p;
  p.Type = info.Type;
  p.MountPoint = info.MountedOn;
  p.CapacityBytes = dfBytes(info.Capacity);
  p.FreeBytes = dfBytes(info.Available);
  return p;
}

// One partition per btrfs file system of the first "Btrfs" artifact.
ListOf<DiskPartitionInfo> btrfs(const ArtifactsCollection& artifacts, const UsageMap& usage) {
  ListOf<DiskPartitionInfo> out;
  const Artifact* first = firstArtifact(artifacts, features::kLDTBtrfs);
  const auto* filesystems = first ? first->Parsed.Get<artifacts::BTRFSFilesystems>() : nullptr;
  if (filesystems == nullptr) return out;
  for (const artifacts::BTRFSFilesystem& fs : *filesystems) {
    DiskPartitionInfo p;
    p.Type = "btrfs";
    int64_t used = 0;
    for (const artifacts::BTRFSDevice& dev : fs.Devices) {
      p.CapacityBytes = SaturatingAdd(p.CapacityBytes, dev.Size);
      used = SaturatingAdd(used, dev.Used);
      // The last device that has a usage line names the mount point.
      if (auto it = usage.find(dev.Path); it != usage.end()) p.MountPoint = it->second.MountedOn;
    }
    p.FreeBytes = SaturatingSub(p.CapacityBytes, used);
    out.push_back(std::move(p));
  }
  return out;
}

bool hasPart(std::string_view subsystems, std::string_view part) {
  size_t pos = 0;
  while (true) {
    size_t colon = subsystems.find(':', pos);
    std::string_view p = subsystems.substr(
        pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (p == part) return true;
    if (colon == std::string_view::npos) return false;
    pos = colon + 1;
  }
}

// The disk's interface from its transport, else from its subsystems chain.
DiskInterfaceType interfaceType(std::string_view tran, std::string_view subsystems) {
  if (tran == "fc" || tran == "sas" || tran == "spi" || tran == "scsi" || tran == "virtio") {
    return DiskInterfaceType("scsi");
  }
  if (tran == "ata" || tran == "sata") return DiskInterfaceType("sata");
  if (tran == "ide") return DiskInterfaceType("ide");
  if (tran == "nvme") return DiskInterfaceType("nvme");
  if (!subsystems.empty()) {
    if (hasPart(subsystems, "nvme")) return DiskInterfaceType("nvme");
    if (hasPart(subsystems, "scsi") || hasPart(subsystems, "spi") || hasPart(subsystems, "sas") ||
        hasPart(subsystems, "fc")) {
      return DiskInterfaceType("scsi");
    }
    if (hasPart(subsystems, "ata")) return DiskInterfaceType("sata");
    if (hasPart(subsystems, "ide")) return DiskInterfaceType("ide");
    if (hasPart(subsystems, "virtio")) return DiskInterfaceType("scsi");
  }
  return DiskInterfaceType();
}

}  // namespace

Result<FeaturePtr> partitions(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const UsageMap usage = diskUsageMap(artifacts);
  if (usage.empty()) return missingData(features::kPartitions);

  ListOf<DiskPartitionInfo> parts;
  const Artifact* zpoolArt = firstArtifact(artifacts, features::kLDTZpool);
  if (const auto* pools = zpoolArt ? zpoolArt->Parsed.Get<artifacts::Zpools>() : nullptr) {
    for (const features::Zpool& pool : *pools) {
      DiskPartitionInfo p;
      p.Type = "zpool";
      p.UUID = pool.Name;
      p.CapacityBytes = pool.Capacity;
      p.FreeBytes = pool.Available;
      p.MountPoint = mountedOn(usage, pool.Name);
      parts.push_back(std::move(p));
    }
  }
  const ListOf<DiskPartitionInfo> btrfsParts = btrfs(artifacts, usage);
  parts.insert(parts.end(), btrfsParts.begin(), btrfsParts.end());

  const BlockDevices* devices = lsblk(artifacts);
  if (devices == nullptr) return missingData(features::kPartitions);
  std::map<std::string, std::string> uuidByMount;
  for (const artifacts::BlockDevice& dev : devices->Devices) {
    if (dev.Type != "disk" && !dev.MountPoint.empty()) uuidByMount[dev.MountPoint] = dev.UUID;
  }

  for (const auto& [fs, info] : usage) {
    if (info.Type.starts_with("fuse") && !uuidByMount.contains(info.MountedOn)) continue;
    if (info.Type == "zfs") continue;
    if (info.Type == "btrfs" && !btrfsParts.empty()) continue;
    DiskPartitionInfo p = usagePartition(info);
    if (auto it = uuidByMount.find(info.MountedOn); it != uuidByMount.end()) p.UUID = it->second;
    parts.push_back(std::move(p));
  }
  std::stable_sort(parts.begin(), parts.end(),
                   [](const DiskPartitionInfo& a, const DiskPartitionInfo& b) {
                     return a.MountPoint < b.MountPoint;
                   });
  return newFeature(std::move(parts), "lsblk and df commands", 4);
}

Result<FeaturePtr> disks(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const UsageMap usage = diskUsageMap(artifacts);
  if (usage.empty()) return missingData(features::kDisks);

  // diskInfos: one disk per block device of type "disk", by name.
  std::map<std::string, DiskInfo> byName;
  if (const BlockDevices* devices = lsblk(artifacts)) {
    for (const artifacts::BlockDevice& dev : devices->Devices) {
      if (dev.Type != "disk") continue;
      DiskInfo d;
      d.ID = dev.UUID;
      d.Name = dev.Name;
      d.Label = dev.Label;
      d.SizeBytes = static_cast<int64_t>(dev.SizeBytes);
      d.InterfaceType = interfaceType(dev.Tran, dev.Subsystems);
      byName[dev.Name] = std::move(d);
    }
  }

  features::DiskInfosCollection list;
  if (!byName.empty()) {
    std::string evidence;
    for (auto& [name, d] : byName) {
      if (!evidence.empty()) evidence += "\n";
      evidence += Sprintf("%s - %s", d.ID, d.Name);
      list.push_back(std::move(d));
    }
    return newFeature(std::move(list), std::move(evidence), 3);
  }

  // No block-device listing: one summary disk of every usage line, kept out of the upload.
  std::vector<const DiskUsageInfo*> lines;
  for (const auto& [fs, info] : usage) lines.push_back(&info);
  std::stable_sort(lines.begin(), lines.end(), [](const DiskUsageInfo* a, const DiskUsageInfo* b) {
    return a->MountedOn < b->MountedOn;
  });
  DiskInfo all;
  all.Name = "All Disks";
  all.SkipExportToTRV = true;
  for (const DiskUsageInfo* info : lines) {
    all.Partitions.push_back(usagePartition(*info));
    all.SizeBytes = SaturatingAdd(all.SizeBytes, all.Partitions.back().CapacityBytes);
  }
  list.push_back(std::move(all));
  return newFeature(std::move(list), "df", 3);
}

}  // namespace kavet::featureextractors::bash
