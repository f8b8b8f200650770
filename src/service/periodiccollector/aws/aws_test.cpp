// AWS inventory collections over a real store: job building and its errors, the job with a fake
// collector, the scanner's trigger, and a whole collection against moto.
#include "service/periodiccollector/aws/aws.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "service/periodiccollector/inventory/inventory_testutil_test.h"
#include "service/periodiccollector/queue/funcjob.h"
#include "service/scanners/aws/scanner.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::awsjob {
namespace {

using inventory::testing::FakeCollector;
using inventory::testing::Item;

// Builds an AWS VM item in the fake collector's text form of space-separated key=value words such
// as pvmid, name, ips and os.
Item VMItem(const std::string& words) { return {dataitem::kAWSVM, "test:vm " + words}; }

class AWSJobTest : public inventory::testing::StoreTest {
 protected:
  // Every test starts with one AWS password credential "ak" and two VM credentials; AddEntity uses
  // them as the entity's login and its Linux and Windows defaults.
  AWSJobTest() {
    AddCreds("ak", credentials::kTargetAWS, std::make_shared<const auth::Password>("secret"));
    AddCreds("lx", credentials::kTargetVM);
    AddCreds("win", credentials::kTargetVM);
  }

  // Stores an entity with the given login and regions, the fixed OS defaults and two tags; a
  // failed create fails the test, but the entity is still returned.
  aws::Entity AddEntity(const std::string& id, std::string creds = "ak",
                        std::vector<std::string> regions = {"eu-west-1"}) {
    aws::Entity e;
    e.ID = id;
    e.CredentialsID = std::move(creds);
    e.LinuxCredsID = "lx";
    e.WindowsCredsID = "win";
    e.Regions = std::move(regions);
    e.Tags = {"env=prod", "team"};
    EXPECT_TRUE(db_->CreateAWSEntity(Background(), e));
    return e;
  }

  // Builders that record what they were asked and hand out the fake collector of `items`.
  Config FakeConfig(std::vector<Item> items, Error collect_err = Error(),
                    std::function<void(const Context&, const std::vector<collect::CollectorOption>&)>
                        before = {}) {
    Config c;
    // The account lookup records the URL it got and counts its calls. It fails with accountErr_
    // when a test has set one; otherwise it gives a fixed account.
    c.builders.CollectAccountID = [this](const Context&, const awsurl::URL& u) -> Result<std::string> {
      asked_ = u;
      ++lookups_;
      if (accountErr_) return accountErr_;
      return std::string("123456789012");
    };
    // The collector builder records the region and account it was handed, so tests can check what
    // the job builder passed on.
    c.builders.NewCollector = [this, items, collect_err, before](
                                  const dataitem::URLPtr& url, const std::string& region,
                                  const std::string& account,
                                  const std::vector<collect::CollectorOption>&)
        -> Result<std::shared_ptr<collect::Collector>> {
      region_ = region;
      account_ = account;
      return FakeCollector("AWSInventory", url, items, collect_err, before);
    };
    return c;
  }

  // Reads the stored entity back; a read error fails the test and an empty record is returned
  // instead.
  aws::Out Record(const std::string& id) {
    auto e = db_->GetAWSEntity(Background(), id);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : aws::Out{};
  }

  // Builds the job from the stored record and runs it directly on the test's context, with no
  // queue, so every check after Run sees the finished outcome.
  void Run(const std::string& id, const Config& c) {
    auto e = Record(id);
    auto job = newAWSCollectionJob(ctx_, *db_, *e.AWSEntity, c);
    ASSERT_TRUE(job) << job.error().Message();
    (*job)->Execute(ctx_);
  }

  // The last URL given to the account lookup; its host-configuration flag is compared with the
  // built URL's.
  awsurl::URL asked_;
  int lookups_ = 0;
  // When set, the account lookup fails with it; a test that sets it must clear it afterwards, as
  // ScannerTriggerErrors does.
  Error accountErr_;
  std::string region_, account_;
};

TEST_F(AWSJobTest, BuildingRulesAndErrors) {
  // An AWS credential holding a private key: with host configuration it is accepted without a
  // secret, and without it the building is refused.
  AddCreds("key", credentials::kTargetAWS,
           std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1}, ""));
  struct Case {
    const char* name;
    std::string creds;
    bool hostConfig;
    std::vector<std::string> regions;
    std::string linuxCreds;
    Error accountErr;
    std::string err;  // empty: built
  };
  // Errors are matched as substrings, so the vanished-credentials case only needs the message's
  // prefix.
  const std::vector<Case> cases = {
      {"keys", "ak", false, {"eu-west-1"}, "lx", Error(), ""},
      {"no region", "ak", false, {}, "", Error(), ""},
      {"host configuration only", "", true, {"eu-west-1"}, "", Error(), ""},
      {"host configuration with a key file", "key", true, {"eu-west-1"}, "", Error(), ""},
      {"two regions", "ak", false, {"eu-west-1", "eu-west-2"}, "", Error(),
       "multiple regions are not supported, please use only one region"},
      {"nothing to log in with", "", false, {"eu-west-1"}, "", Error(),
       "either AWS credentials or AWS host configuration must be provided"},
      {"credentials gone", "gone", false, {"eu-west-1"}, "", Error(), "get credentials id \"gone\":"},
      {"key file without host configuration", "key", false, {"eu-west-1"}, "", Error(),
       "missing AWS secret access key"},
      {"bad linux default", "ak", false, {"eu-west-1"}, "ak", Error(),
       "invalid credentials target: aws"},
      {"account lookup fails", "ak", false, {"eu-west-1"}, "", NewError("failed to get caller identity: 403"),
       "failed to determine AWS account ID: failed to get caller identity: 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds from an unsaved entity, so only the credential and OS default lookups touch
    // the store.
    aws::Entity e;
    e.ID = "e";
    e.CredentialsID = c.creds;
    e.UseHostConfig = c.hostConfig;
    e.Regions = c.regions;
    e.LinuxCredsID = c.linuxCreds;
    // "k=v=w" shows a tag split at its first equals sign, and "team" shows a bare tag getting an
    // empty value.
    e.Tags = {"env=prod", "team", "k=v=w"};
    accountErr_ = c.accountErr;
    // Resetting asked_ makes the host-configuration check below see this case's lookup, not the
    // previous case's.
    asked_ = awsurl::URL{};
    auto job = newAWSCollectionJob(ctx_, *db_, e, FakeConfig({}));
    if (!c.err.empty()) {
      ASSERT_FALSE(job);
      EXPECT_NE(job.error().Message().find(c.err), std::string::npos) << job.error().Message();
      continue;
    }
    ASSERT_TRUE(job) << job.error().Message();
    EXPECT_EQ((*job)->AssetID(), "e");
    EXPECT_EQ((*job)->Type(), "AWSInventory");
    EXPECT_EQ((*job)->Timeout(), std::chrono::hours(3));
    const awsurl::URL& u = (*job)->URL();
    // With no region the URL region stays empty; the building does not require one.
    EXPECT_EQ(u.Region, c.regions.empty() ? "" : c.regions[0]);
    EXPECT_EQ(u.UseHostConfig, c.hostConfig);
    EXPECT_EQ(u.Services, std::vector<std::string>{"ec2"});
    EXPECT_EQ(u.Tags, (std::map<std::string, std::string>{{"env", "prod"}, {"team", ""}, {"k", "v=w"}}));
    EXPECT_EQ(asked_.UseHostConfig, c.hostConfig) << "the lookup uses the same configuration";
    // The access key ID comes from the credential's user name, which these expectations show as
    // "user-" followed by the credential ID.
    if (c.creds == "ak") {
      EXPECT_EQ(u.AccessKeyID, "user-ak");
      EXPECT_EQ(u.SecretAccessKey, "secret");
    } else if (c.creds.empty()) {
      EXPECT_EQ(u.AccessKeyID, "");
      EXPECT_EQ(u.SecretAccessKey, "");
    } else {
      EXPECT_EQ(u.AccessKeyID, "user-key");
      EXPECT_EQ(u.SecretAccessKey, "") << "a key file gives no secret";
    }
    // Every built job handed the lookup's account on to the collector builder.
    EXPECT_EQ(account_, "123456789012");
  }
}

// NewCollector takes all its settings from the URL's last part and ignores the region argument; a
// non-AWS last part is refused with that part's text.
TEST(awsjob_NewCollector, OnlyForAnAWSURL) {
  auto u = std::make_shared<awsurl::URL>();
  u->Region = "eu-west-1";
  auto c = NewCollector(asseturl::NewMultiPartURL(u), "ignored", "123", {});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Type(), "AWSInventory");
  auto other = NewCollector(collect::testing::URLOf({"vcenter"}, "vc"), "r", "1", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "last part of URL is not an AWS URL: vcenter://vc");
}

TEST_F(AWSJobTest, ServersRecordsFramesAndTheOutcome) {
  AddEntity("e1");
  // Four VMs with a page size of 3 give two pages. i-1 and i-2 become servers with the Linux and
  // Windows defaults, i-3 with FreeBSD is skipped with a log line, and i-4 without an OS fails its
  // save.
  Config c = FakeConfig({VMItem("pvmid=i-1 name=web ips=10.1.0.5,10.1.0.6 os=Linux"),
                         VMItem("pvmid=i-2 name=db os=Windows"),
                         VMItem("pvmid=i-3 name=router os=FreeBSD"),
                         VMItem("pvmid=i-4 name=lost")});
  c.PDIPaginationSize = 3;
  Run("e1", c);
  auto all = Servers();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& s : all) {
    EXPECT_EQ(s.Source, "AWS");
    if (s.VMFingerprint == "i-1") {
      EXPECT_EQ(s.Name, "web");
      // Of several addresses only the first becomes the server's IP.
      EXPECT_EQ(s.IP, "10.1.0.5");
      EXPECT_EQ(s.OS, "Linux");
      EXPECT_EQ(s.GuestCollectionMethod, "SSH");
      EXPECT_EQ(s.CredentialsID, "lx");
    } else {
      EXPECT_EQ(s.VMFingerprint, "i-2");
      EXPECT_EQ(s.GuestCollectionMethod, "WMIScript");
      EXPECT_EQ(s.CredentialsID, "win");
    }
  }
  // One inventory job record for each saved server.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collection_jobs WHERE mode = 'AWSInventory'"), 2);
  auto frames = db_->ListFrames(Background());
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  for (const auto& f : *frames) {
    EXPECT_EQ(f.Type, "AWSInventory");
    ASSERT_TRUE(f.Frame);
    EXPECT_FALSE(f.Frame->PerformanceSamples && !f.Frame->PerformanceSamples->empty())
        << "no sample cap: no samples";
  }
  aws::Out rec = Record("e1");
  EXPECT_FALSE(rec.InProgress);
  // TotalVMs counts saved servers, not collected VMs: 2 of 4.
  EXPECT_EQ(rec.TotalVMs, 2);
  ASSERT_TRUE(rec.CollectionError) << "a VM without a guest OS is the entity's error";
  EXPECT_TRUE(rec.CollectionError.Message().starts_with("save server: ")) << rec.CollectionError.Message();
  EXPECT_TRUE(rec.LastCollection.has_value());
  EXPECT_TRUE(Logged("Skip creating server due to unsupported OS"));
  EXPECT_EQ(region_, "eu-west-1");
}

// A page is one write: when its frames are refused, its servers and job records go too, and the
// pages before it stay whole.
TEST_F(AWSJobTest, APageIsWrittenWholeOrNotAtAll) {
  AddEntity("e1");
  // The trigger lets the first frame in and aborts every later insert, so with one VM per page the
  // second page fails at its frame write.
  Exec("CREATE TRIGGER refuse_second BEFORE INSERT ON frames WHEN (SELECT count(*) FROM frames) >= 1 "
       "BEGIN SELECT RAISE(ABORT, 'frames refused'); END;");
  Config c = FakeConfig({VMItem("pvmid=i-1 name=a os=Linux"), VMItem("pvmid=i-2 name=b os=Linux")});
  c.PDIPaginationSize = 1;
  Run("e1", c);
  // Page one kept its server, job record and frame; page two left none, and the entity counts page
  // one alone.
  EXPECT_EQ(Rows("servers"), 1);
  EXPECT_EQ(Rows("collection_jobs"), 1);
  EXPECT_EQ(Rows("frames"), 1);
  aws::Out rec = Record("e1");
  EXPECT_EQ(rec.TotalVMs, 1);
  ASSERT_TRUE(rec.CollectionError);
  // The store's refusal reaches the entity's error under the frame-writing prefix.
  EXPECT_NE(rec.CollectionError.Message().find("create frames: "), std::string::npos)
      << rec.CollectionError.Message();
}

TEST_F(AWSJobTest, AKnownInstanceKeepsItsCredentialsAndTotalIsThisRun) {
  // A known instance is updated, not duplicated. A second run changes only its name and IP, keeps
  // the credentials, OS and method set by hand, and sets TotalVMs to that run's count.
  AddEntity("e1");
  Run("e1", FakeConfig({VMItem("pvmid=i-1 name=web ips=10.1.0.5 os=Linux"),
                        VMItem("pvmid=i-2 name=db ips=10.1.0.7 os=Linux")}));
  EXPECT_EQ(Record("e1").TotalVMs, 2);
  // The servers' order is not assumed, so i-1's ID is picked by its fingerprint.
  const std::string id = Servers()[0].VMFingerprint == "i-1" ? Servers()[0].ID : Servers()[1].ID;
  AddCreds("own", credentials::kTargetVM, std::make_shared<const auth::Password>("pw"));
  // Hand-set credentials and method that the later runs must leave alone.
  ASSERT_TRUE(db_->UpdateServer(Background(), id, [](servers::Server& s) {
    s.CredentialsID = "own";
    s.GuestCollectionMethod = "Unspecified";
  }));
  // The instance now reports Windows, a new name and address: only the name and IP follow.
  Run("e1", FakeConfig({VMItem("pvmid=i-1 name=web2 ips=10.1.0.9 os=Windows")}));
  auto s = db_->GetServer(Background(), id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "web2");
  EXPECT_EQ(s->IP, "10.1.0.9");
  EXPECT_EQ(s->CredentialsID, "own");
  EXPECT_EQ(s->OS, "Linux");
  EXPECT_EQ(s->GuestCollectionMethod, "Unspecified");
  // i-1 was updated in place, so there are still two servers.
  EXPECT_EQ(Servers().size(), 2u);
  EXPECT_EQ(Record("e1").TotalVMs, 1) << "this run's count";
  // No name and no address this time: the stored ones stay.
  Run("e1", FakeConfig({VMItem("pvmid=i-1 os=Linux")}));
  EXPECT_EQ(db_->GetServer(Background(), id)->Name, "web2");
  EXPECT_EQ(db_->GetServer(Background(), id)->IP, "10.1.0.9");
}

TEST_F(AWSJobTest, FailuresAbortsAndTheKeptError) {
  // A collector error marks the entity with its error type. An exception inside the run is stored
  // only as "internal error", is logged with its text and is reported to analytics.
  AddEntity("e1");
  ASSERT_TRUE(db_->UpdateAWSEntity(Background(), "e1", [](aws::Out& o) {
    o.CollectionError = NewError("previous");
  }));
  // The job does not clear the previous error at its start.
  std::string during;
  // The hook runs while the job executes and captures the entity's state then: in progress, with
  // the old error still in place.
  Run("e1", FakeConfig({}, MakeError<internalerrors::AuthenticationError>(NewError("AuthFailure")),
                       [&](const Context&, const std::vector<collect::CollectorOption>&) {
                         auto r = Record("e1");
                         during = r.CollectionError ? r.CollectionError.Message() : "";
                         EXPECT_TRUE(r.InProgress);
                       }));
  EXPECT_EQ(during, "previous");
  aws::Out rec = Record("e1");
  // An authentication error sets ErrorType, and TotalVMs is reset to this run's zero.
  EXPECT_EQ(rec.ErrorType, "AuthenticationError");
  EXPECT_EQ(rec.TotalVMs, 0);
  EXPECT_FALSE(rec.InProgress);

  // A throw from inside the collector is caught by the job's guard, so the run still ends and
  // records its outcome.
  Run("e1", FakeConfig({}, Error(), [](const Context&, const std::vector<collect::CollectorOption>&) {
        throw std::runtime_error("boom");
      }));
  rec = Record("e1");
  ASSERT_TRUE(rec.CollectionError);
  EXPECT_EQ(rec.CollectionError.Message(), "internal error");
  // The internal error carries no type, which clears the previous AuthenticationError.
  EXPECT_EQ(rec.ErrorType, "");
  EXPECT_FALSE(rec.InProgress);
  EXPECT_TRUE(Logged("Internal Error error=AWS: internal error occurred: boom"));
  EXPECT_TRUE(Reported("AWSJobExecuterPanic"));
}

// F12: the trigger's caller learns why nothing was queued; the entity stays as it was.
TEST_F(AWSJobTest, ScannerTriggerErrors) {
  // Three entities: one that builds, one with two regions and one with no login at all.
  AddEntity("one");
  AddEntity("two", "ak", {"eu-west-1", "eu-west-2"});
  AddEntity("none", "");
  auto scanner = awsscanner::NewAWSScanner(*db_, awsscanner::Config{1, 100, std::chrono::hours(3)});
  // The scanner uses the fake builders, so no trigger reaches AWS.
  scanner->SetBuilders(FakeConfig({VMItem("pvmid=i-1 os=Linux")}).builders);

  // An unknown entity fails at the store read.
  Status st = scanner->TriggerCollection(ctx_, "missing");
  EXPECT_FALSE(st);
  st = scanner->TriggerCollection(ctx_, "two");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "multiple regions are not supported, please use only one region");
  st = scanner->TriggerCollection(ctx_, "none");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "either AWS credentials or AWS host configuration must be provided");
  // A failing account lookup stops the job's building, so nothing is queued and the lookup's error
  // comes back to the caller.
  accountErr_ = NewError("failed to get caller identity: no route");
  st = scanner->TriggerCollection(ctx_, "one");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to determine AWS account ID: failed to get caller identity: no route");
  accountErr_ = Error();
  // Dispatch logs each building failure under the step's name.
  EXPECT_TRUE(Logged("newAWSCollectionJob"));

  // Not started: the one slot is taken, so a trigger whose context ends gets the context's error.
  ASSERT_TRUE(scanner->Queue()->Enqueue(ctx_, std::make_shared<queue::FuncJob>("x", std::chrono::hours(1), nullptr)));
  // The context is cancelled before the trigger, so the wait for a free slot ends at once with the
  // context's error.
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  st = scanner->TriggerCollection(ended, "one");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), ErrCanceled())) << st.error().Message();
  // None of the failed triggers touched an entity: no progress flag, error or collection time.
  for (const char* id : {"one", "two", "none"}) {
    aws::Out rec = Record(id);
    EXPECT_FALSE(rec.InProgress);
    EXPECT_FALSE(rec.CollectionError);
    EXPECT_FALSE(rec.LastCollection.has_value());
  }

  // Started: the job runs; a second trigger while it is queued or running is refused.
  scanner->Start(ctx_);
  ASSERT_TRUE(scanner->TriggerCollection(ctx_, "one"));
  // Once started, the queue gets past the placeholder and runs the job; the loop waits up to about
  // 3 seconds (300 × 10 ms) for its collection time.
  for (int i = 0; i < 300 && !Record("one").LastCollection; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Record("one").TotalVMs, 1);
  scanner->Stop();
  // After Stop, a trigger is refused with the queue's stopped error.
  st = scanner->TriggerCollection(ctx_, "one");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), queue::ErrQueueStopped())) << st.error().Message();
}

// moto (scripts/peers/moto.sh): three env=prod instances, one of them terminated.
TEST_F(AWSJobTest, LiveAgainstMoto) {
  // A directory per process keeps parallel test runs from sharing one moto instance.
  std::string dir = ::testing::TempDir() + "/kavet-awsjob-" + std::to_string(getpid());
  std::string cmd = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/moto.sh " + dir + " --owner " +
                    std::to_string(getpid()) + " >/dev/null";
  // Without moto the test is skipped, except where CI is "true", where it fails.
  if (std::system(cmd.c_str()) != 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "moto could not be started";
    GTEST_SKIP() << "moto is not available";
  }
  // Stops the moto instance however the test ends, including on a failed assertion.
  struct Stop {
    std::string dir;
    ~Stop() {
      (void)!std::system((std::string(KAVET_SOURCE_DIR) + "/scripts/peers/moto.sh --stop " + dir).c_str());
    }
  } stop{dir};
  // The script leaves KEY=VALUE lines in dir/env, and the endpoint and region are read from them.
  std::map<std::string, std::string> env;
  {
    std::ifstream in(dir + "/env");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // The endpoint variable sends the AWS calls to moto, and turning off instance metadata keeps
  // credential lookup off the host.
  setenv("AWS_ENDPOINT_URL", env["PEER_AWS_ENDPOINT"].c_str(), 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  aws::Entity e = AddEntity("moto", "ak", {env["PEER_AWS_REGION"]});
  // With only the env=prod tag, the collection is expected to hold the two instances that are not
  // terminated.
  ASSERT_TRUE(db_->UpdateAWSEntity(Background(), "moto", [](aws::Out& o) {
    o.AWSEntity->Tags = {"env=prod"};
  }));
  auto scanner = awsscanner::NewAWSScanner(*db_, awsscanner::Config{});
  scanner->Start(ctx_);
  Status st = scanner->TriggerCollection(ctx_, "moto");
  ASSERT_TRUE(st) << st.error().Message();
  // Waits up to about 30 seconds (3000 × 10 ms) for the collection time to appear.
  for (int i = 0; i < 3000 && !Record("moto").LastCollection; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  scanner->Stop();
  // Unset before the checks, so a failing expectation still leaves later tests off moto.
  unsetenv("AWS_ENDPOINT_URL");
  aws::Out rec = Record("moto");
  EXPECT_FALSE(rec.CollectionError) << rec.CollectionError.Message();
  EXPECT_EQ(rec.TotalVMs, 2);
  auto all = Servers();
  EXPECT_EQ(all.size(), 2u);
  for (const auto& s : all) {
    EXPECT_TRUE(s.VMFingerprint.starts_with("i-")) << s.VMFingerprint;
    EXPECT_EQ(s.Source, "AWS");
  }
  EXPECT_EQ(Count("SELECT count(*) AS n FROM frames WHERE type = 'AWSInventory'"), 2);
  // moto's log shows that the account lookup reached it.
  std::ifstream log(dir + "/moto.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GetCallerIdentity"), std::string::npos);
}

}  // namespace
}  // namespace kavet::awsjob
