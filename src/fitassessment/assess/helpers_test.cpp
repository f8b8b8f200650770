/*
 * Tests the shared evaluator helpers against a fake getter built from a map of feature IDs to
 * values. Each test feeds chosen values through one helper and compares the whole RuleResult, or
 * the Result and its error, with the expected form. The tests cover the limit checks, the
 * nearest-rank percentile, the sample window, the resource-usage and driver outcomes, the
 * map-entry combination and the version constant parser.
 */
#include "fitassessment/assess/helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"

namespace kavet::assess {
namespace {

using features::AnyValue;
using features::FakeValueMapFeatureGetter;
using features::InventoryPerfSample;
using features::PerformanceMetric;

// A fake getter whose features are exactly the given values; the failure cases rely on a feature
// missing from the map being unreadable.
FakeValueMapFeatureGetter Getter(std::map<features::FeatureID, AnyValue, std::less<>> values) {
  return FakeValueMapFeatureGetter(std::move(values));
}

// Expected results are built positionally as IsMatched, Error, Evidence.
RuleResult Matched(std::vector<std::string> evidence) {
  return RuleResult{true, "", std::move(evidence)};
}
RuleResult Failed(std::string error) { return RuleResult{false, std::move(error), {}}; }

TEST(LimitHelpersTest, CPUCountAndMemorySize) {
  auto cpus = [](int32_t n) { return Getter({{"LogicalCPUCount", AnyValue(n)}}); };
  // A count equal to the limit is not matched; a count one above it is.
  EXPECT_EQ(evalMaxCPUCount(Background(), cpus(8), 8), RuleResult{});
  EXPECT_EQ(evalMaxCPUCount(Background(), cpus(9), 8), Matched({"9 CPUs detected."}));

  auto ram = [](int64_t n) { return Getter({{"RAMSize", AnyValue(n)}}); };
  constexpr int64_t k32GiB = 34359738368;
  EXPECT_EQ(evalMaxMemorySize(Background(), ram(k32GiB), k32GiB), RuleResult{});
  // One byte over 32 GiB still prints as 32 GiB in binary units.
  EXPECT_EQ(evalMaxMemorySize(Background(), ram(k32GiB + 1), k32GiB),
            Matched({"Memory size is 32 GiB"}));

  // Unreadable features give the failed form with the read error's text.
  RuleResult missing = evalMaxCPUCount(Background(), Getter({}), 8);
  EXPECT_FALSE(missing.IsMatched);
  EXPECT_NE(missing.Error, "");
  EXPECT_TRUE(missing.Evidence.empty());
  RuleResult wrongType =
      evalMaxMemorySize(Background(), Getter({{"RAMSize", AnyValue(std::string("lots"))}}), k32GiB);
  EXPECT_FALSE(wrongType.IsMatched);
  // A value of the wrong type fails with a message that names the expected int64 type.
  EXPECT_NE(wrongType.Error.find("int64"), std::string::npos) << wrongType.Error;
  RuleResult failing = evalMaxCPUCount(
      Background(), Getter({{"LogicalCPUCount", AnyValue::OfError(NewError("source broke"))}}), 8);
  // A feature whose value is an error fails with exactly that error's text.
  EXPECT_EQ(failing, Failed("source broke"));
}

// {5, 1, 3} sorts to {1, 3, 5}. At 0.95, ceil(2.85) = 3 gives 5; at 0.34, ceil(1.02) = 2 gives 3;
// at 0.01, ceil(0.03) = 1 gives 1. Seven values at 0.95 give ceil(6.65) = 7, the largest.
TEST(PercentileTest, NearestRank) {
  struct Case {
    std::vector<double> values;
    double p;
    double want;
  } cases[] = {
      {{5, 1, 3}, 0.95, 5},
      {{5, 1, 3}, 0.34, 3},  // position 2
      {{5, 1, 3}, 1, 5},
      {{5, 1, 3}, 0.01, 1},
      {{4, 2, 6, 1, 7, 3, 5}, 0.95, 7},  // 7 values: the largest
      {{}, 0, 0},                        // filled below: 20 values
  };
  // The 20-value case is filled with 20 down to 1, so the sort does real work; 0.95 gives rank 19,
  // which is the value 19.
  cases[5].values.clear();
  for (int i = 20; i >= 1; --i) cases[5].values.push_back(i);
  cases[5].p = 0.95;
  cases[5].want = 19;  // the 19th smallest
  for (Case& c : cases) {
    auto got = calcPercentile(c.values, c.p);
    ASSERT_TRUE(got.has_value()) << c.p;
    EXPECT_EQ(*got, c.want) << c.p;
  }
  // Sorted in place.
  std::vector<double> v{3, 1, 2};
  // 0.5 over three values gives rank 2, and the vector is expected to be left sorted.
  ASSERT_TRUE(calcPercentile(v, 0.5).has_value());
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3}));

  // Zero is out of range along with negative and above-one values, because the range is open at 0.
  for (double p : {0.0, -0.5, 1.5}) {
    std::vector<double> values{5, 1, 3};
    auto got = calcPercentile(values, p);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_TRUE(IsErr(got.error(), NewOutOfRangePercentileError(p))) << p;
    // The error matches only an error with the same percentile, not one 0.25 away.
    EXPECT_FALSE(IsErr(got.error(), NewOutOfRangePercentileError(p + 0.25))) << p;
  }
  std::vector<double> values{1};
  // The message prints the percentile with two decimals.
  EXPECT_EQ(calcPercentile(values, 1.5).error().Message(),
            "percentile must be between 0 and 1, got 1.50");
  std::vector<double> none;
  // An empty list fails with the shared errNoSamples error and its fixed text.
  auto empty = calcPercentile(none, 0.95);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(IsErr(empty.error(), errNoSamples()));
  EXPECT_EQ(empty.error().Message(), "no samples found");
}

// Builds a sample at time t that holds each metric number with its value.
InventoryPerfSample Sample(Time t, std::map<int64_t, double> metrics) {
  InventoryPerfSample s;
  s.Timestamp = t;
  for (const auto& [m, v] : metrics) s.Metrics.emplace(PerformanceMetric{m}, v);
  return s;
}

TEST(PerfSamplesTest, LatestAndWindow) {
  const PerformanceMetric cpu{0};
  // Times in March 2024 at the given day and hour; a non-zero offset gives an unnamed zone with
  // that offset.
  auto at = [](int day, int hour, int offset = 0) {
    return Time::FromDate(2024, 3, day, hour, 0, 0, 0, offset, offset ? "" : "UTC");
  };
  // The latest CPU sample is at 10 March 12:00, so a 7-day window has its cutoff at 3 March 12:00.
  PerfSamples samples{
      // Exactly at the cutoff: left out.
      Sample(at(3, 12), {{0, 1}}),
      Sample(at(3, 13), {{0, 2}}),
      // The latest.
      Sample(at(10, 12), {{0, 3}}),
      // Later, but without the metric.
      Sample(at(11, 0), {{1, 4}}),
      Sample(at(9, 0), {{0, 5}}),
  };
  auto latest = getLatestPerfSampleTimestamp(samples, cpu);
  ASSERT_TRUE(latest.has_value());
  EXPECT_TRUE(latest->Equal(at(10, 12)));
  // A metric that no sample carries has no latest timestamp, and its window is empty.
  EXPECT_FALSE(getLatestPerfSampleTimestamp(samples, PerformanceMetric{7}).has_value());
  EXPECT_TRUE(filterVSpherePerfSamples(samples, 7, PerformanceMetric{7}).empty());

  PerfSamples kept = filterVSpherePerfSamples(samples, 7, cpu);
  std::vector<double> values;
  for (const auto& s : kept) values.push_back(s.Metrics.at(cpu));
  // The 3 March 12:00 sample sits exactly on the cutoff and the 11 March sample lacks the metric,
  // leaving 2, 3 and 5 in input order.
  EXPECT_EQ(values, (std::vector<double>{2, 3, 5}));  // input order

  // Equal timestamps: the first stays (same instant shown in another zone).
  PerfSamples equal{Sample(at(10, 12), {{0, 1}}), Sample(at(10, 14, 7200), {{0, 2}})};
  // 10 March 14:00 at +7200 seconds is 12:00 UTC, the same instant, so the first sample's UTC
  // timestamp stays the latest.
  latest = getLatestPerfSampleTimestamp(equal, cpu);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->OffsetSeconds(), 0);

  // Calendar days in the latest sample's own zone: from 31 March 12:00 back one day is
  // 30 March 12:00, and from 1 March back one day is 29 February (a leap year).
  PerfSamples leap{Sample(Time::FromDate(2024, 2, 29, 12, 0, 0, 0), {{0, 1}}),
                   Sample(Time::FromDate(2024, 2, 29, 12, 0, 1, 0), {{0, 2}}),
                   Sample(Time::FromDate(2024, 3, 1, 12, 0, 0, 0), {{0, 3}})};
  // The latest is 1 March 12:00, and one day back is 29 February 12:00. The sample exactly at
  // 12:00:00 is dropped; the ones at 12:00:01 and 1 March are kept.
  EXPECT_EQ(filterVSpherePerfSamples(leap, 1, cpu).size(), 2u);
}

TEST(ResourceUsageTest, Outcomes) {
  const PerformanceMetric cpu{0};
  auto getter = [](PerfSamples s) {
    return Getter({{"InventoryPerfSamples", AnyValue(features::ListOf<InventoryPerfSample>(s))}});
  };
  // Twenty samples on 10 March, at hour i with value 4.5 * i, running from 4.5 to 90; at 0.95 the
  // 19th value is 85.5.
  PerfSamples samples;
  for (int i = 1; i <= 20; ++i) {
    samples.push_back(Sample(Time::FromDate(2024, 3, 10, i, 0, 0, 0), {{0, double(i) * 4.5}}));
  }
  // The 19th of 20 values: 85.5.
  EXPECT_EQ(evalVSphereResourceUsage(Background(), getter(samples), 7, cpu, 80.2083, 0.95),
            Matched({"The resource reached 85.50%, in the past 7 days"}));
  // 85.5 is not above a limit of 85.5, so the result is empty.
  EXPECT_EQ(evalVSphereResourceUsage(Background(), getter(samples), 7, cpu, 85.5, 0.95),
            RuleResult{});
  // A percentile of 2 fails with the range error's text.
  EXPECT_EQ(evalVSphereResourceUsage(Background(), getter(samples), 7, cpu, 50, 2),
            Failed("percentile must be between 0 and 1, got 2.00"));
  // No sample carries metric 1, so the window is empty and the rule fails.
  EXPECT_EQ(
      evalVSphereResourceUsage(Background(), getter(samples), 7, PerformanceMetric{1}, 50, 0.95),
      Failed("no InventoryPerfSamples found from the last 7 days"));
  EXPECT_EQ(evalVSphereResourceUsage(Background(), getter({}), 7, cpu, 50, 0.95),
            Failed("no InventoryPerfSamples found from the last 7 days"));
  // Without the feature at all, the rule fails with the read error.
  RuleResult missing = evalVSphereResourceUsage(Background(), Getter({}), 7, cpu, 50, 0.95);
  EXPECT_FALSE(missing.IsMatched);
  EXPECT_NE(missing.Error, "");
}

TEST(DriversTest, Outcomes) {
  auto drivers = [](std::vector<std::pair<std::string, int64_t>> list) {
    features::DriversCollection c;
    for (const auto& [id, st] : list) {
      c.push_back(features::Driver{features::DriverID(id), features::DriverStatus{st}});
    }
    return Getter({{"Drivers", AnyValue(c)}});
  };
  const std::vector<features::DriverID> expected{features::DriverID("VirtIO-NET"),
                                                 features::DriverID("VirtIO-SCSI"),
                                                 features::DriverID("VirtIO-BLK")};
  // Only built-in and in-initial-RAM-disk are accepted here; status 1 is neither, so it reads as
  // inconclusive.
  const std::vector<features::DriverStatus> accepted{kDriverBuiltIn, kDriverInInitialRAMDisk};

  // VirtIO-BLK is absent, so the rule matches and lists every expected driver sorted by ID,
  // including the inconclusive one.
  EXPECT_EQ(evalDrivers(Background(), drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 1}}), expected,
                        accepted),
            Matched({"Driver VirtIO-BLK - Missing", "Driver VirtIO-NET - OK",
                     "Driver VirtIO-SCSI - Inconclusive data"}));
  // All three drivers are present and only VirtIO-SCSI has status 1; with nothing missing, the
  // rule fails and names that driver.
  EXPECT_EQ(
      evalDrivers(Background(), drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 1}, {"VirtIO-BLK", 4}}),
                  expected, accepted),
      Failed("inconclusive data for drivers: VirtIO-SCSI"));
  // Inconclusive IDs are named in expected order.
  EXPECT_EQ(
      evalDrivers(Background(), drivers({{"VirtIO-BLK", 2}, {"VirtIO-NET", 3}, {"VirtIO-SCSI", 1}}),
                  expected, accepted),
      Failed("inconclusive data for drivers: VirtIO-SCSI, VirtIO-BLK"));
  // A driver listed twice counts with its highest status; status 0 is missing.
  EXPECT_EQ(evalDrivers(Background(),
                        drivers({{"VirtIO-NET", 4},
                                 {"VirtIO-SCSI", 1},
                                 {"VirtIO-SCSI", 4},
                                 {"VirtIO-SCSI", 2},
                                 {"VirtIO-BLK", 3}}),
                        expected, accepted),
            RuleResult{});
  // Status 0 for VirtIO-BLK counts as missing.
  EXPECT_EQ(
      evalDrivers(Background(), drivers({{"VirtIO-NET", 4}, {"VirtIO-SCSI", 4}, {"VirtIO-BLK", 0}}),
                  expected, accepted),
      Matched(
          {"Driver VirtIO-BLK - Missing", "Driver VirtIO-NET - OK", "Driver VirtIO-SCSI - OK"}));
  // An unreadable Drivers feature gives the failed form.
  RuleResult unreadable = evalDrivers(Background(), Getter({}), expected, accepted);
  EXPECT_FALSE(unreadable.IsMatched);
  EXPECT_NE(unreadable.Error, "");
}

TEST(MapEntriesTest, Combination) {
  // A negative entry gives an error, a positive entry gives an evidence line, and zero gives
  // neither.
  auto test = [](const std::string&, const int& entry) -> EntryOutcome {
    if (entry < 0) return {"", Errorf("entry %d broke", entry)};
    if (entry > 0) return {Sprintf("entry %d", entry), Error()};
    return {};
  };
  struct Case {
    std::map<std::string, int> entries;
    RuleResult want;
  } cases[] = {
      {{}, RuleResult{false, "before", {}}},  // untouched
      {{{"a", 0}}, RuleResult{false, "before", {}}},
      {{{"a", 1}, {"b", -1}}, RuleResult{true, "before", {"entry 1"}}},
      {{{"a", -1}, {"b", -2}, {"c", 0}}, RuleResult{false, "entry -2 broke", {}}},
      {{{"a", 2}, {"b", 0}, {"c", 3}}, RuleResult{true, "before", {"entry 2", "entry 3"}}},
  };
  // Every case starts from the Error text "before". Evidence keeps that text even beside an error.
  // Only a run of errors with no evidence replaces it, with the last error in map order.
  for (const Case& c : cases) {
    RuleResult r{false, "before", {}};
    matchRuleOnMapEntries(r, c.entries, test);
    EXPECT_EQ(r, c.want) << c.entries.size();
  }
  // From a clean result, evidence beside an error carries no error text.
  RuleResult clean;
  matchRuleOnMapEntries(clean, std::map<std::string, int>{{"a", 1}, {"b", -1}}, test);
  EXPECT_EQ(clean, Matched({"entry 1"}));
}

TEST(VersionConstantTest, Parses) {
  // A two-part text parses with a zero patch part.
  EXPECT_EQ(mv("8.5").String(), "8.5.0");
  // A text that does not parse aborts the process after printing the message.
  EXPECT_DEATH(mv("not a version"), "invalid version constant");
}

}  // namespace
}  // namespace kavet::assess
