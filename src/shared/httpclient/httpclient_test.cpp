#include "shared/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include "shared/httpclient/test_server.h"

namespace kavet::httpclient {
namespace {

TEST(HttpClientTest, GetsTheBodyAndStatus) {
  TestServer srv;
  srv.Respond(200, "6.4.0");
  auto resp = DefaultClient().Do(Background(), {"GET", srv.URL("/kavet/latest"), {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "6.4.0");
  EXPECT_EQ(srv.LastTarget(), "/kavet/latest");

  srv.Respond(404, "nope");
  resp = DefaultClient().Do(Background(), {"GET", srv.URL("/x"), {}, ""});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 404);
}

TEST(HttpClientTest, ContextEndsTheTransfer) {
  TestServer srv;
  srv.Respond(200, "late", std::chrono::milliseconds(700));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto resp = DefaultClient().Do(ctx, {"GET", srv.URL("/slow"), {}, ""});
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(IsErr(resp.error(), ErrDeadlineExceeded())) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv.URL("/slow") + "\": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(650));

  auto [done, cancel2] = WithCancel(Background());
  cancel2();
  auto refused = DefaultClient().Do(done, {"GET", srv.URL("/"), {}, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsErr(refused.error(), ErrCanceled()));
}

TEST(HttpClientTest, RefusesBadRequests) {
  EXPECT_FALSE(ValidateRequest({"GET", "not a url", {}, ""}).has_value());
  EXPECT_FALSE(ValidateRequest({"GET", "ftp://127.0.0.1/x", {}, ""}).has_value());
  EXPECT_FALSE(ValidateRequest({"BREW", "http://127.0.0.1/", {}, ""}).has_value());
  EXPECT_TRUE(ValidateRequest({"GET", "https://127.0.0.1/", {}, ""}).has_value());
}

TEST(HttpClientTest, ProxySettingIsProcessWide) {
  ProxySettings before = CurrentProxy();
  SetHTTPSProxy("http://proxy.invalid:3128");
  EXPECT_EQ(CurrentProxy().https_proxy, "http://proxy.invalid:3128");
  // Loopback is never proxied, so this still reaches the server.
  TestServer srv;
  srv.Respond(200, "ok");
  SetHTTPSProxy(before.https_proxy);
  auto resp = DefaultClient().Do(Background(), {"GET", srv.URL("/"), {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
}

}  // namespace
}  // namespace kavet::httpclient
