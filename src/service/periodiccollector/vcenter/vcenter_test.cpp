// vCenter inventory collections over a real store: the due rule, job building, the job with a
// fake collector (servers, job records, frames, the outcome on the record), the manager's trigger
// and stop, and a whole job against the vCenter test peer.
#include "service/periodiccollector/vcenter/vcenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/uuid.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/periodiccollector/inventory/inventory_testutil_test.h"
#include "service/periodiccollector/periodiccollector.h"
#include "service/periodiccollector/queue/funcjob.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/collect/vcenter/url.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::vcenterjob {
namespace {

using inventory::testing::FakeCollector;
using inventory::testing::Item;
using std::chrono::hours;
using std::chrono::minutes;

constexpr std::string_view kVM = dataitem::kVSphereVMData;
constexpr std::string_view kVC = dataitem::kVCenterInfo;

// Fixture over a real store that first creates three credentials: "vc" with the vCenter target for
// logins, and "lx" and "win" with the VM target as guest defaults. The records and jobs built
// below refer to them by these IDs.
class VCenterJobTest : public inventory::testing::StoreTest {
 protected:
  VCenterJobTest() {
    AddCreds("vc", credentials::kTargetVCenter);
    AddCreds("lx", credentials::kTargetVM);
    AddCreds("win", credentials::kTargetVM);
  }

  // Writes a record whose login is "vc", with both guest defaults overridable. It returns the
  // struct so a test can change it and write it back through UpdateVCenter, as the simulator test
  // does.
  vcenter::VCenter AddVCenter(const std::string& id, std::string host = "https://vc.velmora.internal",
                              std::string linux_creds = "lx", std::string windows_creds = "win") {
    vcenter::VCenter vc;
    vc.ID = id;
    vc.Host = std::move(host);
    vc.CredentialsID = "vc";
    vc.LinuxCredsID = std::move(linux_creds);
    vc.WindowsCredsID = std::move(windows_creds);
    vc.Insecure = true;
    EXPECT_TRUE(db_->CreateVCenter(Background(), vc));
    return vc;
  }

  // The host matches the host string MakeJob gives the Job, which is why every server name in
  // these tests starts with that host followed by "/".
  dataitem::URLPtr URL() {
    auto u = std::make_shared<vcenter::URL>();
    u->Host = "vc.velmora.internal";
    u->IsTLS = true;
    return asseturl::NewMultiPartURL(u);
  }

  // Builds the Job through its constructor rather than NewVCenterJob, so no credentials are looked
  // up and MarkedInProgress is never called. The fake collector returns `items` and then `err`.
  // Before that, `before` runs with the job's context and collector options, which lets a test
  // drive the monitor, block until cancelled or throw.
  std::shared_ptr<Job> MakeJob(const std::string& vc_id, std::vector<Item> items, Error err = Error(),
                               Config conf = {},
                               std::function<void(const Context&, const std::vector<collect::CollectorOption>&)>
                                   before = {}) {
    return std::make_shared<Job>(vc_id, "lx", "win",
                                 FakeCollector("VCenter", URL(), std::move(items), err, before), *db_,
                                 URL(), "vc.velmora.internal", conf);
  }

  // On a failed read this records a test failure and returns an empty Out, so later expectations
  // fail instead of dereferencing nothing.
  vcenter::Out Record(const std::string& id) {
    auto vc = db_->GetVCenter(Background(), id);
    EXPECT_TRUE(vc) << vc.error().Message();
    return vc ? *vc : vcenter::Out{};
  }

  // Linear search by exact name. The pointer points into `all` and stays valid only while that
  // vector lives unchanged; a miss returns nullptr, which callers assert on.
  const servers::Server* ByName(const std::vector<servers::Server>& all, const std::string& name) {
    for (const auto& s : all) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  }

};

// The fake collector parses these words. The uuid becomes the prefix of every fingerprint
// ("vc-uuid-1:vm-1"), and VM words are key=value pairs such as moref, name, ips, os, tools, pvmid,
// samples and bios.
Item VC(const std::string& uuid = "vc-uuid-1") { return {kVC, "test:vc uuid=" + uuid}; }
Item VMItem(const std::string& words) { return {kVM, "test:vm " + words}; }

// Table test of Due with a frequency of 24h and a back-off of 1h. A success at exactly 24h is due,
// so the boundary counts as passed. An error switches to the back-off: 59 minutes is not due, 61
// minutes is. A record never collected is due with or without an error.
TEST(vcenterjob_Due, NeverCollectedSuccessAndErrorBackoff) {
  // A fixed instant, so every age in the table is exact.
  const Time now = Time::FromUnix(1700000000);
  struct Case {
    const char* name;
    std::optional<Duration> since;  // none: never collected
    bool failed;
    bool due;
  };
  const Case cases[] = {
      {"never collected", std::nullopt, false, true},
      {"never collected, an error", std::nullopt, true, true},
      {"success within the frequency", hours(23), false, false},
      {"success at the frequency", hours(24), false, true},
      {"success beyond the frequency", hours(25), false, true},
      {"error a minute ago", minutes(1), true, false},
      {"error within the back-off", minutes(59), true, false},
      {"error beyond the back-off", minutes(61), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcenter::Out o;
    // LastCollection is set only when `since` is given. Left unset, it is the "never collected"
    // case.
    if (c.since) o.LastCollection = now.Add(-*c.since);
    if (c.failed) o.CollectionError = NewError("Login failure");
    EXPECT_EQ(Due(o, now, hours(24), hours(1)), c.due);
  }
}

// Five seeded ages against the default 24h frequency and a 1h back-off, plus a record with neither
// login nor defaults. The expected three are exactly the due seeds; "no-creds" is not queued even
// though it was never collected.
TEST_F(VCenterJobTest, DispatchQueuesTheDueOnesOnly) {
  // Dispatch is given this clock, so the seeded ages are measured against the same `now`.
  FakeClock clock(Time::Now());
  const Time now = clock.Now();
  struct Seed {
    const char* id;
    std::optional<Duration> since;
    bool failed;
    bool due;
  };
  const Seed seeds[] = {{"never", std::nullopt, false, true},
                        {"fresh", minutes(10), false, false},
                        {"stale", hours(25), false, true},
                        {"failed-recently", minutes(10), true, false},
                        {"failed-long-ago", hours(2), true, true}};
  for (const Seed& s : seeds) {
    AddVCenter(s.id);
    ASSERT_TRUE(db_->UpdateVCenter(Background(), s.id, [&](vcenter::Out& o) {
      if (s.since) o.LastCollection = now.Add(-*s.since);
      if (s.failed) o.CollectionError = NewError("Login failure");
    }));
  }
  vcenter::VCenter noCreds;
  noCreds.ID = "no-creds";
  noCreds.Host = "https://other.velmora.internal";
  ASSERT_TRUE(db_->CreateVCenter(Background(), noCreds));

  // With the queue never started, the three jobs stay queued. The second Dispatch therefore sees
  // them as queued and skips them.
  auto q = queue::NewQueue(8, nullptr);  // not started: the jobs stay on it
  std::vector<std::string> queued = Dispatch(ctx_, *db_, *q, Config{}, hours(1), clock);
  // The test does not rely on the order of Dispatch's result, so it sorts before comparing.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"failed-long-ago", "never", "stale"}));
  EXPECT_TRUE(Logged("VC Dispatch loop finished"));
  EXPECT_TRUE(Logged("vcentersCount=3"));
  // A second tick finds the same vCenters still queued and queues nothing.
  EXPECT_TRUE(Dispatch(ctx_, *db_, *q, Config{}, hours(1), clock).empty());
  // Stopping the queue drops the three queued jobs unexecuted.
  q->Stop();
}

// Checks the building rules of NewVCenterJob. Empty guest defaults are accepted. A missing login,
// a guest default that is not a password, a vCenter-target credential used as a Windows default, a
// login that is not username-password, and a plain http host each fail. The error text is matched
// as a substring.
TEST_F(VCenterJobTest, NewVCenterJobErrors) {
  // Two private-key credentials: "key" for a VM target and "vc-key" for a vCenter target. Each one
  // trips a different auth-method rule.
  AddCreds("key", credentials::kTargetVM,
           std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1, 2}, ""));
  AddCreds("vc-key", credentials::kTargetVCenter,
           std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1, 2}, ""));
  struct Case {
    const char* name;
    std::string creds, linux_creds, windows_creds, host;
    std::string err;  // empty: built
  };
  const Case cases[] = {
      {"built", "vc", "lx", "win", "https://vc.velmora.internal", ""},
      {"no defaults", "vc", "", "", "https://vc.velmora.internal", ""},
      {"missing login", "gone", "", "", "https://vc.velmora.internal",
       "get credentials id \"gone\":"},
      {"linux default not a password", "vc", "key", "", "https://vc.velmora.internal",
       "invalid credentials auth method: certificate"},
      {"windows default for a vCenter", "vc", "", "vc", "https://vc.velmora.internal",
       "invalid credentials target: vcenter"},
      {"login not a password", "vc-key", "", "", "https://vc.velmora.internal",
       "vCenter required username password credentials"},
      {"plain http", "vc", "", "", "http://vc.velmora.internal", "https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcenter::VCenter vc;
    vc.ID = "v";
    vc.Host = c.host;
    vc.CredentialsID = c.creds;
    vc.LinuxCredsID = c.linux_creds;
    vc.WindowsCredsID = c.windows_creds;
    auto job = NewVCenterJob(ctx_, *db_, vc, Config{});
    if (c.err.empty()) {
      ASSERT_TRUE(job) << job.error().Message();
      // A built job reports the record ID as its asset and takes its 24h timeout from the default
      // Config.
      EXPECT_EQ((*job)->AssetID(), "v");
      EXPECT_EQ((*job)->Type(), "VCenterInventory");
      EXPECT_EQ((*job)->Timeout(), hours(24));
    } else {
      ASSERT_FALSE(job);
      EXPECT_NE(job.error().Message().find(c.err), std::string::npos) << job.error().Message();
    }
  }
}

// Five VMs plus the vCenter item. vm-5 has an unsupported OS and gets no server, which leaves
// four. Names are host "/" VM name, or host "/" MORef when the name is missing (vm-4).
// Fingerprints are vCenter UUID ":" MORef, and the IP is the first listed address. Linux maps to
// SSH with "lx" and Windows to WMIScript with "win". tools=0 is NotInstalled; tools 11 and 12
// count as installed.
TEST_F(VCenterJobTest, ServersJobRecordsAndFramesPerVM) {
  AddVCenter("v1");
  std::vector<Item> items = {
      VC(),
      VMItem("moref=vm-1 name=web ips=10.0.0.5,10.0.0.6 os=Linux tools=0 pvmid=p1 samples=3"),
      VMItem("moref=vm-2 name=db os=Windows tools=0 pvmid=p2"),
      VMItem("moref=vm-3 name=tools os=Linux tools=11 pvmid=p3"),
      VMItem("moref=vm-4 os=Windows tools=12 pvmid=p4"),
      VMItem("moref=vm-5 name=mainframe os=zOS pvmid=p5"),  // unsupported: skipped silently
  };
  Config conf;
  conf.PDIPaginationSize = 2;  // three pages
  MakeJob("v1", items, Error(), conf)->Execute(ctx_);

  auto all = Servers();
  ASSERT_EQ(all.size(), 4u);
  const servers::Server* web = ByName(all, "vc.velmora.internal/web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->VsphereFingerprint, "vc-uuid-1:vm-1");
  EXPECT_EQ(web->IP, "10.0.0.5");
  EXPECT_EQ(web->OS, "Linux");
  EXPECT_EQ(web->GuestCollectionMethod, "SSH");
  EXPECT_EQ(web->CredentialsID, "lx");
  EXPECT_EQ(web->VMwareToolsStatus, "NotInstalled");
  EXPECT_EQ(web->Source, "VCenter");
  EXPECT_EQ(web->VCenterID, "v1");
  EXPECT_EQ(web->VCenterVMID, "vm-1");
  const servers::Server* dbs = ByName(all, "vc.velmora.internal/db");
  ASSERT_NE(dbs, nullptr);
  EXPECT_EQ(dbs->GuestCollectionMethod, "WMIScript");
  EXPECT_EQ(dbs->CredentialsID, "win");
  EXPECT_EQ(dbs->IP, "");
  // Tools installed and use_vmware_tools_by_default: VMwareTools, for Linux and Windows alike.
  const servers::Server* tools = ByName(all, "vc.velmora.internal/tools");
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->GuestCollectionMethod, "VMwareTools");
  EXPECT_EQ(tools->VMwareToolsStatus, "Installed");
  const servers::Server* unnamed = ByName(all, "vc.velmora.internal/vm-4");
  ASSERT_NE(unnamed, nullptr) << "no VM name: the MORef";
  EXPECT_EQ(unnamed->GuestCollectionMethod, "VMwareTools");
  EXPECT_EQ(unnamed->CredentialsID, "win");

  // One inventory job record per saved VM: four, all of mode VCenterInventory.
  EXPECT_EQ(Rows("collection_jobs"), 4);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collection_jobs WHERE mode = 'VCenterInventory'"), 4);
  auto frames = db_->ListFrames(Background());
  ASSERT_TRUE(frames);
  int inventory = 0, perf = 0;
  // Any frame that is not an inventory frame is counted as performance; the next check makes sure
  // no third type exists.
  for (const auto& f : *frames) {
    (f.Type == "VCenterInventory" ? inventory : perf)++;
    EXPECT_EQ(f.Type == "VCenterInventory" || f.Type == "Performance", true) << f.Type;
  }
  EXPECT_EQ(inventory, 4);
  EXPECT_EQ(perf, 1) << "only the VM with samples gets a performance frame";

  // A clean run clears the mark and leaves neither error nor warning. TotalVMs counts the four
  // saved VMs, not the five collected, and LastCollection is set.
  vcenter::Out rec = Record("v1");
  EXPECT_FALSE(rec.InProgress);
  EXPECT_FALSE(rec.CollectionError) << rec.CollectionError.Message();
  EXPECT_FALSE(rec.CollectionWarning) << "an unsupported OS is no warning";
  EXPECT_EQ(rec.TotalVMs, 4u);
  EXPECT_TRUE(rec.LastCollection.has_value());
  EXPECT_EQ(rec.TotalAssetsInCurrentJob, 0) << "the fake collector announces nothing";
  EXPECT_TRUE(Logged("Skip creating server due to unsupported OS"));
  EXPECT_TRUE(Logged("Executing job finished"));
}

// A page is one write: when its frames are refused, its servers and job records go too, and the
// pages before it stay whole.
TEST_F(VCenterJobTest, APageIsWrittenWholeOrNotAtAll) {
  // A trigger aborts any frame insert once one frame exists. With a page size of 1, each VM is its
  // own page. Page one saves its server, job record and frame. Page two's frame is refused, so its
  // whole transaction rolls back: one row in each table, and the refusal becomes the warning, not
  // the error.
  AddVCenter("v1");
  Exec("CREATE TRIGGER refuse_second BEFORE INSERT ON frames WHEN (SELECT count(*) FROM frames) >= 1 "
       "BEGIN SELECT RAISE(ABORT, 'frames refused'); END;");
  Config conf;
  conf.PDIPaginationSize = 1;
  MakeJob("v1", {VC(), VMItem("moref=vm-1 name=a os=Linux pvmid=p1"),
                 VMItem("moref=vm-2 name=b os=Linux pvmid=p2")},
          Error(), conf)
      ->Execute(ctx_);
  EXPECT_EQ(Rows("servers"), 1);
  EXPECT_EQ(Rows("collection_jobs"), 1);
  EXPECT_EQ(Rows("frames"), 1);
  // No job record is left without a frame, which shows the refused page's job record went back
  // too.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collection_jobs j WHERE NOT EXISTS "
                  "(SELECT 1 FROM frames f WHERE f.collection_job_id = j.id)"),
            0);
  vcenter::Out rec = Record("v1");
  EXPECT_EQ(rec.TotalVMs, 1u) << "the refused page saved no VM";
  ASSERT_TRUE(rec.CollectionWarning);
  EXPECT_NE(rec.CollectionWarning.Message().find("create frames: "), std::string::npos)
      << rec.CollectionWarning.Message();
}

// With the tools default off, installed tools (tools=11) no longer switch the method: Linux stays
// SSH and Windows stays WMIScript. The tools status is still recorded as Installed.
TEST_F(VCenterJobTest, WithoutToolsDefaultTheOSMethodStays) {
  AddVCenter("v1");
  Config conf;
  conf.UseVMwareToolsByDefault = false;
  MakeJob("v1", {VC(), VMItem("moref=vm-1 name=a os=Linux tools=11 pvmid=p1"),
                 VMItem("moref=vm-2 name=b os=Windows tools=11 pvmid=p2")},
          Error(), conf)
      ->Execute(ctx_);
  auto all = Servers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(ByName(all, "vc.velmora.internal/a")->GuestCollectionMethod, "SSH");
  EXPECT_EQ(ByName(all, "vc.velmora.internal/b")->GuestCollectionMethod, "WMIScript");
  EXPECT_EQ(ByName(all, "vc.velmora.internal/b")->VMwareToolsStatus, "Installed");
}

// F1: a bad VM is a warning; the record keeps no error, so the vCenter is not due again soon.
TEST_F(VCenterJobTest, PerVMFailuresBecomeTheWarning) {
  // Three VMs. "good" saves fully. "no-moref" fails while saving its server ("save server: ").
  // "no-identity" has a bios but no pvmid: it gets a server and a job record, but its inventory
  // frame cannot be converted. The two messages are joined by a newline, hence exactly one '\n'.
  AddVCenter("v1");
  MakeJob("v1", {VC(), VMItem("moref=vm-1 name=good os=Linux pvmid=p1"),
                 VMItem("name=no-moref os=Linux pvmid=p2"),
                 VMItem("moref=vm-3 name=no-identity os=Linux bios=b3")},
          Error(), Config{})
      ->Execute(ctx_);
  vcenter::Out rec = Record("v1");
  EXPECT_FALSE(rec.CollectionError) << rec.CollectionError.Message();
  ASSERT_TRUE(rec.CollectionWarning);
  const std::string w = rec.CollectionWarning.Message();
  EXPECT_NE(w.find("save server: "), std::string::npos) << w;
  EXPECT_NE(w.find("convert pdi to VC inventory frame: "), std::string::npos) << w;
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << "two errors, one per line: " << w;
  // The VM without a frame identity still got its server and job record: it counts as saved.
  EXPECT_EQ(rec.TotalVMs, 2u);
  EXPECT_EQ(Rows("servers"), 2);
  EXPECT_EQ(Rows("collection_jobs"), 2);
  EXPECT_EQ(Rows("frames"), 1);
  EXPECT_TRUE(Logged("Executing job finished with warning"));
  // Within the frequency and without an error: not due.
  EXPECT_FALSE(Due(rec, Time::Now(), hours(24), hours(1)));
}

// Each case gets its own vCenter (v1, v2, …) so records do not mix. A wrapped AuthenticationError
// yields ErrorType "AuthenticationError"; other errors leave it empty. A vcenter::Warning becomes
// the warning with its exact message and no error. Every case, failing ones included, clears the
// mark and sets LastCollection, so Due applies the back-off afterwards.
TEST_F(VCenterJobTest, CollectionFailuresAreTheError) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    Error err;
    std::string want;  // in the record's error
    std::string errorType;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"refused login", {}, MakeError<internalerrors::AuthenticationError>(NewError("Login failure")),
       "Login failure", "AuthenticationError", ""},
      {"no VMs", {VC()}, NewError("No VMs found"), "No VMs found", "", ""},
      {"no vCenter item", {VMItem("moref=vm-1 os=Linux pvmid=p1")}, Error(),
       "collection resulted in 0 vCenters (expected 1)", "", ""},
      {"two vCenter items", {VC("a"), VC("b")}, Error(), "", "", ""},
      {"store error while paging", {VC(), VMItem("moref=vm-1 os=Linux bad pvmid=p1")}, Error(),
       "db.LoadCollectionPDIs: ", "", ""},
      {"partial performance", {VC(), VMItem("moref=vm-1 os=Linux pvmid=p1")},
       MakeError<vcenter::Warning>(NewError("no performance samples for \"vm-1\"")), "", "",
       "no performance samples for \"vm-1\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter starts at 1, so "two vCenter items", the fourth case, lands on "v4", which is
    // checked after the loop.
    const std::string id = "v" + std::to_string(++n);
    AddVCenter(id);
    MakeJob(id, c.items, c.err)->Execute(ctx_);
    vcenter::Out rec = Record(id);
    EXPECT_FALSE(rec.InProgress);
    EXPECT_TRUE(rec.LastCollection.has_value());
    // An empty `want` skips the error check here. Only "two vCenter items" relies on this, and v4
    // is checked separately below.
    if (!c.want.empty()) {
      ASSERT_TRUE(rec.CollectionError);
      EXPECT_NE(rec.CollectionError.Message().find(c.want), std::string::npos)
          << rec.CollectionError.Message();
    }
    EXPECT_EQ(rec.ErrorType, c.errorType);
    if (c.warning.empty()) {
      EXPECT_FALSE(rec.CollectionWarning);
    } else {
      ASSERT_TRUE(rec.CollectionWarning);
      EXPECT_EQ(rec.CollectionWarning.Message(), c.warning);
      EXPECT_FALSE(rec.CollectionError);
    }
  }
  // "two vCenter items": the limit of one finds one; the collection itself is fine.
  EXPECT_FALSE(Record("v4").CollectionError);
}

// A first run by v1 creates "a" and "b". The test then gives "a" its own credentials and its
// second address, and empties the credentials of "b" with an Unspecified method. A second vCenter
// reports the same UUID and MORefs, so the same two servers are updated rather than duplicated.
TEST_F(VCenterJobTest, ExistingServerKeepsCredentialsAndAnIPStillHeld) {
  AddVCenter("v1");
  MakeJob("v1", {VC(), VMItem("moref=vm-1 name=a ips=10.0.0.1,10.0.0.2 os=Linux tools=0 pvmid=p1"),
                 VMItem("moref=vm-2 name=b ips=10.0.0.9 os=Linux tools=0 pvmid=p2")})
      ->Execute(ctx_);
  auto first = Servers();
  ASSERT_EQ(first.size(), 2u);
  const std::string a = ByName(first, "vc.velmora.internal/a")->ID;
  const std::string b = ByName(first, "vc.velmora.internal/b")->ID;
  // These edits stand in for changes a user makes to the servers between the two runs.
  AddCreds("own", credentials::kTargetVM);
  ASSERT_TRUE(db_->UpdateServer(Background(), a, [](servers::Server& s) {
    s.CredentialsID = "own";
    s.IP = "10.0.0.2";
  }));
  ASSERT_TRUE(db_->UpdateServer(Background(), b, [](servers::Server& s) {
    s.CredentialsID = "";
    s.GuestCollectionMethod = "Unspecified";
  }));
  // A second vCenter holds the same VMs now (same UUID), with other defaults and addresses.
  AddCreds("lx2", credentials::kTargetVM);
  AddVCenter("v2", "https://vc.velmora.internal", "lx2", "");
  // Built directly with a Linux default "lx2" and no Windows default. "b" now reports Windows, yet
  // keeps OS Linux and receives the Linux default.
  auto job = std::make_shared<Job>(
      "v2", "lx2", "", FakeCollector("VCenter", URL(),
                                     {VC(), VMItem("moref=vm-1 name=a ips=10.0.0.3,10.0.0.2 os=Linux tools=7 pvmid=p1"),
                                      VMItem("moref=vm-2 name=b ips=10.0.0.8 os=Windows tools=0 pvmid=p2")}),
      *db_, URL(), "vc.velmora.internal", Config{});
  job->Execute(ctx_);
  auto second = Servers();
  ASSERT_EQ(second.size(), 2u);
  auto sa = db_->GetServer(Background(), a);
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->CredentialsID, "own");
  // "a" keeps credentials "own". Its VCenterID moves to v2, and tools=7 counts as Installed.
  EXPECT_EQ(sa->IP, "10.0.0.2") << "still among the VM's addresses, though not the first";
  EXPECT_EQ(sa->VCenterID, "v2");
  EXPECT_EQ(sa->VMwareToolsStatus, "Installed");
  EXPECT_EQ(sa->GuestCollectionMethod, "SSH") << "an existing server keeps its method";
  auto sb = db_->GetServer(Background(), b);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->IP, "10.0.0.8");
  EXPECT_EQ(sb->CredentialsID, "lx2") << "no credentials: the default of its own OS (Linux)";
  EXPECT_EQ(sb->OS, "Linux");
  EXPECT_EQ(sb->GuestCollectionMethod, "Unspecified");
}

// TotalVMs keeps the largest saved count across runs. A run that saves three VMs and then one that
// saves one leaves 3.
TEST_F(VCenterJobTest, TotalVMsIsTheLargestRun) {
  AddVCenter("v1");
  MakeJob("v1", {VC(), VMItem("moref=vm-1 os=Linux pvmid=p1"), VMItem("moref=vm-2 os=Linux pvmid=p2"),
                 VMItem("moref=vm-3 os=Linux pvmid=p3")})
      ->Execute(ctx_);
  EXPECT_EQ(Record("v1").TotalVMs, 3u);
  MakeJob("v1", {VC(), VMItem("moref=vm-1 os=Linux pvmid=p1")})->Execute(ctx_);
  EXPECT_EQ(Record("v1").TotalVMs, 3u);
}

// The hook takes the JobMonitor from the options the job passed to the collector. It calls
// SetTotal(3) and then Increment twice, reading the record after each step. Reading {3,0} and then
// {3,2} shows that each call writes the counters to the store before it returns.
TEST_F(VCenterJobTest, ProgressCountersFollowTheMonitor) {
  AddVCenter("v1");
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto job = MakeJob("v1", {VC(), VMItem("moref=vm-1 os=Linux pvmid=p1")}, Error(), Config{},
                     [&](const Context&, const std::vector<collect::CollectorOption>& opts) {
                       auto o = collect::ApplyCollectorOptions(opts);
                       ASSERT_TRUE(o.Monitor);
                       o.Monitor->SetTotal(3);
                       auto r = Record("v1");
                       seen.emplace_back(r.TotalAssetsInCurrentJob, r.AssetsCollectedInCurrentJob);
                       for (int i = 0; i < 2; ++i) o.Monitor->Increment();
                       r = Record("v1");
                       seen.emplace_back(r.TotalAssetsInCurrentJob, r.AssetsCollectedInCurrentJob);
                     });
  job->Execute(ctx_);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{3, 0}, {3, 2}}));
  vcenter::Out rec = Record("v1");
  EXPECT_EQ(rec.AssetsCollectedInCurrentJob, 2) << "left as the run left them";
}

// Two workers run two blocking jobs. v1 is stopped by the user and its fake collector returns
// ErrCanceled. v2 runs out its 100ms timeout and returns ErrDeadlineExceeded. The first outcome is
// recorded as the warning "collection stopped by user", the second as an error.
TEST_F(VCenterJobTest, StopIsAWarningAndATimeoutAnError) {
  AddVCenter("v1");
  AddVCenter("v2");
  // Returns only when the job's context is done, by a stop or by the timeout.
  auto blockUntilDone = [](const Context& ctx, const std::vector<collect::CollectorOption>&) {
    ctx.Wait();
  };
  auto q = queue::NewQueue(2, nullptr);
  // The queue runs under its own cancellable context, which is cancelled only after Stop.
  auto [qctx, cancel] = WithCancel(ctx_);
  q->Start(qctx);
  ASSERT_TRUE(q->Enqueue(ctx_, MakeJob("v1", {VC()}, ErrCanceled(), Config{}, blockUntilDone)));
  Config shortConf;
  shortConf.Timeout = std::chrono::milliseconds(100);
  ASSERT_TRUE(q->Enqueue(ctx_, MakeJob("v2", {VC()}, ErrDeadlineExceeded(), shortConf, blockUntilDone)));
  // Starts as an error so the retry loop runs at least once.
  Status stopped = NewError("not yet");
  // StopJob fails until v1 is actually running, so it is retried for up to about two seconds.
  for (int i = 0; i < 200 && !stopped; ++i) {
    stopped = q->StopJob("v1");
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stopped);
  // Polls for up to about three seconds until v1 is unmarked and both records carry a
  // LastCollection, meaning both jobs reached their end.
  for (int i = 0; i < 300 && (Record("v1").InProgress || !Record("v1").LastCollection ||
                              !Record("v2").LastCollection);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  q->Stop();
  cancel();
  vcenter::Out v1 = Record("v1");
  EXPECT_FALSE(v1.InProgress);
  EXPECT_FALSE(v1.CollectionError);
  ASSERT_TRUE(v1.CollectionWarning);
  EXPECT_EQ(v1.CollectionWarning.Message(), "collection stopped by user");
  vcenter::Out v2 = Record("v2");
  ASSERT_TRUE(v2.CollectionError) << "a deadline is no stop by the user";
  EXPECT_FALSE(v2.CollectionWarning);
  EXPECT_TRUE(Logged("Collection was stopped manually"));
}

// The hook throws. The job records the plain "internal error", no warning, and a cleared mark, and
// it logs and reports the exception text.
TEST_F(VCenterJobTest, AnAbortIsAnInternalError) {
  AddVCenter("v1");
  // TotalVMs is seeded with 7 so the test can show an aborted run leaves it untouched.
  ASSERT_TRUE(db_->UpdateVCenter(Background(), "v1", [](vcenter::Out& o) { o.TotalVMs = 7; }));
  MakeJob("v1", {VC()}, Error(), Config{},
          [](const Context&, const std::vector<collect::CollectorOption>&) {
            throw std::runtime_error("boom");
          })
      ->Execute(ctx_);
  vcenter::Out rec = Record("v1");
  ASSERT_TRUE(rec.CollectionError);
  EXPECT_EQ(rec.CollectionError.Message(), "internal error");
  EXPECT_FALSE(rec.CollectionWarning);
  EXPECT_FALSE(rec.InProgress);
  EXPECT_EQ(rec.TotalVMs, 7u);
  EXPECT_TRUE(Logged("Internal Error error=vcenter: internal error occurred: boom"));
  EXPECT_TRUE(Reported("VCenterJobExecuterPanic"));
}

// Manager with a single vCenter worker. The pool size is set on `conf_` after the manager is built
// but before StartQueues, which is handed `conf_`. The queues are stopped in the destructor.
class ManagerVCenterTest : public VCenterJobTest {
 protected:
  ManagerVCenterTest() : m_(collectors::NewFactory(), conf_) {
    conf_.VCenterCollectionWorkersPool = 1;
    m_.StartQueues(ctx_, conf_, *db_);
  }
  ~ManagerVCenterTest() override { m_.Stop(); }

  // Polls for up to about five seconds and returns silently on a timeout; the caller's assertions
  // catch a mark that stays set.
  void WaitIdle(const std::string& id) {
    for (int i = 0; i < 500 && Record(id).InProgress; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  configuration::Conf conf_;
  periodiccollector::Manager m_;
};

// Trigger failures in order: an unknown ID; a record already marked in the store; and a record
// whose Linux default is a vCenter login, so building its job fails. The failed build leaves no
// mark behind. Stopping a vCenter with no job is an error as well.
TEST_F(ManagerVCenterTest, TriggerErrors) {
  AddVCenter("v1");
  AddVCenter("busy");
  ASSERT_TRUE(db_->UpdateVCenter(Background(), "busy", [](vcenter::Out& o) { o.InProgress = true; }));
  vcenter::VCenter broken;
  broken.ID = "broken";
  broken.Host = "https://vc.velmora.internal";
  broken.CredentialsID = "vc";
  broken.LinuxCredsID = "vc";  // a vCenter login as a guest default
  ASSERT_TRUE(db_->CreateVCenter(Background(), broken));

  Status st = m_.TriggerVCenterCollection(ctx_, *db_, "missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed getting vCenter \"missing\": ")) << st.error().Message();
  st = m_.TriggerVCenterCollection(ctx_, *db_, "busy");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vCenter collection for busy is already in progress");
  st = m_.TriggerVCenterCollection(ctx_, *db_, "broken");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed creating vCenter job broken: invalid credentials target: vcenter")
      << st.error().Message();
  EXPECT_FALSE(Record("broken").InProgress);

  st = m_.StopVCenterCollection(ctx_, *db_, "v1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to stop vCenter collection job for v1: job for asset ID v1 not found or not running");
}

// F14: a refused hand-over gives the record back as it was.
TEST_F(ManagerVCenterTest, RefusedHandOverRestoresTheRecord) {
  // The record starts with an earlier error and warning. The only worker is held by "other", and a
  // job with asset ID "v1" waits behind it. The trigger is refused, and the record comes back
  // exactly as before: no mark, and both earlier messages intact.
  AddVCenter("v1");
  ASSERT_TRUE(db_->UpdateVCenter(Background(), "v1", [](vcenter::Out& o) {
    o.CollectionError = NewError("earlier error");
    o.CollectionWarning = NewError("earlier warning");
  }));
  // The vCenter's job is already queued (a dispatch tick put it there): the trigger is refused.
  // Shared with the job, which may still look once more after the test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Holds the single worker until released, so the "v1" job below stays queued.
  auto blocker = std::make_shared<queue::FuncJob>("other", hours(1), [release](const Context&) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return queue::JobResult();
  });
  ASSERT_TRUE(m_.VCenterQueue()->Enqueue(ctx_, blocker));
  auto queuedJob = std::make_shared<queue::FuncJob>("v1", hours(1), [](const Context&) {
    return queue::JobResult();
  });
  // With a job for "v1" already queued, the queue itself refuses the trigger's hand-over.
  ASSERT_TRUE(m_.VCenterQueue()->Enqueue(ctx_, queuedJob));
  Status st = m_.TriggerVCenterCollection(ctx_, *db_, "v1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vCenter collection for v1 is already in progress");
  vcenter::Out rec = Record("v1");
  EXPECT_FALSE(rec.InProgress);
  ASSERT_TRUE(rec.CollectionError);
  EXPECT_EQ(rec.CollectionError.Message(), "earlier error");
  ASSERT_TRUE(rec.CollectionWarning);
  EXPECT_EQ(rec.CollectionWarning.Message(), "earlier warning");
  *release = true;
}

// A trigger while a dispatched job of the vCenter runs does not write the record: a mark and a
// give-back there would overwrite what the running job writes meanwhile.
TEST_F(ManagerVCenterTest, ATriggerRefusedByARunningJobLeavesItsRecord) {
  // A trigger on v_centers copies every update into vc_writes. A running FuncJob for "v1" makes
  // the trigger fail, and zero rows show the refusal happened before any write to the record.
  AddVCenter("v1");
  Exec("CREATE TABLE vc_writes (in_progress INTEGER)");
  Exec("CREATE TRIGGER vc_written AFTER UPDATE ON v_centers BEGIN "
       "INSERT INTO vc_writes VALUES (NEW.in_progress); END;");
  // Shared with the job, which may still look once more after the test has returned.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(m_.VCenterQueue()->Enqueue(
      ctx_, std::make_shared<queue::FuncJob>("v1", hours(1), [started, release](const Context&) {
        *started = true;
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return queue::JobResult();
      })));
  // Waits up to about two seconds until the job is taken by the worker and running, not merely
  // queued.
  for (int i = 0; i < 2000 && !*started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(*started);
  Status st = m_.TriggerVCenterCollection(ctx_, *db_, "v1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "vCenter collection for v1 is already in progress");
  EXPECT_EQ(Rows("vc_writes"), 0);
  *release = true;
}

// F14: the mark goes on before the hand-over, so a job that fails at once cannot leave it set;
// a job dropped unexecuted takes it away.
TEST_F(ManagerVCenterTest, TheMarkCannotOutliveTheJob) {
  // Port 1 on the loopback refuses the connection at once. Over three rounds, each trigger must
  // succeed, which is possible only because the previous run cleared its mark. Each round must end
  // unmarked and with an error.
  AddVCenter("fast", "https://127.0.0.1:1");  // refused at once
  for (int round = 0; round < 3; ++round) {
    Status st = m_.TriggerVCenterCollection(ctx_, *db_, "fast");
    ASSERT_TRUE(st) << st.error().Message();
    WaitIdle("fast");
    // WaitIdle alone does not prove the job finished, since the mark is cleared at the job's end.
    // Waiting for LastCollection makes sure the outcome is written.
    for (int i = 0; i < 300 && !Record("fast").LastCollection; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vcenter::Out rec = Record("fast");
    EXPECT_FALSE(rec.InProgress);
    EXPECT_TRUE(rec.CollectionError) << "the connection was refused";
  }

  // Second part: the worker is held by "other", which also ends when its context is done.
  // `release` is never set, so Stop is what ends it before the local `release` goes away.
  AddVCenter("dropped", "https://127.0.0.1:1");
  std::atomic<bool> release{false};
  ASSERT_TRUE(m_.VCenterQueue()->Enqueue(
      ctx_, std::make_shared<queue::FuncJob>("other", hours(1), [&](const Context& c) {
        while (!release && !c.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return queue::JobResult();
      })));
  // Waits until "other" has left the pending list, meaning the worker has taken it, so the
  // triggered job is the only one queued.
  for (int i = 0; i < 200 && m_.VCenterQueue()->Jobs()->Size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(m_.TriggerVCenterCollection(ctx_, *db_, "dropped"));
  // The trigger sets the mark before it hands over the job.
  EXPECT_TRUE(Record("dropped").InProgress);
  m_.Stop();  // the job still waits on the queue: dropped
  // The dropped job's destructor cleared the mark it was handed, and it never wrote a collection
  // time.
  EXPECT_FALSE(Record("dropped").InProgress);
  EXPECT_FALSE(Record("dropped").LastCollection.has_value()) << "it never ran";
}

// The vCenter test peer (scripts/peers/vcsim.sh --tls): a whole job, then a refused login.
class VCSimPeer {
 public:
  // Starts the peer through its script in a fresh temporary directory, tied to this process ID. It
  // reads KEY=VALUE lines from peer/env and counts as started only if at least one was read.
  bool Start() {
#ifdef KAVET_VCSIM_BIN
    // The build-time binary path is exported only when the variable is unset and the file exists,
    // so an explicitly set variable takes precedence.
    if (std::getenv("KAVET_VCSIM_BIN") == nullptr && std::filesystem::exists(KAVET_VCSIM_BIN)) {
      setenv("KAVET_VCSIM_BIN", KAVET_VCSIM_BIN, 1);
    }
#endif
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-vcjob-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so `tmpl` then holds the created
    // directory's name.
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    std::string cmd = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh " + dir_ +
                      "/peer --tls --owner " + std::to_string(getpid()) + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(dir_ + "/peer/env");
    std::string line;
    while (std::getline(in, line)) {
      // Lines without '=' are ignored. The value is everything after the first '='.
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    started_ = !env_.empty();
    return started_;
  }
  // Stops the peer only if it started, then removes the temporary directory in any case; removal
  // errors are ignored.
  ~VCSimPeer() {
    if (started_) {
      std::string cmd = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/vcsim.sh --stop " + dir_ + "/peer";
      (void)!std::system(cmd.c_str());
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  // Uses map operator[], so an unknown key yields an empty string.
  std::string Env(const std::string& k) { return env_[k]; }
  // Returns the whole password file as it is, byte for byte.
  std::string Password() {
    std::ifstream in(Env("PEER_VC_PASSWORD_FILE"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

// Skips when the peer is unavailable, except under CI=true, where that is a failure. Two logins
// share the peer's user: "sim" with the real password and "sim-bad" with a wrong one.
TEST_F(VCenterJobTest, LiveAgainstTheSimulator) {
  VCSimPeer peer;
  if (!peer.Start()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "the vCenter test peer could not be started";
    GTEST_SKIP() << "the vCenter test peer is not available";
  }
  credentials::Credentials login;
  login.ID = "sim";
  login.Name = "sim";
  login.Target = credentials::kTargetVCenter;
  login.User = peer.Env("PEER_VC_USER");
  login.Auth = std::make_shared<const auth::Password>(peer.Password());
  ASSERT_TRUE(db_->CreateCredentials(Background(), login));
  login.ID = "sim-bad";
  login.Name = "sim-bad";
  login.Auth = std::make_shared<const auth::Password>("wrong");
  ASSERT_TRUE(db_->CreateCredentials(Background(), login));

  // Created with the default login and then switched to "sim" with performance metrics on. The
  // change is written back so the record matches the struct NewVCenterJob is given.
  vcenter::VCenter vc = AddVCenter("sim", peer.Env("PEER_VC_URL"), "lx", "");
  vc.CredentialsID = "sim";
  vc.IncludePerformanceMetrics = true;
  ASSERT_TRUE(db_->UpdateVCenter(Background(), "sim", [&](vcenter::Out& o) { *o.VCenter = vc; }));
  auto job = NewVCenterJob(ctx_, *db_, vc, Config{});
  ASSERT_TRUE(job) << job.error().Message();
  (*job)->Execute(ctx_);
  vcenter::Out rec = Record("sim");
  // The peer's own VM count. The totals, both progress counters and the server count must all
  // equal it, because the real collector feeds the monitor.
  const uint32_t vms = static_cast<uint32_t>(std::stoul(peer.Env("PEER_VC_VMS")));
  EXPECT_FALSE(rec.CollectionError) << rec.CollectionError.Message();
  EXPECT_EQ(rec.TotalVMs, vms);
  EXPECT_EQ(rec.TotalAssetsInCurrentJob, vms);
  EXPECT_EQ(rec.AssetsCollectedInCurrentJob, vms);
  auto all = Servers();
  EXPECT_EQ(all.size(), vms);
  for (const auto& s : all) {
    EXPECT_NE(s.VsphereFingerprint.find(":vm-"), std::string::npos) << s.VsphereFingerprint;
    // Names start with the URL's host and port, so the host part carries the port.
    EXPECT_TRUE(s.Name.starts_with("127.0.0.1:")) << s.Name;
  }
  auto frames = db_->ListFrames(Background());
  ASSERT_TRUE(frames);
  size_t inventory = 0, perf = 0, samples = 0;
  uint32_t largest = 0;
  for (const auto& f : *frames) {
    if (f.Type == "VCenterInventory") ++inventory;
    if (f.Type == "Performance") {
      ++perf;
      if (f.Frame && f.Frame->PerformanceSamples) samples += f.Frame->PerformanceSamples->size();
    }
    // Every frame must stay under 1 MiB (1048576 bytes).
    EXPECT_LT(f.SizeBytes, 1048576u);
    largest = std::max(largest, f.SizeBytes);
  }
  // At least one inventory frame per VM. The printed summary is informational only and asserts
  // nothing.
  EXPECT_GE(inventory, vms);
  std::printf("simulator: %u VMs, %zu frames (%zu inventory, %zu performance, %zu samples a "
              "performance frame on average), largest frame %u bytes\n",
              vms, frames->size(), inventory, perf, perf ? samples / perf : 0, largest);

  // The struct is reused with performance metrics still on. The job builds, because the wrong
  // password is still a password credential, but the run ends with ErrorType "AuthenticationError"
  // and no VMs.
  AddVCenter("sim-bad", peer.Env("PEER_VC_URL"), "", "");
  vc.ID = "sim-bad";
  vc.CredentialsID = "sim-bad";
  ASSERT_TRUE(db_->UpdateVCenter(Background(), "sim-bad", [&](vcenter::Out& o) { *o.VCenter = vc; }));
  auto bad = NewVCenterJob(ctx_, *db_, vc, Config{});
  ASSERT_TRUE(bad) << bad.error().Message();
  (*bad)->Execute(ctx_);
  rec = Record("sim-bad");
  EXPECT_EQ(rec.ErrorType, "AuthenticationError") << rec.CollectionError.Message();
  EXPECT_EQ(rec.TotalVMs, 0u);
}

}  // namespace
}  // namespace kavet::vcenterjob
