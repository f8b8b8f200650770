// Collection job records: one collection attempt of a server, vCenter or AWS entity, as the
// collection queues record it and the store keeps it. Plain values without locks.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/format.h"  // Duration
#include "base/time.h"

namespace kavet::collectionjobs {

// "Full", "Performance", "VCenterInventory" or "AWSInventory".
using CollectionMode = std::string;
inline constexpr char kModeFull[] = "Full";
inline constexpr char kModePerformance[] = "Performance";
inline constexpr char kModeVCenterInventory[] = "VCenterInventory";
inline constexpr char kModeAWSInventory[] = "AWSInventory";

// "AuthenticationError", "PartialCollection" or empty. A partial collection is a success
// whose Error holds the guest's warning (it ran with too few rights): its data is kept.
using CollectionErrorType = std::string;
inline constexpr char kAuthenticationError[] = "AuthenticationError";
inline constexpr char kPartialCollection[] = "PartialCollection";

struct Job {
  std::string ID;       // UUID
  std::string AssetID;  // the server, vCenter or AWS entity collected
  CollectionMode Mode;
  std::optional<kavet::Duration> Duration;
  kavet::Time CollectedAt;
  kavet::Error Error;  // nil on success; the warning of a partial collection
  CollectionErrorType ErrorType;

  // A failed attempt: an error that is not a partial collection's warning.
  bool Failed() const { return Error && ErrorType != kPartialCollection; }
  bool Partial() const { return Error && ErrorType == kPartialCollection; }
};

}  // namespace kavet::collectionjobs
