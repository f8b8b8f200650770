// Frames and the member conversions over fixed features: one table per conversion, the split of
// generated large items, and the identity, pass-through and option rules of Frames.
#include "trv/conversion/fg2trv/fg2trv.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "trv/conversion/fg2trv/internal.h"
#include "util/date/date.h"

namespace kavet::fg2trv {
namespace {

namespace f = ::kavet::features;
using trevanta::AssetFrame;

using Values = std::map<f::FeatureID, f::AnyValue, std::less<>>;

// Records the text of every log message so tests can check that a warning was written; the mutex
// guards lines_ against concurrent log calls.
class Capture final : public applogger::Mirror {
 public:
  void Log(int, const std::string& message, std::span<const applogger::Value>) override {
    std::lock_guard lock(mu_);
    lines_.push_back(message);
  }
  void LogError(const Error&, const std::string& message,
                std::span<const applogger::Value>) override {
    std::lock_guard lock(mu_);
    lines_.push_back(message);
  }
  Status Close() override { return Ok(); }
  // A substring match, so a test can look for the fixed part of a message without its formatted
  // values.
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Logged {
  std::shared_ptr<Capture> log = std::make_shared<Capture>();
  Context ctx;
  Logged() {
    // The logger runs at verbosity 3 and mirrors to the Capture through WithCloudLogger, so the
    // messages the tests look for reach lines_.
    applogger::Option opts[] = {applogger::WithVerbosity(3), applogger::WithCloudLogger(log)};
    ctx = applogger::NewContext(Background(), applogger::New({}, "", {}, opts));
  }
};

dataitem::ParsedDataItemPtr Item(const Values& values,
                                 std::string_view rawType = dataitem::kGuestLinux,
                                 std::string_view pdt = "VM") {
  // Each value becomes a feature with confidence 5 and no error, keyed by its feature ID.
  dataitem::FeatureOrErrorMap m;
  for (const auto& [id, v] : values) {
    auto feature = std::make_shared<f::Feature>();
    feature->Value = v;
    feature->Confidence = 5;
    m[id] = dataitem::NewFeaturesOrError(feature, Error());
  }
  auto rdi = dataitem::NewRawDataItem(nullptr, rawType, {});
  // pdt is the parsed type: "VM" by default, and "" for generic asset items in FramesOf.
  auto pdi = dataitem::NewParsedDataItem(*rdi, pdt, std::move(m));
  EXPECT_TRUE(pdi) << pdi.error().Message();
  return *pdi;
}

// Remembers the relation types it was asked for, and returns err when it is set or parents
// otherwise.
class FakeStore final : public IncomingRelatedPDIsGetter {
 public:
  std::vector<dataitem::ParsedDataItemPtr> parents;
  Error err;
  std::vector<dataitem::RawDataItemRelationType> asked;
  Result<std::vector<dataitem::ParsedDataItemPtr>> IncomingRelatedPDIs(
      const Context&, const dataitem::ParsedDataItemPtr&,
      const std::vector<dataitem::RawDataItemRelationType>& types) override {
    asked = types;
    if (err) return err;
    return parents;
  }
};

// Encodes the frame and returns "" on failure after recording the failure, so size checks can
// still run.
std::string JSON(const AssetFrame& frame) {
  auto j = trevanta::MarshalJSON(frame);
  EXPECT_TRUE(j) << j.error().Message();
  return j ? *j : std::string();
}

template <class T>
std::string JSONOf(const T& v) {
  auto j = trevanta::MarshalJSON(v);
  EXPECT_TRUE(j) << j.error().Message();
  return j ? *j : std::string();
}

net::HardwareAddr MAC(std::initializer_list<uint8_t> b) { return net::HardwareAddr(b); }

// The card's addresses have no subnet and no assignment; hw controls IsHardware, which PrimaryNIC
// requires.
f::NIC Nic(uint8_t index, net::HardwareAddr mac, std::vector<std::string> ips, bool hw = true) {
  f::NIC n;
  n.Index = index;
  n.IsHardware = hw;
  n.MACAddress = std::move(mac);
  for (const std::string& ip : ips) n.IPs.push_back({net::ParseIP(ip), std::nullopt, {}});
  return n;
}

const net::HardwareAddr kMAC = MAC({0x00, 0x50, 0x56, 0xab, 0xcd, 0xef});

// Each call gets a fresh store with no parents; generic asset items get an empty parsed type.
Result<std::vector<AssetFramePtr>> FramesOf(const Context& ctx, const Values& values,
                                       std::string_view source, std::vector<Option> opts,
                                       std::string_view rawType = dataitem::kGuestLinux) {
  FakeStore store;
  const bool generic = rawType == dataitem::kGenericAsset;
  return Frames(ctx, store, Item(values, rawType, generic ? "" : "VM"), source, opts);
}

// ---- Frames: options, identity, collection type, attributes, pass-through ----

TEST(Frames, OptionSets) {
  f::ConnectionsCollection conns;
  // Fields in order: protocol, two queue counts, local address, foreign address, state, program
  // and pid.
  conns.push_back({"tcp", "0", "0", "10.0.0.5:22", "10.0.0.9:5000", "ESTAB", "sshd", "10"});
  const Values v = {{"PlatformVMID", std::string("vm-1")},
                    {"MachineName", std::string("web01")},
                    {"NetStat", conns},
                    {"Timestamp", Time::FromUnix(1700000000)},
                    {"CPUUtilization", 12.5}};
  // full, network and perf say which groups the option set should add beyond the identifiers.
  struct Case {
    const char* name;
    std::vector<Option> opts;
    bool full, network, perf;
  };
  const Case cases[] = {
      {"none", {}, false, false, false},
      {"full", {WithFullMachineDetails()}, true, false, false},
      {"full+network", {WithFullMachineDetails(), WithNetwork()}, true, true, false},
      {"all", {WithFullMachineDetails(), WithNetwork(), WithPerformance()}, true, true, true},
      {"network", {WithNetwork()}, false, true, false},
      {"performance", {WithPerformance(), WithMaxSampleCount(5)}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = FramesOf(Background(), v, "guest", c.opts);
    ASSERT_TRUE(frames) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    const AssetFrame& fr = *(*frames)[0];
    EXPECT_EQ(fr.CollectionType, "SOURCE_TYPE_GUEST_OS_SCAN");
    // The trace token is checked only by its length, 36 characters.
    EXPECT_EQ(fr.TraceToken.size(), 36u);
    EXPECT_EQ(fr.MachineDetails->Uuid, "vm-1");
    // Without the full details only identifiers are converted, so the machine name stays empty.
    EXPECT_EQ(fr.MachineDetails->MachineName, c.full ? "web01" : "");
    const auto& rt = fr.MachineDetails->GuestOs ? fr.MachineDetails->GuestOs->Runtime
                                                : std::optional<trevanta::GuestRuntimeDetails>();
    EXPECT_EQ(rt && rt->NetworkInfo.has_value(), c.network);
    EXPECT_EQ(fr.PerformanceSamples.has_value(), c.perf);
    EXPECT_TRUE(fr.Labels.empty() && fr.ReportTime.empty() && fr.StructuredAttributes.text.empty());
  }
  // Identifier frames: uuid and {"primaryMacAddress"} only; the network record is there.
  auto ids = FramesOf(Background(), {{"PlatformVMID", std::string("vm-1")}}, "guest", {});
  ASSERT_TRUE(ids);
  EXPECT_NE(JSON(*(*ids)[0]).find(R"("machineDetails":{"network":{},"uuid":"vm-1"})"),
            std::string::npos)
      << JSON(*(*ids)[0]);
  // Network alone without "NetStat": an empty runtime record.
  auto net = FramesOf(Background(), {{"PlatformVMID", std::string("vm-1")}}, "guest", {WithNetwork()});
  ASSERT_TRUE(net);
  EXPECT_NE(JSON(*(*net)[0]).find(R"("guestOs":{"runtime":{}})"), std::string::npos);
}

// Either a UUID or a MAC is enough, whether the MAC is given directly or taken from a card; with
// neither both modes fail with the same message.
TEST(Frames, IdentityAndStore) {
  struct Case {
    const char* name;
    Values v;
    std::string err;
  };
  const Case cases[] = {
      {"uuid only", {{"PlatformVMID", std::string("vm-1")}}, ""},
      {"mac only", {{"PrimaryMACAddress", kMAC}}, ""},
      {"mac from a card", {{"NICs", f::NICsCollection{Nic(0, kMAC, {})}}}, ""},
      {"neither", {{"MachineName", std::string("x")}},
       "at least one of UUID or primary MAC must be non-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the identifier and the full conversion enforce the identity rule, so each row runs in
    // both modes.
    for (bool full : {false, true}) {
      auto frames = FramesOf(Background(), c.v, "guest",
                        full ? std::vector<Option>{WithFullMachineDetails()} : std::vector<Option>{});
      if (c.err.empty()) {
        EXPECT_TRUE(frames) << frames.error().Message();
      } else {
        ASSERT_FALSE(frames);
        EXPECT_EQ(frames.error().Message(), c.err);
      }
    }
  }
  // A store error fails the whole call with a "get parent PDIs:" prefix; asked shows the parents
  // are looked up through VCenterOfVM and then ESXOfVM.
  FakeStore store;
  store.err = Errorf("disk I/O error");
  auto frames = Frames(Background(), store, Item({{"PlatformVMID", std::string("a")}}), "guest", {});
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().Message(), "get parent PDIs: disk I/O error");
  EXPECT_EQ(store.asked, (std::vector<std::string>{"VCenterOfVM", "ESXOfVM"}));
}

// The vCenter host and version come from the parent and the VM id from the item, while the
// parent's Timestamp and CPU produce no samples.
TEST(Frames, ParentsMergeIntoMachineDetailsButNotSamples) {
  FakeStore store;
  store.parents.push_back(Item({{"VCHost", std::string("vc.velmora.internal")},
                                {"VCVersion", f::VersionRef(*semver::NewVersion("8.0.1"))},
                                {"Platform", f::PlatformType("VMware")},
                                {"Timestamp", Time::FromUnix(1)},
                                {"CPUUtilization", 50.0}},
                               dataitem::kVCenterInfo));
  auto item = Item({{"PlatformVMID", std::string("vm-7")}, {"VMName", std::string("db01")}},
                   dataitem::kVSphereVMData);
  auto frames = Frames(Background(), store, item, "guest",
                       {WithFullMachineDetails(), WithPerformance()});
  ASSERT_TRUE(frames) << frames.error().Message();
  const AssetFrame& fr = *(*frames)[0];
  ASSERT_TRUE(fr.MachineDetails->Platform && fr.MachineDetails->Platform->VmwareDetails);
  EXPECT_EQ(fr.MachineDetails->Platform->VmwareDetails->VcenterUri, "vc.velmora.internal");
  EXPECT_EQ(fr.MachineDetails->Platform->VmwareDetails->VcenterVersion, "8.0.1");
  EXPECT_EQ(fr.MachineDetails->Platform->VmwareDetails->VcenterVmId, "vm-7");
  EXPECT_FALSE(fr.PerformanceSamples.has_value()) << "samples read the item's own features";
}

// The source picks the collection type ("inventory", "guest", otherwise ""); attributes appear
// only for inventory, with cloud tags prefixed "tag:" and Azure adding its subscription id.
TEST(Frames, CollectionTypeAndAttributes) {
  const Values aws = {{"PlatformVMID", std::string("i-1")},
                      {"Platform", f::PlatformType("AWS")},
                      {"AWSTags", f::StringMap{{"env", "prod"}, {"Name", "web"}}}};
  const Values azure = {{"PlatformVMID", std::string("a-1")},
                        {"Platform", f::PlatformType("Azure")},
                        {"AzureSubscriptionID", std::string("sub")},
                        {"AzureTags", f::StringMap{{"team", "db"}}}};
  const Values awsNoTags = {{"PlatformVMID", std::string("i-1")},
                            {"Platform", f::PlatformType("AWS")}};
  const Values vmware = {{"PlatformVMID", std::string("v-1")},
                         {"Platform", f::PlatformType("VMware")}};
  struct Case {
    const char* name;
    const Values* v;
    std::string source, type;
    trevanta::StringMap attrs;
  };
  const Case cases[] = {
      {"aws inventory", &aws, "inventory", "SOURCE_TYPE_INVENTORY_SCAN",
       {{"tag:Name", "web"}, {"tag:env", "prod"}}},
      {"aws guest", &aws, "guest", "SOURCE_TYPE_GUEST_OS_SCAN", {}},
      {"aws other source", &aws, "cloud", "", {}},
      {"aws without tags", &awsNoTags, "inventory", "SOURCE_TYPE_INVENTORY_SCAN", {}},
      {"azure", &azure, "inventory", "SOURCE_TYPE_INVENTORY_SCAN",
       {{"AzureSubscriptionID", "sub"}, {"tag:team", "db"}}},
      {"vmware", &vmware, "inventory", "SOURCE_TYPE_INVENTORY_SCAN", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // WithPerformance is set so the "cloud" row also checks that an unknown source gives no
    // samples.
    auto frames = FramesOf(Background(), *c.v, c.source, {WithPerformance()});
    ASSERT_TRUE(frames) << frames.error().Message();
    EXPECT_EQ((*frames)[0]->CollectionType, c.type);
    EXPECT_EQ((*frames)[0]->Attributes, c.attrs);
    if (c.source == "cloud") {
      EXPECT_FALSE((*frames)[0]->PerformanceSamples.has_value());
    }
  }
}

// A generic asset returns the very payload pointer with no trace token and no split, even though
// its label alone exceeds MaxFrameSize, and the options are ignored.
TEST(Frames, GenericAssetPassesThroughUnchanged) {
  auto payload = std::make_shared<AssetFrame>();
  payload->ReportTime = "2024-01-01T00:00:00Z";
  payload->Labels = {{"k", std::string(MaxFrameSize + 10, 'x')}};
  auto frames = FramesOf(Background(), {{"GenericAssetPayload", payload}}, "guest",
                    {WithFullMachineDetails(), WithNetwork()}, dataitem::kGenericAsset);
  ASSERT_TRUE(frames) << frames.error().Message();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0], payload);
  EXPECT_TRUE((*frames)[0]->TraceToken.empty());

  // Without a "GenericAssetPayload" feature the call fails with a data-missing error instead of
  // building a frame.
  auto missing = FramesOf(Background(), {}, "guest", {}, dataitem::kGenericAsset);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(missing.error())) << missing.error().Message();
}

TEST(Frames, OverridePrimaryIP) {
  struct Case {
    const char* ip;
    bool network;
    std::string want;
  };
  // Only text that parses as an IPv4 or IPv6 address is set; a host name or "" leaves the primary
  // IP empty, and without a network record none is created.
  const Case cases[] = {{"10.1.2.3", true, "10.1.2.3"}, {"fe80::1", true, "fe80::1"},
                        {"host.velmora.internal", true, ""}, {"", true, ""},
                        {"10.1.2.3", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    AssetFrame fr;
    fr.MachineDetails.emplace();
    if (c.network) fr.MachineDetails->Network.emplace().PrimaryMacAddress = "00:50:56:ab:cd:ef";
    OverridePrimaryIP(fr, c.ip);
    EXPECT_EQ(fr.MachineDetails->Network.has_value(), c.network);
    if (c.network) {
      EXPECT_EQ(fr.MachineDetails->Network->PrimaryIpAddress, c.want);
    }
  }
  // A frame without machine details stays without them.
  AssetFrame bare;
  OverridePrimaryIP(bare, "10.0.0.1");
  EXPECT_FALSE(bare.MachineDetails.has_value());
}

// ---- the split ----

f::ProcessesCollection Processes(size_t n, size_t cmdlineBytes) {
  // Pids run from 1 to n, and the command line is cmdlineBytes plain 'a's, which need no escaping,
  // so each extra byte adds exactly one byte of JSON.
  f::ProcessesCollection out;
  for (size_t i = 0; i < n; ++i) {
    f::ProcessInfo p;
    p.Pid = int64_t(i + 1);
    p.User = "root";
    p.Command = "/usr/bin/worker";
    p.CommandDetails = std::string(cmdlineBytes, 'a');
    out.push_back(p);
  }
  return out;
}

TEST(Split, BoundaryIsExclusive) {
  // One process whose command line brings the frame to exactly the wanted size.
  auto frameOf = [](size_t cmdline) {
    return FramesOf(Background(),
               {{"PlatformVMID", std::string("vm-1")},
                {"MachineName", std::string(64, 'm')},
                {"ProcessList", Processes(1, cmdline)}},
               "guest", {WithFullMachineDetails()});
  };
  // The probe's one-byte command line gives base, the size of everything else; with a 500-byte
  // probe, base is 499 and a command line of 1048575 - 499 bytes gives a frame of 1048575 bytes.
  auto probe = frameOf(1);
  ASSERT_TRUE(probe);
  const size_t base = JSON(*(*probe)[0]).size() - 1;
  auto below = frameOf(MaxFrameSize - 1 - base);
  ASSERT_TRUE(below);
  ASSERT_EQ(below->size(), 1u);
  EXPECT_EQ(JSON(*(*below)[0]).size(), size_t(MaxFrameSize - 1));
  // At the limit: split; the process piece is smaller than the whole frame.
  auto at = frameOf(MaxFrameSize - base);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 2u);
  EXPECT_EQ((*at)[0]->MachineDetails->GuestOs->Runtime->Processes->Processes.size(), 1u);
  EXPECT_FALSE((*at)[1]->MachineDetails->GuestOs->Runtime->Processes.has_value());
}

// The pieces come in a fixed order (processes, services, apps, samples) with the reduced frame
// last; each has its own trace token and carries only the uuid and the MAC.
TEST(Split, PiecesInOrderWithIdentifiersOnly) {
  f::ServiceCollection services;
  // The 200000-byte text is the service's command line, so together with three 300000-byte process
  // command lines the frame is far over the limit.
  services.push_back({"sshd", "/usr/sbin/sshd", std::string(200000, 'D'), 10, f::StartMode("Auto"),
                      f::ServiceState("Active")});
  f::ApplicationCollection apps;
  apps.push_back({"bash", Time(), "", "Debian", "5.2", ""});
  Values v = {{"PlatformVMID", std::string("i-9")},
              {"PrimaryMACAddress", kMAC},
              {"MachineName", std::string("big")},
              {"Platform", f::PlatformType("AWS")},
              {"AWSTags", f::StringMap{{"env", "prod"}}},
              {"ProcessList", Processes(3, 300000)},
              {"ServiceList", services},
              {"ApplicationList", apps},
              {"InventoryPerfSamples", f::ListOf<f::InventoryPerfSample>::Empty()}};
  FakeClock clock;
  auto frames = FramesOf(Background(), v, "inventory",
                    {WithFullMachineDetails(), WithPerformance(), WithClock(clock)});
  ASSERT_TRUE(frames) << frames.error().Message();
  ASSERT_EQ(frames->size(), 5u);
  const AssetFrame& reduced = *frames->back();
  std::set<std::string> tokens;
  for (size_t i = 0; i < frames->size(); ++i) {
    const AssetFrame& p = *(*frames)[i];
    tokens.insert(p.TraceToken);
    EXPECT_LT(JSON(p).size(), size_t(MaxFrameSize));
    EXPECT_EQ(p.CollectionType, "SOURCE_TYPE_INVENTORY_SCAN");
    // The last frame, the reduced one, is checked separately below.
    if (i + 1 == frames->size()) continue;
    EXPECT_TRUE(p.Attributes.empty());
    EXPECT_EQ(p.MachineDetails->Uuid, "i-9");
    EXPECT_EQ(p.MachineDetails->Network->PrimaryMacAddress, "00:50:56:ab:cd:ef");
    EXPECT_TRUE(p.MachineDetails->MachineName.empty());
  }
  EXPECT_EQ(tokens.size(), 5u);
  const auto rt = [&](size_t i) { return *(*frames)[i]->MachineDetails->GuestOs->Runtime; };
  EXPECT_TRUE(rt(0).Processes && !rt(0).Services);
  EXPECT_TRUE(rt(1).Services && !rt(1).Processes);
  EXPECT_TRUE(rt(2).InstalledApps);
  ASSERT_TRUE((*frames)[3]->PerformanceSamples.has_value()) << "present even when empty";
  EXPECT_TRUE((*frames)[3]->PerformanceSamples->empty());
  // The sample piece carries no guestOs record at all.
  EXPECT_EQ(JSON(*(*frames)[3]).find("guestOs"), std::string::npos);
  EXPECT_EQ(reduced.Attributes, (trevanta::StringMap{{"tag:env", "prod"}}));
  EXPECT_EQ(reduced.MachineDetails->MachineName, "big");
  // Both the samples and the processes were moved out of the reduced frame into the pieces.
  EXPECT_FALSE(reduced.PerformanceSamples.has_value());
  EXPECT_FALSE(reduced.MachineDetails->GuestOs->Runtime->Processes.has_value());
}

TEST(Split, LargeListsBecomeSeveralPiecesUnderTheLimit) {
  // 20,000 processes with 100-byte command lines: several process pieces, in order.
  {
    auto frames = FramesOf(Background(),
                      {{"PlatformVMID", std::string("vm-1")}, {"ProcessList", Processes(20000, 100)}},
                      "guest", {WithFullMachineDetails()});
    ASSERT_TRUE(frames) << frames.error().Message();
    ASSERT_GE(frames->size(), 3u);
    // The pids must continue from 1 to 20000 across the pieces, with no gap or repeat, which shows
    // order is kept.
    int64_t next = 1;
    std::vector<size_t> sizes;
    for (size_t i = 0; i + 1 < frames->size(); ++i) {
      const auto& procs = (*frames)[i]->MachineDetails->GuestOs->Runtime->Processes->Processes;
      EXPECT_FALSE(procs.empty());
      for (const auto& p : procs) EXPECT_EQ(p.Pid, next++);
      sizes.push_back(JSON(*(*frames)[i]).size());
      EXPECT_LT(sizes.back(), size_t(MaxFrameSize));
    }
    EXPECT_EQ(next, 20001);
    // Every piece but the last is filled close to the limit.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GT(sizes[i], size_t(MaxFrameSize) - 200);
    ::testing::Test::RecordProperty("process_piece_sizes", ::testing::PrintToString(sizes));
  }
  // 12,000 inventory samples with a cap of 12,000: pieces of at most 10,000 samples.
  {
    // The clock reads the newest sample's time; samples are 20 s apart, so the oldest is 12000 *
    // 20 = 240000 s old, well within MaxSampleAge.
    FakeClock clock(Time::FromUnix(1700000000));
    f::ListOf<f::InventoryPerfSample> samples;
    for (int i = 0; i < 12000; ++i) {
      f::InventoryPerfSample s;
      s.Timestamp = Time::FromUnix(1700000000 - i * 20);
      // Six metrics with long decimals make each sample's JSON long.
      for (int m = 0; m < 6; ++m) s.Metrics[f::PerformanceMetric(m)] = 12.345678901234 + m + i;
      samples.push_back(s);
    }
    auto frames = FramesOf(Background(),
                      {{"PlatformVMID", std::string("vm-1")}, {"InventoryPerfSamples", samples}},
                      "inventory", {WithPerformance(), WithMaxSampleCount(12000), WithClock(clock)});
    ASSERT_TRUE(frames) << frames.error().Message();
    ASSERT_GE(frames->size(), 3u);
    size_t total = 0;
    std::vector<std::pair<size_t, size_t>> pieces;  // samples, bytes
    for (size_t i = 0; i + 1 < frames->size(); ++i) {
      const auto& got = *(*frames)[i]->PerformanceSamples;
      pieces.push_back({got.size(), JSON(*(*frames)[i]).size()});
      EXPECT_FALSE(got.empty());
      EXPECT_LE(got.size(), MaxPieceSamples);
      // Each piece starts where the last one stopped: after 10000 samples the next starts at
      // 1700000000 - 200000.
      EXPECT_EQ(got.front().SampleTime,
                FormatRFC3339(Time::FromUnix(1700000000 - int64_t(total) * 20)));
      total += got.size();
      EXPECT_LT(JSON(*(*frames)[i]).size(), size_t(MaxFrameSize));
    }
    EXPECT_EQ(total, 12000u);
    ::testing::Test::RecordProperty("sample_pieces", ::testing::PrintToString(pieces));
    // The reduced frame keeps no samples.
    EXPECT_FALSE(frames->back()->PerformanceSamples.has_value());
  }
}

TEST(Split, SamplePiecesHoldAtMostTenThousand) {
  // Small samples (a time alone) in a frame that processes make large: the count binds.
  FakeClock clock(Time::FromUnix(1700000000));
  f::ListOf<f::InventoryPerfSample> samples;
  for (int i = 0; i < 12000; ++i) {
    f::InventoryPerfSample s;
    s.Timestamp = Time::FromUnix(1700000000 - i);
    samples.push_back(s);
  }
  auto frames = FramesOf(Background(),
                         {{"PlatformVMID", std::string("vm-1")},
                          {"ProcessList", Processes(1, MaxFrameSize)},
                          {"InventoryPerfSamples", samples}},
                         "inventory",
                         {WithFullMachineDetails(), WithPerformance(), WithMaxSampleCount(12000),
                          WithClock(clock)});
  ASSERT_TRUE(frames) << frames.error().Message();
  // The one process cannot fit alone: dropped; then 10,000 + 2,000 samples and the reduced frame.
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0]->PerformanceSamples->size(), 10000u);
  EXPECT_EQ((*frames)[1]->PerformanceSamples->size(), 2000u);
  // The second piece starts at the 10001st sample, one second apart per sample, so at 1700000000 -
  // 10000.
  EXPECT_EQ((*frames)[1]->PerformanceSamples->front().SampleTime,
            FormatRFC3339(Time::FromUnix(1700000000 - 10000)));
}

TEST(Split, AnEntryTooLargeAloneIsDroppedWithAWarning) {
  Logged l;
  f::ProcessesCollection procs = Processes(3, 10);
  // Only the middle process is too large; the ones before and after it must stay, in order.
  procs[1].CommandDetails = std::string(2 * 1024 * 1024, 'z');
  auto frames = FramesOf(l.ctx, {{"PlatformVMID", std::string("vm-1")}, {"ProcessList", procs}},
                    "guest", {WithFullMachineDetails()});
  ASSERT_TRUE(frames) << frames.error().Message();
  ASSERT_EQ(frames->size(), 2u);
  const auto& kept = (*frames)[0]->MachineDetails->GuestOs->Runtime->Processes->Processes;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Pid, 1);
  EXPECT_EQ(kept[1].Pid, 3);
  // Builds the entry the converter makes from this process (Cmdline from CommandDetails, ExePath
  // from Command), so the expected warning carries its exact JSON size.
  trevanta::RunningProcess big;
  big.Cmdline = procs[1].CommandDetails;
  big.ExePath = procs[1].Command;
  big.Pid = 2;
  big.User = "root";
  EXPECT_TRUE(l.log->Has(Sprintf(
      "Dropping processes entry of %d bytes: larger than the frame size limit",
      int64_t(JSONOf(big).size()))));
}

TEST(Split, UnencodableFrameFails) {
  auto frames = FramesOf(Background(),
                    {{"PlatformVMID", std::string("vm-1")},
                     {"Timestamp", Time::FromUnix(1)},
                     {"DiskIOPS", std::numeric_limits<double>::infinity()}},
                    "guest", {WithPerformance()});
  EXPECT_FALSE(frames);
}

// ---- hardware, disks, platform ----

// The full details of the values hold want and not absent (either may be empty).
void ExpectConverted(const Values& v, const std::string& want, const std::string& absent) {
  // A multi getter over one item is enough for the full conversion.
  auto md = Convert(Background(), *f::NewMultiFeatureGetter({Item(v)}));
  ASSERT_TRUE(md) << md.error().Message();
  const std::string json = JSONOf(*md);
  if (!want.empty()) {
    EXPECT_NE(json.find(want), std::string::npos) << json;
  }
  if (!absent.empty()) {
    EXPECT_EQ(json.find(absent), std::string::npos) << json;
  }
}

TEST(Hardware, Conversions) {
  struct Case {
    const char* name;
    Values v;
    std::string want;  // a part of the machine details' JSON
    std::string absent = "";
  };
  // keep is converted, skip is left out by SkipExportToTRV, and odd has an unknown "usb" interface
  // and nil partitions.
  f::DiskInfosCollection disks;
  f::DiskInfo keep;
  keep.Label = "sda";
  keep.SizeBytes = 100;
  keep.InterfaceType = f::DiskInterfaceType("nvme");
  // Partition fields are capacity, file system, free bytes, mount point, type and uuid; the disk
  // list drops free bytes and uuid, while the "Partitions" feature keeps them.
  keep.Partitions.push_back({10, "ext4", 20, "/", "part", "u-1"});
  f::DiskInfo skip = keep;
  skip.Label = "skipme";
  skip.SkipExportToTRV = true;
  f::DiskInfo odd = keep;
  odd.Label = "sdb";
  odd.InterfaceType = f::DiskInterfaceType("usb");
  odd.Partitions.SetNil();
  disks.push_back(keep);
  disks.push_back(skip);
  disks.push_back(odd);
  f::DiskInfosCollection onlySkipped;
  onlySkipped.push_back(skip);
  f::ListOf<f::DiskPartitionInfo> parts{{10, "xfs", 20, "/data", "part", "u-2"}};
  // These rows fix that only an exact "AArch64" is renamed, that a BIOS id needs both vendor and
  // version, that a negative socket count is dropped, that memory is truncated to whole MiB
  // (1073741823 bytes gives 1023, below 1 MiB gives none), and that unknown states or platforms
  // are left out.
  const Case cases[] = {
      {"aarch64", {{"CPUArchitecture", std::string("AArch64")}}, R"("cpuArchitecture":"ARM64")"},
      {"x86_64", {{"CPUArchitecture", std::string("x86_64")}}, R"("cpuArchitecture":"x86_64")"},
      {"aarch64 prefix", {{"CPUArchitecture", std::string("aarch64_be")}},
       R"("cpuArchitecture":"aarch64_be")"},
      {"bios id joined",
       {{"BIOSVendor", std::string("Velmora")}, {"BIOSVersion", std::string("1.2")},
        {"BIOSDate", date::Date{2019, 12, 9}}},
       R"("bios":{"biosReleaseDate":"2019-12-09","id":"Velmora 1.2","manufacturer":"Velmora","version":"1.2"})"},
      {"bios id needs both", {{"BIOSVendor", std::string("Velmora")}, {"BIOSVersion", std::string("")}},
       R"("bios":{"manufacturer":"Velmora"})"},
      {"firmware", {{"Firmware", f::FirmwareType("efi")}, {"CPUSocketCount", int32_t(-2)}},
       R"("architecture":{"firmwareType":"EFI"})"},
      {"cores and memory", {{"LogicalCPUCount", int32_t(8)}, {"RAMSize", int64_t(1073741823)}},
       R"("coreCount":8,)", ""},
      {"memory", {{"RAMSize", int64_t(1073741823)}}, R"("memoryMb":1023)"},
      {"memory below one MiB", {{"RAMSize", int64_t(1048575)}}, "", "memoryMb"},
      {"disks",
       {{"Disks", disks}},
       R"("disks":{"disks":{"entries":[{"capacityBytes":"100","diskLabel":"sda","interfaceType":"NVME","partitions":{"entries":[{"capacityBytes":"10","fileSystem":"ext4","mountPoint":"/","type":"part"}]}},{"capacityBytes":"100","diskLabel":"sdb","interfaceType":"INTERFACE_TYPE_UNSPECIFIED"}]}})"},
      {"only skipped disk", {{"Disks", onlySkipped}}, R"("disks":{})"},
      {"no disks", {{"Disks", f::DiskInfosCollection::Empty()}}, R"("disks":{})"},
      {"partitions keep free bytes", {{"Partitions", parts}},
       R"("diskPartitions":{"partitions":{"entries":[{"capacityBytes":"10","fileSystem":"xfs","freeBytes":"20","mountPoint":"/data","type":"part","uuid":"u-2"}]}})"},
      {"vm name first", {{"VMName", std::string("vm")}, {"MachineName", std::string("host")}},
       R"("machineName":"vm")"},
      {"power off", {{"InstanceStatus", f::InstanceStatusType("off")}},
       R"("powerState":"SUSPENDED")"},
      {"power unknown", {{"InstanceStatus", f::InstanceStatusType("stopped")}}, "", "powerState"},
      {"vmware empty", {{"Platform", f::PlatformType("VMware")}},
       R"("platform":{"vmwareDetails":{}})"},
      {"vmware",
       {{"Platform", f::PlatformType("VMware")},
        {"ESXVersion", f::VersionRef(*semver::NewVersion("8.0.1-beta+20"))},
        {"ESXCPUHyperthreadingActive", false},
        {"InventoryPath", std::string("/dc/vm")}},
       R"("vmwareDetails":{"esxHyperthreading":"HYPERTHREADING_STATUS_DISABLED","esxVersion":"8.0.1-beta+20","vcenterFolder":"/dc/vm"})"},
      {"aws",
       {{"Platform", f::PlatformType("AWS")}, {"AWSHyperthreading", true},
        {"AWSRegion", std::string("eu-west-3")}},
       R"("platform":{"awsEc2Details":{"hyperthreading":"HYPERTHREADING_STATUS_ENABLED","location":"eu-west-3"}})"},
      {"azure", {{"Platform", f::PlatformType("Azure")}, {"AzureMachineType", std::string("B2")}},
       R"("platform":{"azureVmDetails":{"machineTypeLabel":"B2"}})"},
      {"other platform", {{"Platform", f::PlatformType("Velmora Cloud")}}, "", "platform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values v = c.v;
    // Each row gets a primary MAC so the identity rule passes without a UUID.
    v["PrimaryMACAddress"] = kMAC;
    ExpectConverted(v, c.want, c.absent);
  }
  // A mistyped feature leaves its member empty.
  auto md = Convert(Background(), f::FakeValueMapFeatureGetter(
                                      {{"PlatformVMID", std::string("id")},
                                       {"LogicalCPUCount", std::string("eight")}}));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->CoreCount, 0);
}

// ---- guest OS and runtime ----

TEST(GuestOS, Conversions) {
  f::Mounts fstab;
  fstab.push_back(f::Mount{"/dev/sda1", "/", "ext4", {"rw", "noatime"}, 0, 1});
  f::HostEntriesCollection hosts;
  f::HostEntry h;
  h.IP = net::ParseIP("127.0.1.1");
  // The names are given zeta first; the output lists them sorted, alpha first.
  h.HostNames = {{"zeta", true}, {"alpha", true}};
  hosts.push_back(h);
  f::ApplicationCollection apps;
  apps.push_back({"bash", Time(), "/bin", "Debian", "5.2", ""});
  // The install time is at a +01:00 offset, which the output keeps.
  apps.push_back({"vim", Time::FromUnix(1700000000).In(3600, ""), "", "", "9", "GPL"});
  f::OpenFilesCollection files;
  files.push_back({"cat", "root", "REG", "/etc/passwd"});
  // Only block-device entries are listed, so files alone gives an empty list and blk gives only
  // the "dd" entry.
  f::OpenFilesCollection blk = files;
  blk.push_back({"dd", "root", "BLK", "/dev/sda"});
  f::ServiceCollection svcs;
  svcs.push_back({"cron", "/usr/sbin/cron", "cron -f", 42, f::StartMode("Boot"),
                  f::ServiceState("Paused")});
  // Delayed start, Running state, pid 0 and empty paths all leave their fields out, which gives
  // just {"name":"x"}.
  svcs.push_back({"x", "", "", 0, f::StartMode("Delayed"), f::ServiceState("Running")});
  f::GuestOSType os;
  os.Family = f::OSFamily("Linux");
  os.Name = "Debian GNU/Linux 12 (bookworm)";
  // Version "12" comes out as "12.0.0".
  os.Version = *semver::NewVersion("12");
  struct Case {
    const char* name;
    Values v;
    std::string want, absent = "";
  };
  // When SELinux is off the mode is disabled whatever its value; an unknown mode, or only empty
  // lists, gives no guestOs record at all.
  const Case cases[] = {
      {"guest os only", {{"GuestOS", os}},
       R"x("guestOs":{"family":"OS_FAMILY_LINUX","osName":"Debian GNU/Linux 12 (bookworm)","version":"12.0.0"})x"},
      {"fstab and hosts", {{"FSTab", fstab}, {"HostsFile", hosts}, {"OSIssue", std::string("Debian")}},
       R"("config":{"fstab":{"entries":[{"file":"/","mntops":"rw,noatime","passno":1,"spec":"/dev/sda1","vfstype":"ext4"}]},"hosts":{"entries":[{"hostNames":["alpha","zeta"],"ip":"127.0.1.1"}]},"issue":"Debian"})"},
      {"selinux disabled", {{"SeStatus", f::SEStatusInfo{false, f::SELinuxMode("enforcing")}}},
       R"("selinuxMode":"SE_LINUX_MODE_DISABLED")"},
      {"selinux permissive", {{"SeStatus", f::SEStatusInfo{true, f::SELinuxMode("permissive")}}},
       R"("selinuxMode":"SE_LINUX_MODE_PERMISSIVE")"},
      {"selinux odd mode", {{"SeStatus", f::SEStatusInfo{true, f::SELinuxMode("odd")}}}, "",
       "guestOs"},
      {"apps", {{"ApplicationList", apps}},
       R"("installedApps":{"entries":[{"applicationName":"bash","path":"/bin","vendor":"Debian","version":"5.2"},{"applicationName":"vim","installTime":"2023-11-14T23:13:20+01:00","licenses":["GPL"],"version":"9"}]})"},
      {"open files without block devices", {{"LsOf", files}}, R"("openFileList":{})"},
      {"open block devices", {{"LsOf", blk}},
       R"("openFileList":{"entries":[{"command":"dd","filePath":"/dev/sda","fileType":"BLK","user":"root"}]})"},
      {"processes", {{"ProcessList", Processes(1, 3)}},
       R"("processes":{"processes":[{"cmdline":"aaa","exePath":"/usr/bin/worker","pid":"1","user":"root"}]})"},
      {"services", {{"ServiceList", svcs}},
       R"("services":{"services":[{"cmdline":"cron -f","exePath":"/usr/sbin/cron","name":"cron","pid":"42","startMode":"BOOT","state":"PAUSED"},{"name":"x"}]})"},
      {"empty lists", {{"ProcessList", f::ProcessesCollection::Empty()}}, "", "guestOs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values v = c.v;
    v["PrimaryMACAddress"] = kMAC;
    ExpectConverted(v, c.want, c.absent);
  }
}

TEST(GuestOS, SplitIPAndPort) {
  struct Case {
    const char* in;
    std::string ip;
    int64_t port;
    std::string err;
  };
  const Case cases[] = {
      {"[::1]:22", "::1", 22, ""},
      {"10.0.0.1:*", "10.0.0.1", 0, ""},
      {"fe80::1%eth0:22", "fe80::1", 22, ""},
      {"[fe80::1%eth0]:22", "fe80::1", 22, ""},
      {"0.0.0.0:*", "0.0.0.0", 0, ""},
      {"::", "", 0, "bad ip address: :"},
      {"10.0.0.1", "", 0, "missing network address delimiter"},
      {"10.0.0.1:ssh", "", 0, R"(bad port: strconv.ParseInt: parsing "ssh": invalid syntax)"},
      {"host:22", "", 0, "bad ip address: host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Brackets and a %zone suffix are removed, "*" gives port 0, and a host name or a missing port
    // fails with the listed message.
    auto r = internal::splitIPAndPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ip.String(), c.ip);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(GuestOS, RuntimeNetwork) {
  f::ConnectionsCollection conns;
  auto add = [&](std::string local, std::string foreign, std::string state, std::string prog,
                 std::string pid) {
    conns.push_back({"tcp", "0", "0", local, foreign, state, prog, pid});
  };
  add("127.0.0.1:631", "0.0.0.0:*", "LISTEN", "cupsd", "1");             // local loopback
  add("0.0.0.0:22", "0.0.0.0:*", "LISTEN", "sshd: /usr/sbin/sshd", "2");  // port 0 left out
  add("10.0.0.5:22", "127.0.0.1:5000", "ESTABLISHED", "1234/sshd", "-");  // remote loopback kept
  add("10.0.0.5:80", "10.0.0.9:5000", "TIME_WAIT", "nginx", "3");         // closing: skipped
  add("10.0.0.5:81", "10.0.0.9:5000", "estab", "nginx -g daemon", "99999999999999999999");
  add("10.0.0.5", "10.0.0.9:1", "estab", "x", "4");                       // bad local
  add("10.0.0.5:1", "nowhere", "estab", "x", "5");                        // bad remote
  Logged l;
  // Expected: loopback local and closing entries are skipped, "ESTABLISHED" and "estab" become
  // OPEN, port 0 and pid "-" are left out, an oversized pid becomes 9223372036854775807, and
  // program names shorten as "nginx -g daemon" to "nginx".
  auto ni = ConvertRuntimeNetwork(
      l.ctx, f::FakeValueMapFeatureGetter({{"NetStat", conns}, {"Timestamp", Time::FromUnix(0)}}));
  ASSERT_TRUE(ni);
  EXPECT_EQ(JSONOf(*ni),
            R"({"connections":{"entries":[)"
            R"({"localIpAddress":"0.0.0.0","localPort":22,"pid":"2","processName":"sshd","protocol":"tcp","remoteIpAddress":"0.0.0.0","state":"LISTEN"},)"
            R"({"localIpAddress":"10.0.0.5","localPort":22,"processName":"1234/sshd","protocol":"tcp","remoteIpAddress":"127.0.0.1","remotePort":5000,"state":"OPEN"},)"
            R"({"localIpAddress":"10.0.0.5","localPort":81,"pid":"9223372036854775807","processName":"nginx","protocol":"tcp","remoteIpAddress":"10.0.0.9","remotePort":5000,"state":"OPEN"}]},)"
            R"("scanTime":"1970-01-01T00:00:00Z"})");
  EXPECT_TRUE(l.log->Has("invalid PID"));
  EXPECT_TRUE(l.log->Has("Skipping loopback address"));
  EXPECT_TRUE(l.log->Has("Skipping local address"));
  EXPECT_TRUE(l.log->Has("Skipping remote address"));

  // Without a "NetStat" feature there is no record at all.
  EXPECT_FALSE(ConvertRuntimeNetwork(Background(), f::FakeValueMapFeatureGetter()));
  // A SYN_SENT entry is skipped, which still gives a record with an empty connection list.
  auto none = ConvertRuntimeNetwork(
      Background(), f::FakeValueMapFeatureGetter(
                        {{"NetStat", f::ConnectionsCollection{{"tcp", "", "", "10.0.0.1:1",
                                                               "10.0.0.2:2", "SYN_SENT", "", ""}}}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(JSONOf(*none), R"({"connections":{}})");
}

// ---- network and primary identity ----

TEST(Network, PrimaryNIC) {
  struct Case {
    const char* name;
    f::NICsCollection nics;
    std::string want;  // the primary card's MAC, empty for none
  };
  // These MACs differ only in their first four bytes, the part the load-balancing check looks at.
  const auto m = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return MAC({a, b, c, d, 0x00, 0x05});
  };
  // The rows fix the rules: lowest index wins and the first card wins a tie; cards starting 02:bf,
  // 03:bf or 01:00:5e:7f are passed over, but 01:00:5e:7e is not; virtual cards and cards without
  // a MAC are passed over too.
  const Case cases[] = {
      {"lowest index", {Nic(3, m(0, 0x50, 1, 3), {}), Nic(1, m(0, 0x50, 1, 1), {})},
       "00:50:01:01:00:05"},
      {"equal index keeps the first", {Nic(2, m(0, 0x50, 1, 1), {}), Nic(2, m(0, 0x50, 1, 2), {})},
       "00:50:01:01:00:05"},
      {"02:bf", {Nic(0, m(0x02, 0xbf, 0x0a, 0), {}), Nic(5, m(0, 0x50, 1, 5), {})},
       "00:50:01:05:00:05"},
      {"03:bf", {Nic(0, m(0x03, 0xbf, 0x0a, 0), {})}, ""},
      {"01:00:5e:7f", {Nic(0, m(0x01, 0x00, 0x5e, 0x7f), {})}, ""},
      {"01:00:5e:7e is no load balancer", {Nic(0, m(0x01, 0x00, 0x5e, 0x7e), {})},
       "01:00:5e:7e:00:05"},
      {"virtual", {Nic(0, m(0, 0x50, 1, 0), {}, false)}, ""},
      {"no mac", {Nic(0, net::HardwareAddr(), {})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged l;
    auto nic = PrimaryNIC(l.ctx, f::FakeValueMapFeatureGetter({{"NICs", c.nics}}));
    EXPECT_EQ(nic ? nic->MACAddress.String() : "", c.want);
    // The warning is logged exactly when cards exist but none qualifies.
    EXPECT_EQ(l.log->Has("Primary NIC was not found"), c.want.empty());
  }
  Logged l;
  // With no "NICs" feature at all there is no card to look at, and so no warning.
  EXPECT_FALSE(PrimaryNIC(l.ctx, f::FakeValueMapFeatureGetter()));
  EXPECT_FALSE(l.log->Has("Primary NIC was not found"));
}

TEST(Network, Details) {
  f::NIC withMasks = Nic(0, kMAC, {});
  withMasks.IPs.push_back({net::ParseIP("192.168.1.5"),
                           net::IPNet{net::ParseIP("192.168.1.0"), net::IPMask({255, 255, 255, 0})},
                           f::IPAssignment("DHCP")});
  // A contiguous 64-bit IPv6 mask is written as "64"; the holey mask below comes out as "0"; IPv4
  // masks are written dotted.
  Bytes v6mask(16, 0);
  for (int i = 0; i < 8; ++i) v6mask[i] = 0xff;
  withMasks.IPs.push_back({net::ParseIP("2001:db8::5"),
                           net::IPNet{net::ParseIP("2001:db8::"), net::IPMask(v6mask)},
                           f::IPAssignment("static")});
  Bytes holey(16, 0);
  holey[0] = 0xff;
  holey[2] = 0xff;
  withMasks.IPs.push_back({net::ParseIP("2001:db8::6"),
                           net::IPNet{net::ParseIP("2001:db8::"), net::IPMask(holey)}, {}});
  struct Case {
    const char* name;
    Values v;
    std::string want;  // the network record's JSON, empty for none
  };
  // The primary IP is the primary card's first address; the public IP is the first address that is
  // not private, link-local, loopback, multicast or unspecified; primary features override the
  // card, and an empty primary MAC turns off the fallback to the card.
  const Case cases[] = {
      {"primary ip from the card, public the first non-private",
       {{"NICs", f::NICsCollection{Nic(0, kMAC, {"10.1.2.3", "192.0.2.7"})}}},
       R"({"networkAdapters":{"entries":[{"addresses":{"entries":[{"ipAddress":"10.1.2.3"},{"ipAddress":"192.0.2.7"}]},"macAddress":"00:50:56:ab:cd:ef"}]},"primaryIpAddress":"10.1.2.3","primaryMacAddress":"00:50:56:ab:cd:ef","publicIpAddress":"192.0.2.7"})"},
      {"link-local first: skipped",
       {{"NICs", f::NICsCollection{Nic(0, kMAC, {"fe80::1", "192.0.2.7"})}}},
       R"("publicIpAddress":"192.0.2.7")"},
      {"only link-local: no public address",
       {{"NICs", f::NICsCollection{Nic(0, kMAC, {"fe80::1", "169.254.1.1"})}}},
       R"({"networkAdapters":{"entries":[{"addresses":{"entries":[{"ipAddress":"fe80::1"},{"ipAddress":"169.254.1.1"}]},"macAddress":"00:50:56:ab:cd:ef"}]},"primaryIpAddress":"fe80::1","primaryMacAddress":"00:50:56:ab:cd:ef"})"},
      {"unspecified, multicast, private, loopback: none public",
       {{"NICs", f::NICsCollection{Nic(0, kMAC, {"0.0.0.0", "::", "224.0.0.1", "ff02::1",
                                                 "172.16.0.1", "fd00::1", "127.0.0.1"})}}},
       R"("primaryIpAddress":"0.0.0.0","primaryMacAddress":"00:50:56:ab:cd:ef"})"},
      {"loopback card left out of adapters but counts for the public address",
       {{"NICs", f::NICsCollection{Nic(0, kMAC, {"127.0.0.1", "198.51.100.1"})}}},
       R"({"networkAdapters":{},"primaryIpAddress":"127.0.0.1","primaryMacAddress":"00:50:56:ab:cd:ef","publicIpAddress":"198.51.100.1"})"},
      {"masks", {{"NICs", f::NICsCollection{withMasks}}},
       R"("entries":[{"assignment":"ADDRESS_ASSIGNMENT_DHCP","ipAddress":"192.168.1.5","subnetMask":"255.255.255.0"},{"assignment":"ADDRESS_ASSIGNMENT_STATIC","ipAddress":"2001:db8::5","subnetMask":"64"},{"ipAddress":"2001:db8::6","subnetMask":"0"}])"},
      {"primary features win",
       {{"NICs", f::NICsCollection{Nic(0, kMAC, {"10.1.2.3"})}},
        {"PrimaryMACAddress", MAC({1, 2, 3, 4, 5, 6})},
        {"PrimaryIPAddress", net::ParseIP("::ffff:10.9.9.9")}},
       R"("primaryIpAddress":"10.9.9.9","primaryMacAddress":"01:02:03:04:05:06")"},
      {"empty primary mac: no fallback",
       {{"NICs", f::NICsCollection{Nic(0, kMAC, {})}}, {"PrimaryMACAddress", net::HardwareAddr()}},
       R"({"networkAdapters":{"entries":[{"addresses":{},"macAddress":"00:50:56:ab:cd:ef"}]}})"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // networkDetails builds the network record alone, without the identity check Convert adds.
    auto nd = internal::networkDetails(Background(), f::FakeValueMapFeatureGetter(c.v));
    if (c.want.empty()) {
      EXPECT_FALSE(nd);
      continue;
    }
    ASSERT_TRUE(nd);
    EXPECT_NE(JSONOf(*nd).find(c.want), std::string::npos) << JSONOf(*nd);
  }
}

// ---- performance samples ----

TEST(Performance, Guest) {
  // The timestamp is at a -07:00 offset, which sampleTime keeps.
  const Time ts = Time::FromUnix(1700000000).In(-7 * 3600, "");
  struct Case {
    const char* name;
    Values v;
    std::string want;  // the list's JSON ("" for no list)
    std::string log = "";
  };
  // CPU at 100 is kept and memory 0 gives "memory":{}; an out-of-range or mistyped value is logged
  // and dropped while the rest of the sample stays, and a sample with no valid metric or no
  // Timestamp gives no list.
  const Case cases[] = {
      {"all", {{"Timestamp", ts}, {"CPUUtilization", 100.0}, {"MemoryUtilization", 0.0},
               {"DiskIOPS", 3.5}, {"NetworkUsage", f::NetworkUsageSample{10, 20}}},
       R"([{"cpu":{"utilizedPercentage":100},"disk":{"averageIops":3.5},"memory":{},"network":{"averageEgressBps":10,"averageIngressBps":20},"sampleTime":"2023-11-14T15:13:20-07:00"}])"},
      {"cpu out of range dropped", {{"Timestamp", ts}, {"CPUUtilization", 100.5}, {"DiskIOPS", 1.0}},
       R"([{"disk":{"averageIops":1},"sampleTime":"2023-11-14T15:13:20-07:00"}])",
       "CPU utilization should be between 0 and 100, got: 100.500000, dropping the sample"},
      {"only out of range cpu", {{"Timestamp", ts}, {"CPUUtilization", -1.0}}, ""},
      {"memory out of range", {{"Timestamp", ts}, {"MemoryUtilization", 101.0}}, "",
       "Memory utilization should be between 0 and 100"},
      {"no timestamp", {{"CPUUtilization", 1.0}}, "", "Getting Timestamp from feature getter"},
      {"mistyped cpu", {{"Timestamp", ts}, {"CPUUtilization", std::string("high")}, {"DiskIOPS", 2.0}},
       R"([{"disk":{"averageIops":2},"sampleTime":"2023-11-14T15:13:20-07:00"}])",
       R"(Getting "CPUUtilization" from feature getter)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged l;
    // The cap is 0 here, yet the guest rows still give their one sample, so the cap does not limit
    // guest samples.
    auto s = ConvertPerformanceSamples(l.ctx, f::FakeValueMapFeatureGetter(c.v), "guest", 0);
    std::string got;
    if (s) {
      // The samples are written as one JSON array, so the whole list compares as a single string.
      JsonWriter w;
      w.BeginArray();
      for (const auto& x : *s) w.Value(x);
      w.EndArray();
      got = w.Take();
    }
    EXPECT_EQ(got, c.want);
    if (!c.log.empty()) {
      EXPECT_TRUE(l.log->Has(c.log));
    }
  }
  // Any source other than guest or inventory gives no list.
  EXPECT_FALSE(ConvertPerformanceSamples(
      Background(), f::FakeValueMapFeatureGetter({{"Timestamp", ts}, {"DiskIOPS", 1.0}}), "cloud", 5));
}

TEST(Performance, Inventory) {
  // Ages are measured from this clock; rows give sample ages in days.
  FakeClock clock(Time::FromUnix(1700000000));
  const int64_t day = 24 * 3600;
  auto samplesAged = [&](std::vector<double> days) {
    f::ListOf<f::InventoryPerfSample> out;
    for (double d : days) {
      f::InventoryPerfSample s;
      s.Timestamp = Time::FromUnix(1700000000 - int64_t(d * day));
      s.Metrics[f::PerformanceMetric(0)] = d;
      out.push_back(s);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<double> ages;
    int cap;
    std::vector<double> want;
  };
  // Samples older than 30 days are dropped first (exactly 30 days and future samples stay); the
  // cap then keeps the first ones in feature order, e.g. 40,10,50,5,1 with cap 2 leaves 10 and 5.
  const Case cases[] = {
      {"cap 2 over 40,10,50,5,1 days", {40, 10, 50, 5, 1}, 2, {10, 5}},
      {"cap 3 in feature order", {1, 5, 2, 4, 3}, 3, {1, 5, 2}},
      {"exactly 30 days counts, future counts", {30, -2, 30.0001}, 5, {30, -2}},
      {"cap 0", {1, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ConvertPerformanceSamples(
        Background(), f::FakeValueMapFeatureGetter({{"InventoryPerfSamples", samplesAged(c.ages)}}),
        "inventory", c.cap, clock);
    // Cap 0 still returns a list, only an empty one.
    ASSERT_TRUE(s);
    std::vector<double> got;
    for (const auto& x : *s) got.push_back(x.Cpu ? x.Cpu->UtilizedPercentage : -100);
    for (double& g : got) g = g == -100 ? -100 : g;
    // CPU values outside 0..100 (the future sample's -2) are dropped from cpu: compare times.
    ASSERT_EQ(s->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*s)[i].SampleTime,
                FormatRFC3339(Time::FromUnix(1700000000 - int64_t(c.want[i] * day))));
    }
  }
  // Metrics: network and disk only in pairs.
  f::InventoryPerfSample one;
  one.Timestamp = Time::FromUnix(1700000000);
  // Metric 1 becomes memory, and 2 and 3 become disk read and write IOPS; metric 4's value appears
  // nowhere, since its partner is missing.
  one.Metrics = {{f::PerformanceMetric(1), 55.5}, {f::PerformanceMetric(2), 1},
                 {f::PerformanceMetric(3), 2}, {f::PerformanceMetric(4), 7}};
  f::InventoryPerfSample bare;
  bare.Timestamp = Time::FromUnix(1700000000);
  auto s = ConvertPerformanceSamples(
      Background(),
      f::FakeValueMapFeatureGetter({{"InventoryPerfSamples", f::ListOf<f::InventoryPerfSample>{one, bare}}}),
      "inventory", 10, clock);
  ASSERT_TRUE(s && s->size() == 2);
  EXPECT_EQ(JSONOf((*s)[0]),
            R"({"disk":{"averageReadIops":1,"averageWriteIops":2},"memory":{"utilizedPercentage":55.5},"sampleTime":"2023-11-14T22:13:20Z"})");
  // An inventory sample with no metrics is kept with its time alone, unlike a guest sample.
  EXPECT_EQ(JSONOf((*s)[1]), R"({"sampleTime":"2023-11-14T22:13:20Z"})");
  // Without an "InventoryPerfSamples" feature there is no list.
  EXPECT_FALSE(ConvertPerformanceSamples(Background(), f::FakeValueMapFeatureGetter(), "inventory",
                                         10, clock));
}

}  // namespace
}  // namespace kavet::fg2trv
