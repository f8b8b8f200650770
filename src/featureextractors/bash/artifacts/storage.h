// Parsers of the storage artifacts of a Linux collection archive: lsblk, df, the mount table,
// btrfs and ZFS pools, /proc/diskstats samples and /etc/exports. Each stops at its first bad
// line with ParseError set (exports never fails). Stateless; the patterns and tables are built
// once and only read, so any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/named.h"

namespace kavet::artifacts {

// One device of the lsblk listing.
struct BlockDevice {
  static constexpr const char* kGoTypeName = "artifacts.BlockDevice";
  std::string Name;
  std::string UUID;
  std::string Label;
  std::string Type;
  uint64_t SizeBytes = 0;
  std::string MountPoint;
  std::string Tran;        // empty in the fallback listing
  std::string Subsystems;  // empty in the fallback listing
};
KAVET_JSON_FIELDS(BlockDevice, Name, UUID, Label, Type, SizeBytes, MountPoint, Tran, Subsystems)

// The parsed value of "Lsblk" and "LsblkFallback": the devices in listing order, without swap
// and floppy devices.
struct BlockDevices {
  static constexpr const char* kGoTypeName = "artifacts.BlockDevices";
  features::ListOf<BlockDevice> Devices;
};
KAVET_JSON_FIELDS(BlockDevices, Devices)

struct BTRFSDevice {
  static constexpr const char* kGoTypeName = "artifacts.BTRFSDevice";
  int64_t Size = 0;  // bytes
  int64_t Used = 0;  // bytes
  std::string Path;
};
KAVET_JSON_FIELDS(BTRFSDevice, Size, Used, Path)

struct BTRFSFilesystem {
  static constexpr const char* kGoTypeName = "artifacts.BTRFSFilesystem";
  std::string Label;  // empty for "none"
  std::string UUID;
  features::ListOf<BTRFSDevice> Devices;
  int64_t Used = 0;  // bytes used by the file system
};
KAVET_JSON_FIELDS(BTRFSFilesystem, Label, UUID, Devices, Used)

// The parsed value of "Btrfs".
using BTRFSFilesystems = features::ListOf<BTRFSFilesystem>;

// The parsed value of "Zpool".
using Zpools = features::ListOf<features::Zpool>;

// Reads and writes completed since boot, of one device.
struct DiskStats {
  static constexpr const char* kGoTypeName = "artifacts.DiskStats";
  uint64_t ReadIOs = 0;
  uint64_t WriteIOs = 0;
};
KAVET_JSON_FIELDS(DiskStats, ReadIOs, WriteIOs)

// The parsed value of "DiskStats": one sample of /proc/diskstats, numbered by its archive path.
struct DiskStatsSamples {
  static constexpr const char* kGoTypeName = "artifacts.DiskStatsSamples";
  uint8_t Index = 0;
  features::MapOf<std::string, DiskStats> Values;  // device name to its counters
};
KAVET_JSON_FIELDS(DiskStatsSamples, Index, Values)

// The mount lines of an fstab or mounts text; "syntax error at line N: ..." on a bad line.
Result<features::Mounts> ParseFsTabFileContent(std::string_view content,
                                               const applogger::Logger& log);

// The JSON form of a Zpools value, for display.
Result<std::string> EncodeZpools(const features::AnyValue& v);

// The parsers of the parser table.
void parseLSBLK(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseDiskUsage(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseFsTab(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseBTRFSFilesystems(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseZpools(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseDiskStats(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseExports(const applogger::Logger& log, Artifact& art, std::string_view content);

}  // namespace kavet::artifacts
