// The credential probe inside the launcher's namespace: a plain TCP listener on 127.0.0.1:135
// makes the RPC port count as open, a test collector registered for "wmi-script" answers as a
// Windows guest would (its outcome is chosen by the password it is given), and the SSH phase
// logs into the real sshd peer and runs the performance script on this machine as the guest.
#include "shared/collect/scanner/multiips/multiips.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "service/components.h"
#include "service/internal/ipranges/scanner/scanner.h"
#include "shared/analytics/context/context.h"
#include "shared/collect/collector_testutil_test.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "shared/collect/ssh/ssh.h"
#include "shared/collect/wmi/client/client.h"
#include "shared/collect/wmi/collector.h"
#include "shared/collect/wmi/url.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::multiips {
namespace {

using collect::testing::FuncCollector;
using collect::testing::NewRecordingReporter;
using collect::testing::RecordingMirror;
using collect::testing::RecordingReporter;
using collect::testing::TestContext;

const std::string kPeers = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/";

// A TCP port that accepts connections (the kernel completes them from the backlog) and nothing
// more, or a port where nothing listens.
class Listener {
 public:
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Listen(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return ::listen(fd_, 16) == 0;
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on.
int ClosedPort() {
  Listener l;
  return l.Listen(0) ? l.Port() : 1;
}

std::map<std::string, std::string> ReadEnv(const std::string& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// The sshd peer in a folder of its own; stopped when the object goes.
class Peer {
 public:
  explicit Peer(std::string dir) : dir_(std::move(dir)) {}
  ~Peer() {
    if (started_) {
      (void)std::system(("'" + kPeers + "sshd.sh' --stop '" + dir_ + "' >/dev/null 2>&1").c_str());
    }
  }
  bool Start() {
    const std::string cmd = "'" + kPeers + "sshd.sh' '" + dir_ + "' --port " +
                            std::to_string(ClosedPort()) + " --owner " +
                            std::to_string(::getpid()) + " >'" + dir_ + ".log' 2>&1";
    started_ = std::system(cmd.c_str()) == 0;
    if (started_) env_ = ReadEnv(dir_ + "/env");
    return started_;
  }
  std::string Log() const { return testtools::ReadAll(dir_ + ".log"); }
  std::string Get(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? std::string() : it->second;
  }
  int Port() const { return std::atoi(Get("PEER_PORT").c_str()); }
  std::string File(const std::string& k) const { return testtools::ReadAll(Get(k)); }

 private:
  std::string dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

auth::Credentials Pw(std::string id, std::string user, std::string password) {
  return {std::move(id), std::move(user), std::make_shared<auth::Password>(std::move(password))};
}
auth::Credentials Key(std::string id, std::string user, const std::string& key,
                      std::string passphrase) {
  return {std::move(id), std::move(user),
          std::make_shared<auth::PrivateKey>(std::vector<uint8_t>(key.begin(), key.end()),
                                             std::move(passphrase))};
}

// What the test WMI collector was asked.
struct WMICall {
  std::string host, user, password;
  bool remote = false, performance = false;
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(testtools::NetworkIsolated() && ::geteuid() == 0,
                 "needs root inside scripts/netns-run.sh (port 135, the sshd peer)");
    // The program's registries first (once per process), then the test's collector in place of
    // the WMI one, which has no WMI to talk to here.
    service::RegisterComponents();
    collect::ResetCollectorsRegistryForTesting();
    collect::RegisterCollector({wmiurl::kScheme},
                               [this](const dataitem::URLPtr& url) { return fakeWMI(url); });
    collect::RegisterCollector({sshurl::kScheme},
                               [](const dataitem::URLPtr& u) { return ssh::NewCollector(u); });
    embedded::SetApplicationFolder(app_.path());
    ssh::SetApplicationFolder(app_.path());
    rep_ = NewRecordingReporter();
    mirror_ = std::make_shared<RecordingMirror>();
    events_ = std::make_shared<van4::RecordingCollector>();
    std::tie(ctx_, cancel_) = WithCancel(analyticsctx::NewContext(
        uuidctx::NewContext(TestContext(mirror_, rep_), "job-1"), events_));
    dialer_ = std::make_unique<dial::NetDialer>();
    closedPort_ = ClosedPort();
    sink_ = scanner::InMemoryFingerprintsSink::Make();
    std::lock_guard lock(mu_);
    wmiCalls_.clear();
  }
  void TearDown() override {
    if (cancel_) cancel_();
    // The program's own collectors again, for the cases that run after this one.
    collect::ResetCollectorsRegistryForTesting();
    collect::RegisterCollector({sshurl::kScheme},
                               [](const dataitem::URLPtr& u) { return ssh::NewCollector(u); });
    collect::RegisterCollector({wmiurl::kScheme},
                               [](const dataitem::URLPtr& u) { return wmi::NewCollector(u); });
    ssh::SetApplicationFolder("");
    embedded::SetApplicationFolder("");
  }

  // Outcomes by password: "wmi-ok" succeeds, "denied", "rpc", "conn" and "boom" fail as a
  // refusing Windows guest, a machine without its RPC service, an unreachable one and a broken
  // collection would; "cancel" also ends the probe's context.
  Result<std::shared_ptr<collect::Collector>> fakeWMI(const dataitem::URLPtr& url) {
    auto part = std::dynamic_pointer_cast<const wmiurl::URL>(url->LastPart());
    if (!part) return NewError("not a wmi-script URL");
    return std::shared_ptr<collect::Collector>(std::make_shared<FuncCollector>(
        "WMIPerformanceScript",
        [this, part](const Context& ctx, collect::Sink& sink,
                     const std::vector<collect::CollectorOption>&) -> Status {
          {
            std::lock_guard lock(mu_);
            wmiCalls_.push_back({part->ServerHost, part->UserName, part->Password, part->Remote,
                                 part->Performance});
          }
          reporter::FromContextOrDiscard(ctx)->Info("test WMI collector says hello");
          const std::string& pw = part->Password;
          if (pw == "wmi-ok") {
            return sink.WithFingerprint(ctx, "fp-wmi",
                                        [](collect::FingerprintedCollectSink&) { return Ok(); });
          }
          if (pw == "denied" || pw == "cancel") {
            if (pw == "cancel") cancel_();
            return NewError("connecting to root\\cimv2: Access is denied.");
          }
          if (pw == "rpc")
            return NewError("connecting to root\\cimv2: The RPC server is unavailable.");
          if (pw == "conn") return contract::MakeConnectionError(NewError("no route to host"));
          return NewError("querying Win32_OperatingSystem: invalid class");
        }));
  }

  Result<AuthFinding> Probe(const std::vector<auth::Credentials>& creds, int sshPort,
                            std::string scriptPath = "") {
    ScanArgs args;
    args.Credentials = creds;
    args.CollectScriptPath = std::move(scriptPath);
    args.OnlyFingerprint = true;
    args.SSHPort = sshPort;
    args.TempDirBase = "~/.kavet-temp";
    return CollectAsset(ctx_, "127.0.0.1", *dialer_, *sink_, args);
  }

  // The credential counts of the "ip_credentials_matching" events, with their action IDs.
  std::vector<std::string> MatchingEvents() const {
    std::vector<std::string> out;
    for (const van4::Event& e : events_->Events()) {
      if (e.Name != "ip_credentials_matching") continue;
      std::string line;
      for (const auto& [k, v] : e.Params) {
        if (!line.empty()) line += " ";
        line += k + "=";
        if (const auto* s = std::get_if<std::string>(&v)) line += *s;
        if (const auto* i = std::get_if<int64_t>(&v)) line += std::to_string(*i);
      }
      out.push_back(line);
    }
    return out;
  }
  std::vector<WMICall> WMICalls() const {
    std::lock_guard lock(mu_);
    return wmiCalls_;
  }
  bool Logged(std::string_view part) const {
    for (const std::string& l : mirror_->Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testtools::TempDir app_;
  testtools::TempDir peers_{0755};
  std::shared_ptr<RecordingReporter> rep_;
  std::shared_ptr<RecordingMirror> mirror_;
  std::shared_ptr<van4::RecordingCollector> events_;
  std::shared_ptr<scanner::InMemoryFingerprintsSink> sink_;
  std::unique_ptr<dial::NetDialer> dialer_;
  Context ctx_;
  CancelFunc cancel_;
  int closedPort_ = 0;
  mutable std::mutex mu_;
  std::vector<WMICall> wmiCalls_;
};

// Port 135 open: the WMI phase over the password credentials, in list order.
TEST_F(ProbeTest, WMIPhase) {
  struct Case {
    const char* name;
    std::vector<auth::Credentials> creds;
    bool sshPortOpen;                      // a plain listener: an SSH attempt there would fail
    std::string wantType, wantID;          // success
    std::string wantErrorKind, wantError;  // failure
    size_t wmiCalls;
    int64_t counted;
  };
  const Case cases[] = {
      {"the second password is right",
       {Pw("c1", "admin", "denied"), Pw("c2", "admin", "wmi-ok")},
       false,
       "WMI",
       "c2",
       "",
       "",
       2,
       2},
      {"a refusing Windows machine skips SSH",
       {Pw("c1", "admin", "denied"), Pw("c2", "admin", "conn")},
       true,
       "",
       "",
       "VerificationError",
       "failed to authenticate address with given credentials",
       2,
       2},
      {"no RPC service and no SSH port",
       {Pw("c1", "admin", "rpc"), Pw("c2", "admin", "wmi-ok")},
       false,
       "",
       "",
       "VerificationError",
       "connecting to root\\cimv2: The RPC server is unavailable.",
       1,
       1},
      {"a broken collection stops the probe",
       {Pw("c1", "admin", "boom"), Pw("c2", "admin", "wmi-ok")},
       false,
       "",
       "",
       "CollectionError",
       "collection failure: querying Win32_OperatingSystem: invalid class",
       1,
       1},
      {"keys are not offered over WMI",
       {Key("k1", "admin", "not a key", "")},
       false,
       "",
       "",
       "VerificationError",
       "failed to authenticate address with given credentials",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Listener rpc, sshPort;
    ASSERT_TRUE(rpc.Listen(RPCPort));
    const int port = c.sshPortOpen ? (sshPort.Listen(0), sshPort.Port()) : closedPort_;
    Result<AuthFinding> got = Probe(c.creds, port);
    if (!c.wantType.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->AuthType, c.wantType);
      EXPECT_EQ(got->CredentialsID, c.wantID);
      EXPECT_EQ(sink_->Fingerprint(), "fp-wmi");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
      if (c.wantErrorKind == "VerificationError") {
        EXPECT_TRUE(Is<VerificationError>(got.error()));
      } else {
        EXPECT_TRUE(Is<CollectionError>(got.error()));
      }
      EXPECT_FALSE(Is<PortNotOpenError>(got.error()));
    }
    const std::vector<WMICall> calls = WMICalls();
    ASSERT_EQ(calls.size(), c.wmiCalls);
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto* pw = dynamic_cast<const auth::Password*>(c.creds[i].Auth.get());
      EXPECT_EQ(calls[i].host, "127.0.0.1");
      EXPECT_EQ(calls[i].user, "admin");
      EXPECT_EQ(calls[i].password, pw->Secret());
      EXPECT_TRUE(calls[i].remote) << "queries, not the script";
      EXPECT_TRUE(calls[i].performance) << "the fingerprint only";
    }
    EXPECT_EQ(MatchingEvents(), std::vector<std::string>{"action_id=job-1 credentials_count=" +
                                                         std::to_string(c.counted)});
    EXPECT_FALSE(Logged("iniating SSH connection"));
    EXPECT_EQ(Logged("Initiating WMI connection"), true);
  }
}

// The collectors' messages reach the log only; the caller's reporter hears nothing of them.
TEST_F(ProbeTest, CollectorMessagesGoToTheLog) {
  Listener rpc;
  ASSERT_TRUE(rpc.Listen(RPCPort));
  ASSERT_TRUE(Probe({Pw("c1", "admin", "wmi-ok")}, closedPort_));
  EXPECT_TRUE(Logged("ReportInfo msg=test WMI collector says hello"));
  EXPECT_TRUE(rep_->Messages().empty());
  EXPECT_TRUE(Logged("SSH port is not open assume not Linux port=" + std::to_string(closedPort_)));
}

TEST_F(ProbeTest, BothPortsClosedSendsNoEvent) {
  Result<AuthFinding> got = Probe({Pw("c1", "admin", "wmi-ok")}, closedPort_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is<PortNotOpenError>(got.error()));
  EXPECT_EQ(got.error().Message(),
            Sprintf("both RPC port 135 and SSH port %d are not open", closedPort_));
  EXPECT_TRUE(MatchingEvents().empty());
  EXPECT_TRUE(WMICalls().empty());
}

// Cancelled during the first attempt: the probe returns the context's own error before the
// next credential.
TEST_F(ProbeTest, CancellationEndsBeforeTheNextCredential) {
  Listener rpc;
  ASSERT_TRUE(rpc.Listen(RPCPort));
  Result<AuthFinding> got =
      Probe({Pw("c1", "admin", "cancel"), Pw("c2", "admin", "wmi-ok")}, closedPort_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsErr(got.error(), ErrCanceled())) << got.error().Message();
  EXPECT_FALSE(Is<VerificationError>(got.error()) || Is<CollectionError>(got.error()));
  EXPECT_EQ(WMICalls().size(), 1u);
  EXPECT_EQ(MatchingEvents(), std::vector<std::string>{"action_id=job-1 credentials_count=1"});
}

// The SSH phase against the sshd peer.
class ProbeSSHTest : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    peer_ = std::make_unique<Peer>(peers_.path() + "/sshd");
    REQUIRE_PEER(peer_->Start(), "the sshd peer did not start: " + peer_->Log());
    user_ = peer_->Get("PEER_USER");
    password_ = peer_->File("PEER_PASSWORD_FILE");
  }
  std::unique_ptr<Peer> peer_;
  std::string user_, password_;
};

TEST_F(ProbeSSHTest, LoginFailuresMoveOnToTheNextCredential) {
  struct Case {
    const char* name;
    bool rpcOpen;
    std::vector<auth::Credentials> creds;
    std::string wantID;
    size_t wmiCalls;
  };
  const std::string key = peer_->File("PEER_KEY_FILE");
  const std::string encKey = peer_->File("PEER_ENC_KEY_FILE");
  const Case cases[] = {
      {"a wrong password, then the right one",
       false,
       {Pw("c1", user_, "wrong"), Pw("c2", user_, password_)},
       "c2",
       0},
      // Tried over WMI first and again over SSH, counted once.
      {"no RPC service: SSH from the first credential",
       true,
       {Pw("c1", user_, "rpc"), Pw("c2", user_, password_)},
       "c2",
       1},
      {"keys only: no WMI attempt, every key over SSH",
       true,
       {Key("k1", user_, encKey, "not the passphrase"), Key("k2", user_, key, "")},
       "k2",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      wmiCalls_.clear();
    }
    cancel_();
    events_ = std::make_shared<van4::RecordingCollector>();
    std::tie(ctx_, cancel_) = WithCancel(analyticsctx::NewContext(
        uuidctx::NewContext(TestContext(mirror_, rep_), "job-1"), events_));
    sink_ = scanner::InMemoryFingerprintsSink::Make();
    Listener rpc;
    if (c.rpcOpen) {
      ASSERT_TRUE(rpc.Listen(RPCPort));
    }
    Result<AuthFinding> got = Probe(c.creds, peer_->Port());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->AuthType, "SSH");
    EXPECT_EQ(got->CredentialsID, c.wantID);
    EXPECT_FALSE(sink_->Fingerprint().empty()) << "the sink has the machine's fingerprint";
    EXPECT_EQ(WMICalls().size(), c.wmiCalls);
    EXPECT_EQ(MatchingEvents(), std::vector<std::string>{"action_id=job-1 credentials_count=2"});
    EXPECT_TRUE(Logged("Failed connecting with SSH"));
    EXPECT_TRUE(Logged("iniating SSH connection"));
  }
  EXPECT_TRUE(Logged("WMI got RPC server is unavailable, assume it is not a Windows machine"));
  EXPECT_TRUE(Logged("RPC port is not open assume not Windows port=135"));
}

// A collection that fails after the login is no login failure: no further credential.
TEST_F(ProbeSSHTest, AFailureAfterLoginStopsTheProbe) {
  const std::string script = app_.path() + "/failing.sh";
  std::ofstream(script) << "#!/bin/bash\necho broken >&2\nexit 3\n";
  Result<AuthFinding> got =
      Probe({Pw("c1", user_, password_), Pw("c2", user_, password_)}, peer_->Port(), script);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is<CollectionError>(got.error())) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("collection failure: ")) << got.error().Message();
  EXPECT_EQ(MatchingEvents(), std::vector<std::string>{"action_id=job-1 credentials_count=1"});
}

}  // namespace
}  // namespace kavet::multiips
