// Asset usage metrics: what a report's assessments add to what was reported before. The VMs
// ever reported, those ever fit for containerization and, per framework and version, the
// highest instance count per VM are kept in the store's metadata rows as JSON; every call reads
// them, extends them and writes them back, and the counts it returns cover only what is new.
// The collector's CollectAssets (van4) turns the results into "vms" and "framework" events.
// Thread safety: no state of its own; concurrent calls are kept apart by the store's
// transactions (each part runs in one).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/features/types.h"

namespace kavet::analytics {

// Stored keys of the two VM lists (the suffix "_van4" is appended when isVAN4 is set).
inline constexpr char kAllReportedVMsIDsKey[] = "analytics_all_reported_vms_ids";
inline constexpr char kReportedVMsFitForContainerizationIDsKey[] =
    "analytics_reported_vms_fit_for_containerization_ids";
// Logged once for a stored value that does not decode; the value then reads as empty.
inline constexpr char kResettingDamagedMetadata[] = "Resetting damaged analytics metadata";

// A framework's major and minor version; versionless when HasVersion is false (both 0 then).
struct PartialVersion {
  uint8_t Major = 0;
  uint8_t Minor = 0;
  bool HasVersion = false;
  friend auto operator<=>(const PartialVersion&, const PartialVersion&) = default;
};

struct Framework {
  std::string Name;
  PartialVersion Version;
  friend auto operator<=>(const Framework&, const Framework&) = default;
};

struct FrameworkMetrics {
  int64_t NewVMs = 0;
  int64_t NewInstances = 0;
  friend bool operator==(const FrameworkMetrics&, const FrameworkMetrics&) = default;
};

struct VMsMetrics {
  int64_t CountNew = 0;
  int64_t CountNewFitContainerization = 0;
  int64_t CountTotal = 0;
  int64_t CountTotalWithGuestData = 0;
  int64_t CountTotalFitContainerization = 0;
  friend bool operator==(const VMsMetrics&, const VMsMetrics&) = default;
};

// The store access the metrics need. A missing key reads as the store's not-found error
// (MetadataKeyNotFoundError).
class metadataReader {
 public:
  virtual ~metadataReader() = default;
  virtual Result<Bytes> Metadata(const Context& ctx, const std::string& key) = 0;
};
class metadataWriter {
 public:
  virtual ~metadataWriter() = default;
  virtual Status SetMetadata(const Context& ctx, const std::string& key, const Bytes& data) = 0;
};
class metadataDB : public metadataReader, public metadataWriter {};

class MetadataDBWithTransaction : public metadataDB {
 public:
  using TxFunc = std::function<Status(MetadataDBWithTransaction& tx)>;
  // fn gets the store bound to one transaction; its error rolls back and is returned.
  virtual Status RunInTransaction(const Context& ctx, const TxFunc& fn) = 0;
};

// The counts of the VM part; both lists are read, extended and written back (also when nothing
// was added). Errors: the store's, other than a missing key; "marshalling reported VM IDs of
// %s: %v"; "storing reported VM IDs of %s: %v".
Result<VMsMetrics> NewVMsMetrics(const Context& ctx, metadataDB& db, bool isVAN4,
                                 const assess::Assessments& assessments);
// NewVMsMetrics with both list updates in one transaction: two reports at once cannot overwrite
// each other's lists, and a failure of the second list leaves the first one as it was.
Result<VMsMetrics> NewVMsMetricsWithTransaction(const Context& ctx, MetadataDBWithTransaction& db,
                                                bool isVAN4,
                                                const assess::Assessments& assessments);

// The frameworks whose VM or instance counts grew, with the growth, computed and stored in one
// transaction; any error rolls the whole framework part back.
Result<std::map<Framework, FrameworkMetrics>> CalculateAllFrameworksMetricsWithTransaction(
    const Context& ctx, MetadataDBWithTransaction& db, bool isVAN4,
    const assess::Assessments& assessments);

// Versionless without a version, with fewer than two segments or with a first or second
// segment outside 0..255; else the first two segments.
PartialVersion toPartialVersion(const features::VersionRef& v);

// "analytics_<name>_<major>_<minor>_reported_vms_and_instances" (or "..._versionless_...")
// and "_van4" when isVAN4 is set.
std::string metadataKey(const Framework& f, bool isVAN4);

}  // namespace kavet::analytics
