// The feature providers of the Linux VM extractor: each reads the parsed artifacts of one
// archive and gives one feature of the "VM" item, an error (usually missing data for its own
// ID), or an empty feature (no value, no evidence, confidence 0). Providers keep no state and
// may run from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/linux_artifacts.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::bash {

using features::ArtifactsCollection;
using features::FeaturePtr;

// One provider: the archive's artifacts and a logger carrying the feature ID. A closure, as the
// pass-through providers carry their feature ID.
using featureProviderFunc = std::function<Result<FeaturePtr>(const ArtifactsCollection& artifacts,
                                                             const applogger::Logger& log)>;

// A feature with a value (no creation time: the item's store sets it).
FeaturePtr newFeature(features::AnyValue value, std::string evidence,
                      features::ConfidenceScore confidence);
// Present without a value: no evidence, confidence 0.
FeaturePtr emptyFeature();
// "missing data for feature <id>".
Error missingData(std::string_view id);

// The artifacts of one type (empty when the archive has none).
const std::vector<std::shared_ptr<features::Artifact>>& artifactsOf(
    const ArtifactsCollection& artifacts, const features::InputType& type);
// The first artifact of the type, or null.
const features::Artifact* firstArtifact(const ArtifactsCollection& artifacts,
                                        const features::InputType& type);
// The artifact when the type has exactly one, or null.
const features::Artifact* onlyArtifact(const ArtifactsCollection& artifacts,
                                       const features::InputType& type);

// The typed accessor: the first artifact's parsed value when every artifact of the type has a
// parsed value of exactly type T; null otherwise (no artifact, one unparsed or of another kind).
template <class T>
const T* artifact(const ArtifactsCollection& artifacts, const features::InputType& type) {
  auto it = artifacts.find(type);
  if (it == artifacts.end() || it->second.empty()) return nullptr;
  for (const auto& a : it->second) {
    if (!a || !a->Parsed.Get<T>()) return nullptr;
  }
  return it->second.front()->Parsed.Get<T>();
}

// Operating system, platform and software.
Result<FeaturePtr> guestOS(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> platform(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> hardwareVendor(const ArtifactsCollection& artifacts,
                                  const applogger::Logger& log);
Result<FeaturePtr> biosDate(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> biosVersion(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> biosVendor(const ArtifactsCollection& artifacts, const applogger::Logger& log);
// The sestatus report; without one, on a guest that has no SELinux at all, SELinux disabled.
// A guest with SELinux and without a report is missing data.
Result<FeaturePtr> seStatus(const ArtifactsCollection& artifacts, const applogger::Logger& log);
// The systemd machine ID: /etc/machine-id, else D-Bus's copy; missing data when neither holds one.
Result<FeaturePtr> machineID(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> firmware(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> awsRegion(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> awsAccountID(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> instanceStatus(const ArtifactsCollection& artifacts,
                                  const applogger::Logger& log);
Result<FeaturePtr> drivers(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> applications(const ArtifactsCollection& artifacts, const applogger::Logger& log);

// Processors and memory.
Result<FeaturePtr> cpuArchitecture(const ArtifactsCollection& artifacts,
                                   const applogger::Logger& log);
Result<FeaturePtr> logicalCPUCount(const ArtifactsCollection& artifacts,
                                   const applogger::Logger& log);
Result<FeaturePtr> cpuSocketCount(const ArtifactsCollection& artifacts,
                                  const applogger::Logger& log);
Result<FeaturePtr> cpuName(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> cpuHyperthreading(const ArtifactsCollection& artifacts,
                                     const applogger::Logger& log);
Result<FeaturePtr> ramSizeBytes(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> numaNodeCount(const ArtifactsCollection& artifacts,
                                 const applogger::Logger& log);

// Disks and partitions.
Result<FeaturePtr> disks(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> partitions(const ArtifactsCollection& artifacts, const applogger::Logger& log);

// Network.
Result<FeaturePtr> nics(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> networkConnections(const ArtifactsCollection& artifacts,
                                      const applogger::Logger& log);

// Utilisation (performance collections only).
Result<FeaturePtr> cpuUtilization(const ArtifactsCollection& artifacts,
                                  const applogger::Logger& log);
Result<FeaturePtr> memoryUtilization(const ArtifactsCollection& artifacts,
                                     const applogger::Logger& log);
Result<FeaturePtr> networkUsage(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> diskIOPS(const ArtifactsCollection& artifacts, const applogger::Logger& log);

}  // namespace kavet::featureextractors::bash
