// The VM extractor over real archives of this very machine: the embedded scripts run here (ctest
// starts each case through scripts/netns-run.sh --guest, so the machine looks like a guest with
// one physical card and nothing leaves it), and the features are compared with what the machine
// shows at test time. A case refuses to run a script outside an isolated namespace, because the
// scripts query cloud metadata addresses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "shared/collect/ssh/url/url.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::featureextractors::bash {
namespace {

using namespace ::kavet::testtools;

using namespace features;

std::string Sh(const std::string& cmd) { return RunProc({"bash", "-c", cmd}).out; }

// The machine as this namespace shows it.
struct Card {
  std::string mac;    // lower-case, from `ip -o link`
  std::string state;  // the "state" word of `ip -o link`
};
std::map<std::string, Card> Cards() {
  std::map<std::string, Card> out;
  for (const std::string& line : Lines(Sh("ip -o link"))) {
    // "2: eth0: <...> mtu 1500 ... state UP ... link/ether 02:00:5e:10:00:01 brd ..."
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 2) continue;
    std::string name = f[1].substr(0, f[1].find_first_of(":@"));
    Card c;
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "state") c.state = f[i + 1];
      if (f[i].starts_with("link/")) c.mac = f[i + 1];
    }
    out[name] = c;
  }
  return out;
}

// The names of /sys/class/net whose device is not under /devices/virtual.
std::set<std::string> HardwareNames() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find("/devices/virtual/") == std::string::npos) {
      out.insert(e.path().filename().string());
    }
  }
  return out;
}

std::string PrettyName() {
  return std::string(TrimSpace(Sh(". /etc/os-release; echo \"$PRETTY_NAME\"")));
}

int64_t ProcessorLines() {
  int64_t n = 0;
  for (const std::string& l : Lines(ReadAll("/proc/cpuinfo"))) n += l.starts_with("processor");
  return n;
}

int64_t MemTotalBytes() {
  for (const std::string& l : Lines(ReadAll("/proc/meminfo"))) {
    if (l.starts_with("MemTotal:")) return std::stoll(l.substr(9)) * 1024;
  }
  return -1;
}

bool DMIReadable() { return ::access("/sys/class/dmi/id/product_serial", R_OK) == 0; }

class LinuxVMLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(NetworkIsolated(),
                 "not in an isolated network namespace: run through scripts/netns-run.sh "
                 "(ctest does)");
    for (const char* tool : {"bash", "tar", "gzip", "ip"}) {
      REQUIRE_PEER(RunProc({"bash", "-c", std::string("command -v ") + tool}).status == 0,
                   std::string(tool) + " is missing (scripts/install-deps.sh)");
    }
    tmp_ = dir_.path() + "/tmp";
    ::mkdir(tmp_.c_str(), 0700);
  }

  // The archive the script writes, read back whole.
  std::string Collect(const std::string& script, const std::string& name) {
    const std::string path = dir_.path() + "/" + name + ".sh";
    std::ofstream(path, std::ios::binary) << script;
    const std::string archive = dir_.path() + "/" + name + ".tar";
    Proc p = RunProc({"bash", path, "--output", archive, "--skip-print-file-location"},
                     {"TMPDIR=" + tmp_, "SHELL=/bin/bash"});
    EXPECT_EQ(p.status, 0) << p.err;
    return ReadAll(archive);
  }

  // The feature under id, converted to its registered type; fails the test otherwise.
  static FeaturePtr Typed(const dataitem::FeatureOrErrorMap& m, const std::string& id) {
    auto it = m.find(id);
    if (it == m.end() || !it->second) {
      ADD_FAILURE() << id << " is not in the map";
      return nullptr;
    }
    auto [f, err] = it->second->Get();
    if (err || !f) {
      ADD_FAILURE() << id << ": " << (err ? err.Message() : "no feature");
      return nullptr;
    }
    Result<FeaturePtr> typed = ToExpectedType(id, *f);
    if (!typed) ADD_FAILURE() << id << ": " << typed.error().Message();
    return typed ? *typed : nullptr;
  }

  TempDir dir_;
  std::string tmp_;
};

TEST_F(LinuxVMLiveTest, FullArchiveMatchesThisMachine) {
  const std::string archive = Collect(scripts::LinuxCollectScript(), "full");
  ASSERT_FALSE(archive.empty());
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, applogger::Discard());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 42u);

  // Every value that is there reads back as its registered type.
  for (const auto& [id, entry] : *m) {
    auto [f, err] = entry->Get();
    if (err || !f || !f->Value.HasValue()) continue;
    Result<FeaturePtr> typed = ToExpectedType(id, *f);
    EXPECT_TRUE(typed) << id << ": " << typed.error().Message();
  }

  if (FeaturePtr f = Typed(*m, "LogicalCPUCount")) {
    EXPECT_EQ(f->Value.String(), std::to_string(ProcessorLines()));
  }
  if (FeaturePtr f = Typed(*m, "RAMSize")) {
    EXPECT_EQ(f->Value.String(), std::to_string(MemTotalBytes()));
  }
  const std::string arch(TrimSpace(Sh("uname -m")));
  if (FeaturePtr f = Typed(*m, "CPUArchitecture")) {
    EXPECT_EQ(f->Value.String(), arch);
  }
  if (FeaturePtr f = Typed(*m, "GuestOS")) {
    const auto* os = f->Value.Get<GuestOSType>();
    ASSERT_TRUE(os);
    EXPECT_EQ(os->Name, PrettyName());
    EXPECT_EQ(os->Architecture, arch);
    EXPECT_EQ(os->Family.String(), "Linux");
  }

  // Pass-through features: the parsed value, the file as evidence.
  if (FeaturePtr f = Typed(*m, "MachineName")) {
    EXPECT_EQ(f->Value.String(), std::string(TrimSpace(Sh("hostname"))));
  }
  if (FeaturePtr f = Typed(*m, "HostsFile")) {
    EXPECT_EQ(f->Evidence, ReadAll("/etc/hosts"));
  }

  // A machine without SELinux has it disabled, not missing; the machine ID is /etc/machine-id's.
  const bool selinux = std::filesystem::exists("/sys/fs/selinux");
  if (!selinux && Sh("command -v sestatus").empty()) {
    FeaturePtr f = Typed(*m, "SeStatus");
    ASSERT_TRUE(f) << "SELinux absent reads as disabled";
    EXPECT_EQ(f->Value.Get<SEStatusInfo>()->String(), "disabled");
  }
  if (const std::string id(TrimSpace(ReadAll("/etc/machine-id"))); !id.empty()) {
    FeaturePtr f = Typed(*m, "MachineID");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Value.String(), id);
  }
  // Every socket's program is one plain name, also where several processes share it.
  // (a namespace without sockets has no listing)
  auto netstat = m->find("NetStat");
  if (netstat != m->end() && netstat->second && !netstat->second->Get().second) {
    FeaturePtr f = Typed(*m, "NetStat");
    ASSERT_TRUE(f);
    for (const ConnectionInfo& c : *f->Value.Get<ConnectionsCollection>()) {
      EXPECT_EQ(c.ProgramName.find("pid="), std::string::npos) << c.ProgramName;
      EXPECT_EQ(c.ProgramName.find("\",("), std::string::npos) << c.ProgramName;
    }
  }

  // The cards: hardware exactly for the non-virtual entries of /sys/class/net, each with the
  // MAC this namespace gives it; down only in state DOWN.
  const std::set<std::string> hardware = HardwareNames();
  const std::map<std::string, Card> cards = Cards();
  std::set<std::string> hardwareMACs;
  for (const std::string& name : hardware) {
    if (auto it = cards.find(name); it != cards.end()) hardwareMACs.insert(it->second.mac);
  }
  ASSERT_FALSE(hardwareMACs.empty()) << "the launcher gives one physical card";
  if (FeaturePtr f = Typed(*m, "NICs")) {
    const auto* nics = f->Value.Get<NICsCollection>();
    ASSERT_TRUE(nics);
    std::set<std::string> seenHardware;
    for (const NIC& nic : *nics) {
      const std::string mac = nic.MACAddress.String();
      auto card = std::find_if(cards.begin(), cards.end(),
                               [&](const auto& c) { return c.second.mac == mac; });
      ASSERT_NE(card, cards.end()) << mac;
      SCOPED_TRACE(card->first);
      EXPECT_EQ(nic.IsHardware, hardware.contains(card->first));
      EXPECT_EQ(nic.IsUp, card->second.state != "DOWN");
      if (nic.IsHardware) seenHardware.insert(mac);
    }
    EXPECT_EQ(seenHardware, hardwareMACs);
  }

  // No DMI here: the SMBIOS texts are empty and the platform has no source.
  if (!DMIReadable()) {
    for (const char* id : {"HardwareVendor", "BIOSDate", "BIOSVersion", "BIOSVendor"}) {
      auto [f, err] = m->at(id)->Get();
      EXPECT_TRUE(!err && f && !f->Value.HasValue()) << id;
    }
    auto [platform, err] = m->at("Platform")->Get();
    EXPECT_TRUE(err && Is<ErrorFeatureDataMissing>(err));
  }

  // Through the run: the item is kept, with the NIC fingerprint of the hardware cards.
  Registry reg;
  reg.Register(dataitem::kGuestLinux, guestlinux::kVM, Extractor);
  auto url = std::make_shared<sshurl::URL>();
  url->ServerHost = "guest";
  auto results = reg.Extract(
      Context(), dataitem::NewRawDataItem(asseturl::NewMultiPartURL(url), dataitem::kGuestLinux,
                                          Bytes(archive.begin(), archive.end())));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  std::string joined;
  for (const std::string& mac : hardwareMACs) joined += (joined.empty() ? "" : ",") + mac;
  if (FeaturePtr f = Typed(results[0]->PDIs()[0]->Features, "Fingerprint-NICs")) {
    EXPECT_EQ(f->Value.String(), joined);
  }
}

TEST_F(LinuxVMLiveTest, FingerprintOfThisMachine) {
  const std::string archive = Collect(scripts::LinuxCollectScript(), "full");
  Result<Map> fps = ExtractFingerprints(Context(), archive, "ignored");
  ASSERT_TRUE(fps.has_value()) << fps.error().Message();
  std::set<std::string> macs;
  const std::map<std::string, Card> cards = Cards();
  for (const std::string& name : HardwareNames()) {
    if (auto it = cards.find(name); it != cards.end()) macs.insert(it->second.mac);
  }
  std::string joined;
  for (const std::string& mac : macs) joined += (joined.empty() ? "" : ",") + mac;
  ASSERT_TRUE(fps->contains("Fingerprint-NICs"));
  EXPECT_EQ(fps->at("Fingerprint-NICs")->Value.String(), joined);
  // The launcher's card is the one physical card.
  EXPECT_EQ(joined,
            std::string(TrimSpace(Sh(std::string(KAVET_NETNS_RUN) + " --print-guest-mac"))));
  EXPECT_EQ(fps->contains("Fingerprint-SMBIOSUUID"), DMIReadable());
  EXPECT_FALSE(fps->contains("Fingerprint-PlatformVMID"));  // no cloud outside any cloud
  // A machine with a physical card keeps its identity: its machine ID stays out.
  EXPECT_FALSE(fps->contains("Fingerprint-MachineID"));
}

TEST_F(LinuxVMLiveTest, PerformanceArchive) {
  const std::string archive = Collect(scripts::LinuxCollectPerformanceScript(), "perf");
  ASSERT_FALSE(archive.empty());
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, applogger::Discard());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 42u);
  for (const char* id : {"CPUUtilization", "MemoryUtilization"}) {
    if (FeaturePtr f = Typed(*m, id)) {
      const double* v = f->Value.Get<double>();
      ASSERT_TRUE(v) << id << " " << f->Value.TypeName();
      EXPECT_GE(*v, 0) << id;
      EXPECT_LE(*v, 100) << id;
    }
  }
  if (FeaturePtr f = Typed(*m, "DiskIOPS")) {
    ASSERT_TRUE(f->Value.Get<double>());
    EXPECT_GE(*f->Value.Get<double>(), 0);
  }
  if (FeaturePtr f = Typed(*m, "NetworkUsage")) {
    const auto* u = f->Value.Get<NetworkUsageSample>();
    ASSERT_TRUE(u);
    EXPECT_GE(u->EgressBPS, 0);
    EXPECT_GE(u->IgressBPS, 0);
  }
  // The same machine as the full archive says.
  if (FeaturePtr f = Typed(*m, "LogicalCPUCount")) {
    EXPECT_EQ(f->Value.String(), std::to_string(ProcessorLines()));
  }
  // The performance archive has no lscpu, os-release or uname output.
  auto [arch, archErr] = m->at("CPUArchitecture")->Get();
  EXPECT_TRUE(!archErr && arch && !arch->Value.HasValue());
}

}  // namespace
}  // namespace kavet::featureextractors::bash
