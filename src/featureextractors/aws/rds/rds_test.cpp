/*
 * Tests the RDS extractor two ways: directly through ExtractFeatures, and through the framework
 * after Register. A script-generated fixture checks all 13 features. Table-driven cases then cover
 * the instance-class table, engine names, the free-storage and memory metric rules, and absent or
 * malformed bodies. The helpers build small JSON bodies: withClass wraps a class name and optional
 * metrics, and series gives a metric series one timestamp per value. Because series stamps are
 * position-based, series built for the same record share instants and merge into the same samples.
 */
#include "featureextractors/aws/rds/rds.h"

#include <gtest/gtest.h>

#include <string>

#include "featureextractors/inventoryrecord_test.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::rds {
namespace {

namespace f = ::kavet::features;
using inventoryrecordtest::Bytes;
using inventoryrecordtest::ErrorOf;
using inventoryrecordtest::FeatureOf;
using inventoryrecordtest::ValueOf;

// When decoding fails, this records a test failure with the decoder's message and returns an empty
// map, so the caller's checks still run against something.
dataitem::FeatureOrErrorMap extractOK(const std::string& json) {
  auto m = ExtractFeatures(Background(), Bytes(json));
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dataitem::FeatureOrErrorMap{};
}

// The Metrics member is written only when metrics is non-empty. So withClass("db.t3.micro") has no
// Metrics key at all, unlike the explicit empty array tested in MetricRules.
std::string withClass(const std::string& cls, const std::string& metrics = "") {
  return R"({"DBInstance":{"DBInstanceClass":")" + cls + R"("})" +
         (metrics.empty() ? "" : R"(,"Metrics":[)" + metrics + "]") + "}";
}

// The value count is the comma count plus one. "0, 5.5e9, 4.2e9" gives n = 3 and stamps at minutes
// 00, 10 and 20 of one hour. Position i of every series gets the same stamp, so values at the same
// position land on the same instant.
std::string series(const std::string& id, const std::string& values) {
  std::string stamps;
  const int n = static_cast<int>(std::count(values.begin(), values.end(), ',')) + 1;
  for (int i = 0; i < n; ++i) {
    // The separating comma is added only before the second and later stamps.
    stamps += Sprintf(R"(%s"2026-12-01T10:%02d:00Z")", i ? "," : "", i * 10);
  }
  return R"({"Id":")" + id + R"(","Timestamps":[)" + stamps + R"(],"Values":[)" + values + "]}";
}

// The fixture's record is checked first feature by feature, then passed through the registered
// extractor, which must wrap everything in a single Database item.
TEST(RDSExtract, MotoInstance) {
  KAVET_RUN_FIXTURE(json, KAVET_SOURCE_DIR "/scripts/fixtures/rds_record.py");
  auto m = extractOK(json);
  ASSERT_EQ(m.size(), 13u);
  EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabaseCoreCount), 2);
  EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabasePhysicalCoreCount), 1);
  EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabaseMemoryBytes), 8589934592);
  EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabaseDiskAllocatedBytes), 107374182400);
  EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabaseDiskFreeBytes), 4200000000);
  EXPECT_EQ(ValueOf<f::DatabaseEngineType>(m, f::kDatabaseEngine), "PostgreSQL");
  EXPECT_EQ(ValueOf<f::DatabasePlatformType>(m, f::kDatabasePlatform), "RDS");
  EXPECT_EQ(ValueOf<std::string>(m, f::kDatabaseName), "db1");
  EXPECT_EQ(ValueOf<std::string>(m, f::kDatabaseGeneratedID),
            "arn:aws:rds:eu-west-3:123456789012:db:db1");
  EXPECT_EQ(ValueOf<std::string>(m, f::kDatabaseEdition), "PostgreSQL");
  // Every entry that holds a feature rather than an error must carry confidence 5 and empty
  // evidence.
  for (const auto& [id, entry] : m) {
    auto [feature, err] = entry->Get();
    if (!feature) continue;
    EXPECT_EQ(feature->Confidence, 5u) << id;
    EXPECT_EQ(feature->Evidence, "") << id;
  }
  // 8 GiB: 4,194,304 KiB free is half of it.
  auto samples = ValueOf<f::ListOf<f::InventoryPerfSample>>(m, f::kInventoryPerfSamples);
  ASSERT_EQ(samples.size(), 3u);
  // The test does not rely on the order samples come back in, so it sorts them by timestamp before
  // indexing.
  std::sort(samples.begin(), samples.end(),
            [](const auto& a, const auto& b) { return a.Timestamp.Before(b.Timestamp); });
  EXPECT_DOUBLE_EQ(samples[0].Metrics.at(f::PerformanceMetric{1}), 50);
  EXPECT_DOUBLE_EQ(samples[0].Metrics.at(f::PerformanceMetric{0}), 12.5);
  EXPECT_DOUBLE_EQ(samples[1].Metrics.at(f::PerformanceMetric{6}), 5.5e9);

  // Register must run before Extract so that RDSDatabase has an extractor to dispatch to.
  Register();
  auto results = Extract(Background(), inventoryrecordtest::RawItem(dataitem::kRDSDatabase, json));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  EXPECT_EQ(results[0]->PDIs()[0]->AssetType, "Database");
  EXPECT_TRUE(results[0]->PDIs()[0]->Features.count("Fingerprint-DatabaseGeneratedID"));
}

TEST(RDSExtract, ClassTable) {
  // The class table must hold exactly 168 classes, so adding or removing a class means updating
  // this count.
  EXPECT_EQ(instanceClassInfoMap().size(), 168u);
  // vcpus is checked against kDatabaseCoreCount. A class with no known physical core count must
  // report a data-missing error for physical cores rather than the 0 stored in its table row.
  const struct {
    std::string cls;
    std::optional<int64_t> cores;  // none: missing
    int64_t vcpus;
    int64_t memory;
  } cases[] = {
      {"db.m5.large", 1, 2, 8589934592},
      {"db.r4.large", 1, 2, 16374562816},  // 15.25 GiB
      {"db.t4g.micro", std::nullopt, 2, 1073741824},
      {"db.c6gd.2xlarge", std::nullopt, 8, 34359738368},
      {"db.r5.large.tpc1.mem2x", 2, 2, 34359738368},
      {"db.x1e.32xlarge", 64, 128, 4191888080896},
      {"db.z1d.3xlarge", 6, 12, 103079215104},
  };
  for (const auto& c : cases) {
    auto m = extractOK(withClass(c.cls));
    if (c.cores) EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabasePhysicalCoreCount), *c.cores) << c.cls;
    else EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(m, f::kDatabasePhysicalCoreCount)));
    EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabaseCoreCount), c.vcpus) << c.cls;
    EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabaseMemoryBytes), c.memory) << c.cls;
  }
  // Look-ups are exact: another case or an unknown family is unsupported.
  for (const std::string cls : {"db.m5.LARGE", "db.m8g.large", "m5.large"}) {
    auto m = extractOK(withClass(cls, series("cpuutilization", "1")));
    const std::string want = "unsupported database instance class \"" + cls + "\"";
    for (auto id : {f::kDatabasePhysicalCoreCount, f::kDatabaseCoreCount, f::kDatabaseMemoryBytes,
                    f::kInventoryPerfSamples}) {
      EXPECT_EQ(ErrorOf(m, id).Message(), want) << id;
    }
  }
}

// Only the exact lowercase names map. Aurora, a capitalised name and mariadb must fail, with the
// raw engine quoted in the message.
TEST(RDSExtract, Engines) {
  const struct {
    std::string engine;
    std::string want;  // empty: unsupported
  } cases[] = {{"mysql", "MySQL"},           {"postgres", "PostgreSQL"},
               {"sqlserver-ee", "SQL Server"}, {"sqlserver-ex", "SQL Server"},
               {"sqlserver-se", "SQL Server"}, {"sqlserver-web", "SQL Server"},
               {"aurora-postgresql", ""},      {"Postgres", ""}, {"mariadb", ""}};
  for (const auto& c : cases) {
    auto m = extractOK(R"({"DBInstance":{"Engine":")" + c.engine + R"("}})");
    if (!c.want.empty()) {
      EXPECT_EQ(ValueOf<f::DatabaseEngineType>(m, f::kDatabaseEngine), c.want);
    } else {
      EXPECT_EQ(ErrorOf(m, f::kDatabaseEngine).Message(),
                "unsupported database engine \"" + c.engine + "\"");
    }
  }
}

TEST(RDSExtract, MetricRules) {
  // Free space: the smallest value above 0.
  auto m = extractOK(withClass("db.t3.micro", series("freestoragespace", "0, 5.5e9, 4.2e9")));
  // The 0 is skipped, and the smaller of 5.5e9 and 4.2e9 gives 4,200,000,000 bytes.
  EXPECT_EQ(ValueOf<int64_t>(m, f::kDatabaseDiskFreeBytes), 4200000000);
  auto zeros = extractOK(withClass("db.t3.micro", series("freestoragespace", "0, 0")));
  // With only zeros no value qualifies, so the feature is missing rather than 0.
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(zeros, f::kDatabaseDiskFreeBytes)));

  // Free memory in KiB on a 1 GiB class: 262,144 KiB free is 75 % used. An ID with capitals
  // is not a known metric: its sample stays empty.
  auto mem = extractOK(withClass("db.t3.micro", series("freememory", "262144") + "," +
                                                    series("CPUUtilization", "1, 2")));
  // There are two samples. Minute 00 holds the freememory point merged with the first
  // CPUUtilization point, and minute 10 holds the second. The capitalised ID adds no metric, yet
  // its instants still create samples. For the memory value, 1 GiB is 1,048,576 KiB, so (1 -
  // 262144/1048576) * 100 = 75.
  auto samples = ValueOf<f::ListOf<f::InventoryPerfSample>>(mem, f::kInventoryPerfSamples);
  ASSERT_EQ(samples.size(), 2u);
  std::sort(samples.begin(), samples.end(),
            [](const auto& a, const auto& b) { return a.Timestamp.Before(b.Timestamp); });
  EXPECT_EQ(samples[0].Metrics.size(), 1u);
  EXPECT_DOUBLE_EQ(samples[0].Metrics.at(f::PerformanceMetric{1}), 75);
  EXPECT_TRUE(samples[1].Metrics.empty());

  // An explicit empty Metrics array counts as no data for both the samples and the free-space
  // feature.
  auto empty = extractOK(R"({"DBInstance":{"DBInstanceClass":"db.t3.micro"},"Metrics":[]})");
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(empty, f::kInventoryPerfSamples)));
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(empty, f::kDatabaseDiskFreeBytes)));
}

TEST(RDSExtract, AbsentInput) {
  // A null body and a record without its class leave every data feature missing, never crash.
  const std::string bodies[] = {
      "null", "{}", R"({"DBInstance":null,"Metrics":[)" + series("freememory", "1") + "]}"};
  for (const std::string& body : bodies) {
    auto m = extractOK(body);
    // All 13 entries exist even without data, and the platform feature needs no input.
    EXPECT_EQ(m.size(), 13u);
    EXPECT_EQ(ValueOf<f::PlatformType>(m, f::kPlatform), "AWS") << body;
    for (auto id : {f::kDatabaseName, f::kDatabaseGeneratedID, f::kDatabaseEngine,
                    f::kDatabaseCoreCount, f::kDatabaseMemoryBytes, f::kInventoryPerfSamples,
                    f::kDatabaseVersion, f::kDatabaseDiskAllocatedBytes}) {
      // Each data feature must be exactly the data-missing error for its own ID, not a decoding
      // error.
      EXPECT_TRUE(IsErr(ErrorOf(m, id), f::NewErrorFeatureDataMissing(id))) << body << " " << id;
    }
  }
  // Through the framework the null body yields no item (no fingerprint) and no failure.
  Register();
  // The recording reporter and mirror catch anything the framework reports, while the null body
  // must still yield one result holding no parsed items.
  auto rep = std::make_shared<testutil::RecordingReporter>();
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  auto results = Extract(testutil::RecordingContext(mirror, rep),
                         inventoryrecordtest::RawItem(dataitem::kRDSDatabase, "null"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->PDIs().empty());

  // AllocatedStorage given as a string fails decoding. rfind at position 0 is a prefix test on the
  // message.
  auto bad = ExtractFeatures(Background(), Bytes(R"({"DBInstance":{"AllocatedStorage":"100"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("unmarshal RDSData: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace kavet::featureextractors::rds
