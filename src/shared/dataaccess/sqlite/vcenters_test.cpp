/*
 * Exercises the SQLite store's vCenter operations through the StoreTest fixture: each test starts
 * from a store holding the three credential rows added in SetUp, calls db_ methods, and checks
 * results both through the store's own getters and through raw SQL with Count, Exec and Query. The
 * tests cover the create/get/update round trip, exact error texts and NotFound classification,
 * listing, existence checks and counting, progress counters, per-OS server credential updates, the
 * capped create under concurrent threads, and the VM upsert.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "service/internal/vcenter/vcenter.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

class VCentersTest : public testing::StoreTest {
 protected:
  // StoreTest::SetUp must run first so db_ exists before the credential rows are added; tests
  // refer to the ids login, lin and win and expect the names vc-login, linux-creds and
  // windows-creds back.
  void SetUp() override {
    StoreTest::SetUp();
    AddCredentials("login", "vc-login");
    AddCredentials("lin", "linux-creds");
    AddCredentials("win", "windows-creds");
  }
  // Only id, host and inventory path are set and everything else keeps its default; the empty
  // default path is what the VCenterExists cases below pass as "any path".
  static vcenter::VCenter Make(std::string id, std::string host, std::string path = "") {
    vcenter::VCenter vc;
    vc.ID = std::move(id);
    vc.Host = std::move(host);
    vc.InventoryPath = std::move(path);
    return vc;
  }
};

TEST_F(VCentersTest, CreateGetUpdate) {
  // An empty ID is rejected before anything is written.
  auto st = db_->CreateVCenter(Background(), Make("", "https://vc"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB.CreateVCenter: vCenter ID is empty");

  vcenter::VCenter vc = Make("vc1", "https://vc1", "/dc");
  vc.CredentialsID = "login";
  vc.LinuxCredsID = "lin";
  vc.Insecure = true;
  vc.TotalAssetsInCurrentJob = 9;  // the record's own counters are not stored
  ASSERT_TRUE(db_->CreateVCenter(Background(), vc));
  // GetVCenter turns each stored credential id into its name; the Windows id was never set, so its
  // name reads back empty.
  auto got = db_->GetVCenter(Background(), "vc1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CredentialsName, "vc-login");
  EXPECT_EQ(got->LinuxCredsName, "linux-creds");
  EXPECT_EQ(got->WindowsCredsName, "");
  EXPECT_FALSE(got->CollectionError);
  EXPECT_FALSE(got->InProgress);
  EXPECT_EQ(got->TotalAssetsInCurrentJob, 0);
  EXPECT_TRUE(got->CreatedAt.has_value());
  EXPECT_TRUE(got->VCenter->Insecure);
  EXPECT_EQ(got->VCenter->InventoryPath, "/dc");
  // Kept so the update below can show that CreatedAt set in a mutator is not stored.
  const Time created = *got->CreatedAt;

  // The mutator changes fields on the loaded record; the assertions after it show which of those
  // changes are saved (Windows id, error, in-progress, VM count) and which are dropped (ErrorType
  // other than AuthenticationError, CreatedAt).
  ASSERT_TRUE(db_->UpdateVCenter(Background(), "vc1", [](vcenter::Out& o) {
    o.VCenter->WindowsCredsID = "win";
    o.CollectionError = NewError("boom");
    o.ErrorType = "SomethingElse";  // only AuthenticationError is kept
    o.InProgress = true;
    o.TotalVMs = 12;
    o.CreatedAt = Time::FromDate(2000, 1, 1, 0, 0, 0, 0);
  }));
  got = db_->GetVCenter(Background(), "vc1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->WindowsCredsName, "windows-creds");
  EXPECT_EQ(got->CollectionError.Message(), "boom");
  EXPECT_EQ(got->ErrorType, "");
  EXPECT_TRUE(got->InProgress);
  EXPECT_EQ(got->TotalVMs, 12u);
  EXPECT_TRUE(got->CreatedAt->Equal(created));
  // The raw count and VCentersErrorCount must agree: one row now carries a collection error.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM v_centers WHERE collection_error IS NOT NULL"), 1);
  auto errs = db_->VCentersErrorCount();
  ASSERT_TRUE(errs);
  EXPECT_EQ(*errs, 1);
}

TEST_F(VCentersTest, Failures) {
  // Each case runs one failing operation and checks its exact message; only a plain GetVCenter
  // miss is expected to be NotFound, while the wrapped and credential-lookup misses are not.
  const struct {
    std::string name;
    std::function<Status()> op;
    std::string text;
    bool not_found;
  } cases[] = {
      {"missing vCenter", [&] { return db_->GetVCenter(Background(), "none").err(); },
       "DB.GetVCenter: record not found", true},
      {"update of a missing vCenter",
       [&] { return db_->UpdateVCenter(Background(), "none", [](vcenter::Out&) {}); },
       "DB.UpdateVCenter: DB.GetVCenter: record not found", false},
      {"unknown guest credentials",
       [&] {
         vcenter::VCenter vc = Make("vc2", "h");
         vc.LinuxCredsID = "nope";
         return db_->CreateVCenter(Background(), vc);
       },
       "DB.CreateVCenter: get credentials name: record not found", false},
      {"unknown credentials for the VMs",
       [&] { return db_->UpdateVCenterServersCredentials(Background(), "vc", "Linux", "nope"); },
       "DB.UpdateVCenterServersCredentials: record not found", false},
  };
  for (const auto& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.text) << c.name;
    EXPECT_EQ(Is<domainerrors::NotFound>(st.error()), c.not_found) << c.name;
  }
  // None of the failing calls left a row behind, including the vc2 create that failed on its Linux
  // credentials.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM v_centers"), 0);

  // A login id that names no row (an empty text, as an old row may hold).
  Exec("PRAGMA foreign_keys = OFF");
  // Foreign keys are switched off only for this insert so an empty credentials_id can be stored
  // with no matching row, then switched back on.
  Exec("INSERT INTO v_centers (id, host, credentials_id) VALUES ('odd', 'h', '')");
  Exec("PRAGMA foreign_keys = ON");
  auto odd = db_->GetVCenter(Background(), "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(),
            "DB.GetVCenter: failed to get vCenter credentials: record not found");
}

TEST_F(VCentersTest, ListsExistsCountsAndProgress) {
  vcenter::VCenter a = Make("a", "https://a", "/dc1");
  a.CredentialsID = "login";
  ASSERT_TRUE(db_->CreateVCenter(Background(), a));
  ASSERT_TRUE(db_->CreateVCenter(Background(), Make("b", "https://b")));
  AddCredentials("tmp", "temporary");
  vcenter::VCenter c = Make("c", "https://c");
  c.CredentialsID = "tmp";
  ASSERT_TRUE(db_->CreateVCenter(Background(), c));
  // Deleting the row behind c's login leaves c with an empty credentials name in the list below.
  Exec("DELETE FROM credentials WHERE id = 'tmp'");  // clears c's login

  auto all = db_->ListVCenters(Background());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  std::map<std::string, std::string> names;
  for (const auto& o : *all) names[o.VCenter->ID] = o.CredentialsName;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "vc-login"}, {"b", ""}, {"c", ""}}));

  // Only a is collectable here; the list returns it with CredentialsName left empty, unlike
  // ListVCenters.
  auto collectable = db_->ListCollectableVCenters(Background());
  ASSERT_TRUE(collectable);
  ASSERT_EQ(collectable->size(), 1u);
  EXPECT_EQ((*collectable)[0].VCenter->ID, "a");
  EXPECT_EQ((*collectable)[0].CredentialsName, "");

  const struct {
    std::string host, path;
    bool want;
  } exists[] = {{"https://a", "", true},  {"https://a", "/dc1", true}, {"https://a", "/dc2", false},
                {"https://A", "", false}, {"https://b", "", true},     {"https://x", "", false}};
  for (const auto& e : exists) {
    auto got = db_->VCenterExists(Background(), e.host, e.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, e.want) << e.host << " " << e.path;
  }
  auto n = db_->VCentersCount(Background());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);

  // Total 10, collected 4; the collected count is also visible on the nested VCenter record.
  ASSERT_TRUE(db_->UpdateVCenterProgress(Background(), "a", 10, 4));
  auto got = db_->GetVCenter(Background(), "a");
  EXPECT_EQ(got->TotalAssetsInCurrentJob, 10);
  EXPECT_EQ(got->AssetsCollectedInCurrentJob, 4);
  EXPECT_EQ(got->VCenter->AssetsCollectedInCurrentJob, 4);
  ASSERT_TRUE(db_->ResetVCenterProgress(Background(), "a"));
  EXPECT_EQ(db_->GetVCenter(Background(), "a")->TotalAssetsInCurrentJob, 0);
  // Progress for an unknown id still succeeds and creates no row, as the count of 3 shows.
  ASSERT_TRUE(db_->UpdateVCenterProgress(Background(), "nobody", 1, 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM v_centers"), 3);

  Exec("INSERT INTO servers (id, name, vcenter_id) VALUES ('s1', 'vm', 'a')");
  // An empty id list is accepted as a no-op.
  EXPECT_TRUE(db_->DeleteVCenters(Background(), {}));
  // Deleting a and b leaves only c.
  ASSERT_TRUE(db_->DeleteVCenters(Background(), {"a", "b"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM v_centers"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM servers"), 1);  // a's servers stay
}

// Five servers vary vCenter, OS case and status; only vc1's servers whose OS matches "LINUX"
// case-insensitively should get the credentials and move to Scheduled, whatever their earlier
// status.
TEST_F(VCentersTest, ServersCredentialsTouchOnlyThatVCentersServersOfTheOS) {
  const struct {
    std::string id, vcenter, os, status;
    bool want_updated;
  } servers[] = {
      {"s1", "vc1", "Linux", "Error", true},
      {"s2", "vc1", "linux", "MissingCredentials", true},
      {"s3", "vc1", "Windows", "Error", false},
      {"s4", "vc2", "Linux", "Error", false},
      {"s5", "", "Linux", "MissingCredentials", false},
  };
  for (const auto& s : servers) {
    Exec("INSERT INTO servers (id, name, vcenter_id, os, status) VALUES (?, ?, ?, ?, ?)", s.id,
         s.id, s.vcenter, s.os, s.status);
  }
  ASSERT_TRUE(db_->UpdateVCenterServersCredentials(Background(), "vc1", "LINUX", "lin"));
  for (const auto& s : servers) {
    auto rows =
        Query("SELECT credentials_id, credentials_name, status FROM servers WHERE id = ?", s.id);
    ASSERT_EQ(rows.size(), 1u);
    if (s.want_updated) {
      EXPECT_EQ(rows[0].Text("credentials_id"), "lin") << s.id;
      EXPECT_EQ(rows[0].Text("credentials_name"), "linux-creds") << s.id;
      EXPECT_EQ(rows[0].Text("status"), "Scheduled") << s.id;
    } else {
      // Untouched servers keep a NULL credentials_id and their original status.
      EXPECT_TRUE(rows[0].IsNull("credentials_id")) << s.id;
      EXPECT_EQ(rows[0].Text("status"), s.status) << s.id;
    }
  }
}

// Concurrent capped creates never pass the cap: the count and the insert are one transaction.
TEST_F(VCentersTest, CappedCreateHoldsUnderConcurrency) {
  // The empty-ID check happens before the cap is considered, with the same text as the plain
  // create.
  auto st = db_->CreateVCenterCapped(Background(), Make("", "https://vc"), 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB.CreateVCenter: vCenter ID is empty");
  // 95 rows leave 5 free places under the cap of 100.
  for (int i = 0; i < 95; ++i) {
    ASSERT_TRUE(db_->CreateVCenter(Background(), Make(Sprintf("v%d", i), "https://vc")));
  }
  std::atomic<int> ok{0}, capped{0}, other{0};
  {
    // The jthreads join when this block ends, so the counters are read only after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i) {
      // Twenty creates race for five places: exactly 5 must succeed and 15 fail with
      // RecordLimitExceeded, leaving the count at exactly 100.
      threads.emplace_back([&, i] {
        Status st = db_->CreateVCenterCapped(Background(), Make(Sprintf("x%d", i), "https://vc"), 100);
        if (st) {
          ++ok;
        } else if (Is<domainerrors::RecordLimitExceeded>(st.error())) {
          ++capped;
        } else {
          ++other;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(capped.load(), 15);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(*db_->VCentersCount(Background()), 100);
  // Below the cap a default credentials id that names nothing fails as the plain create does.
  ASSERT_TRUE(db_->DeleteVCenters(Background(), {"v0"}));
  vcenter::VCenter bad = Make("y", "https://vc");
  bad.LinuxCredsID = "nope";
  st = db_->CreateVCenterCapped(Background(), bad, 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "DB.CreateVCenter: get credentials name: record not found");
  EXPECT_EQ(*db_->VCentersCount(Background()), 99);
}

TEST_F(VCentersTest, UpdateOrCreateVCenterVM) {
  servers::Server vm;
  vm.ID = "s1";
  vm.Name = "vm-1";
  vm.VsphereFingerprint = "vcuuid:vm-1";
  vm.VCenterID = "vc1";
  vm.OS = "Linux";
  bool called = false;
  auto id =
      db_->UpdateOrCreateVCenterVM(Background(), vm, [&](servers::Server&) { called = true; });
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "s1");
  EXPECT_FALSE(called);  // a new VM is stored as given

  // Set directly so the test can show the upsert keeps columns the given server does not carry.
  Exec("UPDATE servers SET full_guest_attempts_success = 5");
  // Same fingerprint and vCenter as vm but a new id and name; the call must resolve to the stored
  // s1 rather than insert "other".
  servers::Server again = vm;
  again.ID = "other";
  again.Name = "renamed";
  id = db_->UpdateOrCreateVCenterVM(Background(), again,
                                    [](servers::Server& s) { s.Name = "vm-1 renamed"; });
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "s1");  // the stored server, changed by the mutator
  // Still one row: the mutator's name replaces both stored and given names, and the success
  // counter keeps its value of 5.
  auto rows = Query("SELECT id, name, full_guest_attempts_success FROM servers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("name"), "vm-1 renamed");
  EXPECT_EQ(rows[0].Int64("full_guest_attempts_success"), 5);
}

}  // namespace
}  // namespace kavet::sqlite
