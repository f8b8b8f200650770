// The vCenter methods through the router over a real store; the login test and the collection
// start and stop against the vCenter test peer (scripts/peers/vcsim.sh), run inside the
// namespace launcher.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "service/components.h"
#include "service/periodiccollector/collectors/collectors.h"
#include "service/periodiccollector/periodiccollector.h"
#include "service/periodiccollector/queue/funcjob.h"
#include "service/webserver/api/convert/vcenters.h"
#include "service/webserver/api/handlers_fixture_test.h"
#include "testing/vcsim.h"

namespace kavet::api {
namespace {

constexpr char kHost[] = "https://vc.velmora.example";

class apivcenter : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    AddPassword("vc", "vc-login", credentials::kTargetVCenter);
    AddPassword("lin", "linux-creds", credentials::kTargetVM);
    AddPassword("lin2", "linux-creds-2", credentials::kTargetVM);
    AddPassword("win", "windows-creds", credentials::kTargetVM);
    AddPassword("hand", "by-hand", credentials::kTargetVM);
    credentials::Credentials k;
    k.ID = k.Name = "key";
    k.Target = credentials::kTargetVM;
    k.User = "root";
    k.Auth = std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1}, "");
    ASSERT_TRUE(db_->CreateCredentials(Background(), k));
  }
  void AddPassword(const std::string& id, const std::string& name, const std::string& target,
                   const std::string& user = "root", const std::string& password = "x") {
    credentials::Credentials c;
    c.ID = id;
    c.Name = name;
    c.Target = target;
    c.User = user;
    c.Auth = std::make_shared<const auth::Password>(password);
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }
  // Creates a vCenter from the message's JSON array; its id.
  std::string Create(const std::string& vc) {
    std::string body = Post("/vcenter", "[" + vc + "]");
    EXPECT_EQ(last_status_, 200) << body;
    return Decode<CreateVCenterResponse>(body).id();
  }
  vcenter::Out Record(const std::string& id) {
    auto out = db_->GetVCenter(Background(), id);
    EXPECT_TRUE(out) << id;
    return out ? *out : vcenter::Out{};
  }
  void AddServer(const std::string& id, const std::string& vcenter, const std::string& os,
                 const std::string& creds) {
    Exec("INSERT INTO servers (id, name, vcenter_id, os, credentials_id, status) "
         "VALUES (?, ?, ?, ?, NULLIF(?, ''), 'MissingCredentials')",
         id, id, vcenter, os, creds);
  }
  // credentials_id and status of a server row.
  std::string ServerCreds(const std::string& id) {
    auto rows = Query("SELECT credentials_id, status FROM servers WHERE id = ?", id);
    return rows.empty() ? "?" : rows[0].Text("credentials_id") + "/" + rows[0].Text("status");
  }
};

// A peer for one test: fails under CI when it cannot start, else skips.
#define START_PEER(peer, ...)                                                          \
  if (!(peer).Start(__VA_ARGS__)) {                                                  \
    if (testtools::InCI()) FAIL() << "the vCenter test peer could not be started";     \
    GTEST_SKIP() << "the vCenter test peer is not available (scripts/peers/vcsim.sh)"; \
  }

TEST_F(apivcenter, StatusAndMessageInFourSteps) {
  const struct {
    bool inProgress, noCredentials;
    const char *warning, *error;
    VCenter::Status status;
    const char* message;  // nullptr: no error field
  } cases[] = {
      {false, false, nullptr, nullptr, VCenter::SCHEDULED, nullptr},
      {true, false, nullptr, nullptr, VCenter::IN_PROGRESS, nullptr},
      {true, true, nullptr, nullptr, VCenter::MISSING_CREDENTIALS, nullptr},
      {true, true, "few VMs", nullptr, VCenter::WARNING, "few VMs"},
      {false, false, "few VMs", "login refused", VCenter::ERROR, "login refused"},
      {true, true, nullptr, "login refused", VCenter::ERROR, "login refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    vcenter::Out out;
    out.VCenter = std::make_shared<vcenter::VCenter>();
    out.VCenter->CredentialsID = c.noCredentials ? "" : "vc";
    out.InProgress = c.inProgress;
    if (c.warning) out.CollectionWarning = NewError(c.warning);
    if (c.error) out.CollectionError = NewError(c.error);
    VCenter m = convert::ToAPIVCenter(out);
    EXPECT_EQ(m.status(), c.status);
    EXPECT_EQ(m.has_error(), c.message != nullptr);
    if (c.message) {
      EXPECT_EQ(m.error().message(), c.message);
    }
  }

  // Every field; the store's counters of the running job, cut to 32 bits.
  vcenter::Out out;
  out.VCenter = std::make_shared<vcenter::VCenter>();
  *out.VCenter = {"id1", kHost, "/DC0/vm", "vc", "lin", "win", true, true, 1, 2};
  out.CredentialsName = "vc-login";
  out.LinuxCredsName = "linux-creds";
  out.WindowsCredsName = "windows-creds";
  out.LastCollection = Time::FromUnix(1700000000, 5);
  out.TotalVMs = 4000000000u;
  out.TotalAssetsInCurrentJob = (int64_t{1} << 32) + 7;
  out.AssetsCollectedInCurrentJob = 3;
  EXPECT_EQ(Encode(convert::ToAPIVCenter(out)),
            R"(["id1","https://vc.velmora.example","/DC0/vm",["vc","vc-login"],true,1,null,)"
            R"([1700000000,5],4000000000,true,["lin","linux-creds"],["win","windows-creds"],7,3])");
  // Without credentials, path and defaults those fields are absent; the counts stay.
  out.VCenter = std::make_shared<vcenter::VCenter>();
  out.LastCollection.reset();
  EXPECT_EQ(Encode(convert::ToAPIVCenter(out)), R"([null,null,null,null,null,4,null,null,4000000000,null,null,null,7,3])");

  // The output fields of a message are not read.
  VCenter in = Decode<VCenter>(
      R"(["x","h","",["c","ignored"],true,2,["e"],[5],9,true,["l"],null,5,6])");
  vcenter::VCenter rec = convert::ToDomainVCenter(&in);
  EXPECT_EQ(rec.ID, "x");
  EXPECT_EQ(rec.CredentialsID, "c");
  EXPECT_EQ(rec.LinuxCredsID, "l");
  EXPECT_EQ(rec.WindowsCredsID, "");
  EXPECT_EQ(rec.TotalAssetsInCurrentJob, 0);
  EXPECT_TRUE(rec.Insecure && rec.IncludePerformanceMetrics);
  EXPECT_EQ(convert::ToDomainVCenter(nullptr).Host, "");
}

TEST_F(apivcenter, CreateChecksInOrder) {
  const struct {
    const char* vc;
    const char* want;
  } cases[] = {
      {"null", R"([3,"'URL' is a required field"])"},
      {R"([null,"",null,["vc"]])", R"([3,"'URL' is a required field"])"},
      {R"([null,"https://vc.velmora.example"])", R"([3,"'Credentials ID' is a required field"])"},
      {R"([null,"https://vc.velmora.example",null,[""]])",
       R"([3,"'Credentials ID' is a required field"])"},
      {R"([null,"vc.local",null,["x"]])", R"([3,"invalid url: missing host name in \"vc.local\""])"},
      {R"([null,"https://vc%zz",null,["vc"]])",
       R"([3,"invalid url: parse \"https://vc%zz\": invalid URL escape \"%zz\""])"},
      {R"([null,"https://vc.velmora.example",null,["nope"]])",
       R"([3,"DB.GetCredentials: record not found"])"},
      {R"([null,"https://vc.velmora.example",null,["lin"]])",
       R"([3,"Credentials type must be vCenter target."])"},
      {R"([null,"https://vc.velmora.example",null,["vc"],false,null,null,null,null,false,["vc"]])",
       R"([3,"Credentials type must be VM target."])"},
      {R"([null,"https://vc.velmora.example",null,["vc"],false,null,null,null,null,false,[""]])",
       R"([3,"DB.GetCredentials: record not found"])"},
      {R"([null,"https://vc.velmora.example",null,["vc"],false,null,null,null,null,false,["lin"],["key"]])",
       R"([3,"Certificate based credentials is not supported"])"},
      {R"([null,"https://vc.velmora.example",null,["vc"],false,null,null,null,null,false,["lin"],["nope"]])",
       R"([3,"DB.GetCredentials: record not found"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vc);
    EXPECT_EQ(Post("/vcenter", Sprintf("[%s]", c.vc)), c.want);
  }
  EXPECT_EQ(*db_->VCentersCount(Background()), 0) << "nothing stored";
}

TEST_F(apivcenter, CreateReadListCountAndDelete) {
  const std::string id = Create(
      R"(["mine","https://vc.velmora.example","/DC0",["vc","sent"],true,3,["e"],null,9,true,["lin"]])");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_NE(id, "mine");
  EXPECT_EQ(Call("GET", "/vcenter/" + id, ""),
            Sprintf(R"([%q,"https://vc.velmora.example","/DC0",["vc","vc-login"],true,1,null,null,0,)"
                    R"(true,["lin","linux-creds"],null,0,0])",
                    id));
  // The same host again is accepted: clients ask VCenterExists first.
  const std::string id2 = Create(R"([null,"https://vc.velmora.example",null,["vc"]])");
  ListVCentersResponse list = Decode<ListVCentersResponse>(Post("/vcenter:list", "[]"));
  ASSERT_EQ(list.vcenters_size(), 2);
  EXPECT_EQ(list.vcenters(0).id(), id);
  EXPECT_EQ(list.vcenters(1).id(), id2);
  EXPECT_EQ(list.vcenters(1).credentials().name(), "vc-login");

  const struct {
    const char* req;
    const char* want;
  } exists[] = {
      {R"(["https://vc.velmora.example"])", "[true]"},
      {R"(["https://vc.velmora.example","/DC0"])", "[true]"},
      {R"(["https://vc.velmora.example","/dc0"])", "[]"},
      {R"(["https://VC.velmora.example"])", "[]"},
      {R"(["",""])", R"([3,"'Host' is a required field"])"},
  };
  for (const auto& c : exists) EXPECT_EQ(Post("/vcenter:exists", c.req), c.want) << c.req;

  EXPECT_EQ(Post("/vcenterStats", "[]"), "[2]");
  ASSERT_TRUE(db_->UpdateVCenter(Background(), id2,
                                 [](vcenter::Out& o) { o.CollectionError = NewError("boom"); }));
  EXPECT_EQ(Post("/vcenterStats", "[]"), "[2,1]");

  // Deleting leaves the servers found through the vCenter.
  AddServer("s1", id, servers::kOSLinux, "lin");
  EXPECT_EQ(Post("/vcenter:delete", "[[]]"), "[]");
  EXPECT_EQ(Post("/vcenter:delete", Sprintf("[[%q]]", id)), "[]");
  EXPECT_EQ(Call("GET", "/vcenter/" + id, ""), R"([5,"DB.GetVCenter: record not found"])");
  EXPECT_EQ(last_status_, 404);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM servers"), 1);
  EXPECT_EQ(Post("/vcenterStats", "[]"), "[1,1]");
}

TEST_F(apivcenter, LimitComesBeforeTheChecks) {
  for (int i = 0; i < 99; ++i) {
    vcenter::VCenter vc;
    vc.ID = Sprintf("v%d", i);
    vc.Host = kHost;
    ASSERT_TRUE(db_->CreateVCenter(Background(), vc));
  }
  Create(R"([null,"https://vc.velmora.example",null,["vc"]])");
  const std::string full =
      R"j([8,"creating given vCenter exceeds the maximum allowed vCenter count (100)"])j";
  EXPECT_EQ(Post("/vcenter", R"([[null,"https://vc.velmora.example",null,["vc"]]])"), full);
  EXPECT_EQ(Post("/vcenter", "[[]]"), full);
  EXPECT_EQ(last_status_, 429);
  ASSERT_TRUE(db_->DeleteVCenters(Background(), {"v0"}));
  EXPECT_EQ(Post("/vcenter", "[[]]"), R"([3,"'URL' is a required field"])");
}

TEST_F(apivcenter, UpdateRules) {
  const std::string id = Create(R"([null,"https://vc.velmora.example",null,["vc"],false,null,null,null,null,false,["lin"]])");
  AddServer("lin-a", id, "Linux", "hand");
  AddServer("lin-b", id, "LINUX", "");
  AddServer("win-a", id, "Windows", "hand");
  AddServer("other", "elsewhere", "Linux", "hand");
  auto withState = [&] {
    ASSERT_TRUE(db_->UpdateVCenter(Background(), id, [](vcenter::Out& o) {
      o.CollectionError = NewError("old error");
      o.CollectionWarning = NewError("old warning");
      o.LastCollection = Time::FromUnix(1700000000, 0);
      o.TotalVMs = 12;
    }));
  };
  auto update = [&](const std::string& linux_, const std::string& windows_) {
    std::string defaults;
    if (!linux_.empty() || !windows_.empty()) {
      defaults = "," + (linux_.empty() ? std::string("null") : Sprintf("[%q]", linux_));
      if (!windows_.empty()) defaults += Sprintf(",[%q]", windows_);
    }
    return Post("/vcenter:update",
                Sprintf(R"([[%q,"https://vc2.velmora.example","/DC0",["vc"],true,null,null,null,null,true%s]])",
                        id, defaults));
  };

  // Keeping the defaults leaves hand-set credentials alone; error and last collection go, the
  // warning stays and shows.
  withState();
  EXPECT_EQ(update("lin", ""), "[]");
  vcenter::Out rec = Record(id);
  EXPECT_EQ(rec.VCenter->Host, "https://vc2.velmora.example");
  EXPECT_EQ(rec.VCenter->InventoryPath, "/DC0");
  EXPECT_TRUE(rec.VCenter->Insecure && rec.VCenter->IncludePerformanceMetrics);
  EXPECT_FALSE(rec.CollectionError);
  EXPECT_FALSE(rec.LastCollection.has_value());
  EXPECT_EQ(rec.TotalVMs, 12u);
  VCenter shown = Decode<VCenter>(Call("GET", "/vcenter/" + id, ""));
  EXPECT_EQ(shown.status(), VCenter::WARNING);
  EXPECT_EQ(shown.error().message(), "old warning");
  EXPECT_EQ(ServerCreds("lin-a"), "hand/MissingCredentials");

  // New Linux defaults go to every Linux server of this vCenter, whatever the case of "Linux".
  EXPECT_EQ(update("lin2", ""), "[]");
  EXPECT_EQ(ServerCreds("lin-a"), "lin2/Scheduled");
  EXPECT_EQ(ServerCreds("lin-b"), "lin2/Scheduled");
  EXPECT_EQ(ServerCreds("win-a"), "hand/MissingCredentials");
  EXPECT_EQ(ServerCreds("other"), "hand/MissingCredentials");
  EXPECT_EQ(Record(id).LinuxCredsName, "linux-creds-2");

  // Removing a default leaves the servers as they are.
  EXPECT_EQ(update("", ""), "[]");
  EXPECT_EQ(Record(id).VCenter->LinuxCredsID, "");
  EXPECT_EQ(ServerCreds("lin-a"), "lin2/Scheduled");
  EXPECT_EQ(update("", "win"), "[]");
  EXPECT_EQ(ServerCreds("win-a"), "win/Scheduled");

  // A failed check or a missing record changes nothing.
  withState();
  const struct {
    std::string body, want;
  } refused[] = {
      {Sprintf(R"([[%q,"vc.local",null,["vc"]]])", id), R"([3,"invalid url: missing host name in \"vc.local\""])"},
      {Sprintf(R"([[%q,"https://vc3.velmora.example",null,["lin"]]])", id),
       R"([3,"Credentials type must be vCenter target."])"},
      {Sprintf(R"([[%q,"https://vc3.velmora.example",null,["vc"],false,null,null,null,null,false,["key"]]])", id),
       R"([3,"Certificate based credentials is not supported"])"},
      {R"([["ghost","https://vc3.velmora.example",null,["vc"]]])", R"([5,"DB.GetVCenter: record not found"])"},
      {R"([[null,"https://vc3.velmora.example",null,["vc"]]])", R"([5,"DB.GetVCenter: record not found"])"},
  };
  for (const auto& c : refused) EXPECT_EQ(Post("/vcenter:update", c.body), c.want) << c.body;
  rec = Record(id);
  EXPECT_EQ(rec.VCenter->Host, "https://vc2.velmora.example");
  ASSERT_TRUE(rec.CollectionError);
  EXPECT_EQ(rec.CollectionError.Message(), "old error");

  // The servers' step fails: INTERNAL, the vCenter record stays updated, the Windows step is
  // skipped.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE OF credentials_id ON servers "
       "WHEN NEW.credentials_id = 'lin' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::string failed = update("lin", "hand");
  EXPECT_EQ(last_status_, 500);
  EXPECT_EQ(failed.rfind(R"([13,"DB.UpdateVCenterServersCredentials: )", 0), 0u) << failed;
  rec = Record(id);
  EXPECT_EQ(rec.VCenter->LinuxCredsID, "lin");
  EXPECT_EQ(rec.VCenter->WindowsCredsID, "hand");
  EXPECT_FALSE(rec.CollectionError);
  EXPECT_EQ(ServerCreds("lin-a"), "lin2/Scheduled");
  EXPECT_EQ(ServerCreds("win-a"), "win/Scheduled");
}

TEST_F(apivcenter, LoginTestChecks) {
  credentials::Credentials k;
  k.ID = k.Name = "vckey";
  k.Target = credentials::kTargetVCenter;
  k.User = "root";
  k.Auth = std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1}, "");
  ASSERT_TRUE(db_->CreateCredentials(Background(), k));
  const struct {
    const char* vc;
    const char* want;  // nullptr: checked below
  } cases[] = {
      {R"([null,"",null,["vc"]])", R"([3,"'URL' is a required field"])"},
      {R"([null,"https://x"])", R"([3,"'Credentials ID' is a required field"])"},
      {R"([null,"https://x",null,["nope"]])", R"([5,"DB.GetCredentials: record not found"])"},
      {R"([null,"https://x",null,["lin"]])", R"([3,"Credentials type must be vCenter target."])"},
      {R"([null,"https://x",null,["vckey"]])", R"([13,"vCenter required username password credentials"])"},
      // Not checked as create does: the URL builder refuses it.
      {R"([null,"vc.local",null,["vc"]])", R"([13,"vCenter URL scheme must be https, got \"\""])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Post("/vcenter:test", Sprintf("[%s]", c.vc)), c.want) << c.vc;
  // A refused connection is an answer.
  std::string down = Post("/vcenter:test", R"([[null,"https://127.0.0.1:1",null,["vc"]]])");
  EXPECT_EQ(last_status_, 200);
  EXPECT_EQ(down.rfind(R"([null,"connecting to vSphere at https://root:xxxxx@127.0.0.1:1/sdk: )", 0), 0u)
      << down;
}

TEST_F(apivcenter, LoginTestAgainstThePeerGivesEverySessionBack) {
  testtools::VCSimPeer peer;
  START_PEER(peer, {"--tls", "--delay", "CreateContainerView=1500"});
  AddPassword("sim", "sim", credentials::kTargetVCenter, peer.Env("PEER_VC_USER"), peer.Password());
  AddPassword("sim-bad", "sim-bad", credentials::kTargetVCenter, peer.Env("PEER_VC_USER"), "wrong");
  const std::string url = peer.Env("PEER_VC_URL");
  auto test = [&](const std::string& path, const std::string& creds, bool insecure) {
    return Post("/vcenter:test",
                Sprintf("[[null,%q,%s,[%q],false,null,null,null,null,%s]]", url,
                        path.empty() ? std::string("null") : Sprintf("%q", path), creds,
                        insecure ? "true" : "false"));
  };
  const int before = peer.Sessions();
  ASSERT_GE(before, 0);

  EXPECT_EQ(test("", "sim", true), "[true]");
  EXPECT_EQ(test("/DC0/vm", "sim", true), "[true]");
  std::string bad = test("", "sim-bad", true);
  EXPECT_EQ(bad.rfind(R"([null,"connecting to vSphere at )", 0), 0u) << bad;
  std::string untrusted = test("", "sim", false);
  EXPECT_EQ(untrusted.rfind(R"([null,"connecting to vSphere at )", 0), 0u) << untrusted;
  std::string nowhere = test("/nowhere", "sim", true);
  EXPECT_NE(nowhere.find(R"(inventory path not found: \"/nowhere\")"), std::string::npos) << nowhere;
  EXPECT_EQ(peer.Sessions(), before) << "after successes and failures";

  // The request ends while the vCenter prepares the view (after the login): the session is
  // still given back.
  TestVCenterCredentialsRequest req =
      Decode<TestVCenterCredentialsRequest>(Sprintf("[[null,%q,null,[\"sim\"],false,null,null,null,null,true]]", url));
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread ender([&, cancel = cancel] {
    for (int i = 0; i < 200 && peer.Sessions() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto answer = srv_->TestVCenterCredentials(ctx, req);
  ender.join();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->successful());
  EXPECT_NE(answer->error_message().find("creating container view: "), std::string::npos)
      << answer->error_message();
  EXPECT_EQ(peer.Sessions(), before) << "after the request ended during the check";
}

TEST_F(apivcenter, CollectionStartAndStop) {
  // Without a collection manager both answer INTERNAL.
  EXPECT_EQ(Post("/vcenter:triggerCollection", R"(["x"])"),
            R"([13,"the periodic collector is not running"])");
  EXPECT_EQ(Post("/vcenter:stopCollection", R"(["x"])"),
            R"([13,"the periodic collector is not running"])");

  testtools::VCSimPeer peer;
  START_PEER(peer);
  service::RegisterComponents();
  configuration::Conf conf;
  conf.VCenterCollectionWorkersPool = 1;
  periodiccollector::Manager manager(collectors::NewFactory(), conf);
  manager.StartQueues(Background(), conf, *db_);
  struct StopAtEnd {
    periodiccollector::Manager& m;
    ~StopAtEnd() { m.Stop(); }
  } stopAtEnd{manager};
  manager_ = &manager;
  Rebuild();
  AddPassword("sim", "sim", credentials::kTargetVCenter, peer.Env("PEER_VC_USER"), peer.Password());
  const std::string id = Create(Sprintf("[null,%q,null,[\"sim\"],false,null,null,null,null,true]",
                                        peer.Env("PEER_VC_URL")));

  const struct {
    const char *path, *req, *want;
  } checks[] = {
      {"/vcenter:triggerCollection", R"([""])", R"([3,"'ID' is a required field"])"},
      {"/vcenter:stopCollection", "[]", R"([3,"'ID' is a required field"])"},
      {"/vcenter:triggerCollection", R"(["nope"])",
       R"([5,"failed getting vCenter \"nope\": DB.GetVCenter: record not found"])"},
  };
  for (const auto& c : checks) EXPECT_EQ(Post(c.path, c.req), c.want) << c.path << c.req;
  EXPECT_EQ(Post("/vcenter:stopCollection", Sprintf("[%q]", id)),
            Sprintf("[13,\"failed to stop vCenter collection job for %s: job for asset ID %s not "
                    "found or not running\"]",
                    id, id));

  // The one worker is busy: the vCenter's job waits in the queue and a second trigger is refused.
  std::atomic<bool> release{false};
  ASSERT_TRUE(manager.VCenterQueue()->Enqueue(
      Background(), std::make_shared<queue::FuncJob>("blocker", std::chrono::hours(1),
                                                     [&](const Context& c) {
                                                       while (!release && !c.IsDone()) {
                                                         std::this_thread::sleep_for(
                                                             std::chrono::milliseconds(5));
                                                       }
                                                       return queue::JobResult();
                                                     })));
  for (int i = 0; i < 200 && manager.VCenterQueue()->Jobs()->Size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Post("/vcenter:triggerCollection", Sprintf("[%q]", id)), "[]");
  EXPECT_EQ(Decode<VCenter>(Call("GET", "/vcenter/" + id, "")).status(), VCenter::IN_PROGRESS);
  EXPECT_EQ(Post("/vcenter:triggerCollection", Sprintf("[%q]", id)),
            Sprintf(R"([13,"vCenter collection for %s is already in progress"])", id));
  EXPECT_EQ(last_status_, 500);
  release = true;

  VCenter shown;
  for (int i = 0; i < 600; ++i) {
    shown = Decode<VCenter>(Call("GET", "/vcenter/" + id, ""));
    if (shown.status() != VCenter::IN_PROGRESS) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const uint32_t vms = static_cast<uint32_t>(std::stoul(peer.Env("PEER_VC_VMS")));
  EXPECT_EQ(shown.status(), VCenter::SCHEDULED) << shown.error().message();
  EXPECT_EQ(shown.total_vm_scanned(), vms);
  EXPECT_TRUE(shown.has_collection_time());
  ListAssetsResponse assets = Decode<ListAssetsResponse>(Post("/assets:list", "[100]"));
  ASSERT_EQ(assets.items_size(), static_cast<int>(vms));
  for (const Asset& a : assets.items()) EXPECT_EQ(a.source(), Asset::VCENTER) << a.name();
}

}  // namespace
}  // namespace kavet::api
