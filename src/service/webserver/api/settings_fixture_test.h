// The fixture of the settings and registration suites: a fresh store, the API server over it
// with fake cloud clients, a fake latest-version lookup, a counting log-sink updater and restart,
// the real router, and request contexts that carry a recording analytics collector and a logger
// whose records the test can read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service/internal/registration/fake_clients_test.h"
#include "service/webserver/api/handlers_fixture_test.h"
#include "shared/analytics/context/context.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api::testing {

struct FakeLatest final : LatestVersion {
  std::mutex mu;
  std::string version = "99.0.0";  // empty: the lookup fails
  int calls = 0;
  Result<semver::Version> Get(const Context&) override {
    std::lock_guard l(mu);
    ++calls;
    if (version.empty()) return NewError("Got HTTP status: 404 when calling http://127.0.0.1/latest");
    return semver::NewVersion(version);
  }
};

// Outlives the fixture: the restart runs on a task of its own.
struct RestartProbe {
  std::atomic<int> calls{0};
  Error err;
  // Waits up to 5 s for the n-th restart.
  bool WaitFor(int n) {
    for (int i = 0; i < 500 && calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return calls >= n;
  }
};

struct CountingUpdater final : LoggerUpdater {
  std::atomic<int> calls{0};
  void TriggerUpdate() override { ++calls; }
};

class SettingsTest : public sqlite::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    hldn_ = std::make_shared<registration::testing::FakeHoldane>();
    iam_ = std::make_shared<registration::testing::FakeIAM>();
    trv_ = std::make_shared<registration::testing::FakeTrevanta>();
    latest_ = std::make_shared<FakeLatest>();
    updater_ = std::make_shared<CountingUpdater>();
    collector_ = std::make_shared<van4::RecordingCollector>();
    mirror_ = registration::testing::LogMirror::Make();
    restart_ = std::make_shared<RestartProbe>();
    srv_ = NewServer(db_.get(), nullptr, "", updater_, nullptr, nullptr, nullptr, nullptr,
                     {WithHLDNClient(hldn_), WithIAMClient(iam_), WithTRVClient(trv_),
                      WithLatestVersion(latest_), WithRestartService([r = restart_] {
                        ++r->calls;
                        return r->err;
                      })});
    mux_ = std::make_shared<gateway::ServeMux>(std::vector<gateway::ServeMuxOption>{
        gateway::WithMarshalerOption(
            "*", lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()))});
    ASSERT_TRUE(RegisterKavetServiceHandlerServer(Context(), *mux_, srv_));
  }

  // A request's context: the recording collector and the mirrored logger.
  Context Ctx() { return analyticsctx::NewContext(mirror_->With(Background()), collector_); }

  // One request below "/api" through the router; the answer's body (status in last_status_,
  // headers in last_header_).
  std::string Call(const std::string& method, const std::string& path, const std::string& body) {
    Result<http::Request> r = NewRequest(method, path, {}, body);
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    r->SetContext(Ctx());
    ResponseRecorder w;
    mux_->ServeHTTP(w, *r);
    last_status_ = w.status == 0 ? 200 : w.status;
    last_header_ = w.header;
    return w.body;
  }

  settings::InstalledModeSettings Row() {
    auto s = db_->GetInstalledModeSettings();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : settings::InstalledModeSettings{};
  }
  void Change(const std::function<void(settings::InstalledModeSettings&)>& fn) {
    ASSERT_TRUE(db_->UpdateInstalledModeSettings(Background(), fn));
  }
  // Makes every later write of the settings row fail (reads still work).
  void BreakWrites() {
    Exec("CREATE TRIGGER settings_down BEFORE UPDATE ON installed_mode_settings "
         "BEGIN SELECT RAISE(ABORT, 'store down'); END");
  }
  // Makes every later read and write fail.
  void BreakStore() { Exec("ALTER TABLE installed_mode_settings RENAME TO gone"); }

  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    for (const auto& r : mirror_->Records()) out.push_back(r.message);
    return out;
  }

  // Public: the case tables' set-up functions change them.
 public:
  std::shared_ptr<registration::testing::FakeHoldane> hldn_;
  std::shared_ptr<registration::testing::FakeIAM> iam_;
  std::shared_ptr<registration::testing::FakeTrevanta> trv_;
  std::shared_ptr<FakeLatest> latest_;
  std::shared_ptr<CountingUpdater> updater_;
  std::shared_ptr<van4::RecordingCollector> collector_;
  std::shared_ptr<registration::testing::LogMirror> mirror_;
  std::shared_ptr<RestartProbe> restart_;
  std::shared_ptr<Server> srv_;
  std::shared_ptr<gateway::ServeMux> mux_;
  int last_status_ = 0;
  http::Headers last_header_;
};

}  // namespace kavet::api::testing
