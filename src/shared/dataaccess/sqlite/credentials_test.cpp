/*
 * Tests the SQLite credentials store, the opt-out schedule store and a few shared converters
 * against the StoreTest fixture. Rows are created through the store, while related servers and
 * vCenters are planted with raw SQL through Exec. Results are checked both through the store's
 * methods and through direct queries with Query. The counting test runs one list of writes on the
 * fixture's file database and on a separate in-memory database. After each write it compares the
 * cached counts with plain SQL counts and with expected numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "shared/collect/auth/auth.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/errors/errors.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

// Targets are given in domain form. The user is always "root", and the authentication is a
// password unless a method is passed.
credentials::Credentials Make(std::string id, std::string name, std::string target,
                              std::shared_ptr<const auth::Method> method = nullptr) {
  credentials::Credentials c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Target = std::move(target);
  c.User = "root";
  c.Auth = method ? method : std::make_shared<const auth::Password>("s3cret");
  return c;
}

class CredentialsTest : public testing::StoreTest {};

TEST_F(CredentialsTest, CreateGetAndSecrets) {
  // "elsewhere" is no known target, so it is stored as VCenterTarget and read back as "vcenter".
  // Creating "c3" with the name "one" fails as a duplicate, while "ONE" is accepted, so names
  // differ by case.
  ASSERT_TRUE(db_->CreateCredentials(Background(), Make("c1", "one", "vm")));
  ASSERT_TRUE(db_->CreateCredentials(
      Background(), Make("c2", "two", "elsewhere",
                         std::make_shared<const auth::PrivateKey>(Bytes{1, 2, 3}, "pass"))));
  auto st = db_->CreateCredentials(Background(), Make("c3", "one", "vm"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::DuplicateKeyError>(st.error()));
  EXPECT_TRUE(db_->CreateCredentials(Background(), Make("c4", "ONE", "aws")));  // case matters

  auto c1 = db_->GetCredentials(Background(), "c1");
  ASSERT_TRUE(c1) << c1.error().Message();
  EXPECT_EQ(c1->User, "root");
  EXPECT_EQ(c1->Target, "vm");
  auto* pw = dynamic_cast<const auth::Password*>(c1->Auth.get());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->Secret(), "s3cret");
  auto c2 = db_->GetCredentials(Background(), "c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->Target, "vcenter");
  auto* key = dynamic_cast<const auth::PrivateKey*>(c2->Auth.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Key, (Bytes{1, 2, 3}));
  EXPECT_EQ(key->Passphrase, "pass");
  // The raw row shows the user column holding an encrypted blob and the target holding the stored
  // form.
  auto raw = Query("SELECT user, target FROM credentials WHERE id = 'c1'");
  EXPECT_TRUE(model::HasMagicNumber(raw[0].Blob("user")));
  EXPECT_EQ(raw[0].Text("target"), "VMTarget");

  // An undecryptable certificate names its column; a password row never reads it.
  Bytes bad(model::kMagicNumber.begin(), model::kMagicNumber.end());
  // The blob has the encrypted prefix but content that cannot decrypt. The update has no where
  // clause, so it reaches every row, c1 included.
  bad.resize(40, 7);
  Exec("UPDATE credentials SET certificate = ?", bad);
  auto broken = db_->GetCredentials(Background(), "c2");
  ASSERT_FALSE(broken);
  auto* fe = As<errors::FailedDecryptError>(broken.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->ColumnName, "credentials.certificate");
  EXPECT_TRUE(db_->GetCredentials(Background(), "c1"));

  auto missing = db_->GetCredentials(Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is<domainerrors::NotFound>(missing.error()));
  EXPECT_TRUE(*db_->CredentialsNameExists(Background(), "one"));
  EXPECT_FALSE(*db_->CredentialsNameExists(Background(), "One"));
  // Three credentials remain (c1, c2, c4). Only c1 has the vm target, so the OS count is 1.
  EXPECT_EQ(*db_->CredentialsCount(), 3);
  EXPECT_EQ(*db_->OSCredentialsCount(Background()), 1);
}

TEST_F(CredentialsTest, UpdateClearsDependantsAndRenames) {
  ASSERT_TRUE(db_->CreateCredentials(Background(), Make("vmc", "guest", "vm")));
  ASSERT_TRUE(db_->CreateCredentials(Background(), Make("vcc", "vclogin", "vcenter")));
  const std::string t = FormatStoreTime(Time::Now().UTC());
  // s1 uses vmc as its main credentials, and s2 has none, so only s1's attempt should be cleared.
  Exec("INSERT INTO servers (id, name, credentials_id, credentials_name, "
       "last_full_collection_attempt) VALUES ('s1', 's1', 'vmc', 'guest', ?), ('s2', 's2', NULL, "
       "NULL, ?)",
       t, t);
  // v1 uses vcc as main and vmc as Linux credentials. v2 uses vcc only as Linux credentials.
  Exec("INSERT INTO v_centers (id, host, credentials_id, last_collection, collection_error, "
       "linux_credentials_id, linux_credentials_name) VALUES ('v1', 'h', 'vcc', ?, 'e', 'vmc', "
       "'guest'), ('v2', 'h2', NULL, ?, 'e', 'vcc', 'vclogin')",
       t, t);
  // Kept to show that an update does not rewrite the creation time.
  auto created = Query("SELECT created_at FROM credentials WHERE id = 'vmc'")[0].Text("created_at");

  // Renaming guest credentials that a vCenter names as its Linux credentials works.
  ASSERT_TRUE(db_->UpdateCredentials(Background(), "vmc",
                                     [](credentials::Credentials& c) { c.Name = "guest2"; }));
  auto s = Query("SELECT * FROM servers ORDER BY id");
  EXPECT_EQ(s[0].Text("credentials_name"), "guest2");
  EXPECT_TRUE(s[0].IsNull("last_full_collection_attempt"));
  EXPECT_FALSE(s[1].IsNull("last_full_collection_attempt"));
  EXPECT_EQ(Query("SELECT linux_credentials_name FROM v_centers WHERE id = 'v1'")[0].Text(
                "linux_credentials_name"),
            "guest2");
  EXPECT_EQ(Query("SELECT created_at FROM credentials WHERE id = 'vmc'")[0].Text("created_at"),
            created);

  // A mutator that changes nothing still clears the vCenter that uses vcc as its main credentials,
  // because the clearing does not depend on a change.
  ASSERT_TRUE(db_->UpdateCredentials(Background(), "vcc", [](credentials::Credentials&) {}));
  auto v = Query("SELECT * FROM v_centers ORDER BY id");
  EXPECT_TRUE(v[0].IsNull("last_collection") && v[0].IsNull("collection_error"));
  EXPECT_FALSE(v[1].IsNull("last_collection"));  // uses them only as Linux credentials

  // The rename to an existing name fails at the upsert. The unknown id fails earlier, in the read
  // inside the transaction.
  auto st = db_->UpdateCredentials(Background(), "vmc",
                                   [](credentials::Credentials& c) { c.Name = "vclogin"; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::DuplicateKeyError>(st.error()));
  st = db_->UpdateCredentials(Background(), "nope", [](credentials::Credentials&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::NotFound>(st.error()));

  // A failed clearing fails the update and rolls it back.
  Exec("CREATE TRIGGER no_clear BEFORE UPDATE OF last_full_collection_attempt ON servers "
       "BEGIN SELECT RAISE(ABORT, 'clearing refused'); END");
  st = db_->UpdateCredentials(Background(), "vmc",
                              [](credentials::Credentials& c) { c.Name = "guest3"; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("clearing refused"), std::string::npos);
  EXPECT_TRUE(*db_->CredentialsNameExists(Background(), "guest2"));

  // The empty list returns before any SQL, so the trigger still in place plays no part.
  ASSERT_TRUE(db_->DeleteCredentials(Background(), {}));
  Exec("DROP TRIGGER no_clear");
  ASSERT_TRUE(db_->DeleteCredentials(Background(), {"vmc"}));
  s = Query("SELECT * FROM servers WHERE id = 's1'");
  EXPECT_TRUE(s[0].IsNull("credentials_id") && s[0].IsNull("credentials_name"));
}

// Concurrent capped creates never pass the cap: the count and the insert are one transaction.
TEST_F(CredentialsTest, CappedCreateHoldsUnderConcurrency) {
  // 195 rows plus 20 concurrent capped creates with a cap of 200 must give exactly 5 successes and
  // 15 refusals. The jthreads join at the end of the block, before the counters are read.
  for (int i = 0; i < 195; ++i) {
    ASSERT_TRUE(db_->CreateCredentials(Background(), Make(Sprintf("c%d", i), Sprintf("n%d", i), "vm")));
  }
  std::atomic<int> ok{0}, capped{0}, other{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        Status st = db_->CreateCredentialsCapped(
            Background(), Make(Sprintf("x%d", i), Sprintf("x%d", i), "vm"), 200);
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
  EXPECT_EQ(*db_->CredentialsCount(), 200);
  // A duplicate name below the cap keeps its kind.
  ASSERT_TRUE(db_->DeleteCredentials(Background(), {"c0"}));
  auto st = db_->CreateCredentialsCapped(Background(), Make("y", "n1", "vm"), 200);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::DuplicateKeyError>(st.error()));
}

TEST_F(CredentialsTest, ListWithStats) {
  ASSERT_TRUE(db_->CreateCredentials(Background(), Make("a", "zeta", "vm")));
  ASSERT_TRUE(db_->CreateCredentials(Background(), Make("b", "eta", "aws")));
  ASSERT_TRUE(db_->CreateCredentials(Background(), Make("c", "theta", "vcenter")));
  ASSERT_TRUE(db_->CreateCredentials(Background(), Make("d", "iota", "vm")));
  // a has two servers. Only s1 is in error, and it counts once though both its error columns are
  // set, so a shows 2 servers and 1 error.
  Exec("INSERT INTO servers (id, name, credentials_id, last_full_collection_job_if_error, "
       "last_perf_collection_job_if_error) VALUES ('s1', 'x', 'a', 'j', 'k'), ('s2', 'y', 'a', "
       "NULL, NULL)");
  // With page size 1 every case walks the cursor chain one row at a time. The guard bounds the
  // walk at 10 pages. By name, eta, iota, theta and zeta give b, d, c, a. Target sorts on the
  // stored forms AWSTarget < VCenterTarget < VMTarget. An empty field sorts by creation time.
  struct Case {
    std::string field, target;
    bool desc;
    std::vector<std::string> ids;
  } cases[] = {
      {"Name", "", false, {"b", "d", "c", "a"}},
      {"Target", "", false, {"b", "c", "a", "d"}},
      {"Target", "", true, {"a", "d", "c", "b"}},
      {"", "vm", false, {"a", "d"}},
  };
  for (const Case& c : cases) {
    credentials::PagedQuery q;
    q.Order.Field = c.field;
    q.Order.Descending = c.desc;
    q.TargetFilter = c.target;
    std::vector<std::string> ids;
    std::optional<page::Cursor> cur;
    for (int guard = 0; guard < 10; ++guard) {
      q.Cursor = cur;
      auto page = db_->ListCredentialsWithStats(Background(), 1, q);
      ASSERT_TRUE(page) << page.error().Message();
      for (const auto& w : page->Items) {
        ids.push_back(w.ID);
        if (w.ID == "a") {
          EXPECT_EQ(w.Stats.ServersCount, 2);
          EXPECT_EQ(w.Stats.ErrorsCount, 1);
        } else {
          EXPECT_EQ(w.Stats.ServersCount, 0);
        }
      }
      if (!page->Cursors.Next) break;
      cur = page->Cursors.Next;
    }
    EXPECT_EQ(ids, c.ids) << c.field << " " << c.desc;
  }
  // Only domain target names pass the filter check, and "User" is no sortable field.
  credentials::PagedQuery bad;
  bad.TargetFilter = "VM";
  auto res = db_->ListCredentialsWithStats(Background(), 10, bad);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is<domainerrors::InvalidListQuery>(res.error()));
  EXPECT_EQ(res.error().Message(), "db.ListCredentialsWithStats: unknown target filter \"VM\"");
  bad = {};
  bad.Order.Field = "User";
  res = db_->ListCredentialsWithStats(Background(), 10, bad);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "db.ListCredentialsWithStats: unknown column \"User\"");
  // Only a has a server in error, so the distinct count is 1.
  EXPECT_EQ(*db_->CredentialsErrorCount(), 1);
}

// The counts are kept between reads; after every kind of write they equal the plain count,
// whether the write came through this store or through a connection of another process; in a
// file and in memory.
TEST_F(CredentialsTest, CountsFollowEveryWrite) {
  Options memOptions;
  memOptions.protector =
      std::make_shared<platform::FileKeyDataProtection>(keys_.path() / "memory.key");
  // An empty path gives an in-memory database with its own key file.
  std::unique_ptr<DB> memory = DB::New("", memOptions);
  ASSERT_TRUE(memory->Open(Background()));
  for (DB* db : {db_.get(), memory.get()}) {
    SCOPED_TRACE(db == memory.get() ? "in memory" : "file");
    auto count = [&](std::string_view sql) -> int64_t {
      auto row = db->WithReader([&](Conn& c) { return c.QueryRow(sql); });
      // A failed query or a missing row gives -1, so a failure never matches an expected count.
      return row && *row ? (*row)->Int64("n") : -1;
    };
    auto plain = [&] {
      return std::pair{count("SELECT COUNT(*) AS n FROM credentials"),
                       count("SELECT COUNT(DISTINCT credentials_id) AS n FROM servers WHERE "
                             "last_full_collection_job_if_error IS NOT NULL OR "
                             "last_perf_collection_job_if_error IS NOT NULL")};
    };
    auto counted = [&] {
      auto total = db->CredentialsCount();
      auto errors = db->CredentialsErrorCount();
      EXPECT_TRUE(total && errors);
      return std::pair{total ? *total : -1, errors ? *errors : -1};
    };
    Time at = Time::FromDate(2026, 3, 1, 12, 0, 0, 0);
    auto job = [&](std::string id, std::string server, std::string mode, bool failed) {
      at = at.Add(std::chrono::minutes(1));  // each job newer than the last
      collectionjobs::Job j;
      j.ID = std::move(id);
      j.AssetID = std::move(server);
      j.Mode = std::move(mode);
      j.CollectedAt = at;
      j.Duration = std::chrono::seconds(3);
      if (failed) j.Error = NewError("unreachable");
      return j;
    };
    using collectionjobs::kModeFull;
    using collectionjobs::kModePerformance;
    struct Step {
      std::string name;
      std::function<Status()> write;
      std::pair<int64_t, int64_t> want;
      bool fileOnly = false;
    } steps[] = {
        {"credentials created",
         [&]() -> Status {
           for (const char* id : {"c1", "c2", "c3"}) {
             Status st = db->CreateCredentials(Background(), Make(id, id, "vm"));
             if (!st) return st;
           }
           return Ok();
         },
         {3, 0}},
        {"servers created",
         [&]() -> Status {
           for (auto [id, ip, creds] :
                {std::tuple{"s1", "10.0.0.1", "c1"}, std::tuple{"s2", "10.0.0.2", "c2"},
                 std::tuple{"s3", "10.0.0.3", "c1"}}) {
             Status st = db->CreateServer(Background(), testing::MakeServer(id, ip, creds));
             if (!st) return st;
           }
           return Ok();
         },
         {3, 0}},
        {"a full collection failed",
         [&] { return db->CreateCollectionJobs(Background(), {job("j1", "s1", kModeFull, true)}); },
         {3, 1}},
        {"a performance collection failed",
         [&] {
           return db->CreateCollectionJobs(Background(), {job("j2", "s2", kModePerformance, true)});
         },
         {3, 2}},
        {"a failed server's collection succeeded",
         [&] {
           return db->CreateCollectionJobs(Background(), {job("j3", "s1", kModeFull, false)});
         },
         {3, 1}},
        {"the failed server moved to other credentials",
         [&] { return db->UpdateServersCredentials(Background(), {"s2"}, "c3"); },
         {3, 1}},
        {"a server updated",
         [&] {
           return db->UpdateServer(Background(), "s3", [](servers::Server& s) {
             s.PerformanceCollection.LastCollectionJobIDIfError = "j9";
           });
         },
         {3, 2}},
        {"a failed server deleted",
         [&] { return db->DeleteServers(Background(), {"s2"}); },
         {3, 1}},
        {"credentials deleted",
         [&] { return db->DeleteCredentials(Background(), {"c2"}); },
         {2, 1}},
        {"credentials of a failed server deleted",
         [&] { return db->DeleteCredentials(Background(), {"c1"}); },
         {1, 0}},
        {"a write of another process",
         [&]() -> Status {
           // A separate connection to the database file, outside this DB object. Its delete can
           // only be noticed through the pool's log file stamp, not through CommittedWrites.
           auto other = Conn::Open((dir_.path() / "db" / std::string(kDBFileName)).string(),
                                   ConnSettings{}, LogAdapter{});
           if (!other) return other.error();
           return (*other)->Exec("DELETE FROM credentials");
         },
         {0, 0},
         true},
    };
    for (const Step& s : steps) {
      // The in-memory database cannot be opened by another connection, so that step runs for the
      // file only.
      if (s.fileOnly && db == memory.get()) continue;
      (void)counted();  // kept from here on
      Status st = s.write();
      ASSERT_TRUE(st) << s.name << ": " << st.error().Message();
      EXPECT_EQ(counted(), plain()) << s.name;
      EXPECT_EQ(counted(), s.want) << s.name;
    }
  }
  memory->Close(Background());
}

class SchedulesTest : public testing::StoreTest {};

// One day, numbered 1, with one interval from hour 9 to hour 17.
schedule::OptOutSchedule Sched(std::string id, std::string name) {
  schedule::OptOutSchedule s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Days = {{1, {{9, 17}}}};
  return s;
}

TEST_F(SchedulesTest, Lifecycle) {
  // An empty ID is refused before anything is written.
  auto st = db_->CreateOptOutSchedule(Background(), Sched("", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "schedule ID cannot be empty");
  ASSERT_TRUE(db_->CreateOptOutSchedule(Background(), Sched("o1", "night")));
  ASSERT_TRUE(db_->CreateOptOutSchedule(Background(), Sched("o2", "Weekend")));
  st = db_->CreateOptOutSchedule(Background(), Sched("o3", "night"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::DuplicateKeyError>(st.error()));
  EXPECT_EQ(Query("SELECT serialized_days FROM opt_out_schedules WHERE id = 'o1'")[0].Text(
                "serialized_days"),
            R"([{"Day":1,"TimeIntervals":[{"StartHour":9,"EndHour":17}]}])");

  Exec("INSERT INTO servers (id, name) VALUES ('s1', 'a'), ('s2', 'b')");
  // An unknown schedule is NotFound. An empty schedule id is refused with its own message. An
  // unknown server id in the list ("nope") does not fail the update.
  st = db_->UpdateServersOptOutSchedule(Background(), {"s1"}, "ghost");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::NotFound>(st.error()));
  EXPECT_EQ(st.error().Message(), "DB.UpdateServersOuptOutSchedule: record not found");
  EXPECT_EQ(db_->UpdateServersOptOutSchedule(Background(), {"s1"}, "").error().Message(),
            "optoutID cannot be empty");
  ASSERT_TRUE(db_->UpdateServersOptOutSchedule(Background(), {"s1", "nope"}, "o1"));
  // The server's copy of the schedule name follows the rename. Cleared days are stored as JSON
  // null and read back as an empty list.
  ASSERT_TRUE(db_->UpdateOptOutSchedule(Background(), "o1", [](schedule::OptOutSchedule& s) {
    s.Name = "nights";
    s.Days.clear();
  }));
  auto s1 = Query("SELECT * FROM servers WHERE id = 's1'");
  EXPECT_EQ(s1[0].Text("opt_out_schedule_name"), "nights");
  EXPECT_EQ(Query("SELECT serialized_days FROM opt_out_schedules WHERE id = 'o1'")[0].Text(
                "serialized_days"),
            "null");
  auto got = db_->GetOptOutSchedule(Background(), "o1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Days.empty());
  st = db_->UpdateOptOutSchedule(Background(), "nope", [](schedule::OptOutSchedule&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::NotFound>(st.error()));

  auto list = db_->ListOptOutSchedules(Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // "Weekend" sorts before "nights" because upper case comes first in byte order.
  EXPECT_EQ((*list)[0].Name, "Weekend");  // byte order: upper case first
  EXPECT_TRUE(*db_->OptOutScheduleNameExists(Background(), "nights"));
  EXPECT_FALSE(*db_->OptOutScheduleNameExists(Background(), "Nights"));

  // Unparsable days fail both the single read and the whole list.
  Exec("UPDATE opt_out_schedules SET serialized_days = 'nope' WHERE id = 'o2'");
  auto bad = db_->GetOptOutSchedule(Background(), "o2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("DB.GetOptOutSchedule: ToDomainOptOutSchedule json.Unmarshal(nope): ", 0), 0u);
  EXPECT_FALSE(db_->ListOptOutSchedules(Background()));

  // A second delete of the same id still succeeds, while an empty id fails. The server's schedule
  // id and name end up null.
  ASSERT_TRUE(db_->DeleteOptOutSchedule(Background(), "o1"));
  ASSERT_TRUE(db_->DeleteOptOutSchedule(Background(), "o1"));
  EXPECT_FALSE(db_->DeleteOptOutSchedule(Background(), ""));
  s1 = Query("SELECT * FROM servers WHERE id = 's1'");
  EXPECT_TRUE(s1[0].IsNull("opt_out_schedule_id") && s1[0].IsNull("opt_out_schedule_name"));
}

TEST(ConvertTest, SharedForms) {
  // An IPv4-mapped address gives its IPv4 value: 192·2^24 + 168·2^16 + 1·2^8 + 1 = 3232235777. A
  // plain IPv6 address and an empty string give 0.
  EXPECT_EQ(convert::IPToInt32("::ffff:192.168.1.1"), 3232235777u);
  EXPECT_EQ(convert::IPToInt32("fe80::1"), 0u);
  EXPECT_EQ(convert::IPToInt32(""), 0u);
  EXPECT_EQ(*convert::StringsArrayToString({"us-east-1"}), R"(["us-east-1"])");
  EXPECT_EQ(*convert::StringsArrayToString({"<a&b>"}), R"(["\u003ca\u0026b\u003e"])");
  EXPECT_FALSE(convert::StringsArrayToString({}));
  EXPECT_TRUE(convert::StringToStringArray(std::string("not json")).empty());
  EXPECT_EQ(convert::StringToStringArray(std::string(R"(["a","b"])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(convert::FilterErrorType("Other"), "");
  EXPECT_EQ(convert::SQLNullStringToError(std::string("x")).Message(), "x");
  EXPECT_FALSE(convert::SQLNullStringToError(std::nullopt));
  // An unknown target is stored as the vCenter target, so the round trip ends at "vcenter".
  EXPECT_EQ(convert::ToDomainTarget(convert::ToModelTarget("whatever")), "vcenter");
  // A time with a +3600 second offset is stored in UTC, so its offset becomes 0.
  EXPECT_EQ(convert::StoreTime(Time::FromDate(2026, 10, 25, 2, 10, 0, 0, 3600, "")).OffsetSeconds(), 0);
}

}  // namespace
}  // namespace kavet::sqlite
