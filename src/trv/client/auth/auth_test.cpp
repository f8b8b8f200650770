// The REST support library's pure parts, the signer, and the call options.
#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.h"
#include "base/json.h"
#include "logging/cloud/shipping/capture_server_test.h"
#include "shared/restclient/restclient.h"
#include "trv/client/auth/auth.h"
#include "trv/client/auth/signer.h"
#include "trv/client/request/request.h"

namespace kavet {
namespace {

using restclient::ClientOption;
using Kind = restclient::ClientOption::Kind;

// Keys come out in sorted order (alt, prettyPrint, source) whatever order they are given in, and a
// slash inside a value is percent-encoded.
TEST(RestClient, QueryAndExpansion) {
  EXPECT_EQ(restclient::EncodeQuery({{"source", {"projects/p/locations/l/sources/s"}},
                                     {"alt", {"json"}},
                                     {"prettyPrint", {"false"}}}),
            "alt=json&prettyPrint=false&source=projects%2Fp%2Flocations%2Fl%2Fsources%2Fs");
  // In a query value a space becomes + and & becomes %26.
  EXPECT_EQ(restclient::EncodeQuery({{"q", {"a b&c"}}}), "q=a+b%26c");
  struct Case {
    const char* tmpl;
    const char* value;
    const char* want;
  } cases[] = {
      {"v1alpha1/{+name}", "projects/p/locations/l/discoveryClients/x",
       "v1alpha1/projects/p/locations/l/discoveryClients/x"},
      {"v1/{+name}/keys", "projects/-/serviceAccounts/sa@p.example",
       "v1/projects/-/serviceAccounts/sa@p.example/keys"},
      {"v1/{+name}", "a b%", "v1/a%20b%25"},
      {"v1/projects/{projectId}", "p/1", "v1/projects/p%2F1"},
  };
  // {+name} keeps slashes, dashes and @ as they are but still encodes a space as %20 and % as %25.
  // Plain {projectId} encodes the slash too, giving p%2F1.
  for (const Case& c : cases) {
    EXPECT_EQ(restclient::Expand(c.tmpl, {{"name", c.value}, {"projectId", c.value}}), c.want)
        << c.tmpl;
  }
}

TEST(RestClient, ErrorCodeRule) {
  struct Case {
    int status;
    const char* body;
    int code;
    const char* message;
  } cases[] = {
      {503, R"({"error":{"code":400,"message":"bad frame","details":[{"a":1}]}})", 400, "bad frame"},
      {404, R"({"error":{"code":0,"message":"gone"}})", 404, "gone"},
      {500, "not json", 500, ""},
      {307, "", 307, ""},
  };
  // The code comes from the body's error.code when that is non-zero, else from the HTTP status:
  // 503 with code 400 gives 400, and 404 with code 0 gives 404. A body that is not JSON, or is
  // empty, leaves the message empty. The raw body and headers are kept, and As must still find the
  // APIError after wrapping with %w.
  for (const Case& c : cases) {
    httpclient::Response r{c.status, {{"X-A", "1"}}, c.body};
    Error err = restclient::CheckResponse(r);
    const auto* api = As<restclient::APIError>(Errorf("wrapped: %w", err));
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->BodyMessage, c.message);
    EXPECT_EQ(api->Body, c.body);
    EXPECT_EQ(api->Header.size(), 1u);
  }
  // A 204 response yields no error.
  EXPECT_FALSE(restclient::CheckResponse({204, {}, ""}));
}

// http is accepted only for the loopback hosts shown, https for any host. Rejected: http to
// another address, another scheme, a missing trailing slash, user info, a missing scheme and the
// empty string.
TEST(RestClient, BaseAddressRule) {
  for (const char* ok : {"https://trevanta.velmora.example/", "http://127.0.0.1:8080/",
                         "http://localhost/x/", "http://[::1]:9/"}) {
    EXPECT_TRUE(restclient::CheckBaseURL(ok)) << ok;
  }
  for (const char* bad : {"http://192.0.2.1/", "ftp://127.0.0.1/", "https://h.example",
                          "https://u:p@h.example/", "127.0.0.1:80/", ""}) {
    EXPECT_FALSE(restclient::CheckBaseURL(bad)) << bad;
  }
  // Origin drops the path and keeps the scheme, host and port.
  EXPECT_EQ(restclient::Origin("http://127.0.0.1:8080/a/b/"), "http://127.0.0.1:8080");
  EXPECT_EQ(restclient::Origin("https://h.example/"), "https://h.example");
}

TEST(Signer, TokenVerifiesWithTheClaims) {
  shippingtest::TestKey key;
  auto signer = auth::Signer::Parse(*key.json);
  ASSERT_TRUE(signer) << signer.error().Message();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 20;
  Result<std::string> jwt;
  // Twenty signatures are timed and the average per token printed; only the last token is checked.
  for (int i = 0; i < kRounds; ++i) jwt = (*signer)->Token("http://127.0.0.1:5", "s1", 1000);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("signing: %.3f ms per token\n", ms / kRounds);
  ASSERT_TRUE(jwt);
  EXPECT_TRUE(key.Verify(*jwt));
  // The first and last dots split the token into header, claims and signature, each decoded as
  // unpadded URL-safe base64.
  size_t d1 = jwt->find('.'), d2 = jwt->rfind('.');
  auto header = Base64Decode(jwt->substr(0, d1), kRawURLEncoding);
  auto claims = Base64Decode(jwt->substr(d1 + 1, d2 - d1 - 1), kRawURLEncoding);
  ASSERT_TRUE(header && claims);
  EXPECT_EQ(std::string(header->begin(), header->end()),
            R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})");
  // exp is iat plus 3600 (1000 + 3600 = 4600); aud and scope are the first two arguments given to
  // Token.
  EXPECT_EQ(std::string(claims->begin(), claims->end()),
            R"({"iss":"sa@tenant.example","sub":"sa@tenant.example","aud":"http://127.0.0.1:5",)"
            R"("iat":1000,"exp":4600,"scope":"s1"})");
}

TEST(Signer, BadKeysNeverQuoted) {
  struct Case {
    std::string json;
    const char* want;
  } cases[] = {
      {"{not json SECRETPEM", "the service-account key is not valid JSON"},
      {R"({"client_email":"a@b"})", "the service-account key lacks client_email or private_key"},
      {R"({"client_email":"a@b","private_key":"SECRETPEM"})",
       "the service-account key holds no RSA private key"},
  };
  // Each message is fixed text and must match exactly, so no part of the key, such as SECRETPEM,
  // can appear in it.
  for (const Case& c : cases) {
    Bytes b(c.json.begin(), c.json.end());
    auto s = auth::Signer::Parse(b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

// Returns whatever r holds, a settings value or an error, on every call.
struct FakeDB : auth::DB {
  Result<settings::InstalledModeSettings> r;
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override { return r; }
};

TEST(Auth, EqualAndFromDB) {
  // c differs from a only in length, and e holds no bytes.
  auth::JSONKey a(Bytes{1, 2, 3}), b(Bytes{1, 2, 3}), c(Bytes{1, 2}), e(Bytes{});
  EXPECT_TRUE(auth::Equal(&a, &b));
  EXPECT_FALSE(auth::Equal(&a, &c));
  EXPECT_FALSE(auth::Equal(&a, nullptr));
  EXPECT_FALSE(auth::Equal(nullptr, &a));
  EXPECT_TRUE(auth::Equal(nullptr, nullptr));
  EXPECT_TRUE(auth::Equal(&e, &e));

  FakeDB db;
  db.r = settings::InstalledModeSettings{};
  // Default settings hold no key. Two rounds show a repeated call gives the same result, and
  // OptionsFromDB reports the same message.
  for (int round = 0; round < 2; ++round) {
    auto k = auth::FromDB(db);
    auto o = request::OptionsFromDB(db);
    ASSERT_FALSE(k);
    ASSERT_FALSE(o);
    EXPECT_EQ(k.error().Message(), "service account key for Trevanta has not yet been provided");
    EXPECT_EQ(o.error().Message(), k.error().Message());
  }
  // With a key stored, the options carry exactly that key as a JSONKey and leave the endpoint
  // empty.
  db.r.value().SAKey = Bytes{'{', '}'};
  auto o = request::OptionsFromDB(db);
  ASSERT_TRUE(o);
  EXPECT_TRUE((*o)->Endpoint.empty());
  auto* key = dynamic_cast<const auth::JSONKey*>((*o)->Auth.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(*key->Key(), (Bytes{'{', '}'}));
  // A failure to read the settings passes through as the same error, with no new text around it.
  Error storeErr = NewError("disk gone");
  db.r = storeErr;
  auto failed = request::OptionsFromDB(db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), storeErr);
}

TEST(Request, OptionLists) {
  const std::vector<std::string> scope = {std::string(restclient::kCloudPlatformScope)};
  struct Case {
    std::shared_ptr<const auth::Authentication> auth;
    std::string endpoint;
    std::vector<Kind> kinds;
  } cases[] = {
      {nullptr, "", {Kind::kScopes}},
      {std::make_shared<auth::AccessToken>("T"), "", {Kind::kTokenSource, Kind::kScopes}},
      {std::make_shared<auth::JSONKey>(Bytes{1}), "h.example",
       {Kind::kCredentialsJSON, Kind::kEndpoint, Kind::kScopes}},
      {std::make_shared<auth::None>(), "h.example",
       {Kind::kWithoutAuthentication, Kind::kEndpoint, Kind::kScopes}},
  };
  // The list holds the authentication option first when there is one (none for null auth), then
  // the endpoint when set, and in every case the scopes last, holding only the cloud platform
  // scope.
  for (const Case& c : cases) {
    request::ClientOptions o{c.auth, c.endpoint};
    auto list = o.VelmoraAPIClientOpts(Background());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ((*list)[i].kind, c.kinds[i]);
    EXPECT_EQ(list->back().scopes, scope);
    if (!c.endpoint.empty()) {
      // The endpoint option sits just before the scopes.
      EXPECT_EQ((*list)[list->size() - 2].text, c.endpoint);
    }
  }
}

}  // namespace
}  // namespace kavet
