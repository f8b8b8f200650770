// The processor and memory providers of the Linux VM extractor: architecture, logical
// processors, sockets, processor name, hyperthreading, memory size and NUMA nodes.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/bash/artifacts/hardware.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::bash {

using artifacts::CPUInfoCollection;
using features::Artifact;

namespace {

constexpr const char* kEvidenceCPUInfo = "/proc/cpuinfo";
constexpr const char* kEvidenceLscpu = "lscpu";
constexpr features::ConfidenceScore kConfidence = 4;

// The processor records of the first "CPUInfo" artifact, or null.
const CPUInfoCollection* cpuInfos(const ArtifactsCollection& artifacts) {
  const Artifact* first = firstArtifact(artifacts, features::kLDTCPUInfo);
  return first ? first->Parsed.Get<CPUInfoCollection>() : nullptr;
}

// The record of the first "LsCPU" artifact, or null.
const artifacts::LsCPU* lscpu(const ArtifactsCollection& artifacts) {
  const Artifact* first = firstArtifact(artifacts, features::kLDTLsCPU);
  return first ? first->Parsed.Get<artifacts::LsCPU>() : nullptr;
}

// One hexadecimal group of at most 32 bits, as strconv.ParseUint(s, 16, 32) reads it.
Result<uint32_t> parseHex32(std::string_view s) {
  if (s.empty()) return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return Errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
    if (!overflow) {
      v = v * 16 + static_cast<uint64_t>(d);
      if (v > UINT32_MAX) overflow = true;
    }
  }
  if (overflow) return Errorf("strconv.ParseUint: parsing %q: value out of range", s);
  return static_cast<uint32_t>(v);
}

// Whether a node's CPU map names any CPU. The kernel writes the map as comma-separated 32-bit
// hex groups (one group per 32 CPUs), so a node of more than 32 CPUs has several.
Result<bool> numaNodeHasCPUs(std::string_view cpumap) {
  bool any = false;
  size_t pos = 0;
  while (true) {
    size_t comma = cpumap.find(',', pos);
    std::string_view group =
        cpumap.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    Result<uint32_t> bits = parseHex32(group);
    // Not `return bits.error()`: a Result<bool> would take the Error as the value true.
    if (!bits) return std::unexpected(bits.error());
    any = any || *bits != 0;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return any;
}

}  // namespace

Result<FeaturePtr> cpuArchitecture(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const artifacts::LsCPU* cpu = lscpu(artifacts);
  if (cpu == nullptr || cpu->Architecture.empty()) return emptyFeature();
  return newFeature(cpu->Architecture, kEvidenceLscpu, kConfidence);
}

Result<FeaturePtr> logicalCPUCount(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const CPUInfoCollection* cpus = cpuInfos(artifacts);
  int64_t count = cpus ? static_cast<int64_t>(cpus->size()) : 0;
  return newFeature(count, kEvidenceCPUInfo, kConfidence);
}

Result<FeaturePtr> cpuSocketCount(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  std::set<std::string_view> sockets;
  if (const CPUInfoCollection* cpus = cpuInfos(artifacts)) {
    for (const artifacts::CPUInfo& cpu : *cpus) {
      if (!cpu.PhysicalID.empty()) sockets.insert(cpu.PhysicalID);
    }
  }
  return newFeature(static_cast<int64_t>(sockets.size()), kEvidenceCPUInfo, kConfidence);
}

Result<FeaturePtr> cpuName(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  // cpuNameFromProc, then cpuNameFromLscpu.
  const CPUInfoCollection* cpus = cpuInfos(artifacts);
  if (cpus && !cpus->empty() && !cpus->front().ModelName.empty()) {
    return newFeature(cpus->front().ModelName, kEvidenceCPUInfo, kConfidence);
  }
  const artifacts::LsCPU* cpu = lscpu(artifacts);
  if (cpu && !cpu->Name.empty()) return newFeature(cpu->Name, kEvidenceLscpu, kConfidence);
  return missingData(features::kCPUName);
}

Result<FeaturePtr> cpuHyperthreading(const ArtifactsCollection& artifacts,
                                     const applogger::Logger&) {
  const CPUInfoCollection* cpus = cpuInfos(artifacts);
  if (cpus == nullptr || cpus->empty()) return emptyFeature();
  // Only the first processor's flags count; " ht " needs a blank on both sides.
  const std::string& flags = cpus->front().Flags;
  if (flags.empty()) return missingData(features::kCPUHyperthreading);
  features::CPUHyperthreadingSupport support(flags.find(" ht ") != std::string::npos ? "Enabled"
                                                                                     : "Disabled");
  return newFeature(support, kEvidenceCPUInfo, kConfidence);
}

Result<FeaturePtr> ramSizeBytes(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const Artifact* only = onlyArtifact(artifacts, features::kLDTMemInfo);
  const artifacts::MemInfo* mem = only ? only->Parsed.Get<artifacts::MemInfo>() : nullptr;
  if (mem == nullptr) return emptyFeature();
  return newFeature(mem->TotalBytes, "/proc/meminfo", kConfidence);
}

Result<FeaturePtr> numaNodeCount(const ArtifactsCollection& artifacts,
                                 const applogger::Logger& log) {
  auto it = artifacts.find(features::kLDTNUMANodes);
  if (it == artifacts.end()) return missingData(features::kNUMANodeCount);
  if (it->second.empty()) {
    return NewError("Zero cpumap files found, this suggests a collection error");
  }
  uint32_t nodes = 0;
  for (const auto& art : it->second) {
    // The parser keeps the map as trimmed text; an unparsed artifact reads as its content.
    std::string text;
    if (const std::string* parsed = art->Parsed.Get<std::string>()) {
      text = *parsed;
    } else {
      text = std::string(TrimSpace(std::string_view(
          reinterpret_cast<const char*>(art->Content.data()), art->Content.size())));
    }
    Result<bool> hasCPUs = numaNodeHasCPUs(text);
    if (!hasCPUs) {
      log.Error(hasCPUs.error(), "Failed to parse NUMA node CPU map", "cpumap", text);
      continue;
    }
    if (*hasCPUs) ++nodes;
  }
  if (nodes == 0) {
    return NewError("Zero NUMA nodes with cpus found, this suggests a collection error");
  }
  return newFeature(nodes, "/sys/devices/system/node/node*/cpumap", 5);
}

}  // namespace kavet::featureextractors::bash
