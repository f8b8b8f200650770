// Collection metadata handed to the store when a collection is saved: the kind of collection
// (`CollectionType`), the asset's fingerprint, an optional collection time and a force flag.
// The system's callers build it with the type and fingerprint only. Plain immutable values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"

namespace kavet::collect {

using CollectionType = std::string;

inline constexpr std::string_view kSSH = "SSH";
inline constexpr std::string_view kSSHPerformance = "SSHPerformance";
inline constexpr std::string_view kWMIScript = "WMIScript";
inline constexpr std::string_view kWMIPerformanceScript = "WMIPerformanceScript";
inline constexpr std::string_view kVMwareTools = "VMwareTools";
inline constexpr std::string_view kVMwareToolsPerformance = "VMwareToolsPerformance";
inline constexpr std::string_view kVCenter = "VCenter";
inline constexpr std::string_view kAWSInventory = "AWSInventory";

class Config {
 public:
  Config() = default;
  Config(CollectionType type, std::string fingerprint, std::optional<Time> timestamp = std::nullopt,
         bool force = false)
      : collectionType_(std::move(type)),
        fingerprint_(std::move(fingerprint)),
        timestamp_(std::move(timestamp)),
        force_(force) {}

  const CollectionType& Type() const { return collectionType_; }
  const std::string& Fingerprint() const { return fingerprint_; }
  const std::optional<Time>& Timestamp() const { return timestamp_; }
  bool Force() const { return force_; }

 private:
  CollectionType collectionType_;
  std::string fingerprint_;
  std::optional<Time> timestamp_;
  bool force_ = false;
};

}  // namespace kavet::collect
