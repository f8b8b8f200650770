// The processor, disk and utilisation providers over real archives of this machine, compared
// with what the machine shows now (processors, NUMA maps, block devices, file-system sizes) and
// with the archive's own dumped files, recomputed here by awk (the utilisation sample). Every
// case runs through scripts/netns-run.sh --guest (ctest does), as the scripts query cloud
// metadata addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "featureextractors/bash/extractor.h"
#include "fitassessment/features/types.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::featureextractors::bash {
namespace {

using namespace ::kavet::testtools;

// The trimmed output of a bash command.
std::string Sh(const std::string& cmd) {
  // Output is trimmed so a single value from awk or shell compares equal to a feature's string
  // without its trailing newline.
  return std::string(TrimSpace(RunProc({"bash", "-c", cmd}).out));
}

class ProvidersLiveTest : public ::testing::Test {
 protected:
  // Checks the isolated network namespace and every tool the collection scripts and the awk checks
  // below call, before either case runs.
  void SetUp() override {
    REQUIRE_PEER(NetworkIsolated(),
                 "not in an isolated network namespace: run through scripts/netns-run.sh "
                 "(ctest does)");
    for (const char* tool : {"bash", "tar", "gzip", "awk", "lsblk", "df"}) {
      REQUIRE_PEER(RunProc({"bash", "-c", std::string("command -v ") + tool}).status == 0,
                   std::string(tool) + " is missing (scripts/install-deps.sh)");
    }
  }

  // Runs the script here and returns its archive; the archive is also unpacked into unpacked_.
  std::string Collect(const std::string& script) {
    // The script text is written to the temporary directory and run from there with bash.
    const std::string path = dir_.path() + "/collect.sh";
    std::ofstream(path, std::ios::binary) << script;
    const std::string archive = dir_.path() + "/a.tar";
    // TMPDIR points into the temporary directory, so the script's scratch files land where dir_
    // will remove them.
    Proc p = RunProc({"bash", path, "--output", archive, "--skip-print-file-location"},
                    {"TMPDIR=" + dir_.path(), "SHELL=/bin/bash"});
    EXPECT_EQ(p.status, 0) << p.err;
    unpacked_ = dir_.path() + "/unpacked";
    // "-" fills $0 of the inline script, so unpacked_ is $1 and the archive $2; the unpacked files
    // are what the utilisation test recomputes from.
    EXPECT_EQ(RunProc({"bash", "-c", "mkdir -p \"$1\" && tar -xf \"$2\" -C \"$1\"", "-", unpacked_,
                      archive})
                  .status,
              0);
    // The archive's bytes are returned for ExtractFeatures.
    return ReadAll(archive);
  }

  // Records a failure when the feature errored or has no value, and then returns null, so each `if
  // (FeaturePtr f = Value(...))` skips its comparison instead of dereferencing.
  static FeaturePtr Value(const dataitem::FeatureOrErrorMap& m, const std::string& id) {
    auto [f, err] = m.at(id)->Get();
    EXPECT_FALSE(err) << id << ": " << err.Message();
    EXPECT_TRUE(f && f->Value.HasValue()) << id << " has no value";
    return err || !f || !f->Value.HasValue() ? nullptr : f;
  }

  TempDir dir_;
  // Set by Collect and read by the utilisation test to locate the archive's dumped files.
  std::string unpacked_;
};

TEST_F(ProvidersLiveTest, ProcessorsDisksAndPartitionsOfThisMachine) {
  const std::string archive = Collect(scripts::LinuxCollectScript());
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, applogger::Discard());
  ASSERT_TRUE(m.has_value()) << m.error().Message();

  if (FeaturePtr f = Value(*m, "CPUSocketCount")) {
    // Counts distinct non-empty physical id values: lines with ids 0, 0 and 1 give "2", and none
    // at all give "0".
    const std::string sockets =
        Sh("awk -F: '/^physical id/{gsub(/[ \\t]/, \"\", $2); if ($2 != \"\") s[$2]} "
           "END{print length(s)}' /proc/cpuinfo");
    EXPECT_EQ(f->Value.String(), sockets);
  }
  // Comparison is skipped when the first model name line is absent.
  const std::string model = Sh("awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo");
  if (!model.empty()) {
    if (FeaturePtr f = Value(*m, "CPUName")) {
      EXPECT_EQ(f->Value.String(), model);
    }
  }
  const std::string flags = Sh("awk -F': ' '/^flags/{print $2; exit}' /proc/cpuinfo");
  if (!flags.empty()) {
    if (FeaturePtr f = Value(*m, "CPUHyperthreading")) {
      // The flag is matched only as a space-delimited word in the first flags line.
      EXPECT_EQ(f->Value.String(),
                flags.find(" ht ") != std::string::npos ? "Enabled" : "Disabled");
    }
  }

  // Nodes whose map has a set bit, whatever the number of 32-bit groups.
  const std::string maps = Sh("ls /sys/devices/system/node/node*/cpumap 2>/dev/null | wc -l");
  // Machines without NUMA node maps skip this check.
  if (maps != "0") {
    const std::string nodes =
        Sh("n=0; for f in /sys/devices/system/node/node*/cpumap; do "
           "[ -n \"$(tr -d ',0\\n' < \"$f\")\" ] && n=$((n+1)); done; echo $n");
    if (FeaturePtr f = Value(*m, "NUMANodeCount")) {
      EXPECT_EQ(f->Value.String(), nodes);
    }
  }

  // Disks: lsblk's whole disks (swap left out), by name, with their sizes.
  if (FeaturePtr f = Value(*m, "Disks")) {
    const auto* disks = f->Value.Get<features::DiskInfosCollection>();
    ASSERT_NE(disks, nullptr);
    std::string got;
    for (const auto& d : *disks) {
      ASSERT_TRUE(d);
      // One "name size" line per disk, in the provider's order, so that order must match the
      // sorted order below.
      got += d->Name + " " + std::to_string(d->SizeBytes) + "\n";
    }
    const std::string want =
        Sh("lsblk -b -P -o NAME,SIZE,TYPE,MOUNTPOINT | "
           "awk '/TYPE=\"disk\"/ && !/MOUNTPOINT=\"\\[SWAP\\]\"/' | "
           "sed -E 's/^NAME=\"([^\"]*)\" SIZE=\"([0-9]*)\".*/\\1 \\2/' | LC_ALL=C sort");
    EXPECT_EQ(std::string(TrimSpace(got)), want);
  }

  // Partitions: each mounted file system has the size and type df gives it now.
  if (FeaturePtr f = Value(*m, "Partitions")) {
    const auto* parts = f->Value.Get<features::ListOf<features::DiskPartitionInfo>>();
    ASSERT_NE(parts, nullptr);
    EXPECT_FALSE(parts->empty());
    for (const features::DiskPartitionInfo& p : *parts) {
      // Pool and btrfs types and unmounted partitions are not compared with df.
      if (p.Type == "zpool" || p.Type == "btrfs" || p.MountPoint.empty()) continue;
      const std::vector<std::string> df =
          Lines(RunProc({"df", "-B", "1024", "--output=size,fstype", p.MountPoint}).out);
      ASSERT_EQ(df.size(), 2u) << p.MountPoint;
      std::istringstream row(df[1]);
      int64_t size = 0;
      std::string type;
      row >> size >> type;
      // Blocks are converted to bytes: 1000 blocks must equal a capacity of 1,024,000.
      EXPECT_EQ(p.CapacityBytes, size * 1024) << p.MountPoint;
      EXPECT_EQ(p.Type, type) << p.MountPoint;
      EXPECT_LE(p.FreeBytes, p.CapacityBytes) << p.MountPoint;
    }
  }
}

TEST_F(ProvidersLiveTest, UtilisationRecomputedFromTheArchive) {
  const std::string archive = Collect(scripts::LinuxCollectPerformanceScript());
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, applogger::Discard());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  const std::string u = unpacked_;
  // strtod reads the leading number and gives 0 when there is none.
  auto number = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };

  if (FeaturePtr f = Value(*m, "DiskIOPS")) {
    const std::string ops =
        Sh("awk 'NR==FNR{r[$3]=$4; w[$3]=$8; next} ($3 in r){t += ($4-r[$3]) + ($8-w[$3])} "
           "END{printf \"%.0f\", t}' " +
           u + "/diskstats/1 " + u + "/diskstats/2");
    ASSERT_FALSE(ops.empty());
    EXPECT_DOUBLE_EQ(*f->Value.Get<double>(), number(ops));
    EXPECT_GE(*f->Value.Get<double>(), 0);
  }
  if (FeaturePtr f = Value(*m, "NetworkUsage")) {
    const std::string rates =
        Sh("up=$(awk '{print $1}' " + u +
           "/files/proc/uptime); "
           "awk -v up=\"$up\" 'NR>2{sub(/:/, \" \"); if ($1 != \"lo\") {rx += $2; tx += $10}} "
           "END{printf \"%.17g %.17g\", tx/up, rx/up}' " +
           u + "/files/proc/net/dev");
    std::istringstream in(rates);
    double egress = -1, ingress = -1;
    in >> egress >> ingress;
    const auto* sample = f->Value.Get<features::NetworkUsageSample>();
    ASSERT_NE(sample, nullptr);
    // The tolerance scales with the rate, so large byte rates are compared relatively.
    EXPECT_NEAR(sample->EgressBPS, egress, 1e-9 * (1 + egress));
    EXPECT_NEAR(sample->IgressBPS, ingress, 1e-9 * (1 + ingress));
  }
  if (FeaturePtr f = Value(*m, "MemoryUtilization")) {
    const std::string used =
        Sh("awk '/^MemTotal:/{t=$2} /^MemAvailable:/{a=$2} /^MemFree:/{fr=$2} /^Buffers:/{b=$2} "
           "END{if (a <= 0) a = fr + b; printf \"%.17g\", 100 - a/t*100}' " +
           u + "/files/proc/meminfo");
    EXPECT_NEAR(*f->Value.Get<double>(), number(used), 1e-9);
  }
  if (FeaturePtr f = Value(*m, "CPUUtilization")) {
    const std::string idle =
        Sh("sed -n 's/.*[ ,]\\([0-9.]*\\) id,.*/\\1/p' " + u + "/commands/top | head -1");
    ASSERT_FALSE(idle.empty());
    EXPECT_NEAR(*f->Value.Get<double>(), 100 - number(idle), 1e-9);
  }
}

}  // namespace
}  // namespace kavet::featureextractors::bash
