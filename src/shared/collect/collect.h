// Collection metadata handed to the store when a collection is saved: the kind of collection
// (`CollectionType`), the asset's fingerprint, an optional collection time, a force flag and,
// for a collection that ran with too few rights on the guest, the guest's warning.
// The system's callers build it with NewConfig from the type and fingerprint; options may set
// the rest. Kept light: the store's interface header includes it. The collector framework
// itself is in shared/collect/collector.h. Plain values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Non-empty when the collection is partial (the guest's own words on why): the store then
  // keeps what the last complete collection found beside it.
  const std::string& PartialWarning() const { return partialWarning_; }

  // For options.
  void SetTimestamp(std::optional<Time> t) { timestamp_ = std::move(t); }
  void SetForce(bool force) { force_ = force; }
  void SetPartialWarning(std::string warning) { partialWarning_ = std::move(warning); }

 private:
  CollectionType collectionType_;
  std::string fingerprint_;
  std::optional<Time> timestamp_;
  bool force_ = false;
  std::string partialWarning_;
};

// Changes a Config being made by NewConfig.
using Option = std::function<void(Config&)>;

// Marks the collection partial, with the guest's warning as the reason.
inline Option WithPartialWarning(std::string warning) {
  return [w = std::move(warning)](Config& c) { c.SetPartialWarning(w); };
}

// A Config without timestamp and not forced, then the options applied in order.
inline Config NewConfig(CollectionType type, std::string fingerprint,
                        const std::vector<Option>& opts = {}) {
  Config c(std::move(type), std::move(fingerprint));
  for (const Option& o : opts) {
    if (o) o(c);
  }
  return c;
}

}  // namespace kavet::collect
