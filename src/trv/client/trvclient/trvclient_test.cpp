// The Trevanta facade, the retry rule, operation waits and the Holdane region, against a
// loopback server that answers as it is told (statuses the fake cloud peer does not script).
#include <gtest/gtest.h>

#include <chrono>

#include "base/status.h"
#include "shared/httpclient/test_server.h"
#include "shared/restclient/restclient.h"
#include "trv/client/hldnclient/hldnclient.h"
#include "trv/client/trvclient/trvclient.h"
#include "trv/common/apierrors/apierrors.h"

namespace kavet {
namespace {

using namespace std::chrono_literals;

// Options that send every call to the loopback server's root with the fixed access token "T".
request::ClientOptions Opts(const httpclient::TestServer& s) {
  return request::ClientOptions{std::make_shared<auth::AccessToken>("T"), s.URL("/")};
}

// In the 503 case the code inside the error body wins over the HTTP status. A 304 fails with its
// own code and an empty body. A 204 with a non-JSON body and a 200 with "{}" both succeed, each
// carrying the HTTP status and an empty Name.
TEST(TrvClient, ReplyStatuses) {
  httpclient::TestServer s;
  auto c = trvclient::New();
  auto o = Opts(s);
  struct Case {
    int status;
    std::string body;
    int code;  // 0: success
  } cases[] = {
      {503, R"({"error":{"code":400,"message":"bad"}})", 400},
      {304, "", 304},
      {404, R"({"error":{"code":404}})", 404},
      {204, "not json", 0},
      {200, "{}", 0},
  };
  // The reply is rescripted before each call, and only the last request, from the 200 case, is
  // inspected after the loop.
  for (const Case& k : cases) {
    s.Respond(k.status, k.body);
    auto r = c->GetSource(Background(), &o, "projects/p/locations/l/sources/x");
    if (k.code == 0) {
      ASSERT_TRUE(r) << k.status << ": " << r.error().Message();
      EXPECT_EQ(r->HTTPStatusCode, k.status);
      EXPECT_TRUE(r->Name.empty());
    } else {
      ASSERT_FALSE(r) << k.status;
      // As searches the error chain for a restclient::APIError, which every failing case must
      // carry.
      const auto* api = As<restclient::APIError>(r.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Code, k.code);
      if (k.status == 304) {
        EXPECT_TRUE(api->Body.empty());
      }
    }
  }
  auto req = s.Captured().back();
  EXPECT_EQ(req.Path(), "/v1alpha1/projects/p/locations/l/sources/x");
  EXPECT_EQ(req.Header("Authorization"), "Bearer T");
}

TEST(TrvClient, ReplyOverTheCapFails) {
  httpclient::TestServer s;
  // One byte over restclient::kMaxReplyBytes makes even a 200 reply fail, with a message naming
  // the 16777216-byte cap.
  s.Respond(200, std::string(restclient::kMaxReplyBytes + 1, ' '));
  auto o = Opts(s);
  auto r = trvclient::New()->GetOperation(Background(), &o, "projects/p/locations/l/operations/x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("response body larger than 16777216 bytes"), std::string::npos)
      << r.error().Message();
}

TEST(TrvClient, IsRetriable) {
  for (int code : {408, 429, 500, 502, 503, 504}) {
    Error err = restclient::CheckResponse({code, {}, ""});
    // Wrapping with %w checks that IsRetriable finds the APIError inside a chain, not only at its
    // head. Redirects, not-modified and other client errors are final, and so are transport errors
    // and deadlines.
    EXPECT_TRUE(apierrors::IsRetriable(Errorf("wrapped: %w", err))) << code;
  }
  for (int code : {400, 403, 404, 307, 304}) {
    EXPECT_FALSE(apierrors::IsRetriable(restclient::CheckResponse({code, {}, ""}))) << code;
  }
  EXPECT_FALSE(apierrors::IsRetriable(NewError("connection refused")));
  EXPECT_FALSE(apierrors::IsRetriable(ErrDeadlineExceeded()));
}

// An operation that is already done, or one holding an error with code 0, returns at once without
// any request. A done operation with error code 5 maps to kNotFound with the service's message
// after one poll. One that never finishes runs until the 4 s timeout.
TEST(TrvClient, WaitForOperation) {
  httpclient::TestServer s;
  auto c = trvclient::New();
  auto o = Opts(s);
  trevanta::Operation done;
  done.Name = "op";
  done.Done = true;
  auto [op1, e1] = trvclient::WaitForOperation(Background(), &o, *c, done, 5s);
  EXPECT_FALSE(e1);
  trevanta::Operation zero;
  zero.Error = trevanta::Status{};
  auto [op2, e2] = trvclient::WaitForOperation(Background(), &o, *c, zero, 5s);
  EXPECT_FALSE(e2);
  EXPECT_TRUE(s.Captured().empty());

  trevanta::Operation pending;
  pending.Name = "projects/p/locations/l/operations/o1";
  s.Respond(200, R"({"name":"projects/p/locations/l/operations/o1","done":true,"error":{"code":5,"message":"gone"}})");
  auto [op3, e3] = trvclient::WaitForOperation(Background(), &o, *c, pending, 5s);
  ASSERT_TRUE(e3);
  EXPECT_EQ(CodeOf(e3), StatusCode::kNotFound);
  EXPECT_EQ(e3.Message(), "gone");
  EXPECT_EQ(s.Captured().size(), 1u);

  s.Respond(200, R"({"name":"projects/p/locations/l/operations/o1"})");
  const auto start = std::chrono::steady_clock::now();
  auto [op4, e4] = trvclient::WaitForOperation(Background(), &o, *c, pending, 4s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(IsErr(e4, ErrDeadlineExceeded())) << e4.Message();
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 6s);
  auto polls = s.Captured();
  // With gaps starting at 100 ms and growing toward 1 s, four seconds fit roughly 6 to 16 polls;
  // the wide range absorbs scheduling delay.
  EXPECT_GE(polls.size(), 6u);  // 100 ms growing to 1 s over 4 s
  EXPECT_LE(polls.size(), 16u);
}

// The client built for the staging host reports success without sending anything, although the
// server would answer 403. The hldnclient probe goes to "$discovery/rest" under the options'
// address, sends no Authorization header, and reports the 403 as a "Could not reach" error.
TEST(TrvClient, ConnectivityRules) {
  httpclient::TestServer s;
  s.Respond(403, "");
  auto o = Opts(s);
  auto staging = trvclient::NewWithEndpoint("staging-trevanta.sandbox.velmora.example");
  EXPECT_TRUE(staging->CheckConnectivity(Background(), &o));
  EXPECT_TRUE(s.Captured().empty());
  auto h = hldnclient::New();
  Status st = h->CheckConnectivity(Background(), &o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Could not reach " + s.URL("/") + "$discovery/rest, status code is: 403");
  EXPECT_TRUE(s.Captured().back().Header("Authorization").empty());
}

// The region lookup reads the project's region label through "/v1/projects/p7". An empty label
// value is a valid empty region, while a missing label gives LocationNotFoundError with the
// onboarding text for the project.
TEST(HldnClient, TRVLocation) {
  httpclient::TestServer s;
  auto o = Opts(s);
  auto h = hldnclient::New();
  struct Case {
    std::string body;
    std::string region;
    bool notFound;
  } cases[] = {
      {R"({"labels":{"trevanta-store-region":"r2"}})", "r2", false},
      {R"({"labels":{"trevanta-store-region":""}})", "", false},
      {R"({"labels":{"other":"x"}})", "", true},
  };
  // TRV_REGION is cleared first, because a set value answers the lookup without the server; the
  // unchanged request count at the end shows exactly that.
  unsetenv("TRV_REGION");
  for (const Case& k : cases) {
    s.Respond(200, k.body);
    auto r = hldnclient::TRVLocation(Background(), *h, &o, "p7");
    if (k.notFound) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is<hldnclient::LocationNotFoundError>(r.error()));
      EXPECT_EQ(r.error().Message(), "please configure the region in "
                                     "https://console.velmora.example/migration/onboarding?project=p7");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, k.region);
    }
  }
  EXPECT_EQ(s.Captured().back().Path(), "/v1/projects/p7");
  size_t before = s.Captured().size();
  setenv("TRV_REGION", "r9", 1);
  auto r = hldnclient::TRVLocation(Background(), *h, &o, "p7");
  unsetenv("TRV_REGION");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "r9");
  EXPECT_EQ(s.Captured().size(), before);
}

}  // namespace
}  // namespace kavet
