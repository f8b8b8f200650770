#include "logging/cloud/shipping/shipping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "base/base64.h"
#include "base/json.h"
#include "logging/cloud/logger/logger.h"
#include "logging/cloud/shipping/capture_server_test.h"
#include "service/housekeeping_testutil_test.h"

namespace kavet::logshipping {
namespace {

using namespace std::chrono_literals;
using shippingtest::CaptureServer;
using shippingtest::Header;
using shippingtest::TestKey;

Entry E(int severity, std::string payload, std::map<std::string, std::string> labels = {}) {
  Entry e;
  e.Severity = severity;
  e.Payload = std::move(payload);
  e.Labels = std::move(labels);
  return e;
}

ClientOptions Opts(std::string endpoint, std::shared_ptr<const Bytes> key = nullptr) {
  ClientOptions o;
  o.endpoint = std::move(endpoint);
  o.credentialsJSON = std::move(key);
  return o;
}

LoggerSettings LS(size_t threshold, Duration delay) {
  LoggerSettings s;
  s.EntryCountThreshold = threshold;
  s.DelayThreshold = delay;
  return s;
}


TEST(ShippingTest, BatchesAndFlushOnClose) {
  CaptureServer srv;
  auto c = Client::New(Background(), "tenant", Opts(srv.Endpoint()));
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Sends());
  Logger* l = (*c)->NewLogger("KAVET-abc", LS(60, 1h));
  for (int i = 0; i < 130; ++i) {
    l->Log(E(i % 2 == 0 ? 200 : 500, "m" + std::to_string(i), {{"k", "v<&>"}}));
  }
  ASSERT_TRUE(srv.WaitRequests(2));
  EXPECT_EQ(srv.Requests().size(), 2u);  // 10 still wait for the delay threshold
  EXPECT_TRUE((*c)->Close());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /v2/entries:write HTTP/1.1")) << reqs[0].head;
  EXPECT_EQ(Header(reqs[0].head, "Content-Type"), "application/json");
  EXPECT_EQ(Header(reqs[0].head, "Authorization"), "");
  size_t total = 0;
  for (const auto& r : reqs) {
    JsonValue v;
    ASSERT_TRUE(FromJSON(r.body, v)) << r.body;
    EXPECT_EQ(v.Find("logName")->Text(), "projects/tenant/logs/KAVET-abc");
    total += v.Find("entries")->Items().size();
  }
  EXPECT_EQ(total, 130u);
  JsonValue first;
  ASSERT_TRUE(FromJSON(reqs[0].body, first));
  const JsonValue& e0 = first.Find("entries")->Items()[0];
  EXPECT_EQ(e0.Find("severity")->Text(), "INFO");
  EXPECT_EQ(e0.Find("textPayload")->Text(), "m0");
  EXPECT_EQ(e0.Find("labels")->Find("k")->Text(), "v<&>");
  EXPECT_EQ(first.Find("entries")->Items()[1].Find("severity")->Text(), "ERROR");
}

TEST(ShippingTest, DelayThresholdSendsSmallBatches) {
  CaptureServer srv;
  auto c = Client::New(Background(), "p", Opts(srv.Endpoint()));
  ASSERT_TRUE(c);
  Logger* l = (*c)->NewLogger("l", LS(60, 20ms));
  l->Log(E(100, "one"));
  ASSERT_TRUE(srv.WaitRequests(1));
  EXPECT_NE(srv.Requests()[0].body.find("\"DEBUG\""), std::string::npos);
}

TEST(ShippingTest, SignedTokenAndNoSecretOnTheWire) {
  CaptureServer srv;
  TestKey key;
  auto c = Client::New(Background(), "p", Opts(srv.Endpoint(), key.json));
  ASSERT_TRUE(c) << c.error().Message();
  Logger* l = (*c)->NewLogger("l", {});
  l->Log(E(200, "hello"));
  l->Log(E(200, "again"));
  ASSERT_TRUE(l->Flush());
  ASSERT_TRUE((*c)->Close());
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  std::string auth = Header(reqs[0].head, "Authorization");
  ASSERT_TRUE(auth.starts_with("Bearer ")) << reqs[0].head;
  std::string jwt = auth.substr(7);
  EXPECT_TRUE(key.Verify(jwt));
  auto claims = Base64Decode(jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1),
                             kRawURLEncoding);
  ASSERT_TRUE(claims);
  std::string claims_text(claims->begin(), claims->end());
  EXPECT_NE(claims_text.find("\"iss\":\"sa@tenant.example\""), std::string::npos) << claims_text;
  EXPECT_NE(claims_text.find("\"aud\":\"http://127.0.0.1\""), std::string::npos) << claims_text;
  // The private key never travels.
  const std::string key_body = key.pem.substr(40, 64);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.head.find(key_body), std::string::npos);
    EXPECT_EQ(r.body.find(key_body), std::string::npos);
    EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(ShippingTest, RefusedSettings) {
  TestKey key;
  auto bad_key = std::make_shared<const Bytes>(Bytes{'{', '"', 'x', '"'});
  std::string not_rsa_text = R"({"client_email":"a@b","private_key":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"})";
  auto not_rsa = std::make_shared<const Bytes>(not_rsa_text.begin(), not_rsa_text.end());
  struct Case {
    ClientOptions opts;
    std::string want;
  } cases[] = {
      {Opts("http://logs.example.com"), "must use https"},
      {Opts("http://user:pw@127.0.0.1:1"), "user information"},
      {Opts("https://"), "invalid endpoint"},
      {Opts("https://logs.example.com", bad_key), "not valid JSON"},
      {Opts("https://logs.example.com", not_rsa), "no RSA private key"},
  };
  for (const auto& c : cases) {
    auto r = Client::New(Background(), "p", c.opts);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("AAAA"), std::string::npos);
  }
  EXPECT_TRUE(Client::New(Background(), "p", Opts("logs.example.com")));
  EXPECT_TRUE(Client::New(Background(), "p", Opts("", key.json)));
}

TEST(ShippingTest, NoEndpointSendsNothing) {
  auto c = Client::New(Background(), "p", {});
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Sends());
  Logger* l = (*c)->NewLogger("l", {});
  l->Log(E(200, "x"));
  EXPECT_TRUE(l->Flush());
  EXPECT_TRUE((*c)->Close());
}

TEST(ShippingTest, SendFailuresAreReported) {
  CaptureServer srv;
  srv.Respond(500);
  auto c = Client::New(Background(), "p", Opts(srv.Endpoint()));
  ASSERT_TRUE(c);
  std::mutex mu;
  std::vector<std::string> errs;
  (*c)->SetOnError([&](const Error& e) {
    std::lock_guard lock(mu);
    errs.push_back(e.Message());
  });
  Logger* l = (*c)->NewLogger("l", {});
  l->Log(E(200, "x"));
  EXPECT_FALSE(l->Flush());
  std::lock_guard lock(mu);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("HTTP status 500"), std::string::npos) << errs[0];
}

// The sink's default factory over this client, end to end.
class StaticStore : public cloudlogger::ConfigStore {
 public:
  explicit StaticStore(cloudlogger::Config c) : c_(std::move(c)) {}
  Result<cloudlogger::Config> Get() override { return c_; }

 private:
  cloudlogger::Config c_;
};

TEST(ShippingTest, CloudLogSinkShipsThroughTheClient) {
  CaptureServer srv;
  TestKey key;
  housekeepingtest::FileLog log;
  cloudlogger::Config cfg;
  cfg.ProjectID = "tenant";
  cfg.LoggerID = "KAVET-abc";
  cfg.Auth = std::make_shared<const cloudlogger::JSONKey>(cloudlogger::JSONKey{*key.json});
  const cloudlogger::Option opts[] = {
      cloudlogger::WithFactory(cloudlogger::CloudLoggerFactory(cloudlogger::ClientDefaults{srv.Endpoint(), nullptr}))};
  auto sink = cloudlogger::ConfigurableLogger::New(log.handle, std::make_shared<StaticStore>(cfg),
                                                   opts);
  applogger::Logger app =
      applogger::New(log.handle, "", {}, {{applogger::WithCloudLogger(sink)}}).WithName("svc");
  app.Info("before", "a", 1);
  sink->TriggerUpdate();
  ASSERT_TRUE(log.WaitFor("CloudLogger\tNew cloud logger"));
  app.Warning("warn");
  app.Error(NewError("bad"), "failed", "b", "c");
  sink->Close();
  ASSERT_GE(srv.Requests().size(), 1u);
  std::vector<std::pair<std::string, std::string>> got;  // severity, payload
  for (const auto& r : srv.Requests()) {
    JsonValue v;
    ASSERT_TRUE(FromJSON(r.body, v));
    for (const auto& e : v.Find("entries")->Items()) {
      got.emplace_back(e.Find("severity")->Text(), e.Find("textPayload")->Text());
      if (e.Find("textPayload")->Text() == "svc: failed") {
        EXPECT_EQ(e.Find("labels")->Find("error")->Text(), "bad");
        EXPECT_EQ(e.Find("labels")->Find("b")->Text(), "c");
      }
    }
    EXPECT_EQ(r.body.find("PRIVATE"), std::string::npos);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"INFO", "svc: before"}, {"WARNING", "svc: warn"}, {"ERROR", "svc: failed"}}));
  EXPECT_EQ(log.Text().find(key.pem.substr(40, 64)), std::string::npos);

  // Without an endpoint the sink says so once and sends nothing.
  const cloudlogger::Option none[] = {cloudlogger::WithFactory(cloudlogger::CloudLoggerFactory())};
  auto quiet = cloudlogger::ConfigurableLogger::New(log.handle,
                                                    std::make_shared<StaticStore>(cfg), none);
  quiet->TriggerUpdate();
  ASSERT_TRUE(log.WaitFor("CloudLogger\tNew cloud logger", 2));
  quiet->Log(200, "x", {});
  quiet->Close();
  EXPECT_EQ(log.Count("No cloud log endpoint configured, log entries are not sent"), 1);
}

}  // namespace
}  // namespace kavet::logshipping
