// Disk members of the full machine details: the disks with their partitions, and the
// machine-level partition list.
#include <optional>
#include <string>

#include "trv/conversion/fg2trv/internal.h"

namespace kavet::fg2trv::internal {

namespace {

// Unknown interface names, including an empty one, map to the unspecified value.
std::string InterfaceType(const std::string& t) {
  if (t == "ide") return "IDE";
  if (t == "nvme") return "NVME";
  if (t == "sata") return "SATA";
  if (t == "scsi") return "SCSI";
  return "INTERFACE_TYPE_UNSPECIFIED";
}

trevanta::DiskPartition Partition(const features::DiskPartitionInfo& p) {
  trevanta::DiskPartition out;
  out.CapacityBytes = p.CapacityBytes;
  out.FileSystem = p.FileSystem;
  out.FreeBytes = p.FreeBytes;
  out.MountPoint = p.MountPoint;
  out.Type = p.Type;
  return out;
}

}  // namespace

// Returns nullopt only when the disks feature is absent. When the feature is present a result
// always exists, even if every disk is skipped; it just has no Disks list.
std::optional<trevanta::MachineDiskDetails> Disks(const Context& ctx,
                                                  const features::FeatureGetter& fg) {
  auto disks = features::TypedValueRef<features::DiskInfosCollection>(ctx, fg, features::kDisks);
  if (!disks) return std::nullopt;
  trevanta::MachineDiskDetails out;
  trevanta::DiskEntryList list;
  for (const std::optional<features::DiskInfo>& d : **disks) {
    // Null entries and disks flagged SkipExportToTRV are left out.
    if (!d || d->SkipExportToTRV) continue;
    trevanta::DiskEntry e;
    e.DiskLabel = d->Label;
    e.CapacityBytes = d->SizeBytes;
    e.InterfaceType = InterfaceType(d->InterfaceType.String());
    e.DiskLabelType = d->VolumeTypeLabel;
    // A disk without partitions leaves Partitions unset rather than sending an empty list.
    if (!d->Partitions.empty()) {
      trevanta::DiskPartitionList parts;
      for (const features::DiskPartitionInfo& p : d->Partitions) {
        trevanta::DiskPartition part = Partition(p);
        // Free space above capacity is reported as 0, e.g. 50 free on 40 capacity gives 0.
        if (part.FreeBytes > part.CapacityBytes) part.FreeBytes = 0;
        parts.Entries.push_back(std::move(part));
      }
      e.Partitions = std::move(parts);
    }
    list.Entries.push_back(std::move(e));
  }
  if (!list.Entries.empty()) out.Disks = std::move(list);
  return out;
}

// Unlike the per-disk partitions, these carry the UUID and keep FreeBytes as reported. An absent
// or empty list gives nullopt.
std::optional<trevanta::DiskPartitionDetails> DiskPartitions(const Context& ctx,
                                                             const features::FeatureGetter& fg) {
  auto parts = features::TypedValueRef<features::ListOf<features::DiskPartitionInfo>>(
      ctx, fg, features::kPartitions);
  if (!parts || (*parts)->empty()) return std::nullopt;
  trevanta::DiskPartitionList list;
  for (const features::DiskPartitionInfo& p : **parts) {
    trevanta::DiskPartition part = Partition(p);
    part.Uuid = p.UUID;
    list.Entries.push_back(std::move(part));
  }
  trevanta::DiskPartitionDetails out;
  out.Partitions = std::move(list);
  return out;
}

}  // namespace kavet::fg2trv::internal
