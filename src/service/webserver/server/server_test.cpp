/*
 * Drives the local web server end to end and checks a few of its helpers on their own. isFilename
 * and secureDirFS are run against tables of names, and DefaultAuthorization against a fake
 * authenticator. The Service fixture builds a TLS server through NewServer on a free port, with a
 * gateway that records each request. It serves on a task of its own and is shut down in its
 * destructor. The route, login, cross-site, header, flood and shutdown tests fetch over HTTPS,
 * trusting the certificate at certs/localhost.crt in the application folder, and read the server's
 * log records through Lines.
 */
#include "service/webserver/server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/http/http_testutil.h"
#include "base/task.h"
#include "base/waitgroup.h"
#include "platform/negotiate/negotiate.h"
#include "service/webserver/server/authenticator/authenticator.h"
#include "shared/analytics/context/context.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httptest::RequestOptions;

// Keeps every record the logger passes on, as "message" or "message error=...".
class Lines final : public applogger::Mirror {
 public:
  // Keeps only the message; the level and the key-value pairs are dropped, so Has can match on
  // message text alone.
  void Log(int, const std::string& m, std::span<const applogger::Value>) override { Add(m); }
  // Appends " error=" and the error's message, the form the shutdown test looks for, e.g. "Local
  // web server exit error=http: Server closed".
  void LogError(const Error& e, const std::string& m, std::span<const applogger::Value>) override {
    Add(m + " error=" + e.Message());
  }
  Status Close() override { return Ok(); }
  // Records come from the serving task while the test reads them, so every access takes mu.
  void Add(const std::string& s) {
    std::lock_guard l(mu);
    lines.push_back(s);
  }
  // A prefix match over all kept lines, so a record can be found without its variable tail.
  bool Has(const std::string& prefix) {
    std::lock_guard l(mu);
    for (const auto& s : lines) {
      if (s.starts_with(prefix)) return true;
    }
    return false;
  }
  // Guards lines; a test that walks lines directly must hold it, as the shutdown test does.
  std::mutex mu;
  std::vector<std::string> lines;
};

// The logger mirrors each record into lines, so whatever the server logs under the returned
// context becomes visible to the test.
Context LoggingContext(const std::shared_ptr<Lines>& lines) {
  const applogger::Option opts[] = {applogger::WithCloudLogger(lines)};
  return applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
}

// The cases show that trailing separators are skipped ("/file.txt/" and "/file.txt\\" count as
// file.txt) and that two dots fail ("/a..b", "/material-theme.css.map"). Such names fall through
// to the application's routes rather than to a file.
TEST(webserver, IsFilename) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/app_bundle.js", true},        {"/assets/IpRangesTemplate.csv", true},
      {"/assets", false},              {"/registration/step2", false},
      {"/material-theme.css.map", false}, {"/", false},
      {"/a\\b.txt", true},             {"/dir.d\\noext", false},
      {"/file.txt/", true},            {"/file.txt\\\\", true},
      {"/.hidden", true},              {"/a..b", false},
      {"/index.html", true},           {"/edit-machine/5", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFilename(c.path), c.want) << c.path;
}

// Builds an objects folder with a nested file and a link that points outside it, plus a secret
// file one level up.
TEST(webserver, SecureDirFSOpen) {
  testtools::TempDir root;
  const std::string objects = root.path() + "/files";
  fs::create_directories(objects + "/sub");
  std::ofstream(objects + "/report.csv") << "a,b\n";
  std::ofstream(objects + "/sub/x.json") << "{}";
  std::ofstream(root.path() + "/secret.txt") << "no";
  fs::create_symlink(root.path() + "/secret.txt", objects + "/link.csv");
  // The cases show that a leading "files/" is removed once: "files/files/report.csv" is looked for
  // as files/report.csv inside the folder and is not found.
  secureDirFS fsys(objects);
  // Every refusal is "does not exist": the file server answers 404.
  enum Want { kFile, kNotExist, kNotLocal };
  // Backslashes separate like slashes ("files/sub\\x.json" is found). "sub/..\\report.csv" cleans
  // back to report.csv and stays local. COM0 and console.csv are not reserved names, so they are
  // merely missing. The NUL case keeps the byte in the shown name (15 characters).
  struct Case {
    std::string name;
    Want want;
    std::string shown;  // the name in "path %q is not local"
  } cases[] = {
      {"files/report.csv", kFile, ""},
      {"report.csv", kFile, ""},
      {"files/sub/x.json", kFile, ""},
      {"files/sub\\x.json", kFile, ""},
      {"files/files/report.csv", kNotExist, ""},  // one prefix only
      {"files/missing.csv", kNotExist, ""},
      {"files", kNotExist, ""},
      {"files/", kNotExist, ""},   // the folder: never listed
      {"files/sub", kNotExist, ""},
      {"files/link.csv", kNotExist, ""},  // a link is not followed
      {"files/" + std::string(300, 'n'), kNotExist, ""},
      {std::string("files/report.csv\0.txt", 21), kNotLocal, std::string("report.csv\0.txt", 15)},
      {"files/..\\..\\db\\db.sqlite", kNotLocal, "..\\..\\db\\db.sqlite"},
      {"files/../secret.txt", kNotLocal, "../secret.txt"},
      {"files/sub/../../secret.txt", kNotLocal, "sub/../../secret.txt"},
      {"files/sub/..\\report.csv", kFile, ""},
      {"files//etc/passwd", kNotLocal, "/etc/passwd"},
      {"files/\\etc\\passwd", kNotLocal, "\\etc\\passwd"},
      {"files/C:\\x", kNotLocal, "C:\\x"},
      {"files/report.csv:stream", kNotLocal, "report.csv:stream"},
      {"files/NUL", kNotLocal, "NUL"},
      {"files/con.txt", kNotLocal, "con.txt"},
      {"files/sub/Com1.csv", kNotLocal, "sub/Com1.csv"},
      {"files/LPT9", kNotLocal, "LPT9"},
      {"files/aux .tar.gz", kNotLocal, "aux .tar.gz"},
      {"files/COM0", kNotExist, ""},
      {"files/console.csv", kNotExist, ""},
  };
  for (const Case& c : cases) {
    auto f = fsys.Open(c.name);
    switch (c.want) {
      case kFile:
        // gtest evaluates the streamed message only when the expectation fails, so f.error() is
        // read only when there is no file.
        EXPECT_TRUE(f.has_value()) << c.name << ": " << f.error().Message();
        if (f) {
          // A match must be a regular file; a folder name such as "files/sub" is refused as not
          // existing.
          EXPECT_FALSE((*f)->Stat().IsDir) << c.name;
        }
        break;
      case kNotExist:
        // ASSERT ends the test here, so f.error() below is never read on a value.
        ASSERT_FALSE(f.has_value()) << c.name;
        EXPECT_TRUE(Is<http::NotExistError>(f.error())) << c.name << ": " << f.error().Message();
        break;
      case kNotLocal:
        ASSERT_FALSE(f.has_value()) << c.name;
        // Refusals of non-local names are also NotExistError, so the file server answers them with
        // 404 like any missing file; the message names the part after the prefix.
        EXPECT_TRUE(Is<http::NotExistError>(f.error())) << c.name;
        EXPECT_EQ(f.error().Message(), Sprintf("path %q is not local", c.shown)) << c.name;
        break;
    }
  }
}

// An authenticator that reports a fixed user and groups.
class FakeAuth final : public auth::Authenticator {
 public:
  // The name and groups are fixed whatever the request holds.
  FakeAuth(std::string user, std::vector<std::string> groups)
      : user_(std::move(user)), groups_(std::move(groups)) {}
  std::vector<std::string> ExtractUserGroups(const http::Request&) const override { return groups_; }
  std::string ExtractUsername(const http::Request&) const override { return user_; }
  // No authentication step: the chain reaches next directly.
  http::Handler WithAuth(http::Handler next) override { return next; }

 private:
  std::string user_;
  std::vector<std::string> groups_;
};

using httptest::Recorder;

// The required group must match exactly: the lower-case spelling fails, while "Administrators"
// alone passes. On refusal the body quotes the user name with its backslash escaped.
TEST(webserver, DefaultAuthorization) {
  struct Case {
    std::vector<std::string> groups;
    int status;
    std::string body;
  } cases[] = {
      {{"Users", "KavetUsers"}, 200, "next"},
      {{"Administrators"}, 200, "next"},
      {{"kavetusers", "Administratoren", "Domain Users"}, 401,
       "User \"VELMORA\\\\alice\" is not in group \"KavetUsers\"\n"},
      {{}, 401, "User \"VELMORA\\\\alice\" is not in group \"KavetUsers\"\n"},
  };
  for (const Case& c : cases) {
    auto a = std::make_shared<FakeAuth>("VELMORA\\alice", c.groups);
    http::Handler h = auth::DefaultAuthorization(a, [](http::ResponseWriter& w, const http::Request&) {
      (void)w.Write("next");
    });
    Recorder rec;
    // The recorder starts out with a challenge header, so the check below shows that a refusal
    // removes it and a success leaves it.
    rec.header.Set("WWW-Authenticate", "Negotiate abc");
    // An empty request is enough, since the fake ignores it.
    h(rec, http::Request());
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.header.Has("WWW-Authenticate"), c.status == 200);
  }
}

// A web server of the service on its own port, with TLS, serving until the test ends.
struct Service {
  testtools::TempDir app;
  // Declared before ctx, which is built from it; members initialize in declaration order.
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  Context ctx = LoggingContext(lines);
  // A no-op collector whose identity is later compared with the one found in a request's context.
  std::shared_ptr<van4::Collector> collector =
      van4::NewNopCollector(applogger::Discard(), van4::kEntrypointService);
  std::unique_ptr<Server> srv;
  // Counts the serving task; the destructor waits on it.
  WaitGroup wg;
  std::mutex mu;
  // Guarded by mu, since the gateway runs on the server's tasks.
  std::vector<http::Request> seen;  // what the gateway received
  std::string ca;

  // Port "0" lets the system pick a free port; an explicit port is used to collide with a running
  // server.
  explicit Service(std::shared_ptr<auth::Authenticator> authenticator = auth::NewDisabledAuthenticator(),
                   std::string port = "0") {
    // Port is a process-wide flag; it is set before NewServer and set back to "7000" afterwards.
    Port.value = port;
    ServerArgs args;
    args.authenticator = std::move(authenticator);
    args.homePath = app.path();
    args.analytics = collector;
    // Stands in for the API router: it receives paths with "/api" removed and answers "gateway "
    // plus that path, the text tests compare.
    args.gateway = [this](http::ResponseWriter& w, const http::Request& r) {
      {
        std::lock_guard l(mu);
        seen.push_back(r);
      }
      (void)w.Write("gateway " + r.Path);
    };
    auto s = NewServer(ctx, std::move(args));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    srv = std::move(*s);
    Port.value = "7000";
    // With port "0" the socket is bound here, so Port() already gives the chosen port; with an
    // explicit port, binding happens inside ListenAndServe, which is where the second server of
    // the shutdown test fails.
    if (port == "0") {
      EXPECT_TRUE(srv->httpServer()->Listen().has_value());
    }
    // Serving runs on its own task so that the constructor returns while the server answers.
    Go("serve", [this] { srv->ListenAndServe(ctx); }, wg);
    ca = app.path() + "/certs/localhost.crt";
  }
  // Shut down first, then wait, so the serving task has ended before the members it uses are
  // destroyed. A test that already called Shutdown relies on a repeated call doing nothing.
  ~Service() {
    srv->Shutdown(ctx);
    wg.Wait();
  }
  // Always uses localhost and the port actually bound.
  std::string URL(const std::string& path) const {
    return Sprintf("https://localhost:%d%s", srv->httpServer()->Port(), path);
  }
  // Trusts the fixture's certificate; o carries the method, headers and body.
  httptest::Response Get(const std::string& path, RequestOptions o = {}) {
    return httptest::Fetch(URL(path), o, ca);
  }
};

// No cookie is sent. Paths without a single-dot last element are answered with the page
// (text/html), e.g. "/assets". Unknown file names get 404, and "/api/" and "/files/" require the
// session.
TEST(webserver, RoutesWithoutLogin) {
  Service s;
  struct Case {
    std::string path;
    long status;
    std::string type;
    std::string body;  // "" : not compared
  } cases[] = {
      {"/healthz", 200, "", "ok"},
      {"/", 200, "text/html; charset=utf-8", ""},
      {"/assets", 200, "text/html; charset=utf-8", ""},
      {"/registration/step2", 200, "text/html; charset=utf-8", ""},
      {"/material-theme.css.map", 200, "text/html; charset=utf-8", ""},
      {"/edit-machine/3f1c", 200, "text/html; charset=utf-8", ""},
      {"/app_bundle.js", 200, "text/javascript; charset=utf-8", ""},
      {"/favicon.ico", 200, "image/x-icon", ""},
      {"/styles.css", 200, "text/css; charset=utf-8", ""},
      {"/fonts.css", 200, "text/css; charset=utf-8", ""},
      {"/assets/general_planet_1.svg", 200, "image/svg+xml", ""},
      {"/assets/IpRangesTemplate.csv", 200, "text/csv; charset=utf-8",
       "StartIpAddress,EndIpAddress\n192.0.2.1,192.0.2.254\n198.51.100.1,198.51.100.254"},
      {"/assets/IpAddressesTemplate.csv", 200, "text/csv; charset=utf-8",
       "ipAddress\n192.0.2.10\n198.51.100.20"},
      {"/nothing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/assets:list", 401, "text/plain; charset=utf-8",
       "Authentication expired, please refresh the page\n"},
      {"/files/report.csv", 401, "text/plain; charset=utf-8",
       "Authentication expired, please refresh the page\n"},
  };
  for (const Case& c : cases) {
    auto r = s.Get(c.path);
    EXPECT_EQ(r.error, "") << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // The page shell.
  const std::string page = s.Get("/").body;
  for (const char* want : {"<title>Trevanta Discovery Client</title>", "<base href=\"/\">",
                           "name=\"viewport\"", "src=\"/app_bundle.js\""}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  // The page must load the icon first, then the theme, fonts and styles style sheets, in that
  // order.
  const size_t theme = page.find("material-theme.css"), fonts = page.find("fonts.css"),
               styles = page.find("styles.css");
  EXPECT_TRUE(page.find("favicon.ico") < theme && theme < fonts && fonts < styles);
  // Redirects.
  for (const auto& [path, to] : std::vector<std::pair<std::string, std::string>>{
           {"/index.html", "./"}, {"/api", "/api/"}, {"/files", "/files/"}}) {
    // "/index.html" is redirected to "./", and bare "/api" and "/files" gain their trailing slash,
    // each with 301.
    auto r = s.Get(path);
    EXPECT_EQ(r.status, 301) << path;
    EXPECT_EQ(r.Header("Location"), to) << path;
  }
  // Every request above lacked a cookie, so an empty list shows that the session check comes
  // before the gateway on each path.
  std::lock_guard l(s.mu);
  EXPECT_TRUE(s.seen.empty()) << "the gateway is never called without the cookie";
}

TEST(webserver, LoginCookieAPIAndFiles) {
  Service s;
  // With authentication disabled, /login answers an empty 200 and sets a new session cookie.
  auto login = s.Get("/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "");
  const std::string setCookie = login.Header("Set-Cookie");
  ASSERT_TRUE(setCookie.starts_with("kavet-session=")) << setCookie;
  // TLS is on in the fixture, so the cookie carries "; Secure".
  EXPECT_TRUE(setCookie.ends_with("; Path=/; HttpOnly; SameSite=Strict; Secure")) << setCookie;
  // Only "name=value" before the first ';' goes back in the Cookie header.
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
  const std::string apiType = "Content-Type: application/json+protobuf";
  const std::string other = s.Get("/login").Header("Set-Cookie");
  EXPECT_NE(other.substr(0, other.find(';')), setCookie.substr(0, setCookie.find(';')))
      << "each login its own value";
  // The second login's cookie works, and the first is still used below, so a new login does not
  // end an earlier session.
  EXPECT_EQ(s.Get("/api/x", {.headers = {"Cookie: " + other.substr(0, other.find(';'))}}).body,
            "gateway /x");

  // No Origin or Referer, but the API content type, so the same-origin check lets it through.
  auto api = s.Get("/api/assets:list", {.method = "POST", .headers = {cookie, apiType}, .body = std::string("[]")});
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, "gateway /assets:list");
  EXPECT_EQ(api.Header("Cache-Control"), "no-store");
  s.Get("/api/vcenter:list", {.method = "POST", .headers = {cookie, apiType}, .body = std::string("[]")});
  {
    std::lock_guard l(s.mu);
    // Three requests have reached the gateway (/x, /assets:list, /vcenter:list); after dropping
    // the first, seen[0] is assets:list and seen[1] is vcenter:list.
    ASSERT_EQ(s.seen.size(), 3u);
    s.seen.erase(s.seen.begin());
    const http::Request& r = s.seen[0];
    // A UUID is 36 characters; each request gets a fresh one.
    const std::string id = uuidctx::FromContextOrEmpty(r.ctx());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, uuidctx::FromContextOrEmpty(s.seen[1].ctx())) << "a new UUID per request";
    // The request's logger is named after the full path, and its second key-value is that UUID.
    applogger::Logger log = applogger::FromContextOrDiscard(r.ctx());
    EXPECT_EQ(log.name(), "/api/assets:list");
    ASSERT_EQ(log.keysAndValues().size(), 2u);
    EXPECT_EQ(log.keysAndValues()[1].text(), id);
    // The analytics collector from ServerArgs is the one placed in the request's context.
    EXPECT_EQ(analyticsctx::FromContextOrDiscard(r.ctx()), s.collector);
  }
  // A well-formed session value that no login issued is answered as expired.
  auto wrong = s.Get("/api/assets:list", {.method = "POST", .headers = {"Cookie: kavet-session=00000000-0000-4000-8000-000000000000", apiType}, .body = std::string("[]")});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "Authentication expired, please refresh the page\n");

  // Report files.
  const std::string objects = s.app.path() + "/files";
  EXPECT_EQ(testtools::ReadAll(objects + "/r.csv"), "");
  std::ofstream(objects + "/r.csv") << "a,b\n";
  std::ofstream(s.app.path() + "/secret.txt") << "no";
  fs::create_symlink(s.app.path() + "/secret.txt", objects + "/link.csv");
  // 2500 "/d" elements make a path of over 5000 characters, which is also answered with 404.
  std::string deep = "/files";
  for (int i = 0; i < 2500; ++i) deep += "/d";
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } cases[] = {
      {"/files/r.csv", {}, 200, "a,b\n"},
      {"/files/r.csv", {"Range: bytes=0-1"}, 206, "a,"},
      {"/files/", {}, 404, "404 page not found\n"},
      {"/files/missing.csv", {}, 404, "404 page not found\n"},
      // Odd names are no report files: 404, and nothing outside the folder is served.
      {"/files/..%5C..%5Cdb%5Cdb.sqlite", {}, 404, "404 page not found\n"},
      {"/files/..%5Csecret.txt", {}, 404, "404 page not found\n"},
      {"/files/NUL", {}, 404, "404 page not found\n"},
      {"/files/com1.csv", {}, 404, "404 page not found\n"},
      {"/files/r.csv%00.txt", {}, 404, "404 page not found\n"},
      {"/files/link.csv", {}, 404, "404 page not found\n"},
      {"/files/a%5Cb%5Cr.csv", {}, 404, "404 page not found\n"},
      {"/files/r.csv:x", {}, 404, "404 page not found\n"},
      {deep + "/r.csv", {}, 404, "404 page not found\n"},
      {"/files/" + std::string(300, 'n') + ".csv", {}, 404, "404 page not found\n"},
  };
  // Taken by value, so the cookie is appended without changing the table.
  for (Case c : cases) {
    c.headers.push_back(cookie);
    auto r = s.Get(c.path, {.headers = c.headers});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // Each "/files/" answer, including 206 and 404, is uncached and carries no page policy.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "") << "report files bring their own";
  }
  auto modified = s.Get("/files/r.csv", {.headers = {cookie}});
  // Sending back the Last-Modified value yields 304, so the file server's date handling is reached
  // through the chain.
  auto cond = s.Get("/files/r.csv", {.headers = {cookie, "If-Modified-Since: " + modified.Header("Last-Modified")}});
  EXPECT_EQ(cond.status, 304);
}

// Requests below /api that change something: only from this server's own pages, in the API's
// content type; the session check comes first.
TEST(webserver, CrossSiteRequestsAreRefused) {
  Service s;
  const std::string setCookie = s.Get("/login").Header("Set-Cookie");
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
  const std::string port = std::to_string(s.srv->httpServer()->Port());
  const std::string own = "https://localhost:" + port;
  const std::string api = "Content-Type: application/json+protobuf";
  const std::string refused = "Cross-site request refused: the API answers only pages of this server\n";
  const std::string type = "Unsupported content type: send the request as application/json+protobuf\n";
  // Passing one byte less than the buffer leaves the last byte zero, so the name stays terminated
  // even if it is cut short.
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> headers;
    long status;
    std::string body;  // "" : the gateway's answer
  } cases[] = {
      {"own page", "POST", {"Origin: " + own, api}, 200, ""},
      {"own page by 127.0.0.1", "POST", {"Origin: https://127.0.0.1:" + port, api}, 200, ""},
      {"own page by [::1]", "DELETE", {"Origin: https://[::1]:" + port, api}, 200, ""},
      {"own page by the host's name", "POST", {"Origin: https://" + std::string(host) + ":" + port, api}, 200, ""},
      {"own page, any case", "POST", {"Origin: HTTPS://LocalHost:" + port, api}, 200, ""},
      {"own page, JSON", "POST", {"Origin: " + own, "Content-Type: application/json"}, 200, ""},
      {"no Origin, own Referer", "PUT", {"Referer: " + own + "/assets?x=1", api}, 200, ""},
      {"no Origin, no Referer, API type", "POST", {api}, 200, ""},
      {"API type with parameters", "POST", {"Content-Type: Application/JSON+Protobuf; charset=utf-8"}, 200, ""},
      {"GET from anywhere", "GET", {"Origin: https://evil.velmora.example"}, 200, ""},
      {"HEAD from anywhere", "HEAD", {"Origin: https://evil.velmora.example"}, 200, ""},
      {"another site", "POST", {"Origin: https://evil.velmora.example", api}, 403, refused},
      {"another port of localhost", "POST", {"Origin: https://localhost:8443", api}, 403, refused},
      {"plain HTTP on our port", "POST", {"Origin: http://localhost:" + port, api}, 403, refused},
      {"our name as a suffix", "POST", {"Origin: https://localhost.evil.velmora.example:" + port, api}, 403, refused},
      {"default port", "POST", {"Origin: https://localhost", api}, 403, refused},
      {"opaque origin", "POST", {"Origin: null", api}, 403, refused},
      {"empty Origin", "POST", {"Origin;", api}, 403, refused},
      {"another site's Referer", "POST", {"Referer: https://evil.velmora.example/x", api}, 403, refused},
      {"Origin wins over Referer", "POST", {"Origin: https://evil.velmora.example", "Referer: " + own + "/", api}, 403, refused},
      {"a preflight from another site", "OPTIONS", {"Origin: https://evil.velmora.example", "Access-Control-Request-Method: POST"}, 403, refused},
      {"text/plain, no Origin", "POST", {"Content-Type: text/plain"}, 415, type},
      {"text/plain from our page", "POST", {"Origin: " + own, "Content-Type: text/plain;charset=UTF-8"}, 415, type},
      {"form from our page", "POST", {"Origin: " + own, "Content-Type: application/x-www-form-urlencoded"}, 415, type},
      {"multipart from our page", "POST", {"Origin: " + own, "Content-Type: multipart/form-data; boundary=x"}, 415, type},
      {"no type, no Origin", "POST", {}, 415, type},
      {"JSON, no Origin", "POST", {"Content-Type: application/json"}, 415, type},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = c.headers;
    headers.push_back(cookie);
    if (c.method != "GET" && c.method != "HEAD") headers.push_back("Expect:");
    // The gateway count before each request shows that only 200 answers reached it.
    size_t before;
    {
      std::lock_guard l(s.mu);
      before = s.seen.size();
    }
    // GET and HEAD are sent without a body.
    httptest::Response r = c.method == "GET" || c.method == "HEAD"
                               ? s.Get("/api/credentials", {.method = c.method, .headers = headers})
                               : s.Get("/api/credentials", {.method = c.method, .headers = headers,
                                                            .body = std::string("[]")});
    EXPECT_EQ(r.status, c.status) << c.name;
    // A HEAD answer has no body to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.body.empty() ? "gateway /credentials" : c.body) << c.name;
    }
    // No answer ever grants cross-origin access.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "") << c.name;
    std::lock_guard l(s.mu);
    EXPECT_EQ(s.seen.size(), before + (c.status == 200 ? 1 : 0)) << c.name << ": the gateway";
  }
  // Without a valid cookie the session's answer comes first, whatever the origin.
  auto r = s.Get("/api/credentials", {.method = "POST",
                                      .headers = {"Origin: https://evil.velmora.example", "Content-Type: text/plain"},
                                      .body = std::string("[]")});
  // Without a cookie the session's 401 comes first, before the origin or content-type checks.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Authentication expired, please refresh the page\n");
}

// The browser's security headers on every answer of the server.
TEST(webserver, SecurityHeaders) {
  // TLS is on, so HSTS appears on every answer. /healthz and /login carry the page policy too.
  // Under "/files", missing files and the bare-folder redirect also go without it.
  Service s;
  const std::string setCookie = s.Get("/login").Header("Set-Cookie");
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
  std::ofstream(s.app.path() + "/files/r.html") << "<p>report</p>";
  struct Case {
    std::string path;
    bool page;     // the application's policy
    bool noStore;  // never cached
  } cases[] = {
      {"/", true, false},           {"/assets/x", true, false},      {"/app_bundle.js", true, false},
      {"/fonts.css", true, false},  {"/nothing.js", true, false},    {"/healthz", true, false},
      {"/login", true, false},      {"/api/x", true, true},          {"/api", true, true},
      {"/files/r.html", false, true}, {"/files/missing", false, true}, {"/files", false, true},
  };
  for (const Case& c : cases) {
    // Each path is fetched with and without the cookie, so both the 401 answers and the served
    // ones are covered.
    for (bool withCookie : {false, true}) {
      auto r = s.Get(c.path, {.headers = withCookie ? std::vector<std::string>{cookie} : std::vector<std::string>{}});
      const std::string what = c.path + (withCookie ? " (cookie)" : "");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
      EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << what;
      EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin") << what;
      EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=31536000") << what;
      EXPECT_EQ(r.Header("Content-Security-Policy"),
                c.page ? "default-src 'self'; frame-ancestors 'none'" : "") << what;
      EXPECT_EQ(r.Header("Cache-Control"), c.noStore ? "no-store" : "") << what;
    }
  }
}

// 300 idle connections from one address take 16 places; another address is served at once.
TEST(webserver, AFloodFromOneAddressLeavesOthersServed) {
  if (!testtools::NetworkIsolated()) {
    if (testtools::InCI()) FAIL() << "needs scripts/netns-run.sh";
    GTEST_SKIP() << "needs scripts/netns-run.sh";
  }
  Service s;
  const uint16_t port = s.srv->httpServer()->Port();
  std::vector<int> flood;
  // 300 connections from one address that send nothing.
  for (int i = 0; i < 300; ++i) {
    int fd = httptest::Dial(port, "127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  // A request from another address must finish within the one-second timeout.
  auto r = httptest::Fetch(s.URL("/healthz"), {.timeout_ms = 1000, .from = "127.0.0.3"}, s.ca);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "ok");
  EXPECT_LT(took, 1s);
  // All but 16 of the flood were closed at once.
  int open = 0;
  for (int fd : flood) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // A connection counts as open if nothing is readable or a data byte arrives; a closed one
    // reads as end of file or error.
    if (::poll(&p, 1, 0) == 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) > 0) ++open;
  }
  EXPECT_LE(open, 16);
  for (int fd : flood) ::close(fd);
  // Refusals at the per-client limit are logged.
  EXPECT_TRUE(s.lines->Has("Connections refused at the per-client limit"));
}

// The login chain with authentication on: a Negotiate layer whose exchanges all fail.
class RefusingProvider final : public platform::negotiate::SecurityProvider {
 public:
  // Every exchange fails, so the login can never succeed.
  Result<platform::negotiate::Step> Accept(std::unique_ptr<platform::negotiate::PartialContext>&,
                                           std::string_view) override {
    return NewError("no ticket accepted");
  }
};

// With authentication on, /login answers 401 with a bare Negotiate challenge and "Error!", and
// sets no cookie.
TEST(webserver, LoginWithAuthenticationOnAnswersTheNegotiateChallenge) {
  platform::negotiate::Options o;
  o.Provider = std::make_shared<RefusingProvider>();
  auto a = auth::NewAuthenticatorWith(std::make_shared<platform::negotiate::Negotiator>(std::move(o)));
  Service s(a);
  auto r = s.Get("/login");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("WWW-Authenticate"), "Negotiate");
  EXPECT_EQ(r.body, "Error!\n");
  EXPECT_EQ(r.Header("Set-Cookie"), "");
}

TEST(webserver, ListenFailureAndShutdown) {
  Service first;
  // Polls up to 500 × 10 ms, five seconds, for the start-up record.
  for (int i = 0; i < 500 && !first.lines->Has("Local TLS web server starting"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(first.lines->Has("Local TLS web server starting"));
  // A second server on the same port: its serving ends at once, logged.
  Service second(auth::NewDisabledAuthenticator(),
                 std::to_string(first.srv->httpServer()->Port()));
  // The second server's ListenAndServe returns at once, so its task ends without Shutdown.
  second.wg.Wait();
  // With the login off, loopback alone.
  EXPECT_TRUE(second.lines->Has("Local web server exit error=listen tcp 127.0.0.1:" +
                                std::to_string(first.srv->httpServer()->Port()) +
                                ": bind: address already in use"));
  // Shutdown: the task manager first, then the HTTP server; a second call does nothing.
  first.srv->Shutdown(first.ctx);
  first.wg.Wait();
  first.srv->Shutdown(first.ctx);
  // got keeps matching lines in log order, so equality checks the order and that each record
  // appears exactly once.
  std::vector<std::string> want = {"Shutting down local web server...",
                                   "TaskManager.Shutdown: Shutdown: Requesting cancellation for active tasks",
                                   "TaskManager.Shutdown: Shutdown: No active tasks to cancel",
                                   "Local web server exit error=http: Server closed"};
  std::vector<std::string> got;
  {
    std::lock_guard l(first.lines->mu);
    for (const auto& line : first.lines->lines) {
      if (std::find(want.begin(), want.end(), line) != want.end()) got.push_back(line);
    }
  }
  EXPECT_EQ(got, want);
}

// The page shell in a real browser: title, base, style sheets in order, the global style, the
// script that fills the root element, no console errors. The screenshot stays in
// test-artefacts/ of the test's build folder.
TEST(webserver, PageShellInChromium) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver")) {
    if (testtools::InCI()) FAIL() << "chromium and chromium-driver are missing";
    GTEST_SKIP() << "chromium and chromium-driver are missing";
  }
  Service s;
  fs::create_directories("test-artefacts");
  // The check script is found relative to the folder of the running test binary.
  const std::string script =
      (fs::read_symlink("/proc/self/exe").parent_path() / KAVET_PAGE_CHECK_FROM_TEST)
          .lexically_normal()
          .string();
  const std::string shot = fs::absolute("test-artefacts/page_shell.png").string();
  // HOME points into the test's temporary application folder.
  auto p = testtools::RunProc({"/usr/bin/python3", script, s.URL("/onboarding"), s.ca, shot},
                              {"HOME=" + s.app.path()});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  // Each expectation is a substring of the script's output.
  for (const char* want : {"\"title\": \"Trevanta Discovery Client\"", "\"base\": \"/\"",
                           "\"sheets\": [\"/material-theme.css\", \"/fonts.css\", \"/styles.css\"]",
                           "\"bodyMargin\": \"0px\"", "\"fontFamily\": \"\\\"Velmora Sans\\\"\"",
                           "\"rootFilled\": true", "\"heading\": \"Trevanta Discovery Client\"",
                           "\"imageLoaded\": true", "\"icon\": \"favicon.ico\"",
                           "\"scripts\": [\"/app_bundle.js\"]", "\"severe\": []"}) {
    EXPECT_NE(p.out.find(want), std::string::npos) << want << "\n" << p.out;
  }
  // A file over 1000 bytes shows that a picture was actually written.
  EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST(webserver, ObjectsFolderIsMadeAndTLSFailureFailsNewServer) {
  testtools::TempDir app;
  fs::create_directory(app.path() + "/certs");
  // A file that is not a certificate makes TLS set-up fail.
  std::ofstream(app.path() + "/certs/broken.crt") << "not a certificate";
  auto lines = std::make_shared<Lines>();
  ServerArgs args;
  args.authenticator = auth::NewDisabledAuthenticator();
  args.homePath = app.path();
  auto s = NewServer(LoggingContext(lines), args);
  // NewServer fails with the certificate error and logs it.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "CertWithContext Failed to fetch installed certificate: <nil>");
  EXPECT_TRUE(lines->Has("Failed to generate TLS config error=CertWithContext"));
  struct stat st {};
  // The objects folder exists even though NewServer failed, so it is made before the TLS set-up.
  ASSERT_EQ(::stat((app.path() + "/files").c_str(), &st), 0);
  // Only the permission bits are compared: owner all, group read and search, others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  args.enableTLS = false;
  // The same arguments with TLS off succeed.
  EXPECT_TRUE(NewServer(LoggingContext(lines), args).has_value());
}

}  // namespace
}  // namespace kavet::server
