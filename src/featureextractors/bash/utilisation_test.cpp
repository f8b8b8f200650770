/*
 * Tests the four utilisation providers over artifact collections built from raw text, each led by
 * a collection-mode entry that Perf prepends. Every provider must give missing data outside
 * performance mode and a value from well-formed counters. For the edge cases its code tells apart,
 * it must give missing data, an empty feature or an error. Number unwraps a plain numeric feature
 * and checks the confidence of 5 the providers share. The disk test builds parsed diskstats
 * samples directly and places them in the collection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/storage.h"
#include "featureextractors/bash/provider_testutil.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::bash {
namespace {

using testing::Collection;
using testing::Entry;
using testing::IsEmptyFeature;
using testing::IsMissing;
using testing::MustFeature;

// Uses EXPECT rather than ASSERT, so when the value is not a double it returns -1 and the caller's
// comparison fails as well.
double Number(const Result<FeaturePtr>& r) {
  FeaturePtr f = MustFeature(r);
  const double* v = f->Value.Get<double>();
  EXPECT_NE(v, nullptr) << f->Value.TypeName();
  EXPECT_EQ(f->Confidence, 5u);
  return v ? *v : -1;
}

// Puts the mode entry in front of the others; the default carries the trailing line feed a script
// would write.
std::vector<Entry> Perf(std::vector<Entry> more, const std::string& mode = "performance\n") {
  more.insert(more.begin(), {features::kLDTCollectionMode, mode});
  return more;
}

TEST(UtilisationProviders, OnlyInPerformanceMode) {
  const auto log = applogger::Discard();
  // These inputs are valid for three of the providers, so in the loop below only the mode can
  // cause missing data; diskIOPS checks the mode before it looks for samples.
  const std::vector<Entry> inputs = {
      {features::kLDTTop, "%Cpu(s):  1.0 us,  1.5 sy,  0.0 ni, 97.5 id,  0.0 wa\n"},
      {features::kLDTMemInfo, "MemTotal: 8388608 kB\nMemAvailable: 2097152 kB\n"},
      {features::kLDTNetDev, "Inter-|\n face |\n  eth0: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"},
      {features::kLDTUpTime, "100.00 50.00\n"},
  };
  // The mode must be exactly "performance" (the parser trims the line feed).
  for (const char* mode : {"full", "Performance", "performance mode", ""}) {
    auto c = Collection(Perf(inputs, mode));
    EXPECT_TRUE(IsMissing(cpuUtilization(c, log), features::kCPUUtilization)) << mode;
    EXPECT_TRUE(IsMissing(memoryUtilization(c, log), features::kMemoryUtilization)) << mode;
    EXPECT_TRUE(IsMissing(networkUsage(c, log), features::kNetworkUsage)) << mode;
    EXPECT_TRUE(IsMissing(diskIOPS(c, log), features::kDiskIOPS)) << mode;
  }
  // Having no mode artifact at all counts the same as a wrong mode.
  auto noMode = Collection(inputs);
  EXPECT_TRUE(IsMissing(cpuUtilization(noMode, log), features::kCPUUtilization));
  // Two mode artifacts that both parsed: the first one's text decides.
  auto twoModes = Collection(Perf(inputs));
  // The "full" artifact is appended after the parsed "performance" one.
  twoModes[features::kLDTCollectionMode].push_back(
      testing::Art(features::kLDTCollectionMode, "full"));
  // 100 minus the 97.5 idle figure.
  EXPECT_DOUBLE_EQ(Number(cpuUtilization(twoModes, log)), 2.5);
}

TEST(UtilisationProviders, CPU) {
  const auto log = applogger::Discard();
  // Builds a performance collection whose top line carries the given idle percentage.
  auto top = [](const std::string& idle) {
    return Collection(Perf({{features::kLDTTop, "%Cpu(s): 1.0 us, " + idle + " id, 0.0 wa\n"}}));
  };
  FeaturePtr f = MustFeature(cpuUtilization(top("97.5"), log));
  EXPECT_DOUBLE_EQ(*f->Value.Get<double>(), 2.5);
  EXPECT_EQ(f->Evidence, "top");
  // Both ends of the range are accepted: 100 idle gives 0 and 0 idle gives 100.
  EXPECT_DOUBLE_EQ(Number(cpuUtilization(top("100.0"), log)), 0);
  EXPECT_DOUBLE_EQ(Number(cpuUtilization(top("0.0"), log)), 100);
  // 120 and 100.5 lie above 100, so the provider returns an error instead of a negative use.
  auto bad = cpuUtilization(top("120"), log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid cpu idle time percentage: 120");
  bad = cpuUtilization(top("100.5"), log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid cpu idle time percentage: 100.5");
  // A top output without an idle figure does not parse: missing data.
  EXPECT_TRUE(IsMissing(cpuUtilization(Collection(Perf({{features::kLDTTop, "garbage\n"}})), log),
                        features::kCPUUtilization));
  // No top artifact at all is missing data too.
  EXPECT_TRUE(IsMissing(cpuUtilization(Collection(Perf({})), log), features::kCPUUtilization));
}

TEST(UtilisationProviders, Memory) {
  const auto log = applogger::Discard();
  auto mem = [](const std::string& text) {
    return Collection(Perf({{features::kLDTMemInfo, text}}));
  };
  // 8388608 kB in total and 2097152 kB available is 25% available, so 75% is used; the fallback
  // case below adds 1048576 kB free and 1048576 kB of buffers to reach the same 25%.
  FeaturePtr f =
      MustFeature(memoryUtilization(mem("MemTotal: 8388608 kB\nMemAvailable: 2097152 kB\n"), log));
  EXPECT_DOUBLE_EQ(*f->Value.Get<double>(), 75);
  EXPECT_EQ(f->Evidence, "/proc/meminfo");
  // Without an available figure: free plus buffers.
  EXPECT_DOUBLE_EQ(
      Number(memoryUtilization(mem("MemTotal: 8388608 kB\nMemFree: 1048576 kB\nMemAvailable: 0 kB\n"
                                   "Buffers: 1048576 kB\n"),
                               log)),
      75);
  // Missing counters inside a performance archive: an empty feature; two are as many as none.
  EXPECT_TRUE(IsEmptyFeature(memoryUtilization(Collection(Perf({})), log)));
  auto two = Collection(Perf(
      {{features::kLDTMemInfo, "MemTotal: 8 kB\n"}, {features::kLDTMemInfo, "MemTotal: 8 kB\n"}}));
  EXPECT_TRUE(IsEmptyFeature(memoryUtilization(two, log)));
  // No total: no share can be computed (rather than an infinite or NaN value).
  EXPECT_TRUE(IsMissing(memoryUtilization(mem("MemFree: 1048576 kB\n"), log),
                        features::kMemoryUtilization));
}

TEST(UtilisationProviders, Network) {
  const auto log = applogger::Discard();
  // The large lo counters must be left out: eth0 and eth1 send 1000 + 3000 bytes and receive 500 +
  // 500.
  const std::string dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 999999 1 0 0 0 0 0 0 999999 1 0 0 0 0 0 0\n"
      "  eth0: 500 1 0 0 0 0 0 0 1000 1 0 0 0 0 0 0\n"
      "  eth1: 500 1 0 0 0 0 0 0 3000 1 0 0 0 0 0 0\n";
  // The first uptime figure, 100, is the divisor: 4000 / 100 = 40 bytes per second sent and 1000 /
  // 100 = 10 received.
  auto c =
      Collection(Perf({{features::kLDTNetDev, dev}, {features::kLDTUpTime, "100.00 350.12\n"}}));
  FeaturePtr f = MustFeature(networkUsage(c, log));
  const auto* sample = f->Value.Get<features::NetworkUsageSample>();
  ASSERT_NE(sample, nullptr) << f->Value.TypeName();
  EXPECT_DOUBLE_EQ(sample->EgressBPS, 40);
  EXPECT_DOUBLE_EQ(sample->IgressBPS, 10);
  EXPECT_EQ(f->Evidence, "/proc/net/dev");
  EXPECT_EQ(f->Confidence, 5u);

  // A zero uptime (no division by it), a missing input, or an uptime that does not parse each give
  // missing data.
  for (const auto& entries : std::vector<std::vector<Entry>>{
           {{features::kLDTNetDev, dev}, {features::kLDTUpTime, "0.00 0.00\n"}},
           {{features::kLDTNetDev, dev}},
           {{features::kLDTUpTime, "100.00 350.12\n"}},
           {{features::kLDTNetDev, dev}, {features::kLDTUpTime, "not a number\n"}},
       }) {
    EXPECT_TRUE(IsMissing(networkUsage(Collection(Perf(entries)), log), features::kNetworkUsage));
  }
}

// One /proc/diskstats sample as the archive holds it: ./diskstats/<index>.
std::shared_ptr<features::Artifact> Sample(int index, const std::string& lines) {
  // The index appears only in OriginalPath, so the ordering that diskIOPS sorts by must come from
  // there.
  auto art = std::make_shared<features::Artifact>();
  art->InputType = features::kLDTDiskStats;
  art->OriginalPath = "./diskstats/" + std::to_string(index);
  art->Content = SharedText(lines);
  // Parses the text into the artifact so that diskIOPS finds a parsed sample on it, as it would in
  // a real archive.
  artifacts::parseDiskStats(applogger::Discard(), *art, lines);
  return art;
}

// A diskstats line in which the given counts are the read and write operations and every other
// counter is zero.
std::string Row(const std::string& dev, int reads, int writes) {
  return "   8       0 " + dev + " " + std::to_string(reads) + " 0 0 0 " + std::to_string(writes) +
         " 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(UtilisationProviders, DiskIOPS) {
  const auto log = applogger::Discard();
  // Replaces the diskstats entry of a performance collection with exactly the given artifacts.
  auto withSamples = [](std::vector<std::shared_ptr<features::Artifact>> samples) {
    ArtifactsCollection c = Collection(Perf({}));
    c[features::kLDTDiskStats] = std::move(samples);
    return c;
  };
  // The sample with the lower index comes first, whatever the archive order.
  auto c = withSamples({Sample(2, Row("sda", 110, 60) + Row("sda1", 15, 5)),
                        Sample(1, Row("sda", 100, 50) + Row("sda1", 10, 5))});
  // Once sorted, index 1 is the baseline: sda adds 10 reads and 10 writes, sda1 adds 5 reads and 0
  // writes, 25 in all.
  FeaturePtr f = MustFeature(diskIOPS(c, log));
  EXPECT_DOUBLE_EQ(*f->Value.Get<double>(), 25);  // whole disk and partition alike
  EXPECT_EQ(f->Evidence, "/proc/diskstats");
  EXPECT_EQ(f->Confidence, 5u);

  // A device only in the second sample is ignored; one only in the first fails.
  EXPECT_DOUBLE_EQ(Number(diskIOPS(withSamples({Sample(1, Row("sda", 1, 1)),
                                                Sample(2, Row("sda", 2, 2) + Row("sdb", 9, 9))}),
                                   log)),
                   2);
  // sdb appears only in the first sample, so the provider stops with an error rather than skipping
  // the device.
  auto lost = diskIOPS(
      withSamples({Sample(1, Row("sda", 1, 1) + Row("sdb", 1, 1)), Sample(2, Row("sda", 2, 2))}),
      log);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "disk \"sdb\" was not found on the second diskstat sample");

  // Not exactly two parsed samples: missing data.
  const std::vector<std::vector<std::shared_ptr<features::Artifact>>> missing = {
      {},
      {Sample(1, Row("sda", 1, 1))},
      {Sample(1, Row("sda", 1, 1)), Sample(2, Row("sda", 2, 2)), Sample(3, Row("sda", 3, 3))},
      {Sample(1, Row("sda", 1, 1)), Sample(2, "bad line\n")},
  };
  // The last case holds two artifacts, but the second one carries no parsed sample.
  for (const auto& samples : missing) {
    EXPECT_TRUE(IsMissing(diskIOPS(withSamples(samples), log), features::kDiskIOPS))
        << samples.size();
  }
}

}  // namespace
}  // namespace kavet::featureextractors::bash
