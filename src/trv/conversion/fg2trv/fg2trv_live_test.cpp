// The frames of this very machine: the embedded Linux scripts run here (ctest starts each case
// through scripts/netns-run.sh --guest, so the machine looks like a guest with one physical card
// that holds only an fe80:: address), and the frames are compared with what the machine shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "dataitem/dataitem.h"
#include "featureextractors/bash/extractor.h"
#include "logging/applogger/applogger.h"
#include "scripts/scripts.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "trv/conversion/fg2trv/fg2trv.h"

namespace kavet::fg2trv {
namespace {

using namespace ::kavet::testtools;

// Trimming the output lets counts and names compare directly with the converted values; the
// command's exit status is not looked at.
std::string Sh(const std::string& cmd) { return std::string(TrimSpace(RunProc({"bash", "-c", cmd}).out)); }

// A store with no vCenter or ESX parents, so every frame comes from the collected item's own
// features alone.
class NoParents final : public IncomingRelatedPDIsGetter {
 public:
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context&, const dataitem::ParsedDataItemPtr&,
      const std::vector<dataitem::RawDataItemRelationType>&) override {
    // An empty list rather than an error, so Frames goes on without merging any parent details.
    return std::vector<dataitem::ParsedDataItemPtr>{};
  }
};

class FramesLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected values, such as the single card holding only an fe80:: address and the guest
    // MAC, hold only inside the isolated namespace, so the case is skipped outside it.
    REQUIRE_PEER(NetworkIsolated(),
                 "not in an isolated network namespace: run through scripts/netns-run.sh "
                 "(ctest does)");
    // Every tool that the collection script or the expectations below call must be on PATH;
    // `command -v` exits non-zero when one is missing.
    for (const char* tool : {"bash", "tar", "gzip", "ip", "dpkg-query"}) {
      REQUIRE_PEER(RunProc({"bash", "-c", std::string("command -v ") + tool}).status == 0,
                   std::string(tool) + " is missing (scripts/install-deps.sh)");
    }
    // The script gets this directory as TMPDIR, so its scratch files stay inside the test's
    // TempDir and are removed with it.
    tmp_ = dir_.path() + "/tmp";
    ::mkdir(tmp_.c_str(), 0700);
  }

  // The machine item of the archive the script writes.
  dataitem::ParsedDataItemPtr Collect(const std::string& script, const std::string& name) {
    const std::string path = dir_.path() + "/" + name + ".sh";
    std::ofstream(path, std::ios::binary) << script;
    const std::string archive = dir_.path() + "/" + name + ".tar";
    // The script writes its archive to the --output path; the archive is then read back whole and
    // given to the bash extractor.
    Proc p = RunProc({"bash", path, "--output", archive, "--skip-print-file-location"},
                     {"TMPDIR=" + tmp_, "SHELL=/bin/bash"});
    // EXPECT instead of ASSERT because the helper returns a value; a failure shows up as nullptr,
    // which each caller checks with ASSERT.
    EXPECT_EQ(p.status, 0) << p.err;
    auto m = featureextractors::bash::ExtractFeatures(ReadAll(archive), applogger::Discard());
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return nullptr;
    // The features sit under a raw item of the guest Linux type, parsed as type "VM", the same
    // shape the unit tests use.
    auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux, {});
    auto pdi = dataitem::NewParsedDataItem(*rdi, "VM", std::move(*m));
    EXPECT_TRUE(pdi) << pdi.error().Message();
    return pdi ? *pdi : nullptr;
  }

  TempDir dir_;
  std::string tmp_;
};

TEST_F(FramesLiveTest, FullFrameMatchesThisMachine) {
  auto item = Collect(scripts::LinuxCollectScript(), "full");
  ASSERT_TRUE(item);
  NoParents store;
  auto frames = Frames(Background(), store, item, kSourceGuest, {WithFullMachineDetails()});
  ASSERT_TRUE(frames) << frames.error().Message();
  ASSERT_GE(frames->size(), 1u);
  // The JSON of all pieces is joined so the text checks below find processes in whichever piece
  // the split put them.
  std::string all;
  for (const AssetFramePtr& f : *frames) {
    auto json = trevanta::MarshalJSON(*f);
    ASSERT_TRUE(json);
    EXPECT_LT(int64_t(json->size()), MaxFrameSize);
    all += *json;
  }
  // The split leaves the full machine details in the last frame; the earlier pieces carry only
  // identifiers.
  const trevanta::AssetFrame& last = *frames->back();
  const trevanta::MachineDetails& md = *last.MachineDetails;
  EXPECT_EQ(last.CollectionType, "SOURCE_TYPE_GUEST_OS_SCAN");
  EXPECT_TRUE(last.Attributes.empty());
  EXPECT_EQ(md.CoreCount, std::stoll(Sh("grep -c ^processor /proc/cpuinfo")));
  // MemTotal is in kB, so dividing by 1024 gives whole MiB, e.g. 16384000 kB gives 16000, matching
  // memoryMb.
  EXPECT_EQ(md.MemoryMb, std::stoll(Sh("awk '/^MemTotal:/ {print $2}' /proc/meminfo")) / 1024);
  EXPECT_EQ(md.MachineName, Sh("hostname"));
  ASSERT_TRUE(md.GuestOs);
  EXPECT_EQ(md.GuestOs->Family, "OS_FAMILY_LINUX");
  ASSERT_TRUE(md.Network);
  EXPECT_EQ(md.Network->PrimaryMacAddress, Sh(std::string(KAVET_NETNS_RUN) + " --print-guest-mac"));
  // The guest card holds only an fe80:: address: no public address.
  EXPECT_EQ(md.Network->PublicIpAddress, "");

  // Installed applications and processes, wherever the split put them.
  size_t apps = 0, procs = 0;
  for (const AssetFramePtr& f : *frames) {
    // Pieces without a runtime record, such as a performance piece, add nothing to the counts.
    if (!f->MachineDetails->GuestOs || !f->MachineDetails->GuestOs->Runtime) continue;
    const auto& rt = *f->MachineDetails->GuestOs->Runtime;
    if (rt.InstalledApps) apps += rt.InstalledApps->Entries.size();
    if (rt.Processes) procs += rt.Processes->Processes.size();
  }
  // Each dpkg line starting with "ii" is one installed package, and each must appear exactly once
  // across all pieces.
  EXPECT_EQ(int64_t(apps), std::stoll(Sh("dpkg -l | grep -c '^ii'")));
  EXPECT_GT(procs, 0u);
  EXPECT_NE(all.find(R"("processes":{"processes":[{)"), std::string::npos);
  EXPECT_NE(all.find(R"(,"pid":"1",)"), std::string::npos) << "pids are texts";
}

TEST_F(FramesLiveTest, PerformanceFrameHasOneSample) {
  auto item = Collect(scripts::LinuxCollectPerformanceScript(), "perf");
  ASSERT_TRUE(item);
  NoParents store;
  auto frames = Frames(Background(), store, item, kSourceGuest, {WithPerformance()});
  ASSERT_TRUE(frames) << frames.error().Message();
  // One sample fits easily under the size limit, so no split happens and there is a single frame.
  ASSERT_EQ(frames->size(), 1u);
  const auto& samples = (*frames)[0]->PerformanceSamples;
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  const trevanta::PerformanceSample& s = (*samples)[0];
  ASSERT_TRUE(s.Cpu);
  EXPECT_GE(s.Cpu->UtilizedPercentage, 0);
  EXPECT_LE(s.Cpu->UtilizedPercentage, 100);
  EXPECT_TRUE(ParseRFC3339(s.SampleTime)) << s.SampleTime;
  EXPECT_EQ(s.SampleTime.find('.'), std::string::npos) << "whole seconds";
}

}  // namespace
}  // namespace kavet::fg2trv
