/*
 * Exercises the shared HTTP client against the in-process TestServer: status and body passing
 * through, per-path handlers that read request headers, context deadlines and cancellation,
 * request validation, the process-wide proxy setting, and per-client options for cookies, a body
 * cap and an explicit proxy. Each test starts its own TestServer on a loopback port, so tests
 * share no server state. The proxy tests change process-wide settings and the environment, and
 * restore them before any ASSERT can return early.
 */
#include "shared/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/httpclient/test_server.h"

namespace kavet::httpclient {
namespace {

TEST(HttpClientTest, GetsTheBodyAndStatus) {
  TestServer srv;
  srv.Respond(200, "6.4.0");
  // Respond answers every path, so the target is checked only through LastTarget, which keeps the
  // request target exactly as sent.
  auto resp = DefaultClient().Do(Background(), {"GET", srv.URL("/kavet/latest"), {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "6.4.0");
  EXPECT_EQ(srv.LastTarget(), "/kavet/latest");

  // Respond replaces the fallback answer. A 404 is still a delivered reply, so Do returns a value,
  // not an error.
  srv.Respond(404, "nope");
  resp = DefaultClient().Do(Background(), {"GET", srv.URL("/x"), {}, ""});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 404);
}

TEST(TestServerTest, HandlersPerPathWithHeaders) {
  // A token service in the style of a metadata fake: PUT gives a token, GET needs it.
  TestServer srv;
  // This fallback answers every path without a handler. Its extra header pair follows an explicit
  // zero delay.
  srv.Respond(404, "no such path", {}, {{"X-Fallback", "yes"}});
  srv.Handle("/latest/api/token", [](const TestServer::Request& r) {
    // Header matches the name in any case and trims blanks, so the client's " 21600 " value counts
    // as present.
    if (r.Method() != "PUT" || r.Header("x-aws-ec2-metadata-token-ttl-seconds").empty()) {
      return TestServer::Response{400, {}, "bad"};
    }
    return TestServer::Response{200, {{"X-Token-TTL", "21600"}}, "tok-1"};
  });
  srv.Handle("/latest/doc", [](const TestServer::Request& r) {
    if (r.Header("X-aws-ec2-metadata-token") != "tok-1") return TestServer::Response{401, {}, ""};
    return TestServer::Response{200, {}, "{\"region\":\"xx-1\"}"};
  });
  auto& c = DefaultClient();
  // Path drops "?x=1" before the handler lookup, so this request still reaches the token handler.
  auto tok = c.Do(Background(), {"PUT", srv.URL("/latest/api/token?x=1"),
                                 {{"X-aws-ec2-metadata-token-ttl-seconds", " 21600 "}}, ""});
  ASSERT_TRUE(tok.has_value()) << tok.error().Message();
  EXPECT_EQ(tok->status_code, 200);
  EXPECT_EQ(tok->body, "tok-1");
  bool ttl = false;
  // Scans every returned pair, because the reply also carries Content-Length and Connection.
  for (const auto& [k, v] : tok->headers) ttl |= (k == "X-Token-TTL" && v == "21600");
  EXPECT_TRUE(ttl);

  auto doc = c.Do(Background(), {"GET", srv.URL("/latest/doc"), {{"X-aws-ec2-metadata-token", "tok-1"}}, ""});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->status_code, 200);
  EXPECT_EQ(doc->body, "{\"region\":\"xx-1\"}");
  // Without the token header the handler answers 401.
  auto denied = c.Do(Background(), {"GET", srv.URL("/latest/doc"), {}, ""});
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->status_code, 401);
  auto other = c.Do(Background(), {"GET", srv.URL("/elsewhere"), {}, ""});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status_code, 404);
  EXPECT_EQ(other->body, "no such path");
  // Four requests: the token, the document, the denied document and the fallback path.
  EXPECT_EQ(srv.Captured().size(), 4u);
}

TEST(HttpClientTest, ContextEndsTheTransfer) {
  TestServer srv;
  // The server sleeps 700 ms before it answers, well past the 100 ms deadline.
  srv.Respond(200, "late", std::chrono::milliseconds(700));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto resp = DefaultClient().Do(ctx, {"GET", srv.URL("/slow"), {}, ""});
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(IsErr(resp.error(), ErrDeadlineExceeded())) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "Get \"" + srv.URL("/slow") + "\": context deadline exceeded");
  // Under 650 ms shows the transfer ended at the deadline and did not wait out the server's 700 ms
  // delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(650));

  auto [done, cancel2] = WithCancel(Background());
  // The context is already canceled before Do is called, so the call ends with ErrCanceled.
  cancel2();
  auto refused = DefaultClient().Do(done, {"GET", srv.URL("/"), {}, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsErr(refused.error(), ErrCanceled()));
}

TEST(HttpClientTest, RefusesBadRequests) {
  // These are refused: an unparsable URL, a scheme other than http or https, and an unknown
  // method.
  EXPECT_FALSE(ValidateRequest({"GET", "not a url", {}, ""}).has_value());
  EXPECT_FALSE(ValidateRequest({"GET", "ftp://127.0.0.1/x", {}, ""}).has_value());
  EXPECT_FALSE(ValidateRequest({"BREW", "http://127.0.0.1/", {}, ""}).has_value());
  EXPECT_TRUE(ValidateRequest({"GET", "https://127.0.0.1/", {}, ""}).has_value());
}

TEST(HttpClientTest, ProxySettingIsProcessWide) {
  ProxySettings before = CurrentProxy();
  // The host is under .invalid, so a request actually sent through this proxy could not connect.
  SetHTTPSProxy("http://proxy.invalid:3128");
  EXPECT_EQ(CurrentProxy().https_proxy, "http://proxy.invalid:3128");
  // Loopback is never proxied, so this still reaches the server.
  TestServer srv;
  srv.Respond(200, "ok");
  // Restored before Do, so the request below runs under the process's earlier setting.
  SetHTTPSProxy(before.https_proxy);
  auto resp = DefaultClient().Do(Background(), {"GET", srv.URL("/"), {}, ""});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
}

// Each helper returns default ClientOptions with one field changed.
ClientOptions WithCookies() {
  ClientOptions o;
  o.cookies = true;
  return o;
}
ClientOptions WithCap(size_t cap) {
  ClientOptions o;
  o.max_body_bytes = cap;
  return o;
}
ClientOptions WithProxy(std::string proxy) {
  ClientOptions o;
  o.proxy = std::move(proxy);
  return o;
}

TEST(HttpClientOptionsTest, CookiesAreKeptPerClient) {
  TestServer srv;
  // The cookie value is quoted. The /next handler echoes the Cookie header as its body, so the
  // test sees what each client sent.
  srv.Handle("/login", [](const TestServer::Request&) {
    return TestServer::Response{200, {{"Set-Cookie", "vmware_soap_session=\"s-1\"; Path=/; HttpOnly"}}, ""};
  });
  srv.Handle("/next", [](const TestServer::Request& r) {
    return TestServer::Response{200, {}, r.Header("Cookie")};
  });
  auto c = NewClient(WithCookies());
  ASSERT_TRUE(c->Do(Background(), {"POST", srv.URL("/login"), {}, "x"}).has_value());
  auto next = c->Do(Background(), {"POST", srv.URL("/next"), {}, "x"});
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(next->body, "vmware_soap_session=\"s-1\"");
  // Another client, and the default one, hold no cookies of it.
  auto fresh = NewClient(WithCookies());
  // Neither client has a stored cookie, so Header finds no Cookie and returns "", giving an empty
  // body.
  for (Client* other : {fresh.get(), &DefaultClient()}) {
    auto r = other->Do(Background(), {"POST", srv.URL("/next"), {}, "x"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "");
  }
}

TEST(HttpClientOptionsTest, BodyCap) {
  TestServer srv;
  srv.Respond(200, std::string(100, 'a'));
  struct Case {
    size_t cap;
    bool ok;
  };
  // Cap 0 is expected to read the whole body. A cap of exactly 100 fits the 100-byte body, while
  // 99 and 10 are too small and must fail.
  for (Case c : {Case{0, true}, Case{100, true}, Case{99, false}, Case{10, false}}) {
    // A new client for each case, so each cap is tested on its own.
    auto resp = NewClient(WithCap(c.cap))->Do(Background(), {"GET", srv.URL("/big"), {}, ""});
    ASSERT_EQ(resp.has_value(), c.ok) << c.cap;
    if (c.ok) {
      EXPECT_EQ(resp->body.size(), 100u);
    } else {
      EXPECT_EQ(resp.error().Message(),
                "Get \"" + srv.URL("/big") + "\": response body larger than " +
                    std::to_string(c.cap) + " bytes");
    }
  }
}

TEST(HttpClientOptionsTest, OwnProxyReplacesTheProcessSetting) {
  // The proxy is a test server too: it sees the absolute target of a proxied request.
  TestServer proxy;
  proxy.Respond(200, "via proxy");
  TestServer srv;
  srv.Respond(200, "direct");
  const std::string target = srv.URL("/x");
  auto via = NewClient(WithProxy(proxy.URL("")))->Do(Background(), {"GET", target, {}, ""});
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->body, "via proxy");
  // A proxied request carries the absolute URL as its target, and LastTarget records it verbatim.
  EXPECT_EQ(proxy.LastTarget(), target);

  // An empty proxy means direct, whatever the process-wide setting says.
  ProxySettings before = CurrentProxy();
  SetHTTPSProxy(proxy.URL(""));
  // An explicit empty proxy overrides the process setting that was just pointed at the proxy.
  auto direct = NewClient(WithProxy(""))->Do(Background(), {"GET", target, {}, ""});
  SetHTTPSProxy(before.https_proxy);
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(direct->body, "direct");
  // Still 1: only the first request in this test went through the proxy.
  EXPECT_EQ(proxy.Requests(), 1);

  // The process's no-proxy hosts are still reached directly.
  const char* old = std::getenv("NO_PROXY");
  std::string saved = old != nullptr ? old : "";
  // InitProxyFromEnvironment re-reads NO_PROXY, so the listed loopback host bypasses even this
  // client's own proxy.
  setenv("NO_PROXY", "127.0.0.1", 1);
  InitProxyFromEnvironment();
  auto listed = NewClient(WithProxy(proxy.URL("")))->Do(Background(), {"GET", target, {}, ""});
  if (old != nullptr) {
    setenv("NO_PROXY", saved.c_str(), 1);
  } else {
    unsetenv("NO_PROXY");
  }
  // Read again after restoring, so later tests see the original no-proxy list.
  InitProxyFromEnvironment();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->body, "direct");
}

}  // namespace
}  // namespace kavet::httpclient
