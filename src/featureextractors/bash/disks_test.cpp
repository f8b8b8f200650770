/*
 * Tests the partitions and disks providers on text shaped like df, lsblk, zpool and btrfs output.
 * Df and Blk build single listing rows, Collection puts the listings under their input types, and
 * Rows and Disk flatten the resulting features into pipe-separated strings so that whole results
 * compare in one EXPECT_EQ. Each test builds a collection, runs partitions or disks, and checks
 * the value, evidence and confidence, or the missing-data error. df sizes are given in KiB, so
 * most expected byte figures are the KiB figure times 1024.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "featureextractors/bash/provider_testutil.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::bash {
namespace {

using features::DiskInfosCollection;
using features::DiskPartitionInfo;
using features::ListOf;
using testing::Collection;
using testing::IsMissing;
using testing::MustFeature;

// The df title line that every usage listing here starts with. A listing of only this line counts
// as having no usage rows (see MissingListings).
constexpr const char* kDfTitles =
    "Filesystem     Type     1K-blocks     Used Available Use% Mounted on\n";

// One `df -T -B 1024` row (sizes in KiB).
std::string Df(const std::string& fs, const std::string& type, int64_t capacity, int64_t available,
               const std::string& mount) {
  // Used is derived as capacity minus available, and Use% is always written as 1%; the expected
  // figures only come from the capacity and available columns. Example: Df("/dev/sda2", "xfs",
  // 2000, 1000, "/") is read as 2048000 bytes with 1024000 free.
  return Sprintf("%s %s %d %d %d 1%% %s\n", fs, type, capacity, capacity - available, available,
                 mount);
}

// One `lsblk -b -P -o NAME,SIZE,TYPE,LABEL,UUID,MOUNTPOINT,TRAN,SUBSYSTEMS` row.
std::string Blk(const std::string& name, uint64_t size, const std::string& type,
                const std::string& uuid = "", const std::string& mount = "",
                const std::string& tran = "", const std::string& subsystems = "",
                const std::string& label = "") {
  // LABEL is printed before UUID even though label is the last parameter, so Blk("vdb", 2, "disk",
  // "new", "", "", "", "data") has UUID "new" and LABEL "data". Omitted fields come out as empty
  // quoted values.
  return Sprintf(
      "NAME=\"%s\" SIZE=\"%d\" TYPE=\"%s\" LABEL=\"%s\" UUID=\"%s\" MOUNTPOINT=\"%s\" "
      "TRAN=\"%s\" SUBSYSTEMS=\"%s\"\n",
      name, size, type, label, uuid, mount, tran, subsystems);
}

// "type|mount|capacity|free|uuid" per partition, in order.
std::vector<std::string> Rows(const FeaturePtr& f) {
  std::vector<std::string> out;
  // Get returns null when the value holds some other type; the failure message then names the
  // actual type, and the empty result lets the comparison fail without dereferencing null.
  const auto* parts = f->Value.Get<ListOf<DiskPartitionInfo>>();
  EXPECT_NE(parts, nullptr) << "value is a " << f->Value.TypeName();
  if (parts == nullptr) return out;
  for (const DiskPartitionInfo& p : *parts) {
    // FileSystem is expected to stay empty in every partition these providers produce, so it is
    // checked here and not included in the row string.
    EXPECT_TRUE(p.FileSystem.empty());
    out.push_back(
        Sprintf("%s|%s|%d|%d|%s", p.Type, p.MountPoint, p.CapacityBytes, p.FreeBytes, p.UUID));
  }
  return out;
}

using Rowset = std::vector<std::string>;

// The UUID comes from the lsblk part row whose mount point equals the df row's: sda2 at "/" gives
// cd-34. The /media/my usb row has no lsblk row, so it is kept with an empty UUID. Sizes are KiB
// times 1024, for example 1048576 KiB is 1073741824 bytes.
TEST(PartitionsProvider, JoinsUsageWithBlockDevices) {
  const auto log = applogger::Discard();
  auto c = Collection({
      {features::kLDTDiskUsage, std::string(kDfTitles) +
                                    Df("/dev/sda1", "ext4", 1048576, 524288, "/boot") +
                                    Df("/dev/sda2", "xfs", 2000, 1000, "/") +
                                    Df("sshfs#me@host:/", "fuse.sshfs", 100, 50, "/mnt/remote") +
                                    Df("/dev/sdb1", "fuseblk", 300, 200, "/media/win") +
                                    Df("/dev/sdc1", "vfat", 10, 5, "/media/my usb")},
      {features::kLDTLsblk, Blk("sda", 1 << 30, "disk") +
                                Blk("sda1", 1 << 20, "part", "ab-12", "/boot") +
                                Blk("sda2", 1 << 20, "part", "cd-34", "/") +
                                Blk("sdb", 1 << 20, "disk", "", "/media/win") +
                                Blk("sdb1", 1 << 20, "part", "ef-56", "/media/win")},
  });
  FeaturePtr f = MustFeature(partitions(c, log));
  EXPECT_EQ(f->Evidence, "lsblk and df commands");
  // Confidence is 4 when both the df and lsblk listings are present.
  EXPECT_EQ(f->Confidence, 4u);
  // Sorted by mount point; the fuse mount no block device names is left out; a disk's own
  // mount point does not count for the UUIDs.
  EXPECT_EQ(Rows(f),
            Rowset({"xfs|/|2048000|1024000|cd-34", "ext4|/boot|1073741824|536870912|ab-12",
                    "vfat|/media/my usb|10240|5120|", "fuseblk|/media/win|307200|204800|ef-56"}));
}

// The zpool listing gives a pool's capacity on its first line and its free bytes on the second,
// both already in bytes. The pool name goes in the UUID column. The btrfs devices sum to 10+20 =
// 30 bytes, and their used figures sum to 4+6 = 10, leaving 20 free.
TEST(PartitionsProvider, PoolsAndBtrfs) {
  const auto log = applogger::Discard();
  const std::string btrfs =
      "Label: none  uuid: 1f4e6c3a-0000-4000-8000-000000000001\n"
      "\tTotal devices 2 FS bytes used 10\n"
      "\tdevid    1 size 10 used 4 path /dev/sdb\n"
      "\tdevid    2 size 20 used 6 path /dev/sdc\n";
  const std::string usage = std::string(kDfTitles) + Df("tank", "zfs", 100, 40, "/tank") +
                            Df("/dev/sdc", "btrfs", 30, 20, "/data") +
                            Df("/dev/vda1", "ext4", 8, 4, "/");
  const std::string blk = Blk("vda", 100, "disk") + Blk("vda1", 90, "part", "u-1", "/");
  auto c = Collection({{features::kLDTDiskUsage, usage},
                       {features::kLDTLsblk, blk},
                       {features::kLDTZpool, "tank 1000\ntank 400\n"},
                       {features::kLDTBtrfs, btrfs}});
  // The pool keeps its byte sizes; the btrfs file system sums its devices and takes the mount
  // point of its device's df row; the zfs and btrfs rows themselves are left out.
  EXPECT_EQ(Rows(MustFeature(partitions(c, log))),
            Rowset({"ext4|/|8192|4096|u-1", "btrfs|/data|30|20|", "zpool|/tank|1000|400|tank"}));

  // Absurd device figures: the sums and the free space stop at the int64 limits.
  auto absurd = Collection(
      {{features::kLDTDiskUsage, usage},
       {features::kLDTLsblk, blk},
       {features::kLDTBtrfs,
        "Label: none  uuid: 1f4e6c3a-0000-4000-8000-000000000001\n"
        "\tTotal devices 2 FS bytes used 10\n"
        "\tdevid    1 size 4611686018427387904 used 1 path /dev/sdb\n"
        "\tdevid    2 size 4611686018427387904 used -9223372036854775808 path /dev/sdc\n"}});
  // The two device sizes of 2^62 sum to 2^63 and stop at int64 max. The used sum 1 + int64 min
  // makes capacity minus used pass max, so the free space stops there as well.
  EXPECT_EQ(
      Rows(MustFeature(partitions(absurd, log))),
      Rowset({"ext4|/|8192|4096|u-1", "btrfs|/data|9223372036854775807|9223372036854775807|"}));

  // A btrfs listing without file systems: the btrfs rows are partitions of their own.
  auto noFs = Collection({{features::kLDTDiskUsage, usage},
                          {features::kLDTLsblk, blk},
                          {features::kLDTBtrfs, "btrfs-progs v6.2\n"}});
  // Without a btrfs file system the /dev/sdc df row is kept as an ordinary KiB row: 30 KiB becomes
  // 30720 bytes. With no zpool listing, the zfs row is still left out.
  EXPECT_EQ(Rows(MustFeature(partitions(noFs, log))),
            Rowset({"ext4|/|8192|4096|u-1", "btrfs|/data|30720|20480|"}));

  // A pool without a df row has no mount point.
  auto lonePool = Collection(
      {{features::kLDTDiskUsage, std::string(kDfTitles) + Df("/dev/vda1", "ext4", 8, 4, "/")},
       {features::kLDTLsblk, blk},
       {features::kLDTZpool, "backup 7\nbackup 3\n"}});
  // The pool has an empty mount point, and the empty string sorts before "/", so the pool comes
  // first.
  EXPECT_EQ(Rows(MustFeature(partitions(lonePool, log))),
            Rowset({"zpool||7|3|backup", "ext4|/|8192|4096|u-1"}));
}

// Covers each case in which a provider returns the missing-data error for its own feature ID
// instead of an empty feature.
TEST(PartitionsProvider, MissingListings) {
  const auto log = applogger::Discard();
  const std::string usage = std::string(kDfTitles) + Df("tank", "zfs", 100, 40, "/tank");
  // Usage and pools but no block devices.
  EXPECT_TRUE(IsMissing(partitions(Collection({{features::kLDTDiskUsage, usage},
                                               {features::kLDTZpool, "tank 1\ntank 1\n"}}),
                                   log),
                        features::kPartitions));
  // No usage rows (none, only titles, or a failed df parse).
  for (const std::string& df :
       {std::string(kDfTitles), std::string(kDfTitles) + "/dev/vda1 ext4 4 1 3 25%\n"}) {
    auto c =
        Collection({{features::kLDTDiskUsage, df}, {features::kLDTLsblk, Blk("a", 1, "disk")}});
    EXPECT_TRUE(IsMissing(partitions(c, log), features::kPartitions)) << df;
    // With no usage rows, disks is missing even though lsblk lists a disk.
    EXPECT_TRUE(IsMissing(disks(c, log), features::kDisks)) << df;
  }
  // An empty collection makes both providers report their data missing.
  EXPECT_TRUE(IsMissing(partitions({}, log), features::kPartitions));
  EXPECT_TRUE(IsMissing(disks({}, log), features::kDisks));
  // The fallback listing stands in for lsblk.
  auto fallback = Collection(
      {{features::kLDTDiskUsage, std::string(kDfTitles) + Df("/dev/vda1", "ext4", 1, 1, "/")},
       {features::kLDTLsblkFallback, Blk("vda1", 1, "part", "u", "/")}});
  // The fallback listing supplies the UUID just as lsblk would: 1 KiB at "/" becomes 1024 bytes
  // with UUID u.
  EXPECT_EQ(Rows(MustFeature(partitions(fallback, log))), Rowset({"ext4|/|1024|1024|u"}));
}

// Renders an optional disk as "ID|Name|Label|SizeBytes|InterfaceType|SkipExportToTRV", or "<nil>"
// when it is empty.
std::string Disk(const std::optional<features::DiskInfo>& d) {
  if (!d) return "<nil>";
  return Sprintf("%s|%s|%s|%d|%s|%v", d->ID, d->Name, d->Label, d->SizeBytes,
                 d->InterfaceType.String(), d->SkipExportToTRV);
}

// Only lsblk rows of type "disk" become disks: sda1 (part) and sr0 (rom) are dropped. The ID is
// the UUID column, and the interface type comes from the transport, so the second vdb, with no
// transport, has an empty one.
TEST(DisksProvider, BlockDevicesOfTypeDisk) {
  const auto log = applogger::Discard();
  const std::string usage = std::string(kDfTitles) + Df("/dev/sda1", "ext4", 8, 4, "/");
  auto c = Collection(
      {{features::kLDTDiskUsage, usage},
       {features::kLDTLsblk,
        Blk("sda", 500, "disk", "", "", "sata") + Blk("sda1", 400, "part", "u-1", "/") +
            Blk("nvme0n1", 900, "disk", "", "", "nvme") + Blk("sr0", 100, "rom", "", "", "sata") +
            Blk("vdb", 1, "disk", "old", "", "virtio") +
            Blk("vdb", 2, "disk", "new", "", "", "", "data")}});
  FeaturePtr f = MustFeature(disks(c, log));
  const auto* list = f->Value.Get<DiskInfosCollection>();
  ASSERT_NE(list, nullptr) << f->Value.TypeName();
  std::vector<std::string> got;
  for (const auto& d : *list) {
    got.push_back(Disk(d));
    if (d) {
      EXPECT_TRUE(d->Partitions.empty());
    }
  }
  // By name; a later device of the same name replaces the earlier one.
  EXPECT_EQ(got,
            Rowset({"|nvme0n1||900|nvme|false", "|sda||500|sata|false", "new|vdb|data|2||false"}));
  // The evidence is one "ID - Name" line per disk, in name order. The disks without a UUID start
  // with " - ".
  EXPECT_EQ(f->Evidence, " - nvme0n1\n - sda\nnew - vdb");
  // Confidence is 3 for disks, against 4 for partitions built from the same listings.
  EXPECT_EQ(f->Confidence, 3u);
}

// Each case is a one-disk lsblk row with the given TRAN and SUBSYSTEMS columns and the interface
// type expected. Transport names match case-sensitively, so "SATA" maps to nothing. A transport
// with no mapping, such as usb, falls through to the subsystems. "scsihost" does not match scsi,
// because colon-separated parts are compared whole.
TEST(DisksProvider, InterfaceTypes) {
  const auto log = applogger::Discard();
  struct Case {
    std::string tran, subsystems, want;
  };
  const std::vector<Case> cases = {
      {"fc", "", "scsi"},
      {"sas", "", "scsi"},
      {"spi", "", "scsi"},
      {"scsi", "", "scsi"},
      {"virtio", "", "scsi"},
      {"ata", "", "sata"},
      {"sata", "", "sata"},
      {"ide", "", "ide"},
      {"nvme", "", "nvme"},
      {"SATA", "", ""},
      {"usb", "", ""},
      {"", "", ""},
      // The transport decides before the subsystems.
      {"sata", "block:nvme:pci", "sata"},
      {"", "block:scsi:pci", "scsi"},
      {"", "virtio:pci", "scsi"},
      {"", "block:virtio:pci", "scsi"},
      {"", "block:pci", ""},
      {"", "block:nvme:pci", "nvme"},
      {"usb", "block:scsi:usb:pci", "scsi"},
      {"", "block:ata:pci", "sata"},
      {"", "block:ide", "ide"},
      // nvme is looked for first, then scsi, ata, ide, virtio; parts match whole.
      {"", "ata:nvme", "nvme"},
      {"", "virtio:ata", "sata"},
      {"", "ide:scsi", "scsi"},
      {"", "block:scsihost:pci", ""},
  };
  // Each case gets a fresh collection with one df row and one disk, so the result list has exactly
  // one entry.
  for (const Case& c : cases) {
    auto coll = Collection(
        {{features::kLDTDiskUsage, std::string(kDfTitles) + Df("/dev/x", "ext4", 1, 1, "/")},
         {features::kLDTLsblk, Blk("x", 1, "disk", "", "", c.tran, c.subsystems)}});
    FeaturePtr f = MustFeature(disks(coll, log));
    const auto* list = f->Value.Get<DiskInfosCollection>();
    ASSERT_TRUE(list && list->size() == 1 && list->front());
    EXPECT_EQ(list->front()->InterfaceType.String(), c.want) << c.tran << " " << c.subsystems;
  }
}

// With no lsblk listing, or one with no disk rows, disks reports a single summary disk built from
// df alone, with evidence "df".
TEST(DisksProvider, SummaryDiskWithoutBlockDevices) {
  const auto log = applogger::Discard();
  const std::string usage = std::string(kDfTitles) + Df("/dev/vdb1", "xfs", 10, 5, "/data") +
                            Df("tank", "zfs", 20, 10, "/tank") +
                            Df("sshfs#h:/", "fuse.sshfs", 30, 15, "/mnt/r") +
                            Df("/dev/vda1", "ext4", 40, 20, "/");
  // The empty string stands for leaving lsblk out of the collection; the other case has only a
  // partition row.
  for (const std::string& blk : {std::string(), Blk("vda1", 1, "part", "u", "/")}) {
    // Only a partition in the listing: no disk, so the summary disk as well.
    auto c = blk.empty()
                 ? Collection({{features::kLDTDiskUsage, usage}})
                 : Collection({{features::kLDTDiskUsage, usage}, {features::kLDTLsblk, blk}});
    FeaturePtr f = MustFeature(disks(c, log));
    EXPECT_EQ(f->Evidence, "df");
    EXPECT_EQ(f->Confidence, 3u);
    const auto* list = f->Value.Get<DiskInfosCollection>();
    ASSERT_TRUE(list && list->size() == 1 && list->front());
    const features::DiskInfo& all = *list->front();
    // The summary disk's size is the sum of every df row: (10+20+30+40) KiB = 100 KiB = 102400
    // bytes. Its SkipExportToTRV flag is true.
    EXPECT_EQ(Disk(all), "|All Disks||102400||true");
    std::vector<std::string> parts;
    for (const DiskPartitionInfo& p : all.Partitions) {
      parts.push_back(
          Sprintf("%s|%s|%d|%d|%s", p.Type, p.MountPoint, p.CapacityBytes, p.FreeBytes, p.UUID));
    }
    // Unlike the partitions provider, the summary disk keeps the zfs and fuse rows. Its partitions
    // are sorted by mount point and take no UUID, even when lsblk names one for "/".
    EXPECT_EQ(parts, Rowset({"ext4|/|40960|20480|", "xfs|/data|10240|5120|",
                             "fuse.sshfs|/mnt/r|30720|15360|", "zfs|/tank|20480|10240|"}));
  }
}

// A guest's absurd df figures (KiB): each size and the summary disk's total stop at the int64
// limits instead of wrapping.
TEST(DisksProvider, SummaryTotalSaturates) {
  const auto log = applogger::Discard();
  // The int64 limits at which each partition size and the summary total stop.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 2^52 KiB times 1024 is 2^62 bytes, so two such lines reach 2^63, one past int64 max.
  constexpr int64_t k2p52 = int64_t{1} << 52;  // 2^62 bytes
  struct Case {
    const char* name;
    std::vector<int64_t> kib;         // one df line each, all of it free
    std::vector<int64_t> capacities;  // bytes, by mount point
    int64_t total;
  };
  // The third case totals 2^62 + (2^62 − 1024) = 2^63 − 1024 = max − 1023. In the fourth, 2^54 KiB
  // would be 2^64 bytes, so that line alone stops at max. In the last, −2^53 KiB is exactly int64
  // min, and adding −1024 more stops the total there.
  const Case cases[] = {
      {"ordinary lines", {40, 10}, {40960, 10240}, 51200},
      {"two lines of 2^62 bytes", {k2p52, k2p52}, {int64_t{1} << 62, int64_t{1} << 62}, kMax},
      {"a total just below the limit",
       {k2p52, k2p52 - 1},
       {int64_t{1} << 62, (int64_t{1} << 62) - 1024},
       kMax - 1023},
      {"a line past the byte range", {int64_t{1} << 54, 10}, {kMax, 10240}, kMax},
      {"negative figures", {-(int64_t{1} << 53), -1}, {kMin, -1024}, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string usage = kDfTitles;
    for (size_t i = 0; i < c.kib.size(); ++i) {
      // Capacity and available are both the case's figure, so each partition's free bytes must
      // equal its capacity. The mount points /m0, /m1, … sort in the same order as the lines.
      usage += Df(Sprintf("/dev/vd%d", i), "ext4", c.kib[i], c.kib[i], Sprintf("/m%d", i));
    }
    FeaturePtr f = MustFeature(disks(Collection({{features::kLDTDiskUsage, usage}}), log));
    const auto* list = f->Value.Get<DiskInfosCollection>();
    ASSERT_TRUE(list && list->size() == 1 && list->front());
    const features::DiskInfo& all = *list->front();
    EXPECT_EQ(all.SizeBytes, c.total);
    std::vector<int64_t> capacities;
    for (const DiskPartitionInfo& p : all.Partitions) {
      capacities.push_back(p.CapacityBytes);
      EXPECT_EQ(p.FreeBytes, p.CapacityBytes) << p.MountPoint;
    }
    EXPECT_EQ(capacities, c.capacities);
  }
}

}  // namespace
}  // namespace kavet::featureextractors::bash
