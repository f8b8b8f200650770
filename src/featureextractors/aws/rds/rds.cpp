/*
 * Turns an RDS database record into a map of features or per-feature errors; the record is JSON
 * holding an instance, its engine version and CloudWatch results. ExtractFeatures checks the size,
 * decodes the record into Record and runs the dispatch table, where each feature ID has a provider
 * that reads only the Record. Sizing features look the instance class up in g_classes, built from
 * two parallel constant arrays. Performance samples group the metric results by instant with
 * metricpoints and map their IDs through g_metricIDs. fillTables fills all three tables through
 * InitTables, which each public entry calls before reading them.
 */
#include "featureextractors/aws/rds/rds.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "featureextractors/aws/metricpoints.h"
#include "featureextractors/inventoryrecord.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::rds {

// The members of the RDS records that the providers read, in the API's member names.
struct DBInstance {
  // Looked up in g_classes by exact, case-sensitive name for cores, vCPUs and memory.
  std::optional<std::string> DBInstanceClass;
  // Matched exactly against lower-case engine names in engine().
  std::optional<std::string> Engine;
  std::optional<std::string> DBInstanceIdentifier;
  std::optional<std::string> DBInstanceArn;
  // A count of GiB; diskAllocatedBytes multiplies it by kGiB.
  std::optional<int32_t> AllocatedStorage;
};
KAVET_JSON_FIELDS(DBInstance, DBInstanceClass, Engine, DBInstanceIdentifier, DBInstanceArn,
                  AllocatedStorage)

struct DBEngineVersion {
  // This description fills DatabaseVersion, and DBEngineDescription fills DatabaseEdition.
  std::optional<std::string> DBEngineVersionDescription;
  std::optional<std::string> DBEngineDescription;
};
KAVET_JSON_FIELDS(DBEngineVersion, DBEngineVersionDescription, DBEngineDescription)

struct MetricDataResult {
  // IDs are compared with the lower-cased query names. Timestamps[i] pairs with Values[i], and a
  // result whose two lists differ in length is skipped.
  std::optional<std::string> Id;
  std::vector<Time> Timestamps;
  std::vector<double> Values;
};
KAVET_JSON_FIELDS(MetricDataResult, Id, Timestamps, Values)

// A body of JSON null decodes to an empty record: every feature that needs data is missing.
struct Record {
  // Every part is optional or a list, so an absent part still decodes and only its features come
  // out missing.
  std::optional<rds::DBInstance> DBInstance;
  std::optional<rds::DBEngineVersion> DBEngineVersion;
  std::vector<MetricDataResult> Metrics;
};
KAVET_JSON_FIELDS(Record, DBInstance, DBEngineVersion, Metrics)

using features::FeaturePtr;

namespace {

// These numbers are the keys of a sample's metric map; kMemory values are turned into a used share
// before they are stored.
constexpr features::PerformanceMetric kCPU{0};
constexpr features::PerformanceMetric kMemory{1};
constexpr features::PerformanceMetric kDiskRead{2};
constexpr features::PerformanceMetric kDiskWrite{3};
constexpr features::PerformanceMetric kNetworkIngress{4};
constexpr features::PerformanceMetric kNetworkEgress{5};
constexpr features::PerformanceMetric kDatabaseFreeStorageSpace{6};

// 2^30 = 1073741824 bytes.
constexpr int64_t kGiB = int64_t{1} << 30;

// The class names and their capacities, walked in step (the two lists have equal length).
constexpr std::string_view kInstanceClassNames[] = {
    // db.t4g
    "db.t4g.micro", "db.t4g.small", "db.t4g.medium", "db.t4g.large", "db.t4g.xlarge",
    "db.t4g.2xlarge",
    // db.t3
    "db.t3.micro", "db.t3.small", "db.t3.medium", "db.t3.large", "db.t3.xlarge",
    "db.t3.2xlarge",
    // db.t2
    "db.t2.micro", "db.t2.small", "db.t2.medium", "db.t2.large", "db.t2.xlarge",
    "db.t2.2xlarge",
    // db.m7g
    "db.m7g.large", "db.m7g.xlarge", "db.m7g.2xlarge", "db.m7g.4xlarge", "db.m7g.8xlarge",
    "db.m7g.12xlarge", "db.m7g.16xlarge",
    // db.m6i
    "db.m6i.large", "db.m6i.xlarge", "db.m6i.2xlarge", "db.m6i.4xlarge", "db.m6i.8xlarge",
    "db.m6i.12xlarge", "db.m6i.16xlarge", "db.m6i.24xlarge", "db.m6i.32xlarge",
    // db.m6g
    "db.m6g.large", "db.m6g.xlarge", "db.m6g.2xlarge", "db.m6g.4xlarge", "db.m6g.8xlarge",
    "db.m6g.12xlarge", "db.m6g.16xlarge",
    // db.m5
    "db.m5.large", "db.m5.xlarge", "db.m5.2xlarge", "db.m5.4xlarge", "db.m5.8xlarge",
    "db.m5.12xlarge", "db.m5.16xlarge", "db.m5.24xlarge",
    // db.m5d
    "db.m5d.large", "db.m5d.xlarge", "db.m5d.2xlarge", "db.m5d.4xlarge", "db.m5d.8xlarge",
    "db.m5d.12xlarge", "db.m5d.16xlarge", "db.m5d.24xlarge",
    // db.m4
    "db.m4.large", "db.m4.xlarge", "db.m4.2xlarge", "db.m4.4xlarge", "db.m4.10xlarge",
    "db.m4.16xlarge",
    // db.c6gd
    "db.c6gd.medium", "db.c6gd.large", "db.c6gd.xlarge", "db.c6gd.2xlarge", "db.c6gd.4xlarge",
    "db.c6gd.8xlarge", "db.c6gd.12xlarge", "db.c6gd.16xlarge",
    // db.r7g
    "db.r7g.large", "db.r7g.xlarge", "db.r7g.2xlarge", "db.r7g.4xlarge", "db.r7g.8xlarge",
    "db.r7g.12xlarge", "db.r7g.16xlarge",
    // db.r6i
    "db.r6i.large", "db.r6i.xlarge", "db.r6i.2xlarge", "db.r6i.4xlarge", "db.r6i.8xlarge",
    "db.r6i.12xlarge", "db.r6i.16xlarge", "db.r6i.24xlarge", "db.r6i.32xlarge",
    // db.r6g
    "db.r6g.large", "db.r6g.xlarge", "db.r6g.2xlarge", "db.r6g.4xlarge", "db.r6g.8xlarge",
    "db.r6g.12xlarge", "db.r6g.16xlarge",
    // db.r5
    "db.r5.large", "db.r5.xlarge", "db.r5.2xlarge", "db.r5.4xlarge", "db.r5.8xlarge",
    "db.r5.12xlarge", "db.r5.16xlarge", "db.r5.24xlarge", "db.r5.large.tpc1.mem2x",
    "db.r5.xlarge.tpc2.mem2x", "db.r5.xlarge.tpc2.mem4x", "db.r5.2xlarge.tpc1.mem2x",
    "db.r5.2xlarge.tpc2.mem4x", "db.r5.2xlarge.tpc2.mem8x", "db.r5.4xlarge.tpc2.mem2x",
    "db.r5.4xlarge.tpc2.mem3x", "db.r5.4xlarge.tpc2.mem4x", "db.r5.6xlarge.tpc2.mem4x",
    "db.r5.8xlarge.tpc2.mem3x", "db.r5.12xlarge.tpc2.mem2x",
    // db.r5b
    "db.r5b.large", "db.r5b.xlarge", "db.r5b.2xlarge", "db.r5b.4xlarge", "db.r5b.8xlarge",
    "db.r5b.12xlarge", "db.r5b.16xlarge", "db.r5b.24xlarge",
    // db.r5d
    "db.r5d.large", "db.r5d.xlarge", "db.r5d.2xlarge", "db.r5d.4xlarge", "db.r5d.8xlarge",
    "db.r5d.12xlarge", "db.r5d.16xlarge", "db.r5d.24xlarge",
    // db.r4
    "db.r4.large", "db.r4.xlarge", "db.r4.2xlarge", "db.r4.4xlarge", "db.r4.8xlarge",
    "db.r4.16xlarge",
    // db.x2iedn
    "db.x2iedn.xlarge", "db.x2iedn.2xlarge", "db.x2iedn.4xlarge", "db.x2iedn.8xlarge",
    "db.x2iedn.16xlarge", "db.x2iedn.24xlarge", "db.x2iedn.32xlarge",
    // db.x2idn
    "db.x2idn.16xlarge", "db.x2idn.24xlarge", "db.x2idn.32xlarge",
    // db.x2g
    "db.x2g.medium", "db.x2g.large", "db.x2g.xlarge", "db.x2g.2xlarge", "db.x2g.4xlarge",
    "db.x2g.8xlarge", "db.x2g.12xlarge", "db.x2g.16xlarge",
    // db.x1e
    "db.x1e.xlarge", "db.x1e.2xlarge", "db.x1e.4xlarge", "db.x1e.8xlarge", "db.x1e.16xlarge",
    "db.x1e.32xlarge",
    // db.x1
    "db.x1.16xlarge", "db.x1.32xlarge",
    // db.z1d
    "db.z1d.large", "db.z1d.xlarge", "db.z1d.2xlarge", "db.z1d.3xlarge", "db.z1d.6xlarge",
    "db.z1d.12xlarge",
};
// Row i describes kInstanceClassNames[i]. The static_assert below checks only the counts, so a
// name and its row must go in at the same position, or every later class gets its neighbour's
// figures.
constexpr instanceClassInfo kInstanceClassInfos[] = {
    // db.t4g
    {0, 2, 1.0}, {0, 2, 2.0}, {0, 2, 4.0}, {0, 2, 8.0}, {0, 4, 16.0}, {0, 8, 32.0},
    // db.t3
    {1, 2, 1.0}, {1, 2, 2.0}, {1, 2, 4.0}, {1, 2, 8.0}, {2, 4, 16.0}, {4, 8, 32.0},
    // db.t2
    {1, 1, 1.0}, {1, 1, 2.0}, {2, 2, 4.0}, {2, 2, 8.0}, {4, 4, 16.0}, {8, 8, 32.0},
    // db.m7g
    {0, 2, 8.0}, {0, 4, 16.0}, {0, 8, 32.0}, {0, 16, 64.0}, {0, 32, 128.0}, {0, 48, 192.0},
    {0, 64, 256.0},
    // db.m6i
    {0, 2, 8.0}, {0, 4, 16.0}, {0, 8, 32.0}, {0, 16, 64.0}, {0, 32, 128.0}, {0, 48, 192.0},
    {0, 64, 256.0}, {0, 96, 384.0}, {0, 128, 512.0},
    // db.m6g
    {0, 2, 8.0}, {0, 4, 16.0}, {0, 8, 32.0}, {0, 16, 64.0}, {0, 32, 128.0}, {0, 48, 192.0},
    {0, 64, 256.0},
    // db.m5
    {1, 2, 8.0}, {2, 4, 16.0}, {4, 8, 32.0}, {8, 16, 64.0}, {16, 32, 128.0}, {24, 48, 192.0},
    {32, 64, 256.0}, {48, 96, 384.0},
    // db.m5d
    {0, 2, 8.0}, {0, 4, 16.0}, {0, 8, 32.0}, {0, 16, 64.0}, {0, 32, 128.0}, {0, 48, 192.0},
    {0, 64, 256.0}, {0, 96, 384.0},
    // db.m4
    {1, 2, 8.0}, {2, 4, 16.0}, {4, 8, 32.0}, {8, 16, 64.0}, {20, 40, 160.0}, {32, 64, 256.0},
    // db.c6gd
    {0, 1, 2.0}, {0, 2, 4.0}, {0, 4, 8.0}, {0, 8, 32.0}, {0, 16, 64.0}, {0, 32, 128.0},
    {0, 48, 192.0}, {0, 64, 256.0},
    // db.r7g
    {0, 2, 16.0}, {0, 4, 32.0}, {0, 8, 64.0}, {0, 16, 128.0}, {0, 32, 256.0}, {0, 48, 384.0},
    {0, 64, 512.0},
    // db.r6i
    {0, 2, 16.0}, {0, 4, 32.0}, {0, 8, 64.0}, {0, 16, 128.0}, {0, 32, 256.0}, {0, 48, 384.0},
    {0, 64, 512.0}, {0, 96, 768.0}, {0, 128, 1024.0},
    // db.r6g
    {0, 2, 16.0}, {0, 4, 32.0}, {0, 8, 64.0}, {0, 16, 128.0}, {0, 32, 256.0}, {0, 48, 384.0},
    {0, 64, 512.0},
    // db.r5
    {1, 2, 16.0}, {2, 4, 32.0}, {4, 8, 64.0}, {8, 16, 128.0}, {16, 32, 256.0}, {24, 48, 384.0},
    {32, 64, 512.0}, {48, 96, 768.0}, {2, 2, 32.0}, {2, 4, 64.0}, {2, 4, 128.0}, {8, 8, 128.0},
    {4, 8, 256.0}, {4, 8, 512.0}, {8, 16, 256.0}, {8, 16, 384.0}, {8, 16, 512.0},
    {12, 24, 768.0}, {16, 32, 768.0}, {24, 48, 768.0},
    // db.r5b
    {0, 2, 16.0}, {0, 4, 32.0}, {0, 8, 64.0}, {0, 16, 128.0}, {0, 32, 256.0}, {0, 48, 384.0},
    {0, 64, 512.0}, {0, 96, 768.0},
    // db.r5d
    {0, 2, 16.0}, {0, 4, 32.0}, {0, 8, 64.0}, {0, 16, 128.0}, {0, 32, 256.0}, {0, 48, 384.0},
    {0, 64, 512.0}, {0, 96, 768.0},
    // db.r4
    {1, 2, 15.25}, {2, 4, 30.5}, {4, 8, 61.0}, {8, 16, 122.0}, {16, 32, 244.0}, {32, 64, 488.0},
    // db.x2iedn
    {0, 4, 128.0}, {0, 8, 256.0}, {0, 16, 512.0}, {0, 32, 1024.0}, {0, 64, 2048.0},
    {0, 96, 3072.0}, {0, 128, 4096.0},
    // db.x2idn
    {0, 64, 1024.0}, {0, 96, 1536.0}, {0, 128, 2048.0},
    // db.x2g
    {0, 1, 16.0}, {0, 2, 32.0}, {0, 4, 64.0}, {0, 8, 128.0}, {0, 16, 256.0}, {0, 32, 512.0},
    {0, 48, 768.0}, {0, 64, 1024.0},
    // db.x1e
    {2, 4, 122.0}, {4, 8, 244.0}, {8, 16, 488.0}, {16, 32, 976.0}, {32, 64, 1952.0},
    {64, 128, 3904.0},
    // db.x1
    {32, 64, 976.0}, {64, 128, 1952.0},
    // db.z1d
    {1, 2, 16.0}, {2, 4, 32.0}, {4, 8, 64.0}, {6, 12, 96.0}, {12, 24, 192.0}, {24, 48, 384.0},
};
static_assert(std::size(kInstanceClassNames) == std::size(kInstanceClassInfos));

// The RDS metric query names, lower-cased as the metric IDs carry them.
constexpr std::string_view kFreeStorageSpaceID = "freestoragespace";
constexpr std::string_view kFreeMemoryID = "freememory";

// Maps each class name to its row; fillTables builds it from the two arrays.
InstanceClassInfoMap g_classes;
DispatchTableMap g_dispatch;
// Pairs each lower-case query name with its metric; perfSamples scans all seven pairs linearly for
// each distinct ID.
std::vector<std::pair<std::string, features::PerformanceMetric>> g_metricIDs;

// Every RDS feature carries empty evidence and confidence 5.
FeaturePtr newFeature(features::AnyValue value) {
  return inventoryrecord::NewFeature(std::move(value), "", 5);
}

Error missing(std::string_view feature) { return features::NewErrorFeatureDataMissing(feature); }

// Lower-cases ASCII letters only and leaves every other byte, so "FreeStorageSpace" becomes
// "freestoragespace".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The class row, or the feature's error: missing without a class name, unsupported for a name
// outside the table.
Result<const instanceClassInfo*> instanceClass(const Record& d, std::string_view feature) {
  // A missing instance or class name is missing data, named after the asking feature so each
  // sizing feature reports its own.
  if (!d.DBInstance || !d.DBInstance->DBInstanceClass) return missing(feature);
  const std::string& name = *d.DBInstance->DBInstanceClass;
  auto it = g_classes.find(name);
  // The lookup is exact, so "DB.T3.MICRO" or an unlisted class fails as unsupported instead of
  // missing.
  if (it == g_classes.end()) return Errorf("unsupported database instance class %q", name);
  return &it->second;
}

int64_t memoryBytesOf(const instanceClassInfo& c) {
  // The product is truncated toward zero; a memoryGiB of 15.25 gives 15.25 × 1073741824 =
  // 16374562816 bytes.
  return static_cast<int64_t>(c.memoryGiB * static_cast<double>(kGiB));
}

std::string printResult(const MetricDataResult& m) {
  // Shows only the quoted ID, or <nil>, and the two list lengths, which keeps warning lines short
  // for long series.
  return Sprintf("{Id:%s Timestamps:%d Values:%d}", m.Id ? Sprintf("%q", *m.Id) : "<nil>",
                 m.Timestamps.size(), m.Values.size());
}

// Needs no data, so even a record decoded from null yields the AWS platform.
Result<FeaturePtr> platform(const Context&, const Record&) {
  return newFeature(features::kPlatformAWS);
}

Result<FeaturePtr> databasePlatform(const Context&, const Record&) {
  return newFeature(features::kDatabasePlatformRDS);
}

// Only these exact lower-case engine names map; any other value, including another case, fails as
// unsupported with the name quoted.
Result<FeaturePtr> engine(const Context&, const Record& d) {
  if (!d.DBInstance || !d.DBInstance->Engine) return missing(features::kDatabaseEngine);
  const std::string& e = *d.DBInstance->Engine;
  if (e == "mysql") return newFeature(features::DatabaseEngineType("MySQL"));
  if (e == "postgres") return newFeature(features::DatabaseEngineType("PostgreSQL"));
  // The four SQL Server editions share one engine type.
  if (e == "sqlserver-ee" || e == "sqlserver-ex" || e == "sqlserver-se" || e == "sqlserver-web") {
    return newFeature(features::DatabaseEngineType("SQL Server"));
  }
  return Errorf("unsupported database engine %q", e);
}

// Builds a provider for one optional text member of DBInstance, chosen by the pointer to member
// Member. The feature ID is captured for the missing error, and the text becomes the value.
template <auto Member>
featureProvider instanceText(std::string_view feature) {
  return [feature](const Context&, const Record& d) -> Result<FeaturePtr> {
    if (!d.DBInstance || !((*d.DBInstance).*Member)) return missing(feature);
    return newFeature(*((*d.DBInstance).*Member));
  };
}

// Same as instanceText, for members of DBEngineVersion.
template <auto Member>
featureProvider engineVersionText(std::string_view feature) {
  return [feature](const Context&, const Record& d) -> Result<FeaturePtr> {
    if (!d.DBEngineVersion || !((*d.DBEngineVersion).*Member)) return missing(feature);
    return newFeature(*((*d.DBEngineVersion).*Member));
  };
}

Result<FeaturePtr> diskAllocatedBytes(const Context&, const Record& d) {
  if (!d.DBInstance || !d.DBInstance->AllocatedStorage) {
    return missing(features::kDatabaseDiskAllocatedBytes);
  }
  // The int32 count is widened before the multiply, so even the int32 maximum times 2^30 fits; 20
  // GiB gives 21474836480 bytes.
  return newFeature(int64_t{*d.DBInstance->AllocatedStorage} * kGiB);
}

Result<FeaturePtr> diskFreeBytes(const Context&, const Record& d) {
  // Only the first result with the exact ID "freestoragespace" is read; a later one with the same
  // ID is ignored.
  const MetricDataResult* series = nullptr;
  for (const MetricDataResult& m : d.Metrics) {
    if (m.Id && *m.Id == kFreeStorageSpaceID) {
      series = &m;
      break;
    }
  }
  if (!series) return missing(features::kDatabaseDiskFreeBytes);
  std::optional<double> smallest;
  for (double v : series->Values) {
    // The smallest positive value wins. Zero and negative values are passed over, and so is NaN,
    // because every comparison with it is false; values 5e9, 0, 3e9 give 3e9. If none is positive,
    // the feature is missing.
    if (v > 0 && (!smallest || v < *smallest)) smallest = v;
  }
  if (!smallest) return missing(features::kDatabaseDiskFreeBytes);
  // Beyond the 64-bit range there is no byte count to give; such a value is not a real series.
  if (*smallest >= 9.2233720368547758e18) return missing(features::kDatabaseDiskFreeBytes);
  // The bound above is 2^63, so any value passed here lies below it; the cast drops any fraction.
  return newFeature(static_cast<int64_t>(*smallest));
}

Result<FeaturePtr> physicalCoreCount(const Context&, const Record& d) {
  auto c = instanceClass(d, features::kDatabasePhysicalCoreCount);
  if (!c) return c.error();
  // A zero core count in the row counts as missing data rather than a count of 0.
  if ((*c)->coreCount == 0) return missing(features::kDatabasePhysicalCoreCount);
  return newFeature((*c)->coreCount);
}

Result<FeaturePtr> coreCount(const Context&, const Record& d) {
  auto c = instanceClass(d, features::kDatabaseCoreCount);
  if (!c) return c.error();
  // This feature reports the class's vCPU figure.
  return newFeature((*c)->vCPU);
}

Result<FeaturePtr> memoryBytes(const Context&, const Record& d) {
  auto c = instanceClass(d, features::kDatabaseMemoryBytes);
  if (!c) return c.error();
  return newFeature(memoryBytesOf(**c));
}

Result<FeaturePtr> perfSamples(const Context& ctx, const Record& d) {
  // An empty Metrics list makes the samples missing before the class is checked.
  if (d.Metrics.empty()) return missing(features::kInventoryPerfSamples);
  // Without a class name there is no total memory to relate the free memory to.
  auto c = instanceClass(d, features::kInventoryPerfSamples);
  // An unlisted or absent class fails the whole sample list, even for series such as CPU that need
  // no total.
  if (!c) return c.error();
  const double total = static_cast<double>(memoryBytesOf(**c));
  // Warnings below go to the context's logger under the extra name perfSamples.
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("perfSamples");

  // The distinct IDs in byte order, each looked up once.
  const std::vector<std::string_view> ids = metricpoints::DistinctIDs(d.Metrics);
  // metricOf[i] holds the metric for ids[i], or nullopt. The match is exact, so an ID must be the
  // whole lower-cased query name, such as "cpuutilization".
  std::vector<std::optional<features::PerformanceMetric>> metricOf(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    for (const auto& [metricID, metric] : g_metricIDs) {
      if (ids[i] == metricID) {
        metricOf[i] = metric;
        break;
      }
    }
  }

  const auto points = metricpoints::ByInstant(
      d.Metrics, ids, [&](const MetricDataResult& m, metricpoints::Skip why) {
        log.Warning(
            Sprintf(why == metricpoints::Skip::kNoID
                        ? "metric id is nil, skipping: %v"
                        : "metric timestamps and values have different lengths, skipping: %v",
                    printResult(m)));
      });
  auto out = features::ListOf<features::InventoryPerfSample>::Empty();
  out.reserve(points.size());
  for (const metricpoints::AtInstant& at : points) {
    features::InventoryPerfSample sample{at.time, features::PerformanceMetrics::Empty()};
    for (const auto& [rank, value] : at.values) {
      // An unknown ID is logged once per value at each instant and leaves no entry.
      if (!metricOf[rank]) {
        log.Warning(Sprintf("unsupported metric id %q, skipping: %v", ids[rank], value));
        continue;
      }
      const features::PerformanceMetric metric = *metricOf[rank];
      // FreeMemory comes in units of 1,024 bytes; the sample holds the share in use.
      sample.Metrics.insert_or_assign(metric, metric == kMemory ? 100 * (1 - 1024 * value / total)
                                                                : value);
    }
    // An instant whose IDs were all unknown still adds a sample, with no metrics.
    out.push_back(std::move(sample));
  }
  return newFeature(std::move(out));
}

// Fills the class map, the metric IDs and the dispatch table; InitTables runs it through FillOnce.
void fillTables() {
  for (size_t i = 0; i < std::size(kInstanceClassNames); ++i) {
    g_classes.emplace(std::string(kInstanceClassNames[i]), kInstanceClassInfos[i]);
  }
  for (const auto& [name, metric] :
       std::initializer_list<std::pair<std::string_view, features::PerformanceMetric>>{
           {"CPUUtilization", kCPU},
           {"NetworkReceiveThroughput", kNetworkIngress},
           {"NetworkTransmitThroughput", kNetworkEgress},
           {"ReadIOPS", kDiskRead},
           {"WriteIOPS", kDiskWrite},
           {"FreeMemory", kMemory},
           {"FreeStorageSpace", kDatabaseFreeStorageSpace}}) {
    // Stored lower-cased to match the metric IDs, which carry the query names that way.
    g_metricIDs.emplace_back(lower(name), metric);
  }
  // Pairs each feature ID with its provider; FillTable loads them into g_dispatch, and
  // ExtractFeatures runs that table through RunTable.
  const std::pair<std::string_view, featureProvider> rows[] = {
      {features::kPlatform, platform},
      {features::kInventoryPerfSamples, perfSamples},
      {features::kDatabasePlatform, databasePlatform},
      {features::kDatabaseEngine, engine},
      {features::kDatabaseName,
       instanceText<&rds::DBInstance::DBInstanceIdentifier>(features::kDatabaseName)},
      {features::kDatabaseGeneratedID,
       instanceText<&rds::DBInstance::DBInstanceArn>(features::kDatabaseGeneratedID)},
      {features::kDatabaseVersion,
       engineVersionText<&rds::DBEngineVersion::DBEngineVersionDescription>(
           features::kDatabaseVersion)},
      {features::kDatabaseEdition,
       engineVersionText<&rds::DBEngineVersion::DBEngineDescription>(features::kDatabaseEdition)},
      {features::kDatabaseDiskAllocatedBytes, diskAllocatedBytes},
      {features::kDatabaseDiskFreeBytes, diskFreeBytes},
      {features::kDatabasePhysicalCoreCount, physicalCoreCount},
      {features::kDatabaseCoreCount, coreCount},
      {features::kDatabaseMemoryBytes, memoryBytes},
  };
  inventoryrecord::FillTable(g_dispatch, rows);
}

}  // namespace

// Every entry that reads a table calls this first, so callers need no separate setup.
void InitTables() { inventoryrecord::FillOnce<fillTables>(); }

const DispatchTableMap& DispatchTable() {
  InitTables();
  return g_dispatch;
}

const InstanceClassInfoMap& instanceClassInfoMap() {
  InitTables();
  return g_classes;
}

Result<dataitem::FeatureOrErrorMap> ExtractFeatures(const Context& ctx,
                                                    std::span<const uint8_t> data) {
  // The size is checked on the raw bytes before any decoding.
  if (Status st = inventoryrecord::CheckRecordSize(dataitem::kRDSDatabase, data); !st) {
    return st.error();
  }
  Record d;
  if (Status st = FromJSON(inventoryrecord::AsText(data), d); !st) {
    // A decode failure fails the whole record, prefixed "unmarshal RDSData".
    return Errorf("unmarshal RDSData: %v", st.error());
  }
  // Providers receive a context whose logger is named RDSExtractor, under which perfSamples adds
  // its own name.
  const Context pctx = applogger::NewContext(
      ctx, applogger::FromContextOrDiscard(ctx).WithName("RDSExtractor"));
  return inventoryrecord::RunTable(DispatchTable(), pctx, d);
}

Status extract(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  // Hands the features, or the whole-record error, to AddRecordPDI, which fills result.
  return inventoryrecord::AddRecordPDI(rdi, ExtractFeatures(ctx, rdi.Data), result);
}

void Register() {
  InitTables();
  // Registered under kRDSDatabase, so the framework routes RDS items to extract.
  RegisterFeatureExtractor(dataitem::kRDSDatabase, kExtractorName, extract);
}

}  // namespace kavet::featureextractors::rds
