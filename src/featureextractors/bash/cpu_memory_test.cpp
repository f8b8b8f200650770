/*
 * Tests the processor, memory and NUMA providers on artifact collections built from raw guest
 * text, so each case runs the artifact parsers as well as the provider. Processor records come
 * from the CPU helper, and values are unpacked with ValueOf. NUMA cases also count the parse
 * failures logged next to the feature or error each collection gives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/testing/parsers_testutil.h"
#include "featureextractors/bash/provider_testutil.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::bash {
namespace {

using testing::Collection;
using testing::IsEmptyFeature;
using testing::IsMissing;
using testing::MustFeature;

// /proc/cpuinfo records as the kernel writes them.
std::string CPU(int n, const std::string& physicalID, const std::string& flags,
                const std::string& model = "AMD EPYC") {
  // Each optional field is left out when its argument is empty, and the trailing blank line ends
  // the record. So CPU(0, "", "fpu") is a record with no physical id.
  std::string s = "processor\t: " + std::to_string(n) + "\nvendor_id\t: AuthenticAMD\n";
  if (!model.empty()) s += "model name\t: " + model + "\n";
  if (!physicalID.empty()) s += "physical id\t: " + physicalID + "\n";
  if (!flags.empty()) s += "flags\t\t: " + flags + "\n";
  return s + "\n";
}

template <class T>
T ValueOf(const FeaturePtr& f) {
  // A value of another type fails the test, naming the type it held, and yields a default value so
  // the remaining expectations still run.
  const T* v = f->Value.Get<T>();
  EXPECT_NE(v, nullptr) << "value is a " << f->Value.TypeName();
  return v ? *v : T{};
}

TEST(ProcessorProviders, CountsNameAndHyperthreading) {
  const auto log = applogger::Discard();
  auto two = Collection({{features::kLDTCPUInfo,
                          CPU(0, "0", "fpu vme ht syscall") + CPU(1, "0", "fpu vme ht syscall")}});
  FeaturePtr logical = MustFeature(logicalCPUCount(two, log));
  EXPECT_EQ(ValueOf<int64_t>(logical), 2);
  EXPECT_EQ(logical->Evidence, "/proc/cpuinfo");
  EXPECT_EQ(logical->Confidence, 4u);
  // Both records share physical id 0, so two logical processors make one socket.
  EXPECT_EQ(ValueOf<int64_t>(MustFeature(cpuSocketCount(two, log))), 1);
  FeaturePtr ht = MustFeature(cpuHyperthreading(two, log));
  EXPECT_EQ(ValueOf<features::CPUHyperthreadingSupport>(ht).String(), "Enabled");
  EXPECT_EQ(ht->Evidence, "/proc/cpuinfo");
  FeaturePtr name = MustFeature(cpuName(two, log));
  EXPECT_EQ(ValueOf<std::string>(name), "AMD EPYC");
  EXPECT_EQ(name->Evidence, "/proc/cpuinfo");

  // Sockets: distinct physical ids; records without one do not count.
  auto sockets = Collection({{features::kLDTCPUInfo, CPU(0, "0", "ht") + CPU(1, "1", "ht") +
                                                         CPU(2, "1", "ht") + CPU(3, "", "ht")}});
  // Physical ids 0, 1, 1 and none form the set {0, 1}: two sockets.
  EXPECT_EQ(ValueOf<int64_t>(MustFeature(cpuSocketCount(sockets, log))), 2);
  auto noIDs = Collection({{features::kLDTCPUInfo, CPU(0, "", "fpu") + CPU(1, "", "fpu")}});
  EXPECT_EQ(ValueOf<int64_t>(MustFeature(cpuSocketCount(noIDs, log))), 0);
  // The logical count is the number of records, whether or not they carry physical ids.
  EXPECT_EQ(ValueOf<int64_t>(MustFeature(logicalCPUCount(noIDs, log))), 2);
}

TEST(ProcessorProviders, HyperthreadingLooksAtTheFirstFlagsOnly) {
  const auto log = applogger::Discard();
  struct Case {
    std::string cpus;
    std::string want;  // "" = missing data
  };
  // The flags are searched for " ht " with a blank on each side, so ht as the last flag, the first
  // flag or part of htx is not found. In the fourth case the second record's ht is ignored because
  // only the first record counts.
  const std::vector<Case> cases = {
      {CPU(0, "0", "fpu vme ht"), "Disabled"},  // no blank after "ht"
      {CPU(0, "0", "ht fpu"), "Disabled"},      // no blank before it
      {CPU(0, "0", "fpu htx vme"), "Disabled"},
      {CPU(0, "0", "fpu") + CPU(1, "0", "fpu ht vme"), "Disabled"},
      {CPU(0, "0", "fpu ht vme") + CPU(1, "0", "fpu"), "Enabled"},
      {CPU(0, "0", ""), ""},  // empty flags
  };
  for (const Case& c : cases) {
    auto r = cpuHyperthreading(Collection({{features::kLDTCPUInfo, c.cpus}}), log);
    if (c.want.empty()) {
      EXPECT_TRUE(IsMissing(r, features::kCPUHyperthreading)) << c.cpus;
    } else {
      EXPECT_EQ(ValueOf<features::CPUHyperthreadingSupport>(MustFeature(r)).String(), c.want)
          << c.cpus;
    }
  }
  // No processor records at all: an empty feature, not an error.
  EXPECT_TRUE(IsEmptyFeature(cpuHyperthreading({}, log)));
  // Empty cpuinfo content yields no records, which reads the same as a missing artifact.
  EXPECT_TRUE(IsEmptyFeature(cpuHyperthreading(Collection({{features::kLDTCPUInfo, ""}}), log)));
}

TEST(ProcessorProviders, LscpuFallbackAndMissingData) {
  const auto log = applogger::Discard();
  auto lscpuOnly = Collection(
      {{features::kLDTLsCPU, "Architecture:            x86_64\nModel name:              Xeon\n"}});
  FeaturePtr name = MustFeature(cpuName(lscpuOnly, log));
  EXPECT_EQ(ValueOf<std::string>(name), "Xeon");
  EXPECT_EQ(name->Evidence, "lscpu");
  EXPECT_EQ(name->Confidence, 4u);
  FeaturePtr logical = MustFeature(logicalCPUCount(lscpuOnly, log));
  // Without cpuinfo the logical count is 0 rather than missing data, and it still cites
  // /proc/cpuinfo as evidence.
  EXPECT_EQ(ValueOf<int64_t>(logical), 0);
  EXPECT_EQ(logical->Evidence, "/proc/cpuinfo");
  EXPECT_EQ(ValueOf<int64_t>(MustFeature(cpuSocketCount(lscpuOnly, log))), 0);
  FeaturePtr arch = MustFeature(cpuArchitecture(lscpuOnly, log));
  EXPECT_EQ(ValueOf<std::string>(arch), "x86_64");
  EXPECT_EQ(arch->Evidence, "lscpu");

  // A first processor record without a model name falls back to lscpu too.
  auto noModel = Collection({{features::kLDTCPUInfo, CPU(0, "0", "fpu", "")},
                             {features::kLDTLsCPU, "Model name: Xeon\n"}});
  // An empty model name on the first record is treated like having no record, so the name comes
  // from lscpu.
  EXPECT_EQ(ValueOf<std::string>(MustFeature(cpuName(noModel, log))), "Xeon");

  EXPECT_TRUE(IsMissing(cpuName({}, log), features::kCPUName));
  EXPECT_TRUE(IsEmptyFeature(cpuArchitecture({}, log)));
  // lscpu text without an Architecture line gives an empty feature, not missing data.
  EXPECT_TRUE(IsEmptyFeature(
      cpuArchitecture(Collection({{features::kLDTLsCPU, "Model name: Xeon\n"}}), log)));
}

TEST(MemoryProviders, RAMSizeNeedsExactlyOneMeminfo) {
  const auto log = applogger::Discard();
  const std::string meminfo = "MemTotal:       24682084 kB\nMemFree:         1000000 kB\n";
  FeaturePtr ram = MustFeature(ramSizeBytes(Collection({{features::kLDTMemInfo, meminfo}}), log));
  // 24682084 kB times 1024 is 25274454016 bytes.
  EXPECT_EQ(ValueOf<int64_t>(ram), int64_t{24682084} * 1024);
  EXPECT_EQ(ram->Evidence, "/proc/meminfo");
  EXPECT_EQ(ram->Confidence, 4u);
  // Two meminfo artifacts give an empty feature, the same as having none.
  EXPECT_TRUE(IsEmptyFeature(ramSizeBytes(
      Collection({{features::kLDTMemInfo, meminfo}, {features::kLDTMemInfo, meminfo}}), log)));
  EXPECT_TRUE(IsEmptyFeature(ramSizeBytes({}, log)));
}

TEST(NUMAProviders, CountsNodesWithCPUs) {
  struct Case {
    std::vector<std::string> maps;
    uint32_t want;  // 0 = the "Zero NUMA nodes" error
    size_t logged;  // "Failed to parse NUMA node CPU map" records
  };
  // "0000ffff,ffffffff" has bits in both groups, and "ffffffff,00000000" counts from its first
  // group. "1ffffffff" is nine hex digits, beyond 32 bits. "ff,,ff" has an empty middle group and
  // "" is one empty group, making two log records. Maps that all parse but are all zero give the
  // error rather than a count of 0.
  const std::vector<Case> cases = {
      {{"00000003", "00000000"}, 1, 0},
      {{"ff"}, 1, 0},
      // The kernel's form for nodes of more than 32 CPUs: comma-separated 32-bit groups.
      {{"3", "0000ffff,ffffffff"}, 2, 0},
      {{"00000000,00000000,00000001", "00000000,00000000,00000000"}, 1, 0},
      {{"ffffffff,00000000", "0"}, 1, 0},
      // Unreadable maps are logged and skipped.
      {{"3", "zz"}, 1, 1},
      {{"3", "1ffffffff"}, 1, 1},   // a group wider than 32 bits
      {{"3", "ff,,ff", ""}, 1, 2},  // an empty group, an empty map
      {{"00000000"}, 0, 0},
      {{"0", "0,0"}, 0, 0},
      {{"xyz"}, 0, 1},
  };
  for (const Case& c : cases) {
    artifacts::testing::Logged logged;
    std::vector<testing::Entry> entries;
    // Each map gets the trailing line feed the kernel file has, so these cases pass only if that
    // is trimmed before the hex groups are read.
    for (const std::string& m : c.maps) entries.push_back({features::kLDTNUMANodes, m + "\n"});
    auto r = numaNodeCount(Collection(entries), logged.log);
    std::string label = ::testing::PrintToString(c.maps);
    if (c.want == 0) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().Message(),
                "Zero NUMA nodes with cpus found, this suggests a collection error");
    } else {
      FeaturePtr f = MustFeature(r);
      EXPECT_EQ(ValueOf<uint32_t>(f), c.want) << label;
      EXPECT_EQ(f->Evidence, "/sys/devices/system/node/node*/cpumap");
      EXPECT_EQ(f->Confidence, 5u);
    }
    // Each failure record must carry the offending map under the key cpumap.
    auto failures = logged.rec->Find("Failed to parse NUMA node CPU map");
    EXPECT_EQ(failures.size(), c.logged) << label;
    for (const auto& rec : failures) {
      EXPECT_NE(std::find(rec.pairs.begin(), rec.pairs.end(), "cpumap"), rec.pairs.end());
    }
  }
  // Having no NUMA artifacts at all is missing data, unlike a set of all-zero maps, which is an
  // error.
  EXPECT_TRUE(IsMissing(numaNodeCount({}, applogger::Discard()), features::kNUMANodeCount));
}

}  // namespace
}  // namespace kavet::featureextractors::bash
