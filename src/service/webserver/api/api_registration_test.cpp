// Registration with Trevanta and the permission checks over a real store, with fake cloud
// clients that record every call and its authentication.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdlib>

#include "service/webserver/api/settings_fixture_test.h"

namespace kavet::api {
namespace {

using Strings = std::vector<std::string>;

// A valid uploaded key. Its private_key field is the text the log check below searches for.
constexpr char kKey[] = R"({"type":"service_account","client_email":"sa@p1.iam.velmora.internal","private_key":"k"})";

// Keys are sent base64 encoded in request bodies.
std::string B64(std::string_view s) { return Base64Encode(s); }

class apiregistration : public testing::SettingsTest {
 protected:
  // Posts to the register route with the body [base64 key, project, name, token], using project p1
  // and token T0. Returns the answer body.
  std::string Register(const std::string& key = kKey, const std::string& name = "demo") {
    return Call("POST", "/registerDiscoveryClient",
                Sprintf("[%q,\"p1\",%q,\"T0\"]", B64(key), name));
  }
  // Returns the stored key as text.
  std::string StoredKey() {
    const Bytes k = Row().SAKey;
    return std::string(k.begin(), k.end());
  }
  // Writes a complete stored registration in region r1 with ID kavet-app-7, so a test can start
  // from a registered state. The state defaults to ACTIVE.
  void Registered(const std::string& state = "ACTIVE") {
    Change([&](settings::InstalledModeSettings& s) {
      s.SAKey = Bytes(kKey, kKey + sizeof kKey - 1);
      s.ExportProject = "p1";
      s.DisplayName = "demo";
      s.TRVSourcePath = "projects/p1/locations/r1/sources/kavet-app-7";
      s.TRVDiscoveryClientPath = "projects/p1/locations/r1/discoveryClients/kavet-app-7";
      s.TenantProjectID = "tenant-1";
      s.DiscoveryClientState = state;
    });
  }
};

// Covers every explicit mapping, both ends of the 4xx and 5xx ranges, and statuses outside both
// ranges.
TEST_F(apiregistration, HTTPStatusToCode) {
  const std::pair<int, StatusCode> cases[] = {
      {400, StatusCode::kInvalidArgument},    {401, StatusCode::kUnauthenticated},
      {403, StatusCode::kPermissionDenied},   {404, StatusCode::kNotFound},
      {409, StatusCode::kAborted},            {416, StatusCode::kOutOfRange},
      {429, StatusCode::kResourceExhausted},  {501, StatusCode::kUnimplemented},
      {503, StatusCode::kUnavailable},        {504, StatusCode::kDeadlineExceeded},
      {402, StatusCode::kFailedPrecondition}, {499, StatusCode::kFailedPrecondition},
      {500, StatusCode::kInternal},           {502, StatusCode::kInternal},
      {599, StatusCode::kInternal},           {302, StatusCode::kUnknown},
      {600, StatusCode::kUnknown},            {200, StatusCode::kUnknown},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(CodeForHTTPStatus(status), code) << status;
}

TEST_F(apiregistration, RegisterWithAnUploadedKey) {
  // "[]" is the empty success answer.
  EXPECT_EQ(Register(), "[]");
  const settings::InstalledModeSettings s = Row();
  EXPECT_EQ(std::string(s.SAKey.begin(), s.SAKey.end()), kKey);
  EXPECT_EQ(s.DiscoveryClientState, "ACTIVE");
  EXPECT_EQ(s.ExportProject, "p1");
  EXPECT_EQ(s.DisplayName, "demo");
  std::string id;
  // Captures the ID from the stored source path. The location region-1 comes from the fake
  // project, which is read with the user's token.
  ASSERT_TRUE(RE2::FullMatch(s.TRVSourcePath,
                             "projects/p1/locations/region-1/sources/(kavet-app-[0-9]{1,20})", &id))
      << s.TRVSourcePath;
  EXPECT_EQ(s.TRVDiscoveryClientPath, "projects/p1/locations/region-1/discoveryClients/" + id);
  // The key tests its own permissions; everything else runs with the user's token.
  EXPECT_EQ(hldn_->calls, (Strings{"testIamPermissions p1 key", "getProject p1 token:T0"}));
  // The source is created first, then the discovery client, both under the same ID and with the
  // user's token.
  EXPECT_EQ(trv_->calls,
            (Strings{"createSource projects/p1/locations/region-1/" + id + " token:T0",
                     "createDC projects/p1/locations/region-1/" + id + " token:T0"}));
  ASSERT_EQ(trv_->created.size(), 1u);
  // The discovery client runs as the key's account.
  EXPECT_EQ(trv_->created[0].ServiceAccount, "sa@p1.iam.velmora.internal");
  // Exactly one log refresh, and the analytics mode is online.
  EXPECT_EQ(updater_->calls, 1);
  EXPECT_EQ(collector_->contextParams().Mode, "online");
  // Neither the token nor the key reached the log.
  for (const auto& r : mirror_->Records()) {
    for (const std::string& p : r.pairs) {
      EXPECT_EQ(p.find("private_key"), std::string::npos) << r.message;
      EXPECT_NE(p, "T0") << r.message;
    }
  }

  // A second registration replaces the first under a new ID.
  EXPECT_EQ(Register(kKey, "demo2"), "[]");
  // The row now holds the second name and a new path.
  EXPECT_EQ(Row().DisplayName, "demo2");
  EXPECT_NE(Row().TRVSourcePath, s.TRVSourcePath);
}

// When TRV_REGION is set, the location comes from it and the project is not read. The variable is
// unset right after the call so later tests read the project again.
TEST_F(apiregistration, RegionFromTheEnvironment) {
  ::setenv("TRV_REGION", "r1", 1);
  EXPECT_EQ(Register(), "[]");
  ::unsetenv("TRV_REGION");
  EXPECT_EQ(hldn_->calls, Strings{"testIamPermissions p1 key"}) << "the project is not read";
  EXPECT_TRUE(Row().TRVSourcePath.starts_with("projects/p1/locations/r1/sources/kavet-app-"));
}

TEST_F(apiregistration, DisplayNameLimit) {
  std::string twoByte;
  // 32 copies of a two-byte UTF-8 character make 64 bytes. That is one byte over the limit, though
  // only 32 characters.
  for (int i = 0; i < 32; ++i) twoByte += "\xc3\xa9";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{std::string(63, 'x'), true}, {std::string(64, 'x'), false}, {twoByte, false},
               {"", true}};
  for (const Case& c : cases) {
    // Cleared each round so the check below sees only this round's calls.
    hldn_->calls.clear();
    const std::string got = Register(kKey, c.name);
    if (c.ok) {
      EXPECT_EQ(got, "[]") << c.name.size();
      continue;
    }
    // A refused answer is [code, message], carrying the code InvalidArgument produces.
    EXPECT_EQ(got, Sprintf("[3,%q]", Sprintf("discovery client display name %q is too long (max "
                                             "length is 63)",
                                             c.name)));
    EXPECT_TRUE(hldn_->calls.empty()) << "the key is not looked at";
    // The create-account route gives the same refusal before any IAM call.
    const std::string sa = Call("POST", "/createSAAndRegisterDiscoveryClient",
                                Sprintf("[\"p1\",%q,\"T0\"]", c.name));
    EXPECT_EQ(sa, got);
    EXPECT_TRUE(iam_->calls.empty());
  }
}

// Each refused case must leave the stored row unchanged and the log settings unrefreshed.
TEST_F(apiregistration, RefusedRegistrationsStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(apiregistration&)> setup;
    std::string key;
    std::string want;  // the answer, or a regular expression when it starts with "~"
    // The route's HTTP status: 400 for InvalidArgument, 500 for the plain errors.
    int httpStatus;
  } cases[] = {
      {"key lacks permissions",
       [](apiregistration& t) {
         // Set in one order; the expected answer lists them in the other order.
         t.hldn_->missing = {"trevanta.discoveryClients.get", "trevanta.assets.reportFrames"};
       },
       kKey,
       R"([3,"provided saKey is missing permissions [trevanta.assets.reportFrames trevanta.discoveryClients.get] - consider assigning it the roles [roles/trevanta.discoveryClient]"])",
       400},
      {"key's permission test fails", [](apiregistration& t) { t.hldn_->testCode = 403; }, kKey,
       R"([2,"failed in check of service account key permissions: api error 403: permission test refused"])",
       500},
      {"key without client_email", nullptr, R"({"type":"service_account"})",
       R"([3,"field client_email missing from service account key"])", 400},
      {"client_email not a text", nullptr, R"({"client_email":7})",
       R"([3,"field client_email in service account key is not a string"])", 400},
      {"no region", [](apiregistration& t) { t.hldn_->labels.clear(); }, kKey,
       R"([2,"failed to get TRV location: please configure the region in https://console.velmora.example/migration/onboarding?project=p1"])",
       500},
      {"source refused", [](apiregistration& t) { t.trv_->createCode = 409; }, kKey,
       R"([2,"failed to create TRV source: api error 409: source refused"])", 500},
  };
  for (const Case& c : cases) {
    // Each case runs on a fresh fixture, so one case's setup does not leak into the next.
    SetUp();
    if (c.setup) c.setup(*this);
    // A snapshot of the row before the call, compared after it.
    const std::string before = *ToJSON(Row());
    EXPECT_EQ(Register(c.key), c.want) << c.name;
    EXPECT_EQ(last_status_, c.httpStatus) << c.name;
    EXPECT_EQ(*ToJSON(Row()), before) << c.name;
    EXPECT_EQ(updater_->calls, 0) << c.name;
    TearDown();
  }
}

// The cloud records made by the new registration remain. The row keeps the former path, and
// neither the log settings nor the analytics mode change.
TEST_F(apiregistration, AStoreFailureAfterTheCloudStepsKeepsTheFormerRegistration) {
  // The former registration is written before writes are broken.
  Registered();
  BreakWrites();
  const std::string got = Register();
  EXPECT_TRUE(got.starts_with("[2,\"")) << got;
  EXPECT_EQ(trv_->created.size(), 1u) << "the cloud records stay";
  EXPECT_EQ(Row().TRVSourcePath, "projects/p1/locations/r1/sources/kavet-app-7");
  EXPECT_EQ(updater_->calls, 0);
  EXPECT_EQ(collector_->contextParams().Mode, "");
}

TEST_F(apiregistration, ExtractSAName) {
  struct Case {
    const char* key;
    const char* want;  // the e-mail or the error
  } cases[] = {
      {R"({"client_email":"a@b"})", "a@b"},
      {R"({"client_email":"not an address"})", "not an address"},
      {R"({"client_email":"a@b","client_email":"c@d"})", "c@d"},
      {"null", "field client_email missing from service account key"},
      {R"({"Client_Email":"a@b"})", "field client_email missing from service account key"},
      {R"({"client_email":null})", "field client_email in service account key is not a string"},
      {"[]", "failed to unmarshal service account key: json: cannot unmarshal array into Go "
             "value of type map[string]interface {}"},
      {"not json", "failed to unmarshal service account key: invalid character 'o' in literal "
                   "null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    // Calls the static parser directly, without a request.
    auto got = Server::extractSAName(Background(), c.key);
    // A case passes when the e-mail or the error text equals want. A duplicated field gives the
    // last value. A differently cased name counts as missing. A null document is reported as
    // missing client_email.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.key;
  }
}

TEST_F(apiregistration, CreateSAAndRegister) {
  EXPECT_EQ(Call("POST", "/createSAAndRegisterDiscoveryClient", R"(["p1","demo2","T0"])"), "[]");
  ASSERT_EQ(iam_->accounts.size(), 1u);
  const std::string email = iam_->accounts[0].AccountId + "@p1.iam.velmora.internal";
  // The account and its key are both created with the user's token.
  EXPECT_EQ(iam_->calls, (Strings{"createServiceAccount token:T0", "createKey token:T0"}));
  ASSERT_EQ(hldn_->written.size(), 1u);
  // The written policy binds the discovery client role to the new account.
  EXPECT_EQ(hldn_->written[0].Bindings[0].Role, "roles/trevanta.discoveryClient");
  EXPECT_EQ(hldn_->written[0].Bindings[0].Members, Strings{"serviceAccount:" + email});
  // The created key is not tested for permissions.
  EXPECT_TRUE(hldn_->asked.empty()) << "the new key is not tested";
  const settings::InstalledModeSettings s = Row();
  // The fake key holds only the account's client_email.
  EXPECT_EQ(std::string(s.SAKey.begin(), s.SAKey.end()), "{\"client_email\":\"" + email + "\"}");
  EXPECT_EQ(s.DisplayName, "demo2");
  ASSERT_EQ(trv_->created.size(), 1u);
  EXPECT_EQ(trv_->created[0].ServiceAccount, email);

  // A failure of the account is passed on; nothing more happens.
  iam_->createCode = 403;
  // When account creation is refused, its error text is the answer and no discovery client is
  // created.
  EXPECT_EQ(Call("POST", "/createSAAndRegisterDiscoveryClient", R"(["p1","demo3","T0"])"),
            R"([2,"creating service account: api error 403: account refused"])");
  EXPECT_EQ(trv_->created.size(), 1u);
}

TEST_F(apiregistration, CheckPermissions) {
  // One missing set feeds all three checks, and each reports only permissions from its own list.
  // Here the registration check reports one permission, the key update check none and the key
  // creation check two.
  hldn_->missing = {"trevanta.sources.create", "holdane.projects.getIamPolicy",
                    "holdane.projects.setIamPolicy"};
  auto r = srv_->CheckPermissions(Ctx(), [] {
    CheckPermissionsRequest q;
    q.set_access_token("T0");
    q.set_project("p1");
    return q;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(Strings(r->missing_registration_perms().begin(), r->missing_registration_perms().end()),
            Strings{"trevanta.sources.create"});
  EXPECT_EQ(Strings(r->suggested_registration_roles().begin(), r->suggested_registration_roles().end()),
            Strings{"roles/trevanta.discoveryClientRegistrator"});
  EXPECT_TRUE(r->missing_update_sakey_perms().empty());
  EXPECT_TRUE(r->suggested_update_sakey_roles().empty());
  EXPECT_EQ(Strings(r->missing_sakey_creation_perms().begin(), r->missing_sakey_creation_perms().end()),
            (Strings{"holdane.projects.getIamPolicy", "holdane.projects.setIamPolicy"}));
  EXPECT_EQ(Strings(r->suggested_sakey_creation_roles().begin(),
                    r->suggested_sakey_creation_roles().end()),
            Strings{"roles/holdane.projectIamAdmin"});
  // Three permission tests, each with the user's token.
  EXPECT_EQ(hldn_->calls, (Strings(3, "testIamPermissions p1 token:T0")));

  // A refused test fails the whole call with a plain error, with no partial answer.
  hldn_->testCode = 403;
  EXPECT_EQ(Call("POST", "/checkPermissions", R"(["T0","p1"])"),
            R"([2,"api error 403: permission test refused"])");
}

TEST_F(apiregistration, CheckSAPermissions) {
  hldn_->missing = {"trevanta.discoveryClients.sendHeartbeat"};
  // The answer is [missing permissions, suggested roles].
  EXPECT_EQ(Call("POST", "/checkSAPermissions", Sprintf("[%q,\"p1\"]", B64(kKey))),
            R"([["trevanta.discoveryClients.sendHeartbeat"],["roles/trevanta.discoveryClient"]])");
  // Only the key authenticates this test.
  EXPECT_EQ(hldn_->calls, Strings{"testIamPermissions p1 key"});

  struct Case {
    int cloudStatus;
    int wantHTTP;
    std::string want;
  } cases[] = {
      {403, 403, R"([7,"api error 403: permission test refused"])"},
      {401, 401, R"([16,"api error 401: permission test refused"])"},
      {500, 500, R"([13,"api error 500: permission test refused"])"},
      {429, 429, R"([8,"api error 429: permission test refused"])"},
  };
  // The HTTP status follows the cloud's status. The body code is what CodeForHTTPStatus gives for
  // it.
  for (const Case& c : cases) {
    hldn_->testCode = c.cloudStatus;
    EXPECT_EQ(Call("POST", "/checkSAPermissions", Sprintf("[%q,\"p1\"]", B64(kKey))), c.want);
    EXPECT_EQ(last_status_, c.wantHTTP);
    if (c.cloudStatus == 401) {
      // A 401 answer also carries the message in a WWW-Authenticate header.
      EXPECT_EQ(last_header_.Get("WWW-Authenticate"), "api error 401: permission test refused");
    }
  }
}

// Neither update route works without a stored key. Both answer FailedPrecondition with HTTP 400,
// and no cloud call of any kind is made.
TEST_F(apiregistration, UpdateNeedsARegistration) {
  for (const char* path : {"/updateDiscoveryClient", "/createSAAndUpdateDiscoveryClient"}) {
    const std::string body = std::string(path) == "/updateDiscoveryClient"
                                 ? Sprintf("[%q,\"T0\"]", B64(kKey))
                                 : std::string(R"(["T0"])");
    EXPECT_EQ(Call("POST", path, body), R"([9,"discovery client has not been registered"])");
    EXPECT_EQ(last_status_, 400);
  }
  EXPECT_TRUE(hldn_->calls.empty());
  EXPECT_TRUE(iam_->calls.empty());
  EXPECT_TRUE(trv_->calls.empty());
}

TEST_F(apiregistration, UpdatePutsTheNewAccountOnTheRegistration) {
  Registered("DELETED");  // still registered: the key is stored
  // The mode is set to offline first, to show that the update leaves it alone.
  collector_->SetMode("offline");
  const std::string newKey = R"({"client_email":"sa2@p1.iam.velmora.internal"})";
  EXPECT_EQ(Call("POST", "/updateDiscoveryClient", Sprintf("[%q,\"T0\"]", B64(newKey))), "[]");
  EXPECT_EQ(trv_->calls,
            Strings{"updateDC projects/p1/locations/r1/discoveryClients/kavet-app-7 token:T0"});
  // Only the service account field is named in the mask.
  EXPECT_EQ(trv_->updateMasks, Strings{"service_account"});
  EXPECT_EQ(trv_->updated[0].ServiceAccount, "sa2@p1.iam.velmora.internal");
  EXPECT_EQ(trv_->updated[0].DisplayName, "") << "only the service account is set";
  const settings::InstalledModeSettings s = Row();
  EXPECT_EQ(std::string(s.SAKey.begin(), s.SAKey.end()), newKey);
  // The state and display name stay as they were before the update.
  EXPECT_EQ(s.DiscoveryClientState, "DELETED");
  EXPECT_EQ(s.DisplayName, "demo");
  EXPECT_EQ(updater_->calls, 1);
  EXPECT_EQ(collector_->contextParams().Mode, "offline") << "an update leaves the mode";

  // The operation's error is the answer, and the key stays.
  trevanta::Status opErr;
  // The operation ends with this status; its code and message become the answer.
  opErr.Code = 9;
  opErr.Message = "service account not usable";
  trv_->updateOpError = opErr;
  EXPECT_EQ(Call("POST", "/updateDiscoveryClient", Sprintf("[%q,\"T0\"]", B64(kKey))),
            R"([9,"service account not usable"])");
  // The failed update leaves in place the key stored by the first update.
  EXPECT_EQ(StoredKey(), newKey);
}

TEST_F(apiregistration, CreateSAAndUpdate) {
  Registered("EXPIRED");
  EXPECT_EQ(Call("POST", "/createSAAndUpdateDiscoveryClient", R"(["T0"])"), "[]");
  ASSERT_EQ(iam_->accounts.size(), 1u);
  // The account is created in the stored project.
  EXPECT_EQ(iam_->parents[0], "projects/p1");
  // Its display name is the stored name "demo" with "kavet-" in front.
  EXPECT_EQ(iam_->accounts[0].ServiceAccount_.DisplayName, "kavet-demo");
  const std::string email = iam_->accounts[0].AccountId + "@p1.iam.velmora.internal";
  EXPECT_EQ(trv_->updated[0].ServiceAccount, email);
  EXPECT_EQ(StoredKey(),
            "{\"client_email\":\"" + email + "\"}");
}

TEST_F(apiregistration, Unregister) {
  // Not registered: nothing changes.
  Change([](settings::InstalledModeSettings& s) { s.DiscoveryClientState = "ACTIVE"; });
  // A state with no key is not a registration, so the row stays exactly the same.
  const std::string before = *ToJSON(Row());
  EXPECT_EQ(Call("POST", "/unregisterDiscoveryClient", "[]"), "[]");
  EXPECT_EQ(*ToJSON(Row()), before);
  EXPECT_EQ(updater_->calls, 0);

  Registered("EXPIRED");
  Change([](settings::InstalledModeSettings& s) {
    // Settings outside the registration, set here to show they survive unregistering.
    s.CollectAnalytics = s.CollectCloudLogging = s.ProxyEnabled = true;
    s.ProxyURL = "http://p:3128";
    s.ExpireTime = Time::FromUnix(1800000000, 0);
  });
  // The client ID is not a registration field, so it must survive unregistering.
  const std::string id = Row().DiscoveryClientID;
  EXPECT_EQ(Call("POST", "/unregisterDiscoveryClient", "[]"), "[]");
  const settings::InstalledModeSettings s = Row();
  EXPECT_TRUE(s.SAKey.empty());
  EXPECT_EQ(s.DiscoveryClientState, "OFFLINE");
  // Every registration text is empty after unregistering.
  EXPECT_EQ(s.ExportProject + s.DisplayName + s.TRVSourcePath + s.TRVDiscoveryClientPath +
                s.TenantProjectID,
            "");
  EXPECT_EQ(s.DiscoveryClientID, id);
  EXPECT_TRUE(s.CollectAnalytics && s.CollectCloudLogging && s.ProxyEnabled);
  EXPECT_EQ(s.ProxyURL, "http://p:3128");
  ASSERT_TRUE(s.ExpireTime);
  EXPECT_EQ(s.ExpireTime->Unix(), 1800000000);
  EXPECT_EQ(collector_->contextParams().Mode, "offline");
  EXPECT_EQ(updater_->calls, 1);
  EXPECT_TRUE(trv_->calls.empty()) << "nothing is asked of Trevanta";
}

}  // namespace
}  // namespace kavet::api
