// The settings, proxy, connection-test and overview methods over a real store, with fake cloud
// clients and a fake latest-version lookup.
#include <gtest/gtest.h>

#include "service/webserver/api/convert/settings.h"
#include "service/webserver/api/settings_fixture_test.h"
#include "shared/restclient/restclient.h"
#include "shared/version/version.h"

namespace kavet::api {
namespace {

using Strings = std::vector<std::string>;

semver::Version V(const std::string& s) { return *semver::NewVersion(s); }

class apisettings : public testing::SettingsTest {};

TEST_F(apisettings, ToAPISettings) {
  struct Case {
    std::string state;
    std::string wantStatus;
  } states[] = {{"ACTIVE", "Active"},   {"DELETED", "Deleted"}, {"EXPIRED", "Expired"},
                {"OFFLINE", "Offline"}, {"active", ""},         {"", ""},
                {"SUSPENDED", ""}};
  for (const Case& c : states) {
    settings::InstalledModeSettings s;
    s.DiscoveryClientState = c.state;
    EXPECT_EQ(convert::ToAPISettings(s, V("1.0.0"), std::nullopt).settings_overview().client_status(),
              c.wantStatus)
        << c.state;
  }

  struct VersionCase {
    std::string running;
    std::optional<std::string> latest;
    std::string wantLatest;
    bool wantUpgrade;
  } versions[] = {
      {"1.2.3", "99.0.0", "99.0.0", true},
      {"1.2.3", "1.2.3", "1.2.3", false},
      {"1.2.3-alpha+7", "1.2.3", "1.2.3", true},  // a pre-release of the same numbers is lower
      {"2.0.0", "1.9.9", "1.9.9", false},
      {"1.2.3", std::nullopt, "", false},
  };
  for (const VersionCase& c : versions) {
    std::optional<semver::Version> latest;
    if (c.latest) latest = V(*c.latest);
    api::Settings m = convert::ToAPISettings({}, V(c.running), latest);
    EXPECT_EQ(m.settings_overview().version(), V(c.running).String());
    EXPECT_EQ(m.settings_overview().latest_version(), c.wantLatest) << c.running;
    EXPECT_EQ(m.settings_overview().kavet_upgrade_available(), c.wantUpgrade) << c.running;
  }

  settings::InstalledModeSettings s;
  s.ExportProject = "p1";
  s.DisplayName = "demo";
  s.CollectCloudLogging = true;
  s.ProxyURL = "http://p:3128";
  s.ProxyUsername = "u";
  s.ProxyPassword = "pw";
  s.ProxyEnabled = true;
  s.ExpireTime = Time::FromUnix(1800000000, 5);
  api::Settings m = convert::ToAPISettings(s, V("1.2.3"), V("99.0.0"));
  EXPECT_EQ(m.call_home_url(), "");
  EXPECT_TRUE(m.has_send_analytics());
  EXPECT_FALSE(m.send_analytics());
  EXPECT_TRUE(m.send_cloud_logging());
  EXPECT_EQ(m.proxy().url(), "http://p:3128");
  EXPECT_EQ(m.proxy().credentials().user(), "u");
  EXPECT_EQ(m.proxy().credentials().password(), "") << "the password never leaves";
  EXPECT_TRUE(m.proxy().enabled());
  EXPECT_EQ(m.settings_overview().client_name(), "demo");
  EXPECT_EQ(m.settings_overview().trv_project_id(), "p1");
  EXPECT_EQ(m.settings_overview().expiriation_date().seconds(), 1800000000);
  EXPECT_EQ(m.settings_overview().expiriation_date().nanos(), 5);
  EXPECT_FALSE(convert::ToAPISettings({}, V("1.2.3"), std::nullopt)
                   .settings_overview()
                   .has_expiriation_date());
}

TEST_F(apisettings, GetSettingsAndOverview) {
  const std::string running = version::GetVersion().String();
  Change([](settings::InstalledModeSettings& s) {
    s.ProxyURL = "http://p:3128";
    s.ProxyUsername = "u";
    s.ProxyPassword = "secret-pw";
    s.ProxyEnabled = true;
    s.DiscoveryClientState = "ACTIVE";
    s.CollectAnalytics = false;
    s.CollectCloudLogging = true;
  });
  std::string body = Call("GET", "/settings", "");
  EXPECT_EQ(last_status_, 200) << body;
  EXPECT_EQ(body, Sprintf(R"([null,false,true,["http://p:3128",["u"],true],[%q,true,"99.0.0",null,"Active"]])",
                          running));
  EXPECT_EQ(body.find("secret-pw"), std::string::npos);

  // An empty key is "no credentials" whatever the state says.
  body = Call("GET", "/overview", "");
  EXPECT_EQ(body, Sprintf(R"([2,true,%q,"99.0.0"])", running));
  Change([](settings::InstalledModeSettings& s) { s.SAKey = {'{', '}'}; });
  EXPECT_EQ(Call("GET", "/overview", ""), Sprintf(R"([1,true,%q,"99.0.0"])", running));

  // An absent proxy is answered empty and disabled, the message still there.
  Change([](settings::InstalledModeSettings& s) {
    s.ProxyURL = s.ProxyUsername = s.ProxyPassword = "";
    s.ProxyEnabled = false;
  });
  auto m = srv_->GetSettings(Ctx(), {});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_proxy());
  EXPECT_TRUE(m->proxy().has_credentials());
}

TEST_F(apisettings, FailedLookupIsAWarning) {
  latest_->version = "";
  auto s = srv_->GetSettings(Ctx(), {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings_overview().latest_version(), "");
  EXPECT_FALSE(s->settings_overview().kavet_upgrade_available());
  auto o = srv_->Overview(Ctx(), {});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kavet_latest_version(), "");
  EXPECT_FALSE(o->kavet_upgrade_available());
  auto records = mirror_->Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.message, "Failed to get latest version");
    EXPECT_EQ(r.pairs, (Strings{"error", "Got HTTP status: 404 when calling http://127.0.0.1/latest"}));
  }
}

TEST_F(apisettings, StoreFailures) {
  BreakStore();
  for (const char* path : {"/settings", "/overview"}) {
    std::string body = Call("GET", path, "");
    EXPECT_EQ(last_status_, 500) << path;
    EXPECT_TRUE(body.starts_with("[13,")) << body;
  }
  EXPECT_TRUE(Call("POST", "/settings:proxy", R"([["http://p:3128",["u","pw"],true]])").starts_with("[13,"));
  EXPECT_EQ(restart_->calls, 0);
}

TEST_F(apisettings, SwitchesAreStoredAndApplied) {
  Change([](settings::InstalledModeSettings& s) { s.CollectAnalytics = s.CollectCloudLogging = false; });
  const std::string before = collector_->clientString();
  EXPECT_EQ(Call("POST", "/settings:cloudLogging", "[true]"), "[]");
  EXPECT_TRUE(Row().CollectCloudLogging);
  EXPECT_EQ(updater_->calls, 1);

  EXPECT_EQ(Call("POST", "/settings:analytics", "[true]"), "[]");
  EXPECT_TRUE(Row().CollectAnalytics);
  if (version::IsRelease) {
    EXPECT_NE(collector_->clientString(), before) << "a release build installs a sender";
  }
  EXPECT_EQ(Call("POST", "/settings:analytics", "[]"), "[]");
  EXPECT_FALSE(Row().CollectAnalytics);
  EXPECT_TRUE(Row().CollectCloudLogging) << "the other switch stays";

  // A failed write changes nothing, not even the collector or the log sink.
  BreakWrites();
  const std::string now = collector_->clientString();
  EXPECT_TRUE(Call("POST", "/settings:analytics", "[true]").starts_with("[13,\""));
  EXPECT_TRUE(Call("POST", "/settings:cloudLogging", "[]").starts_with("[13,\""));
  EXPECT_EQ(collector_->clientString(), now);
  EXPECT_EQ(updater_->calls, 1);
  EXPECT_FALSE(Row().CollectAnalytics);
  EXPECT_TRUE(Row().CollectCloudLogging);
}

TEST_F(apisettings, ProxyChecksAndStoring) {
  struct Stored {
    std::string url, user, password;
    bool enabled;
  };
  struct Case {
    const char* name;
    Stored before;
    std::string body;
    std::string want;  // the answer
    Stored after;      // when the answer is []
  } cases[] = {
      {"no proxy at all", {"http://old:1", "u", "pw", true}, "[]", "[]", {"", "", "", false}},
      {"disabled and empty", {"http://old:1", "u", "pw", true}, "[[]]", "[]", {"", "", "", false}},
      {"disabled with a user only", {}, R"([["",["u"]]])",
       "[3,\"'URL' is a required field\"]", {}},
      {"disabled with user and password", {}, R"([["",["u","pw"]]])",
       "[3,\"'URL' is a required field\"]", {}},
      {"enabled without URL", {}, R"([["",["u",""],true]])",
       "[3,\"'URL' is a required field\"]", {}},
      {"password without user", {}, R"([["http://p:3128",["","pw"],true]])",
       R"([3,"the \"User\" is required if the \"Password\" is provided."])", {}},
      {"user without password, none stored", {}, R"([["http://p:3128",["u"],true]])",
       R"([3,"the \"Password\" is required if the \"User\" is provided."])", {}},
      {"another user without password", {"http://p:3128", "u", "pw", true},
       R"([["http://p:3128",["v"],true]])",
       R"([3,"the \"Password\" is required if the \"User\" is provided."])", {}},
      {"the stored user keeps the stored password", {"http://p:3128", "u", "pw", true},
       R"([["http://q:8080",["u",""],true]])", "[]", {"http://q:8080", "u", "pw", true}},
      {"a new password replaces it", {"http://p:3128", "u", "pw", true},
       R"([["http://p:3128",["u","pw2"],true]])", "[]", {"http://p:3128", "u", "pw2", true}},
      {"stored unchanged, blanks and all", {}, R"([[" http://p:3128 ",[" u","pw "],false]])", "[]",
       {" http://p:3128 ", " u", "pw ", false}},
      {"a disabled proxy with a URL", {}, R"([["http://p:3128"]])", "[]",
       {"http://p:3128", "", "", false}},
  };
  int restarts = 0;
  for (const Case& c : cases) {
    Change([&](settings::InstalledModeSettings& s) {
      s.ProxyURL = c.before.url;
      s.ProxyUsername = c.before.user;
      s.ProxyPassword = c.before.password;
      s.ProxyEnabled = c.before.enabled;
    });
    EXPECT_EQ(Call("POST", "/settings:proxy", c.body), c.want) << c.name;
    const settings::InstalledModeSettings s = Row();
    const Stored want = c.want == "[]" ? c.after : c.before;
    EXPECT_EQ(s.ProxyURL, want.url) << c.name;
    EXPECT_EQ(s.ProxyUsername, want.user) << c.name;
    EXPECT_EQ(s.ProxyPassword, want.password) << c.name;
    EXPECT_EQ(s.ProxyEnabled, want.enabled) << c.name;
    if (c.want == "[]") ++restarts;
    EXPECT_TRUE(restart_->WaitFor(restarts)) << c.name;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(restart_->calls, restarts) << "only stored changes restart";
  int lines = 0;
  for (const std::string& m : LogMessages()) {
    lines += m == "Restarting service due to proxy settings change" ? 1 : 0;
  }
  EXPECT_EQ(lines, restarts);
}

TEST_F(apisettings, ProxyStoreFailureAndRestartFailure) {
  BreakWrites();
  EXPECT_TRUE(Call("POST", "/settings:proxy", R"([["http://p:3128",["u","pw"],true]])")
                  .starts_with("[13,\""));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(restart_->calls, 0);
  Exec("DROP TRIGGER settings_down");

  restart_->err = NewError("stopping: database is busy");
  EXPECT_EQ(Call("POST", "/settings:proxy", R"([["http://p:3128",["u","pw"],true]])"), "[]");
  ASSERT_TRUE(restart_->WaitFor(1));
  for (int i = 0; i < 100 && LogMessages().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto records = mirror_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "Restart service");
  EXPECT_EQ(records[1].pairs, (Strings{"error", "stopping: database is busy"}));
  EXPECT_EQ(Row().ProxyPassword, "pw") << "the proxy stays stored";
}

TEST_F(apisettings, ResetChangesNothing) {
  Change([](settings::InstalledModeSettings& s) {
    s.SAKey = {'k'};
    s.DisplayName = "demo";
  });
  const std::string before = *ToJSON(Row());
  EXPECT_EQ(Call("POST", "/settings:resetClient", "[]"), "[]");
  EXPECT_EQ(*ToJSON(Row()), before);
}

TEST_F(apisettings, TestConnection) {
  EXPECT_EQ(Call("POST", "/testConnectionToTRV", "[]"), "[true]");
  EXPECT_EQ(trv_->calls, Strings{"probe none"}) << "no credentials";
  EXPECT_EQ(hldn_->calls, Strings{"probe none"});
  EXPECT_EQ(iam_->calls, Strings{"probe none"});

  hldn_->connectivity = NewError("Could not reach http://127.0.0.1:1/holdane/$discovery/rest, status code is: 404");
  iam_->connectivity = NewError("Could not reach http://127.0.0.1:1/iam/$discovery/rest, status code is: 404");
  auto r = srv_->TestConnectionToTRV(Ctx(), {});
  ASSERT_TRUE(r) << "never an error";
  EXPECT_FALSE(r->successful());
  const std::string& m = r->error_message();
  const bool holdane = m == "connectivity check failed when calling \"Holdane client\": " +
                                hldn_->connectivity.Message();
  const bool iam = m == "connectivity check failed when calling \"Identity and Access "
                        "Management client\": " + iam_->connectivity.Message();
  EXPECT_TRUE(holdane != iam) << m;
}

TEST_F(apisettings, LatestVersionAddressRule) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8099/latest", true},    {"http://localhost/kavet/latest", true},
      {"https://storage.velmora.example/kavet/latest", true},
      {"http://192.0.2.1/latest", false},        {"http://u:p@127.0.0.1/latest", false},
      {"ftp://127.0.0.1/latest", false},         {"127.0.0.1/latest", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(restclient::CheckAddress(c.url)), c.ok) << c.url;
  }
}

}  // namespace
}  // namespace kavet::api
