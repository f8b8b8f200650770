// The heartbeat sync over a real store and an in-process Trevanta client: the state table,
// the re-check of the discovery client path inside the settings transaction, the heartbeat's
// skip for a terminated client, and deadlines on every call.
#include "service/trvsync/trvsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/uuid.h"
#include "platform/data_protection.h"
#include "shared/dataaccess/sqlite/db.h"
#include "trv/client/trvclient/fake_client_test.h"

namespace kavet::trvsync {
namespace {

namespace fs = std::filesystem;
using trvclient::testing::FakeClient;

// The path stored before each case; heartbeats go here unless the case swaps in a new path during
// the fetch.
constexpr char kPath[] = "projects/p1/locations/l1/discoveryClients/kavet-app-1";

struct CountingUpdater final : LoggerUpdater {
  // Atomic, so a count taken on any thread stays consistent.
  std::atomic<int> n{0};
  void TriggerUpdate() override { ++n; }
};

class Sync : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory holding a fresh sqlite store and key file; TearDown
  // removes both.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trvsync-" + NewUUID());
    fs::create_directories(dir_);
    sqlite::Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(dir_ / "db.key");
    db_ = sqlite::DB::New((dir_ / "db").string(), o);
    ASSERT_TRUE(db_->Open(Background()));
  }
  void TearDown() override {
    db_->Close(Background());
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  void Settings(const std::function<void(settings::InstalledModeSettings&)>& fn) {
    ASSERT_TRUE(db_->UpdateInstalledModeSettings(Background(), fn));
  }
  settings::InstalledModeSettings Read() {
    auto s = db_->GetInstalledModeSettings();
    EXPECT_TRUE(s);
    // Falls back to default settings after recording the failure, so the checks that follow still
    // run.
    return s ? *s : settings::InstalledModeSettings{};
  }

  fs::path dir_;
  std::unique_ptr<sqlite::DB> db_;
};

TEST_F(Sync, StateTable) {
  const Time past = *ParseRFC3339("2001-01-01T00:00:00Z");
  struct Case {
    const char* name;
    std::string stateBefore;
    int dcCode;
    std::string expireTime, signals;
    bool changePathDuringFetch;
    std::string stateAfter, tenantAfter;
    std::optional<Time> expireAfter;
    bool heartbeat;
    // Checked through its first character, so the empty string means no error is expected.
    const char* fetchError;  // logged "Fetching config"; empty when none
  } cases[] = {
      {"404 deletes", "ACTIVE", 404, "", "", false, "DELETED", "", std::nullopt, false,
       ""},
      {"an old expiry expires", "ACTIVE", 200, "2001-01-01T00:00:00Z", "t1", false, "EXPIRED",
       "t1", past, false, ""},
      {"no expiry is active again", "EXPIRED", 200, "", "t1", false, "ACTIVE", "t1",
       std::nullopt, true, ""},
      {"an unparsable expiry changes nothing", "ACTIVE", 200, "yesterday", "t2", false, "ACTIVE",
       "t0", std::nullopt, true, "parsing discoveryClient.expire_time"},
      {"503 changes nothing", "EXPIRED", 503, "", "t2", false, "EXPIRED", "t0", std::nullopt,
       true, ""},
      {"a new registration during the fetch is kept", "ACTIVE", 200, "2001-01-01T00:00:00Z", "t2",
       true, "ACTIVE", "t0", std::nullopt, true, ""},
      {"a 404 during a new registration is kept", "ACTIVE", 404, "", "", true, "ACTIVE", "t0",
       std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings([&](settings::InstalledModeSettings& s) {
      s.SAKey = Bytes{'k'};
      s.TRVDiscoveryClientPath = kPath;
      s.DiscoveryClientState = c.stateBefore;
      s.TenantProjectID = "t0";
      // Reset so that an expiry stored by an earlier case does not carry into this one.
      s.ExpireTime.reset();
    });
    FakeClient client;
    client.dcCode = c.dcCode;
    client.dc.ExpireTime = c.expireTime;
    client.dc.SignalsEndpoint = c.signals;
    const std::string newPath = "projects/p1/locations/l1/discoveryClients/kavet-app-2";
    if (c.changePathDuringFetch) {
      client.beforeDCReply = [&] {
        Settings([&](settings::InstalledModeSettings& s) { s.TRVDiscoveryClientPath = newPath; });
      };
    }
    auto updater = std::make_shared<CountingUpdater>();
    // Calls fetchConfig and sendHeartbeat directly, bypassing run, so no service account key
    // lookup is involved.
    auto m = NewManager(Over(*db_), client, updater);
    auto opts = std::make_shared<trvclient::ClientOptions>();
    Status fetched = m->fetchConfig(Background(), *opts);
    // Success is expected only for a 200 with no parse error; a 404 returns an error even though
    // it stores DELETED.
    if (*c.fetchError == 0 && c.dcCode == 200) {
      EXPECT_TRUE(fetched) << fetched.error().Message();
    } else {
      EXPECT_FALSE(fetched);
    }
    if (*c.fetchError != 0 && !fetched) {
      EXPECT_NE(fetched.error().Message().find(c.fetchError), std::string::npos)
          << fetched.error().Message();
    }
    // Succeeds in every case: the heartbeat is skipped for a terminated client and sent otherwise,
    // whatever the fetch returned.
    EXPECT_TRUE(m->sendHeartbeat(Background(), *opts));
    const settings::InstalledModeSettings after = Read();
    EXPECT_EQ(after.DiscoveryClientState, c.stateAfter);
    EXPECT_EQ(after.TenantProjectID, c.tenantAfter);
    EXPECT_EQ(after.ExpireTime.has_value(), c.expireAfter.has_value());
    if (after.ExpireTime && c.expireAfter) {
      EXPECT_TRUE(after.ExpireTime->Equal(*c.expireAfter));
    }
    EXPECT_EQ(client.heartbeats.size(), c.heartbeat ? 1u : 0u);
    if (!client.heartbeats.empty()) {
      EXPECT_EQ(client.heartbeats[0].first, c.changePathDuringFetch ? newPath : kPath);
      EXPECT_FALSE(client.heartbeats[0].second.empty());
    }
    // The updater fires after any completed transaction: every 404, and every 200 that parsed,
    // including the path-mismatch cases.
    const bool stored = c.dcCode == 404 || (c.dcCode == 200 && *c.fetchError == 0);
    EXPECT_EQ(updater->n.load(), stored ? 1 : 0);
    // Every call runs under a deadline.
    for (bool d : client.deadlines) EXPECT_TRUE(d);
  }
}

TEST_F(Sync, RunWithoutKeyTouchesNothing) {
  // No SAKey is stored, so run fails at loading the call options; no call is made, and the OFFLINE
  // state survives.
  Settings([](settings::InstalledModeSettings& s) {
    s.TRVDiscoveryClientPath = kPath;
    s.DiscoveryClientState = "OFFLINE";
  });
  FakeClient client;
  auto m = NewManager(Over(*db_), client, nullptr);
  Status st = m->run(Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service account key for Trevanta has not yet been provided");
  EXPECT_TRUE(client.dcGets.empty());
  EXPECT_TRUE(client.heartbeats.empty());
  EXPECT_EQ(Read().DiscoveryClientState, "OFFLINE");
}

TEST_F(Sync, ScheduledRunsFollowTheFrequency) {
  Settings([](settings::InstalledModeSettings& s) {
    s.SAKey = Bytes{'k'};
    s.TRVDiscoveryClientPath = kPath;
  });
  FakeClient client;
  FakeClock clock(Time::Now());
  CronScheduler cron(clock);
  const Option opts[] = {WithFrequency(Duration(0))};  // 0 gives runs every second
  // Registered before the scheduler starts, so no run can begin before the first advance.
  Start(Background(), Over(*db_), client, cron, nullptr, opts);
  cron.Start();
  // Each one-second advance followed by WaitIdle completes one run, so the heartbeat count equals
  // the number of advances.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::seconds(1));
    cron.WaitIdle();
  }
  cron.Stop();
  EXPECT_EQ(client.heartbeats.size(), 3u);
}

}  // namespace
}  // namespace kavet::trvsync
