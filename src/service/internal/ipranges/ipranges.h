// Scanned IP range records: one entry of the IP range scanner (a range, or a list of single
// addresses), its scan state and its result counts, as the store returns them. Plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "shared/collect/scanner/ranges/ranges.h"

namespace kavet::ipranges {

// "Scheduled", "InProgress", "Completed", "Stopped" or "Failed".
using Status = std::string;
inline constexpr char kStatusScheduled[] = "Scheduled";
inline constexpr char kStatusInProgress[] = "InProgress";
inline constexpr char kStatusCompleted[] = "Completed";
inline constexpr char kStatusStopped[] = "Stopped";
inline constexpr char kStatusFailed[] = "Failed";

// The header records of the two upload files (the ranges file's first two fields, the
// addresses file's first field), skipped wherever they occur.
inline constexpr std::string_view RangesCSVHeader[] = {"StartIpAddress", "EndIpAddress"};
inline constexpr std::string_view AddressesCSVHeader = "ipAddress";

struct ScannedRange {
  std::string ID;
  std::optional<ranges::IPRange> Range;  // absent for a list of single addresses
  ipranges::Status Status;
  std::string Error;
  std::optional<kavet::Time> LastScanStart;
  std::optional<kavet::Time> LastScanEnd;
};

struct Stats {
  int64_t ResultEntriesCount = 0;  // stored scan results of the entry
  int64_t Successful = 0;
  int64_t AuthFailed = 0;
  int64_t Duplicate = 0;  // duplicates of known machines
};

struct Out {
  std::shared_ptr<ScannedRange> Range;
  std::shared_ptr<ipranges::Stats> Stats;

  std::string ID() const;
  ipranges::Status Status() const;
  std::optional<ranges::IPRange> IPRange() const;
  // A range's address count (End - Start + 1, 0 when End < Start; 4,294,967,296 for the whole
  // space); for an address list, the number of its stored results.
  int64_t Size() const;
};

// A status update's time: absent leaves the stored time unchanged.
struct TimeUpdate {
  std::optional<kavet::Time> Value;
};

}  // namespace kavet::ipranges
