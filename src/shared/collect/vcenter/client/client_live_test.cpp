// The vSphere client against the vCenter test peer (scripts/peers/vcsim.sh), one peer per
// fixture with the options a case needs. A missing peer fails under CI and skips elsewhere.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/collect/vcenter/client/client.h"
#include "shared/collect/vcenter/client/guest.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::vsphere {
namespace {

// Each test builds its own VCSim, so no peer is shared between tests or between loop cases. Start
// runs the peer script on a folder and reads back the KEY=VALUE lines it writes to "env".
// Everything else (addresses, user names, files that hold passwords, the sandbox folder) comes
// from those lines. The destructor stops the peer and removes the folder.
class VCSim {
 public:
  // Starts a peer in a fresh folder whose name ends in `dir_suffix`; false when it cannot run.
  bool Start(const std::vector<std::string>& args, const std::string& dir_suffix = "") {
#ifdef KAVET_VCSIM_BIN
    // The binary the build made; else the script builds one itself.
    if (std::getenv("KAVET_VCSIM_BIN") == nullptr && std::filesystem::exists(KAVET_VCSIM_BIN)) {
      // This is set only when the variable is unset and the built binary exists, so a value
      // already in the environment wins. setenv changes the whole process's environment, so later
      // peers in the same run see it too.
      setenv("KAVET_VCSIM_BIN", KAVET_VCSIM_BIN, 1);
    }
#endif
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template's own writable
    // buffer is passed to it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-vcsim-XXXXXX").string();
    // If creating the folder fails, root_ stays empty, so the destructor has nothing to remove.
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    root_ = tmpl;
    // The suffix goes only into the peer's subfolder, so odd characters in it never reach root_,
    // which the destructor deletes as a whole.
    dir_ = root_ + "/peer" + dir_suffix;
    // std::system hands the whole line to a shell, so every piece goes through QuotePOSIX. A
    // suffix holding a quote or ";" must arrive as one argument.
    std::string cmd = QuotePOSIX(std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh") + " " +
                      QuotePOSIX(dir_);
    for (const std::string& a : args) cmd += " " + QuotePOSIX(a);
    cmd += " --owner " + std::to_string(getpid());
    // When the script fails, started_ stays false and no --stop is sent, but root_ is already set,
    // so the folder is still removed.
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(dir_ + "/env");
    std::string line;
    // Each line is split at its first '=', so a value may itself contain '='. Lines without '='
    // are ignored, and a repeated key keeps its last value.
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A missing or empty env file counts as a failed start, even when the script exited with 0.
    started_ = !env_.empty();
    return started_;
  }
  // The peer is stopped before its folder is deleted. The error_code overload of remove_all keeps
  // a failed removal from throwing out of a destructor.
  ~VCSim() {
    if (started_) {
      std::string cmd = QuotePOSIX(std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh") +
                        " --stop " + QuotePOSIX(dir_);
      (void)!std::system(cmd.c_str());
    }
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  // An absent key gives "". File then opens a file with an empty name, which fails and also yields
  // "".
  std::string Env(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? "" : it->second;
  }
  // Reads the whole file named by the value of key `k`; the passwords are kept in files and read
  // only when needed.
  std::string File(const std::string& k) const {
    std::ifstream in(Env(k));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // With with_password false, `password` is used instead, so Address(false) logs in with an empty
  // password and Address(false, "wrong") with a wrong one.
  url::URL Address(bool with_password = true, std::string password = "") const {
    url::URL u = *url::Parse(Env("PEER_VC_URL"));
    u.User = url::UserPassword(Env("PEER_VC_USER"),
                               with_password ? File("PEER_VC_PASSWORD_FILE") : password);
    return u;
  }
  NamePasswordAuthentication Guest() const {
    return {Env("PEER_VC_GUEST_USER"), File("PEER_VC_GUEST_PASSWORD_FILE")};
  }

 private:
  // root_ is the mkdtemp folder; dir_ is the peer folder inside it, passed to the script both to
  // start and to stop.
  std::string root_, dir_;
  std::map<std::string, std::string> env_;
  // Guards only the --stop call, not the folder removal.
  bool started_ = false;
};

// FAIL and GTEST_SKIP return from the enclosing function, so this macro belongs directly in a TEST
// body. Inside a loop it ends the whole test, not just one case. Only CI set to exactly "true"
// turns a missing peer into a failure.
#define START_PEER(sim, ...)                                                           \
  do {                                                                                 \
    if (!(sim).Start(__VA_ARGS__)) {                                                   \
      const char* ci = std::getenv("CI");                                              \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "the vCenter peer did not start"; \
      GTEST_SKIP() << "the vCenter peer cannot run here (go and "                      \
                      "golang-github-vmware-govmomi-dev)";                             \
    }                                                                                  \
  } while (0)

// Records what a client sends to the user and the analytics.
struct Recorder final : reporter::Reporter {
  // These are mutable because the Reporter overrides are const but must still record.
  mutable std::vector<std::string> warnings, infos;
  // Only warnings and infos are kept; the other channels are dropped.
  void Error(std::string_view) const override {}
  void Info(std::string_view m) const override { infos.emplace_back(m); }
  void PlainText(std::string_view) const override {}
  void Raw(std::string_view) const override {}
  void Success(std::string_view) const override {}
  void Warning(std::string_view m) const override { warnings.emplace_back(m); }
  // This is an aliasing shared_ptr with an empty owner. It points at this Recorder without owning
  // it, so the Recorder must outlive every pointer handed out; Recorded's `rep` keeps it alive.
  reporter::ReporterPtr WithLogger(const applogger::Logger&) const override {
    return std::shared_ptr<const Recorder>(std::shared_ptr<const Recorder>{}, this);
  }
};

// Builds a context that carries the recorder as reporter and a collector for analytics. The
// collector's lambda captures `this`, so a Recorded must stay where it was built and must not be
// copied or moved.
struct Recorded {
  std::shared_ptr<Recorder> rep = std::make_shared<Recorder>();
  std::vector<std::string> events;
  Context ctx;
  Recorded() {
    ctx = reporter::NewContext(Background(), rep);
    // The analytics context wraps the reporter context, so both are reachable from the one ctx the
    // client receives.
    ctx = analyticsctx::NewContext(
        ctx, std::make_shared<van4::RecordingCollector>([this](const van4::Event& e) {
          std::string line = e.Name;
          for (const auto& [k, v] : e.Params) {
            // Only string parameters are appended as " key=value"; parameters of other types leave
            // no trace in the line.
            if (const auto* text = std::get_if<std::string>(&v)) line += " " + k + "=" + *text;
          }
          events.push_back(line);
        }));
  }
};

TEST(VSphereLiveTest, LoginAboutInventoryAndLookups) {
  VCSim sim;
  START_PEER(sim, {});
  url::URL u = sim.Address();
  // An empty proxy counts as not set, per clientParams.
  auto c = New(Background(), &u, true, {SetProxy("")});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto about = (*c)->VCInfo();
  ASSERT_TRUE(about.has_value()) << about.error().Message();
  EXPECT_EQ(about->Name, "VMware vCenter Server");
  EXPECT_EQ(about->Version->String(), "6.5.0");
  EXPECT_EQ(about->APIVersion->String(), "6.5.0");
  EXPECT_EQ(about->Type, "vpx");
  // Hostname is the URL's host with the port removed.
  EXPECT_EQ(about->Hostname, "127.0.0.1");
  EXPECT_FALSE(about->UUID.empty());
  // Two checks: the real password must be absent from the redacted URL, and the placeholder must
  // sit where the password was.
  EXPECT_EQ((*c)->RedactedURL().find(sim.File("PEER_VC_PASSWORD_FILE")), std::string::npos);
  EXPECT_NE((*c)->RedactedURL().find(":xxxxx@"), std::string::npos);

  auto ids = (*c)->ListVMIDs(Background());
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  // The VM count is compared as text, because env values are strings.
  EXPECT_EQ(std::to_string(ids->size()), sim.Env("PEER_VC_VMS"));
  auto refs = (*c)->ListVMRefs(Background());
  ASSERT_TRUE(refs.has_value());
  auto vms = (*c)->FetchMultipleVMs(Background(), *refs);
  ASSERT_TRUE(vms.has_value()) << vms.error().Message();
  ASSERT_EQ(vms->size(), refs->size());
  const VMRecord& first = (*vms)[0];
  // The first VM of the peer is expected to be powered on and to have a Linux guest family.
  EXPECT_EQ(first.Text("runtime.powerState"), "poweredOn");
  EXPECT_EQ(*DetectGuestOSFamily(first), "linuxGuest");
  const std::string name = first.Text("name");

  // The same VM by reference value, reference text, name and inventory path.
  auto path = (*c)->FetchInventoryPath(Background(), first.Obj);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The expected path is the datacenter, its vm folder, then the VM's name.
  EXPECT_EQ(*path, "/DC0/vm/" + name);
  // All four forms that lookupVM accepts must resolve to the same reference value.
  for (const std::string& id :
       {first.Obj.Value, "VirtualMachine:" + first.Obj.Value, name, *path}) {
    auto vm = (*c)->FetchVMInfo(Background(), id);
    ASSERT_TRUE(vm.has_value()) << id << ": " << vm.error().Message();
    EXPECT_EQ(vm->Obj.Value, first.Obj.Value) << id;
  }
  auto missing = (*c)->FetchVMInfo(Background(), "no-such-vm");
  ASSERT_FALSE(missing.has_value());
  // FetchVMInfo wraps the lookup error, with the requested ID in quotes in front of it.
  EXPECT_EQ(missing.error().Message(), "FetchVMInfo for \"no-such-vm\": vm 'no-such-vm' not found");
  // A well-formed but unknown reference fails under the FetchVMInfo prefix with the reference
  // value. Only the prefix is checked, because the rest is server text.
  auto gone = (*c)->FetchVMInfoFromRef(Background(), {"VirtualMachine", "vm-999999"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Message().starts_with("FetchVMInfo for \"vm-999999\": "));

  // The ESX host of the VM.
  std::string host = first.Text("runtime.host");
  // runtime.host holds the HostSystem reference value, which is what FetchHostInfo takes.
  auto h = (*c)->FetchHostInfo(Background(), host);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Hostname, "127.0.0.1");
  EXPECT_TRUE(h->HyperThread.has_value());
  EXPECT_FALSE(h->CPUModel.empty());
  EXPECT_TRUE(h->Version.has_value());

  // Once logged out, properties come back as NotAuthenticated faults in an HTTP 200 answer:
  // an error, not an empty result.
  (*c)->Teardown(Background());
  // Teardown drops the session, so the same refs now fail.
  auto after = (*c)->FetchMultipleVMs(Background(), *refs);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().Message().find("FetchMultipleVMs: "), std::string::npos);
}

// New resolves the datacenter and path options itself, so a name that does not exist fails at New
// and not at a later call.
TEST(VSphereLiveTest, DatacenterAndPathSettings) {
  VCSim sim;
  START_PEER(sim, {});
  url::URL u = sim.Address();
  auto scoped = New(Background(), &u, true, {SetDC("DC0"), SetPath("/DC0/host")});
  ASSERT_TRUE(scoped.has_value()) << scoped.error().Message();
  // A path can be given without a datacenter.
  auto none = New(Background(), &u, true, {SetPath("/DC0/vm/nothing-here")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "inventory path not found: \"/DC0/vm/nothing-here\"");
  auto dc = New(Background(), &u, true, {SetDC("DC9")});
  ASSERT_FALSE(dc.has_value());
  EXPECT_EQ(dc.error().Message(), "datacenter 'DC9' not found");
}

// A wrong password becomes an AuthenticationError carrying the server's "Login failure" text. It
// gives no user warning, because warnings come only from the certificate and TLS cases below.
TEST(VSphereLiveTest, WrongLoginIsAnAuthenticationError) {
  VCSim sim;
  START_PEER(sim, {});
  url::URL u = sim.Address(false, "wrong");
  Recorded r;
  auto c = New(r.ctx, &u, true, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is<internalerrors::AuthenticationError>(c.error())) << c.error().Message();
  EXPECT_NE(c.error().Message().find("Login failure"), std::string::npos);
  EXPECT_TRUE(r.rep->warnings.empty());
}

// The --tls peer uses a certificate the verifier does not trust. With verification on, the result
// is an AuthenticationError, exactly one warning with kCertificateWarning, and no analytics event.
TEST(VSphereLiveTest, UntrustedCertificate) {
  VCSim sim;
  START_PEER(sim, {"--tls"});
  url::URL u = sim.Address();
  Recorded r;
  auto c = New(r.ctx, &u, true, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is<internalerrors::AuthenticationError>(c.error()));
  EXPECT_NE(c.error().Message().find(kCertificateUnknownAuthorityError), std::string::npos)
      << c.error().Message();
  ASSERT_EQ(r.rep->warnings.size(), 1u);
  EXPECT_EQ(r.rep->warnings[0], kCertificateWarning);
  EXPECT_TRUE(r.events.empty());

  // The same address with verify_certificates false logs in, and a following call works.
  auto insecure = New(Background(), &u, false, {});
  ASSERT_TRUE(insecure.has_value()) << insecure.error().Message();
  EXPECT_TRUE((*insecure)->ListVMIDs(Background()).has_value());
}

// With the peer capped at TLS 1.1 the handshake fails even with verification off. This is not an
// AuthenticationError; it sends kUnsupportedTLSWarning plus one analytics event named by
// kUnsupportedTLSAnalytics.
TEST(VSphereLiveTest, UnsupportedTLSVersion) {
  VCSim sim;
  START_PEER(sim, {"--tls", "--tls-max", "1.1"});
  url::URL u = sim.Address();
  Recorded r;
  auto c = New(r.ctx, &u, false, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(Is<internalerrors::AuthenticationError>(c.error()));
  EXPECT_NE(c.error().Message().find(kUnsupportedTLSError), std::string::npos)
      << c.error().Message();
  ASSERT_EQ(r.rep->warnings.size(), 1u);
  EXPECT_EQ(r.rep->warnings[0], kUnsupportedTLSWarning);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_NE(r.events[0].find(kUnsupportedTLSAnalytics), std::string::npos) << r.events[0];
}

TEST(VSphereLiveTest, EmptyProxySettingMeansDirect) {
  VCSim sim;
  START_PEER(sim, {});
  url::URL u = sim.Address();
  // A proxy that does not exist: a proxied request would fail.
  auto proxied = New(Background(), &u, true, {SetProxy("http://127.0.0.1:9")});
  ASSERT_FALSE(proxied.has_value());
  // The empty text behaves like no proxy option, so the request goes straight to the peer.
  auto direct = New(Background(), &u, true, {SetProxy("")});
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
}

TEST(VSphereLiveTest, PerformanceQueryEnabled) {
  struct Case {
    const char* value;  // nullptr: the setting is absent
    bool want;
  };
  // The expected results read as follows: no setting, a limit of six or more, 0 and -1 allow the
  // six-counter query; a limit of 5 and a value that is not a number do not.
  const Case cases[] = {{nullptr, true}, {"5", false}, {"6", true}, {"64", true},
                        {"0", true},     {"-1", true}, {"abc", false}};
  for (const Case& c : cases) {
    VCSim sim;
    std::vector<std::string> args;
    if (c.value != nullptr) args = {"--max-query-metrics", c.value};
    // A fresh peer per case, because the setting is fixed when the peer starts.
    START_PEER(sim, args);
    url::URL u = sim.Address();
    auto client = New(Background(), &u, true, {});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ((*client)->IsPerformanceQueryEnabled(Background()), c.want)
        << (c.value ? c.value : "absent");
  }
}

TEST(VSphereLiveTest, PerformanceSamplesPerAcceptedInterval) {
  struct Case {
    const char* intervals;
    size_t want;
  };
  // Of four configured intervals three are accepted, of "59,60" one, and with none configured the
  // result is empty rather than an error.
  for (Case c : {Case{"300,1800,7200,86400", 3}, Case{"59,60", 1}, Case{"", 0}}) {
    VCSim sim;
    START_PEER(sim, {"--intervals", c.intervals});
    url::URL u = sim.Address();
    auto client = New(Background(), &u, true, {});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto ids = (*client)->ListVMIDs(Background());
    ASSERT_TRUE(ids.has_value() && !ids->empty());
    // The start is six hours back in whole seconds.
    Time start = Time::FromUnix(Time::Now().Unix() - 6 * 3600);
    auto metrics = (*client)->FetchPerformanceData(Background(), (*ids)[0], start);
    ASSERT_TRUE(metrics.has_value()) << metrics.error().Message();
    ASSERT_EQ(metrics->size(), c.want) << c.intervals;
    for (const EntityMetric& m : *metrics) {
      EXPECT_EQ(m.Entity.Value, (*ids)[0]);
      EXPECT_FALSE(m.SampleInfo.empty());
      ASSERT_FALSE(m.Value.empty());
      // The peer leaves out the values of a series that has only zeros.
      size_t full = 0;
      for (const MetricSeries& s : m.Value) {
        // Each series has either no values or exactly one value per sample.
        EXPECT_TRUE(s.Value.empty() || s.Value.size() == m.SampleInfo.size()) << s.Name;
        full += s.Value.empty() ? 0 : 1;
        // Every series comes back with the instance "*".
        EXPECT_EQ(s.Instance, "*");
      }
      EXPECT_GT(full, 0u);
      // The series keep the order of kCollectionMetrics, whose first entry is the CPU counter.
      EXPECT_EQ(m.Value[0].Name, "cpu.usage.average");
    }
    if (c.want > 1) {
      // The second interval ends a second before the last sample the first one gave.
      EXPECT_LT((*metrics)[1].SampleInfo.front().Timestamp.Unix(),
                (*metrics)[0].SampleInfo.back().Timestamp.Unix());
    }
    // The lookup error is wrapped twice: first by lookupVM with the quoted ID, then under the
    // "vsphere.FetchPerformanceData" prefix.
    auto missing = (*client)->FetchPerformanceData(Background(), "vm-999999", start);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Message().starts_with(
        "vsphere.FetchPerformanceData: lookupVM for \"vm-999999\": "));
  }
}

}  // namespace
}  // namespace kavet::vsphere

namespace kavet::vsphere {
namespace {

// A VM name from the peer's inventory. The guest tests pass it as a name, so the name form of
// lookup is exercised too.
constexpr char kVM[] = "DC0_H0_VM0";

// A logged-in client and the guest-operations client of kVM.
struct GuestFixture {
  std::unique_ptr<Client> client;
  // Members are destroyed in reverse order, so ops goes before the client it came from.
  std::unique_ptr<OperationsManagerClient> ops;
};

// Uses EXPECT rather than ASSERT, because an ASSERT cannot return a GuestFixture. On failure the
// fixture comes back partly empty, and callers check f.ops with ASSERT_TRUE.
GuestFixture OpenGuest(const VCSim& sim, NamePasswordAuthentication auth) {
  GuestFixture f;
  url::URL u = sim.Address();
  auto c = New(Background(), &u, true, {});
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (!c) return f;
  f.client = std::move(*c);
  auto ops = f.client->GetOperationsManagerClient(Background(), kVM, auth);
  EXPECT_TRUE(ops.has_value()) << ops.error().Message();
  if (ops) f.ops = std::move(*ops);
  return f;
}

// Counts files and folders at the top level only. The directory_iterator constructor used here
// throws if the folder does not exist.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(VSphereGuestLiveTest, CredentialsDirectoriesAndTransfers) {
  VCSim sim;
  START_PEER(sim, {});
  auto f = OpenGuest(sim, sim.Guest());
  ASSERT_TRUE(f.ops);
  EXPECT_EQ(f.ops->GuestFamily(), "linuxGuest");
  EXPECT_TRUE(f.ops->ValidateCredentials(Background()).has_value());

  auto dir = f.ops->CreateTemporaryDirectory(Background());
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_TRUE(std::filesystem::path(*dir).filename().string().starts_with("kavet-")) << *dir;
  const std::string file = *dir + "/script.sh";
  // The content includes a quote and a large body, so the round trip checks both the escaping and
  // the size byte for byte.
  const std::string content = "#!/bin/sh\necho \"it's here\"\n" + std::string(100000, 'x');
  // With the last argument false, the second upload to the same path fails with a VIMError.
  ASSERT_TRUE(f.ops->Upload(Background(), content, file, {0755}, false).has_value());
  auto again = f.ops->Upload(Background(), "other", file, {}, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(As<VIMError>(again.error()), nullptr) << again.error().Message();
  auto back = f.ops->Download(Background(), file);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Content, content);
  EXPECT_EQ(back->Size, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(f.ops->DeleteDirectory(Background(), *dir, true).has_value());
  // The peer's guest paths are paths on this machine, so the deletion is checked with
  // std::filesystem.
  EXPECT_FALSE(std::filesystem::exists(*dir));
  auto missing = f.ops->Download(Background(), file);
  ASSERT_FALSE(missing.has_value());
  // After the folder is deleted, the download fails with the fault type text "types.FileNotFound".
  EXPECT_EQ(As<VIMError>(missing.error())->Type(), "types.FileNotFound");
}

// A wrong guest password surfaces differently per call. ValidateCredentials passes on the
// library's "ServerFaultCode: " error unchanged, while CreateTemporaryDirectory turns it into a
// VIMError text.
TEST(VSphereGuestLiveTest, BadGuestLogin) {
  VCSim sim;
  START_PEER(sim, {});
  auto f = OpenGuest(sim, {sim.Env("PEER_VC_GUEST_USER"), "wrong"});
  ASSERT_TRUE(f.ops);
  // ValidateCredentials converts VIX codes only: the fault stays the library's fault.
  Status st = f.ops->ValidateCredentials(Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(As<VIMError>(st.error()), nullptr);
  EXPECT_TRUE(st.error().Message().starts_with("ServerFaultCode: ")) << st.error().Message();
  // Every other operation gives a VIMError.
  auto dir = f.ops->CreateTemporaryDirectory(Background());
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().Message().starts_with("Invalid guest credentials. error type: "))
      << dir.error().Message();
}

TEST(VSphereGuestLiveTest, VixCodeOfAFailedCredentialCheck) {
  VCSim sim;
  // The injected VIX code on CreateTemporaryFileInGuest reaches ValidateCredentials as a VixError
  // with code 3016.
  START_PEER(sim, {"--fault", "CreateTemporaryFileInGuest=vix:3016"});
  auto f = OpenGuest(sim, sim.Guest());
  ASSERT_TRUE(f.ops);
  Status st = f.ops->ValidateCredentials(Background());
  ASSERT_FALSE(st.has_value());
  const auto* vix = As<VixError>(st.error());
  ASSERT_NE(vix, nullptr) << st.error().Message();
  EXPECT_EQ(vix->Code(), 3016);
}

// GetOperationsManagerClient rejects a VM that is not powered on with a TurnedOffVMErr that names
// the VM and its power state.
TEST(VSphereGuestLiveTest, SuspendedVM) {
  VCSim sim;
  START_PEER(sim, {"--suspend", kVM});
  url::URL u = sim.Address();
  auto c = New(Background(), &u, true, {});
  ASSERT_TRUE(c.has_value());
  auto ops = (*c)->GetOperationsManagerClient(Background(), kVM, sim.Guest());
  ASSERT_FALSE(ops.has_value());
  EXPECT_EQ(ops.error().Message(), std::string("vm ") + kVM + " is offline with power state: suspended");
  EXPECT_NE(As<TurnedOffVMErr>(ops.error()), nullptr);
}

TEST(VSphereGuestLiveTest, RunFetchesOutputsAndExitCodes) {
  VCSim sim;
  START_PEER(sim, {});
  auto f = OpenGuest(sim, sim.Guest());
  ASSERT_TRUE(f.ops);
  // Output is captured through files in the sandbox's tmp folder, which must be empty once Run has
  // returned.
  const std::string tmp = sim.Env("PEER_VC_SANDBOX") + "/tmp";

  std::ostringstream out, err;
  GuestCommand echo{"echo", {"hi", "there"}, {}, "", &out, nullptr};
  ASSERT_TRUE(f.ops->Run(Background(), echo).has_value());
  // The arguments are joined by spaces, and the guest's stdout arrives in `out`.
  EXPECT_EQ(out.str(), "hi there\n");

  out.str("");
  // The single quotes inside the second argument are read by the guest shell, so the whole script
  // reaches sh -c as one word. KV=1 goes into the command's environment.
  GuestCommand failing{"/bin/sh", {"-c", "'echo out; echo err >&2; exit 3'"}, {"KV=1"}, "", &out,
                       &err};
  Status st = f.ops->Run(Background(), failing);
  ASSERT_FALSE(st.has_value());
  // A nonzero exit becomes the error "<program>: exit <code>", and both outputs are still
  // delivered.
  EXPECT_EQ(st.error().Message(), "/bin/sh: exit 3");
  EXPECT_EQ(out.str(), "out\n");
  EXPECT_EQ(err.str(), "err\n");
  // No output file is left behind.
  EXPECT_EQ(FilesIn(tmp), 0u);
}

TEST(VSphereGuestLiveTest, GuestChosenPathsCannotSteerTheCommand) {
  // The guest's temporary folder holds a quote and a ";": the output redirection must still
  // name that file, and nothing after the ";" may run.
  VCSim sim;
  // The suffix puts a quote and ";" into the sandbox path, which the guest's temporary folder then
  // contains.
  START_PEER(sim, {}, "it's;touch pwned");
  auto f = OpenGuest(sim, sim.Guest());
  ASSERT_TRUE(f.ops);
  std::ostringstream out;
  GuestCommand echo{"echo", {"safe"}, {}, "", &out, nullptr};
  Status st = f.ops->Run(Background(), echo);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out.str(), "safe\n");
  // If the text after the ";" had run as a command, it would have created "pwned" in the sandbox.
  EXPECT_FALSE(std::filesystem::exists(sim.Env("PEER_VC_SANDBOX") + "/pwned"));
  EXPECT_EQ(FilesIn(sim.Env("PEER_VC_SANDBOX") + "/tmp"), 0u);
}

TEST(VSphereGuestLiveTest, BusyToolsArePolledAgainOtherFaultsEndTheRun) {
  {
    VCSim sim;
    // ListProcessesInGuest fails twice with InvalidState and then succeeds. Run keeps polling, and
    // the output still arrives.
    START_PEER(sim, {"--fault", "ListProcessesInGuest=InvalidState*2"});
    auto f = OpenGuest(sim, sim.Guest());
    ASSERT_TRUE(f.ops);
    std::ostringstream out;
    Status st = f.ops->Run(Background(), {"echo", {"late"}, {}, "", &out, nullptr});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(out.str(), "late\n");
  }
  {
    VCSim sim;
    // An InvalidGuestLogin fault while polling ends the run, with a VIMError of that type.
    START_PEER(sim, {"--fault", "ListProcessesInGuest=InvalidGuestLogin"});
    auto f = OpenGuest(sim, sim.Guest());
    ASSERT_TRUE(f.ops);
    std::ostringstream out;
    Status st = f.ops->Run(Background(), {"echo", {"x"}, {}, "", &out, nullptr});
    ASSERT_FALSE(st.has_value());
    const auto* vim = As<VIMError>(st.error());
    ASSERT_NE(vim, nullptr) << st.error().Message();
    EXPECT_EQ(vim->Type(), "types.InvalidGuestLogin");
    // (The output file is deleted here too, but the program, still starting, may open it
    // again afterwards, so its absence is not checked.)
  }
}

}  // namespace
}  // namespace kavet::vsphere
