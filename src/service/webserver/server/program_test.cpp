// The built service with its web server, started as an administrator would: anonymous login
// allowed by the registry, inside the test's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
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

// Finds the service binary relative to this test executable's own path, read from /proc/self/exe,
// using the relative path compiled in as KAVET_BINARY_FROM_TEST. The result is cached after the
// first call.
const std::string& KavetBinary() {
  static const std::string path =
      (fs::read_symlink("/proc/self/exe").parent_path() / KAVET_BINARY_FROM_TEST)
          .lexically_normal()
          .string();
  return path;
}

// Polls by rereading the whole file every 20 ms until the text appears or the steady-clock
// deadline passes.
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
  // The child gets a fixed, small environment: the app folder, the registry root, HOME, UTC and a
  // short PATH. The binary is started by its full path, so nothing from the test's own environment
  // leaks in.
  o.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KAVET_APP_DIR=" + app,
                                   "KAVET_REGISTRY_ROOT=" + reg, "HOME=" + home, "TZ=UTC"};
  o.SearchPath = false;
  auto p = platform::Subprocess::Start(Background(), {KavetBinary()}, o);
  // A failed start is recorded as a test failure and returns null, which callers check with
  // ASSERT_TRUE.
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// The path of a file of the script folder beside page_shell_check.py.
std::string TestScript(const std::string& name) {
  // Resolved the same way as KavetBinary, but not cached.
  return ((fs::read_symlink("/proc/self/exe").parent_path() / KAVET_PAGE_CHECK_FROM_TEST).parent_path() / name)
      .lexically_normal()
      .string();
}

// What a store's files hold now (the write-ahead log included).
std::string StoreBytes(const std::string& app) {
  // Joining the database and its -wal file with a separator also catches changes not yet
  // checkpointed into the main file. A result of "|" alone means both files read as empty.
  const std::string db = app + "/db/db.sqlite";
  return testtools::ReadAll(db) + "|" + testtools::ReadAll(db + "-wal");
}

// A page of another site, and curl with the cookie, try to store credentials: refused, and the
// store's files are byte-equal afterwards. The same body from the service's own origin is stored.
void CrossSiteRefusalsLeaveTheStoreAlone(const std::string& app, const std::string& cookie) {
  const std::string ca = app + "/certs/localhost.crt";
  const std::string url = "https://localhost:7000/api/credentials";
  const std::string body = R"([[null,"os1",["root","pw"],null,2]])";
  const std::string before = StoreBytes(app);
  // The store must already have bytes on disk; otherwise the byte comparison further down would
  // pass without proving anything.
  ASSERT_NE(before, "|");
  // A POST that carries the cookie but another site's Origin must be refused with 403.
  auto evil = httptest::Fetch(url, {.method = "POST",
                                    .headers = {cookie, "Origin: https://evil.velmora.example",
                                                "Content-Type: application/json+protobuf"},
                                    .body = body}, ca);
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "Cross-site request refused: the API answers only pages of this server\n");
  // This request has no Origin header, but its content type is one a cross-site form may send
  // without a preflight, so it must be refused with 415.
  auto plain = httptest::Fetch(url, {.method = "POST", .headers = {cookie, "Content-Type: text/plain"},
                                     .body = body}, ca);
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Unsupported content type: send the request as application/json+protobuf\n");

  // The browser check runs only where the browser and its driver are installed. Their absence is
  // tolerated outside CI and fails the test in CI.
  if (fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/chromedriver")) {
    fs::create_directories("test-artefacts");
    auto p = testtools::RunProc({"/usr/bin/python3", TestScript("cross_site_check.py"), "https://localhost:7000", ca,
                                 app + "/certs/localhost.key",
                                 fs::absolute("test-artefacts/cross_site.png").string()},
                                {"HOME=" + app});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    // The script's output is checked as text: the browser must hold the session cookie, and the
    // page title must report all three requests as fulfilled.
    EXPECT_NE(p.out.find("\"cookies\": [\"kavet-session\"]"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("\"title\": \"sent fulfilled,fulfilled,fulfilled\""), std::string::npos) << p.out;
  } else {
    EXPECT_FALSE(testtools::InCI()) << "chromium and chromium-driver are missing";
  }
  // Compared after every refused attempt, the browser's included, so a write caused by any of them
  // would show here.
  EXPECT_TRUE(StoreBytes(app) == before) << "the store changed on a refused request";
  auto stats = httptest::Fetch("https://localhost:7000/api/credentialsStats", {.headers = {cookie}}, ca);
  // credentialsStats answers an empty array while nothing is stored, and [1] after the one
  // accepted write below.
  EXPECT_EQ(stats.body, "[]") << "no credentials stored";

  // Shows that the refusals above came from the origin and content-type checks and not from the
  // body itself.
  auto own = httptest::Fetch(url, {.method = "POST",
                                   .headers = {cookie, "Origin: https://localhost:7000",
                                               "Content-Type: application/json+protobuf"},
                                   .body = body}, ca);
  EXPECT_EQ(own.status, 200) << own.body;
  stats = httptest::Fetch("https://localhost:7000/api/credentialsStats", {.headers = {cookie}}, ca);
  EXPECT_EQ(stats.body, "[1]");
}

// HTML reports made by the service render in the browser when opened below /files/, under the
// server's headers (their own policy, not the application's).
void ReportPagesRender(const std::string& app, const std::string& cookie) {
  const std::string ca = app + "/certs/localhost.crt";
  const std::vector<std::string> headers{cookie, "Content-Type: application/json+protobuf"};
  // Two report types, named after their numbers; type 1 sends [[null,"r1",1],true].
  for (const char* type : {"1", "2"}) {
    auto made = httptest::Fetch("https://localhost:7000/api/reports",
                                {.method = "POST", .headers = headers,
                                 .body = Sprintf("[[null,\"r%s\",%s],true]", type, type)},
                                ca);
    ASSERT_EQ(made.status, 200) << made.body;
    // The report ID is taken as the text between the first two double quotes of the reply.
    const size_t q = made.body.find('"');
    const std::string id = made.body.substr(q + 1, made.body.find('"', q + 1) - q - 1);
    std::string link;
    // Polls up to 100 times, 100 ms apart (about 10 s), until the report's record carries a
    // /files/ link.
    for (int i = 0; i < 100 && link.empty(); ++i) {
      auto got = httptest::Fetch("https://localhost:7000/api/reports/" + id, {.headers = headers}, ca);
      if (size_t at = got.body.find("\"/files/"); at != std::string::npos) {
        // The link runs from just after the opening quote to the next quote, so it begins with
        // /files/.
        link = got.body.substr(at + 1, got.body.find('"', at + 1) - at - 1);
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    ASSERT_FALSE(link.empty()) << "report type " << type << " never finished";
    auto file = httptest::Fetch("https://localhost:7000" + link, {.headers = headers}, ca);
    EXPECT_EQ(file.status, 200) << link;
    EXPECT_EQ(file.Header("Cache-Control"), "no-store");
    // Checked only for inequality: any policy other than the application's one passes.
    EXPECT_NE(file.Header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    fs::create_directories("test-artefacts");
    auto p = testtools::RunProc({"/usr/bin/python3", TestScript("report_page_check.py"),
                                 "https://localhost:7000", link, ca,
                                 fs::absolute(Sprintf("test-artefacts/report_%s.png", type)).string()},
                                {"HOME=" + app});
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    // The script must report no severe console entries, and its text count must not be zero.
    EXPECT_NE(p.out.find("\"severe\": []"), std::string::npos) << link << ": " << p.out;
    EXPECT_EQ(p.out.find("\"text\": 0,"), std::string::npos) << link << ": " << p.out;
  }
}

// Values no handler can take are refused with code 3 before any handler runs.
void InputChecks(const std::string& cookie, const std::string& ca) {
  // Each case breaks one field of an otherwise valid credentials body. The expected reply is a
  // JSON-array status whose message names the faulty field.
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"target type -1", R"([[null,"c1",["root","pw"],null,-1]])",
       R"([3,"target_type: -1 is not one of its values"])"},
      {"target type 99", R"([[null,"c1",["root","pw"],null,99]])",
       R"([3,"target_type: 99 is not one of its values"])"},
      {"NUL in a name", R"([[null,"c\u00001",["root","pw"],null,2]])",
       R"([3,"name: a NUL byte is not allowed"])"},
      {"NUL in a nested text", R"([[null,"c1",["ro\u0000ot","pw"],null,2]])",
       R"([3,"user: a NUL byte is not allowed"])"},
      {"invalid UTF-8", "[[null,\"c\xff" "1\",[\"root\",\"pw\"],null,2]]",
       R"([3,"the request body is not valid UTF-8"])"},
  };
  for (const Case& c : cases) {
    auto r = httptest::Fetch("https://localhost:7000/api/credentials",
                             {.method = "POST",
                              .headers = {cookie, "Content-Type: application/json+protobuf"},
                              .body = c.body},
                             ca);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

TEST(webserver, ServiceServesAndStops) {
  // Needs root and an isolated network namespace because the service binds the fixed port 7000. In
  // CI, missing either fails the test; elsewhere the test is skipped.
  if (::geteuid() != 0 || !testtools::NetworkIsolated()) {
    if (testtools::InCI()) FAIL() << "needs root inside scripts/netns-run.sh";
    GTEST_SKIP() << "needs root inside scripts/netns-run.sh";
  }
  testtools::TempDir dir;
  // Two app folders, because a second service later competes with the first for the same port.
  const std::string app = dir.path() + "/app", app2 = dir.path() + "/app2";
  fs::create_directories(app);
  fs::create_directories(app2);
  const std::string reg = testtools::AnonymousLoginRegistry(dir.path() + "/reg");
  auto first = Start(app, reg, dir.path());
  ASSERT_TRUE(first);
  const std::string log = app + "/logs/kavet.log";
  // This log line means the server is starting, not that it accepts connections yet, hence the
  // health polling below.
  ASSERT_TRUE(WaitForLog(log, "Local TLS web server starting"));
  const std::string ca = app + "/certs/localhost.crt";
  httptest::Response health;
  // Up to 100 attempts 20 ms apart, about two seconds, until /healthz answers 200.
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
  // Keeps only name=value from Set-Cookie, dropping the attributes after the first semicolon, and
  // sends it as a Cookie header.
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
  // Without the cookie every route answers the session's refusal.
  for (const api::RouteRow& row : api::RouteTable()) {
    std::string path = row.tmpl;
    // A template's first parameter and everything after it become x, so "/a/{b}/c" becomes "/a/x".
    if (size_t open = path.find('{'); open != std::string::npos) path = path.substr(0, open) + "x";
    auto r = httptest::Fetch("https://localhost:7000/api" + path,
                             {.method = "POST", .body = std::string("[]")}, ca);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "Authentication expired, please refresh the page\n") << path;
  }
  const std::string apiType = "Content-Type: application/json+protobuf";
  RequestOptions api{.method = "POST", .headers = {cookie, apiType}, .body = std::string("[]")};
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
  // Asking for trailers makes the reply use chunked transfer encoding, and the body must still
  // arrive whole.
  api.headers.push_back("TE: trailers");
  auto chunked = httptest::Fetch("https://localhost:7000/api/vcenter:list", api, ca);
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.body, "[]");

  CrossSiteRefusalsLeaveTheStoreAlone(app, cookie);
  // Report pages are checked only when the browser is present; unlike the cross-site check, a
  // missing browser raises no CI failure here.
  if (fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/chromedriver")) {
    ReportPagesRender(app, cookie);
  }
  InputChecks(cookie, ca);
  // Each login its own value; each works; a made-up value gets the session's refusal.
  const std::string other = httptest::Fetch("https://localhost:7000/login", {}, ca).Header("Set-Cookie");
  const std::string otherCookie = "Cookie: " + other.substr(0, other.find(';'));
  EXPECT_NE(otherCookie, cookie);
  // Both sessions are valid at the same time: a second login does not end the first.
  for (const std::string& c : {cookie, otherCookie}) {
    EXPECT_EQ(httptest::Fetch("https://localhost:7000/api/credentialsStats", {.headers = {c}}, ca).status, 200);
  }
  auto madeUp = httptest::Fetch("https://localhost:7000/api/credentialsStats",
                                {.headers = {"Cookie: kavet-session=" + std::string(64, '7')}}, ca);
  EXPECT_EQ(madeUp.status, 401);
  EXPECT_EQ(madeUp.body, "Authentication expired, please refresh the page\n");

  // A second service on another folder: no web server, but it runs on.
  auto second = Start(app2, reg, dir.path());
  ASSERT_TRUE(second);
  const std::string log2 = app2 + "/logs/kavet.log";
  EXPECT_TRUE(WaitForLog(log2, "Finished starting KAVET service"));
  EXPECT_TRUE(WaitForLog(log2, "listen tcp 127.0.0.1:7000: bind: address already in use"));
  // The short wait gives an exit caused by the bind error time to happen. Sending signal 0 only
  // checks that the process still exists.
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
