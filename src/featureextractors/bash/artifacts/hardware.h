// Parsers of the hardware and kernel artifacts of a Linux collection archive: /proc/cpuinfo,
// lscpu, /proc/meminfo, the SMBIOS product serial, the cloud metadata folder, the virtio
// drivers (kernel configuration and module listings) and lsmod. Only the product serial and
// the kernel configuration parsers set ParseError; the others skip what they cannot read.
// ParseProductSerialIntoUUID is also the serial-to-UUID rule of the Windows extractor.
// Stateless: the folder table is built once and only read, so any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/named.h"
#include "fitassessment/features/types.h"

namespace kavet::artifacts {

// One logical processor of /proc/cpuinfo; the values as written after the ":".
struct CPUInfo {
  static constexpr const char* kGoTypeName = "artifacts.CPUInfo";
  std::string Processor;
  std::string ModelName;
  std::string Flags;
  std::string PhysicalID;
  std::string CoreID;

  friend bool operator==(const CPUInfo&, const CPUInfo&) = default;
};
KAVET_JSON_FIELDS(CPUInfo, Processor, ModelName, Flags, PhysicalID, CoreID)

// The processors in file order.
KAVET_LIST_TYPE_IN("artifacts", CPUInfoCollection, CPUInfo);

// The processor summary of lscpu.
struct LsCPU {
  static constexpr const char* kGoTypeName = "artifacts.LsCPU";
  std::string Architecture;
  std::string Name;  // the model name
  std::string VendorID;
};
KAVET_JSON_FIELDS(LsCPU, Architecture, Name, VendorID)

// The memory counters of /proc/meminfo, in bytes.
struct MemInfo {
  static constexpr const char* kGoTypeName = "artifacts.MemInfo";
  int64_t TotalBytes = 0;
  int64_t FreeBytes = 0;
  int64_t AvailableBytes = 0;
  int64_t Buffers = 0;
};
KAVET_JSON_FIELDS(MemInfo, TotalBytes, FreeBytes, AvailableBytes, Buffers)

// The virtio driver statuses; consumers take the highest one seen per driver.
inline constexpr features::DriverStatus kDriverStatusModule{1};      // built as a module
inline constexpr features::DriverStatus kDriverStatusLibModules{2};  // in /lib/modules
inline constexpr features::DriverStatus kDriverStatusFSModules{3};   // in the initramfs
inline constexpr features::DriverStatus kDriverStatusBuiltIn{4};     // built into the kernel

// Cloud metadata folder name ("aws", "hvx", "azure") to platform.
const std::map<std::string, features::PlatformType, std::less<>>& folderNamePlatform();

// The SMBIOS product serial as a lower-case UUID text (8-4-4-4-12): the vendor prefix before
// the first "-" is dropped, the remaining groups are joined without dashes or spaces and must
// make 32 characters. Nothing is byte-swapped. The logger is not used.
Result<std::string> ParseProductSerialIntoUUID(std::string_view serial,
                                               const applogger::Logger& log);

// The record readers behind the parsers.
CPUInfoCollection ParseCPUInfoContent(std::string_view content, const applogger::Logger& log);
LsCPU ParseLsCPU(std::string_view content, const applogger::Logger& log);
MemInfo parseMemInfoContent(std::string_view content, const applogger::Logger& log);
features::ModulesCollection ParseLsMod(std::string_view content, const applogger::Logger& log);

// One meminfo value in bytes: an optional " kB" suffix is dropped and the number multiplied by
// 1024 (unit or not); 0 when it does not convert or the product does not fit.
int64_t parseValue(std::string_view value);

// The virtio modules named in a file listing, each with the given status, in line order.
void parseDriversKernelModules(const applogger::Logger& log, std::string_view content,
                               features::DriverStatus status, Artifact& art);

// The parsers of the parser table.
void parseCPUInfo(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseLsCPU(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseMemInfo(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseProductSerial(const applogger::Logger& log, Artifact& art, std::string_view content);
void parsePlatform(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseDriversKernelConfiguration(const applogger::Logger& log, Artifact& art,
                                     std::string_view content);
void parseDriversKernelLibModules(const applogger::Logger& log, Artifact& art,
                                  std::string_view content);
void parseDriversKernelFSModules(const applogger::Logger& log, Artifact& art,
                                 std::string_view content);
void parseLsmod(const applogger::Logger& log, Artifact& art, std::string_view content);

}  // namespace kavet::artifacts
