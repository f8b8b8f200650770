// The utilisation providers of the Linux VM extractor: one sample of processor, memory,
// network and disk use, given only by an archive of the performance collection.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "featureextractors/bash/artifacts/hardware.h"
#include "featureextractors/bash/artifacts/network.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/artifacts/storage.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::bash {

using features::Artifact;

namespace {

constexpr features::ConfidenceScore kConfidence = 5;

// The archive comes from the performance collection script.
bool performanceMode(const ArtifactsCollection& artifacts) {
  const std::string* mode = artifact<std::string>(artifacts, features::kLDTCollectionMode);
  return mode != nullptr && *mode == "performance";
}

}  // namespace

Result<FeaturePtr> cpuUtilization(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  const Artifact* top =
      performanceMode(artifacts) ? firstArtifact(artifacts, features::kLDTTop) : nullptr;
  const artifacts::Top* record = top ? top->Parsed.Get<artifacts::Top>() : nullptr;
  if (record == nullptr) return missingData(features::kCPUUtilization);
  const double idle = record->IdleTimePercentage;
  if (idle < 0 || idle > 100) return Errorf("invalid cpu idle time percentage: %v", idle);
  return newFeature(100 - idle, "top", kConfidence);
}

Result<FeaturePtr> memoryUtilization(const ArtifactsCollection& artifacts,
                                     const applogger::Logger&) {
  if (!performanceMode(artifacts)) return missingData(features::kMemoryUtilization);
  const Artifact* only = onlyArtifact(artifacts, features::kLDTMemInfo);
  const artifacts::MemInfo* mem = only ? only->Parsed.Get<artifacts::MemInfo>() : nullptr;
  if (mem == nullptr) return emptyFeature();
  // Without a total the share is undefined (a division by zero): no value rather than an
  // infinite or NaN one, which could not be stored either.
  if (mem->TotalBytes <= 0) return missingData(features::kMemoryUtilization);
  const int64_t available =
      mem->AvailableBytes > 0 ? mem->AvailableBytes : mem->FreeBytes + mem->Buffers;
  const double used =
      100 - static_cast<double>(available) / static_cast<double>(mem->TotalBytes) * 100;
  return newFeature(used, "/proc/meminfo", kConfidence);
}

Result<FeaturePtr> networkUsage(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  if (!performanceMode(artifacts)) return missingData(features::kNetworkUsage);
  const artifacts::NetDevs* counters =
      artifact<artifacts::NetDevs>(artifacts, features::kLDTNetDev);
  const double* uptime = artifact<double>(artifacts, features::kLDTUpTime);
  if (counters == nullptr || uptime == nullptr || *uptime == 0) {
    return missingData(features::kNetworkUsage);
  }
  // Counters run since boot, so this is the average rate since boot.
  uint64_t received = 0;
  uint64_t sent = 0;
  for (const auto& [name, dev] : *counters) {
    if (name == "lo") continue;
    received += dev.ReceivedBytes;
    sent += dev.SentBytes;
  }
  features::NetworkUsageSample sample;
  sample.EgressBPS = static_cast<double>(sent) / *uptime;
  sample.IgressBPS = static_cast<double>(received) / *uptime;
  return newFeature(sample, "/proc/net/dev", kConfidence);
}

Result<FeaturePtr> diskIOPS(const ArtifactsCollection& artifacts, const applogger::Logger&) {
  if (!performanceMode(artifacts)) return missingData(features::kDiskIOPS);
  std::vector<const artifacts::DiskStatsSamples*> samples;
  for (const auto& art : artifactsOf(artifacts, features::kLDTDiskStats)) {
    const auto* s = art->Parsed.Get<artifacts::DiskStatsSamples>();
    if (s == nullptr) return missingData(features::kDiskIOPS);
    samples.push_back(s);
  }
  if (samples.size() != 2) return missingData(features::kDiskIOPS);
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto* a, const auto* b) { return a->Index < b->Index; });
  const artifacts::DiskStatsSamples& first = *samples[0];
  const artifacts::DiskStatsSamples& second = *samples[1];

  // The operations completed between the two samples (about one second apart), not a rate.
  double total = 0;
  for (const auto& [device, before] : first.Values) {
    auto after = second.Values.find(device);
    if (after == second.Values.end()) {
      return Errorf("disk %q was not found on the second diskstat sample", device);
    }
    total += static_cast<double>(after->second.ReadIOs - before.ReadIOs);
    total += static_cast<double>(after->second.WriteIOs - before.WriteIOs);
  }
  return newFeature(total, "/proc/diskstats", kConfidence);
}

}  // namespace kavet::featureextractors::bash
