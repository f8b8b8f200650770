// The credential test of one machine through the router over a real store, against the
// project's sshd peer on 127.0.0.1 (run inside the namespace launcher).
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <thread>

#include "base/format.h"
#include "scripts/scripts.h"
#include "service/webserver/api/handlers_fixture_test.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "testing/peers.h"
#include "testing/vcsim.h"

namespace kavet::api {
namespace {

// Holds the directory of the peer start scripts, built from the source directory the build passes
// in.
const std::string kPeers = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/";

using testing::apiassets;

TEST_F(apiassets, CredentialTestChecksAndRecords) {
  auto Test = [this](const std::string& asset) {
    return Post("/credentials:assettest", "[" + asset + "]");
  };
  // With an empty vcenter_id, the VMware Tools row for 'manual' gets past the server lookup and
  // fails at the vCenter lookup with an empty id in the message.
  Exec("INSERT INTO servers (id, name, vcenter_id) VALUES ('manual', 'm', '')");
  const struct {
    const char* asset;
    const char* want;
  } cases[] = {
      {R"([null,null,"",2,["pw"]])", R"([3,"'IP' is a required field"])"},
      {R"([null,null,"10.0.0",2])", R"([3,"invalid IPv4 format: 10.0.0"])"},
      {R"([null,null,"127.0.0.1",2])", R"([3,"'Credentials ID' is a required field"])"},
      {R"([null,null,"127.0.0.1",2,[""]])", R"([3,"'Credentials ID' is a required field"])"},
      {R"([null,null,"127.0.0.1",2,["ghost"]])", R"([5,"DB.GetCredentials: record not found"])"},
      {R"([null,null,"127.0.0.1",0,["pw"]])", R"([3,"Asset Type must be specified"])"},
      {R"([null,null,"127.0.0.1",1,["key"]])",
       R"([3,"only User-Password credentials are supported for Windows Assets."])"},
      // VMware Tools: the address is not looked at; the machine and its vCenter must be stored.
      {R"(["ghost",null,"bad",2,["pw"],null,null,null,null,null,true])",
       R"([5,"DB.GetServer: record not found"])"},
      {R"(["manual",null,"",2,["pw"],null,null,null,null,null,true])", nullptr},
      {R"(["manual",null,"",2,["key"],null,null,null,null,null,true])",
       R"([2,"unsupported auth method: certificate"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset);
    std::string got = Test(c.asset);
    if (c.want) {
      EXPECT_EQ(got, c.want);
    } else {
      // The tail of the message depends on how the store reports the missing row, so only the
      // prefix is fixed.
      EXPECT_EQ(got.rfind(R"([5,"vCenter with the given ID \"\" does not exist: )", 0), 0u) << got;
    }
  }
  // On Linux the WMI pool refuses at once: an answer, not an error.
  std::string wmi = Test(R"([null,null,"127.0.0.1",1,["pw"]])");
  // The WMI refusal comes back with HTTP 200 as a reply whose first field is null and whose second
  // is the failure text.
  EXPECT_EQ(last_status_, 200);
  EXPECT_EQ(wmi.rfind(R"([null,"WMI connectivity failure: )", 0), 0u) << wmi;
}

TEST_F(apiassets, CredentialTestOverSSHAgainstThePeer) {
  auto Test = [this](const std::string& asset) {
    return Post("/credentials:assettest", "[" + asset + "]");
  };
  // The temporary directory holds the peer's files and the application folder, and is removed when
  // the test ends.
  sqlite::testing::TempDir dir;
  const std::string peerDir = (dir.path() / "sshd").string();
  ::chmod(dir.path().c_str(), 0755);
  const std::string start = "'" + kPeers + "sshd.sh' '" + peerDir + "' --port 2251 --owner " +
                            std::to_string(::getpid()) + " >'" + peerDir + ".log' 2>&1";
  // A peer that fails to start fails the test in CI; elsewhere the test is skipped, since the peer
  // needs the namespace launcher.
  if (std::system(start.c_str()) != 0) {
    if (testtools::InCI()) FAIL() << "sshd peer did not start: " << testtools::ReadAll(peerDir + ".log");
    GTEST_SKIP() << "sshd peer did not start (run through scripts/netns-run.sh as root)";
  }
  std::map<std::string, std::string> env;
  // The peer writes KEY=VALUE lines; lines without '=' are skipped.
  for (const std::string& line : testtools::Lines(testtools::ReadAll(peerDir + "/env"))) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // A value wrapped in single quotes loses its first and last character, so 'abc' becomes abc.
    if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
    env[line.substr(0, eq)] = v;
  }
  std::string password = testtools::ReadAll(env["PEER_PASSWORD_FILE"]);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  const std::string user = env["PEER_USER"];
  const std::string key = testtools::ReadAll(env["PEER_KEY_FILE"]);
  embedded::SetApplicationFolder((dir.path() / "app").string());  // its known_hosts record
  // The server is rebuilt so that its SSH dials go to the peer's port 2251.
  opts_ = {WithSSHPort(2251)};
  Rebuild();
  AddPassword("good", "good", user, password);
  // The same user with one extra character on the password must fail to log in.
  AddPassword("bad", "bad", user, password + "x");
  credentials::Credentials k;
  k.ID = k.Name = "sshkey";
  k.Target = "vm";
  k.User = user;
  // The key credentials have an empty passphrase.
  k.Auth = std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>(key.begin(), key.end()), "");
  ASSERT_TRUE(db_->CreateCredentials(Background(), k));

  // The peer's user is no root and has no sudo: the login works, but a collection would be
  // partial, and the answer says so.
  const std::string partial = Sprintf("[true,%q]", scripts::kNonRootWarning);
  EXPECT_EQ(Test(R"([null,null,"127.0.0.1",2,["good"]])"), partial);
  // The key login over the IPv4-mapped address gets the same partial-data answer as the password
  // login.
  EXPECT_EQ(Test(R"([null,null,"::ffff:127.0.0.1",2,["sshkey"]])"), partial);
  std::string bad = Test(R"([null,null,"127.0.0.1",2,["bad"]])");
  EXPECT_EQ(last_status_, 200);
  // A refused login is still an answer with HTTP 200, not an error.
  EXPECT_EQ(bad.rfind(R"([null,"connecting via SSH: )", 0), 0u) << bad;
  std::string down = Test(R"([null,null,"127.0.0.9",2,["good"]])");
  EXPECT_NE(down.find("dialing: "), std::string::npos) << down;
  (void)std::system(("'" + kPeers + "sshd.sh' --stop '" + peerDir + "' >/dev/null 2>&1").c_str());

  // With password-less sudo (a second peer, on its own port) the same login is a plain success.
  const std::string sudoDir = peerDir + "-sudo";
  // The second peer gives the user password-less sudo, so the non-root check in the handler
  // passes.
  ASSERT_EQ(std::system(("'" + kPeers + "sshd.sh' '" + sudoDir + "' --port 2252 --sudo --owner " +
                         std::to_string(::getpid()) + " >'" + sudoDir + ".log' 2>&1")
                            .c_str()),
            0)
      << testtools::ReadAll(sudoDir + ".log");
  // This peer's password is read from its password file, not through the env file.
  std::string again = testtools::ReadAll(sudoDir + "/password");
  while (!again.empty() && again.back() == '\n') again.pop_back();
  opts_ = {WithSSHPort(2252)};
  Rebuild();
  AddPassword("root-able", "root-able", user, again);
  // A plain "[true]" means the reply carries no warning message.
  EXPECT_EQ(Test(R"([null,null,"127.0.0.1",2,["root-able"]])"), "[true]");
  (void)std::system(("'" + kPeers + "sshd.sh' --stop '" + sudoDir + "' >/dev/null 2>&1").c_str());
}

// The VMware Tools test of a VM the vCenter peer simulates: the guest login is checked through
// vSphere, and every vSphere session is given back, also when the request ends during the check.
TEST_F(apiassets, CredentialTestThroughVMwareToolsAgainstThePeer) {
  testtools::VCSimPeer peer;
  // The delay on the guest file call keeps the guest check running long enough for the cancel
  // below to arrive in the middle of it.
  if (!peer.Start({"--tls", "--delay", "CreateTemporaryFileInGuest=1500"})) {
    if (testtools::InCI()) FAIL() << "the vCenter test peer could not be started";
    GTEST_SKIP() << "the vCenter test peer is not available (scripts/peers/vcsim.sh)";
  }
  credentials::Credentials login;
  login.ID = login.Name = "sim";
  login.Target = credentials::kTargetVCenter;
  login.User = peer.Env("PEER_VC_USER");
  login.Auth = std::make_shared<const auth::Password>(peer.Password());
  ASSERT_TRUE(db_->CreateCredentials(Background(), login));
  const std::string guestUser = peer.Env("PEER_VC_GUEST_USER");
  AddPassword("guest", "guest", guestUser, testtools::ReadAll(peer.Env("PEER_VC_GUEST_PASSWORD_FILE")));
  AddPassword("guest-bad", "guest-bad", guestUser, "wrong");
  vcenter::VCenter vc;
  vc.ID = "sim";
  vc.Host = peer.Env("PEER_VC_URL");
  vc.CredentialsID = "sim";
  vc.Insecure = true;
  ASSERT_TRUE(db_->CreateVCenter(Background(), vc));
  // 'ghost' names a VM id the simulator does not have, so its test can reach the vCenter but not
  // the guest.
  Exec("INSERT INTO servers (id, name, vcenter_id, vcenter_vm_id, os) VALUES "
       "('vm0', 'DC0_H0_VM0', 'sim', 'DC0_H0_VM0', 'Linux'), "
       "('ghost', 'ghost', 'sim', 'vm-nowhere', 'Linux')");
  auto Test = [this](const std::string& server, const std::string& creds) {
    return Post("/credentials:assettest",
                Sprintf(R"([[%q,null,"",2,[%q],null,null,null,null,null,true]])", server, creds));
  };
  // The session count before any test is the baseline each check below compares against.
  const int before = peer.Sessions();
  ASSERT_GE(before, 0);

  EXPECT_EQ(Test("vm0", "guest"), "[true]");
  std::string bad = Test("vm0", "guest-bad");
  EXPECT_EQ(last_status_, 200);
  EXPECT_EQ(bad.rfind(R"([null,"validating credentials: )", 0), 0u) << bad;
  std::string ghost = Test("ghost", "guest");
  // An unknown VM is a failed answer, not an error reply.
  EXPECT_EQ(ghost.rfind("[null,", 0), 0u) << ghost;
  EXPECT_EQ(peer.Sessions(), before) << "after successes and failures";

  // The request ends while vSphere checks the guest login: the session is still given back.
  TestAssetCredentialsRequest req = Decode<TestAssetCredentialsRequest>(
      R"([["vm0",null,"",2,["guest"],null,null,null,null,null,true]])");
  auto [ctx, cancel] = WithCancel(Background());
  // The thread waits up to 200 × 10 ms, about 2 s, for a new vSphere session to show up, then 200
  // ms more, and then cancels the context.
  std::jthread ender([&, cancel = cancel] {
    for (int i = 0; i < 200 && peer.Sessions() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the guest check
    cancel();
  });
  // The handler is called directly so that it runs under the cancellable context instead of the
  // router's own.
  auto answer = srv_->TestAssetCredentials(ctx, req);
  ender.join();
  ASSERT_TRUE(answer) << answer.error().Message();
  // The cancelled check still comes back as an unsuccessful answer rather than an error.
  EXPECT_FALSE(answer->successful());
  EXPECT_EQ(peer.Sessions(), before) << "after the request ended during the check";
}

}  // namespace
}  // namespace kavet::api
