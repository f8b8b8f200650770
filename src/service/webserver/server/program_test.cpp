// The built service with its web server, started as an administrator would: anonymous login
// allowed by the registry, inside the test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/http_testutil.h"
#include "platform/process.h"
#include "service/webserver/api/routes.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "testing/registry.h"

namespace kavet::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httptest::RequestOptions;

const std::string& KavetBinary() {
  static const std::string path =
      (fs::read_symlink("/proc/self/exe").parent_path() / KAVET_BINARY_FROM_TEST)
          .lexically_normal()
          .string();
  return path;
}

bool WaitForLog(const std::string& file, const std::string& text, Duration timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testtools::ReadAll(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::unique_ptr<platform::Subprocess> Start(const std::string& app, const std::string& reg,
                                            const std::string& home) {
  platform::SpawnOptions o;
  o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KAVET_APP_DIR=" + app,
                                   "KAVET_REGISTRY_ROOT=" + reg, "HOME=" + home, "TZ=UTC"};
  o.SearchPath = false;
  auto p = platform::Subprocess::Start(Background(), {KavetBinary()}, o);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(webserver, ServiceServesAndStops) {
  if (::geteuid() != 0 || !testtools::NetworkIsolated()) {
    if (testtools::InCI()) FAIL() << "needs root inside scripts/netns-run.sh";
    GTEST_SKIP() << "needs root inside scripts/netns-run.sh";
  }
  testtools::TempDir dir;
  const std::string app = dir.path() + "/app", app2 = dir.path() + "/app2";
  fs::create_directories(app);
  fs::create_directories(app2);
  const std::string reg = testtools::AnonymousLoginRegistry(dir.path() + "/reg");
  auto first = Start(app, reg, dir.path());
  ASSERT_TRUE(first);
  const std::string log = app + "/logs/kavet.log";
  ASSERT_TRUE(WaitForLog(log, "Local TLS web server starting"));
  const std::string ca = app + "/certs/localhost.crt";
  httptest::Response health;
  for (int i = 0; i < 100 && health.status != 200; ++i) {
    health = httptest::Fetch("https://localhost:7000/healthz", {}, ca);
    if (health.status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(health.body, "ok");

  // Anonymous login hands out the cookie; the API answers behind it.
  auto login = httptest::Fetch("https://localhost:7000/login", {}, ca);
  EXPECT_EQ(login.status, 200);
  const std::string setCookie = login.Header("Set-Cookie");
  ASSERT_TRUE(setCookie.starts_with("kavet-session=")) << setCookie;
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
  // Without the cookie every route answers the session's refusal.
  for (const api::RouteRow& row : api::RouteTable()) {
    std::string path = row.tmpl;
    if (size_t open = path.find('{'); open != std::string::npos) path = path.substr(0, open) + "x";
    auto r = httptest::Fetch("https://localhost:7000/api" + path,
                             {.method = "POST", .body = std::string("[]")}, ca);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "Authentication expired, please refresh the page\n") << path;
  }
  RequestOptions api{.method = "POST", .headers = {cookie}, .body = std::string("[]")};
  // A method answers through the whole chain: no report stored yet.
  auto reports = httptest::Fetch("https://localhost:7000/api/reports:list", api, ca);
  EXPECT_EQ(reports.status, 200);
  EXPECT_EQ(reports.body, "[]");
  EXPECT_EQ(reports.Header("Content-Type"), "application/json+protobuf");
  // A body over the server's cap is a read failure of the binding.
  api.body = std::string((17 << 20), ' ');
  auto big = httptest::Fetch("https://localhost:7000/api/assets:list", api, ca);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"([3,"request body larger than 16777216 bytes"])");
  // An answer asked with trailers comes chunked, and whole.
  api.body = "[]";
  api.headers.push_back("TE: trailers");
  auto chunked = httptest::Fetch("https://localhost:7000/api/vcenter:list", api, ca);
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.body, "[]");

  // A second service on another folder: no web server, but it runs on.
  auto second = Start(app2, reg, dir.path());
  ASSERT_TRUE(second);
  const std::string log2 = app2 + "/logs/kavet.log";
  EXPECT_TRUE(WaitForLog(log2, "Finished starting KAVET service"));
  EXPECT_TRUE(WaitForLog(log2, "listen tcp 127.0.0.1:7000: bind: address already in use"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::kill(second->Pid(), 0), 0) << "still running";
  ::kill(second->Pid(), SIGTERM);
  auto st2 = second->Wait();
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(st2->ExitCode, 0);

  ::kill(first->Pid(), SIGTERM);
  auto st = first->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->ExitCode, 0);
  const std::string text = testtools::ReadAll(log);
  size_t stopping = text.find("Stopping the HTTP server"),
         shutting = text.find("Shutting down local web server..."),
         exit = text.find("Local web server exit"), close = text.find("Close DB...");
  EXPECT_TRUE(stopping < shutting && shutting < exit && exit < close) << text;
}

}  // namespace
}  // namespace kavet::server
