// The integrated login on "/login": the group check over the Negotiate layer (a fake security
// provider), the web server against the KDC peer with curl --negotiate as the client, the
// listen addresses with the login off and on, and the service's start without a keytab.
#include "service/webserver/server/authenticator/authenticator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/http/http_testutil.h"
#include "base/task.h"
#include "base/waitgroup.h"
#include "platform/negotiate/kdc_peer.h"
#include "platform/negotiate/negotiate.h"
#include "platform/process.h"
#include "service/webserver/server/server.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::auth {
namespace {

namespace fs = std::filesystem;
namespace negotiate = platform::negotiate;
using namespace std::chrono_literals;
using httptest::Recorder;

// Completes every exchange at once: the token is "<user>|<account>"; the reply is "final".
class OneLegProvider final : public negotiate::SecurityProvider {
 public:
  // Splits the token at its first bar: the part before it is the principal name, the part after it
  // the local account, which may be empty; a token without a bar fails the exchange.
  Result<negotiate::Step> Accept(std::unique_ptr<negotiate::PartialContext>&,
                                 std::string_view token) override {
    const size_t bar = token.find('|');
    if (bar == std::string_view::npos) {
      return MakeError<negotiate::ExchangeError>("A token was invalid", "");
    }
    negotiate::Step s;
    s.Complete = true;
    s.OutputToken = "final";
    // For example "bob@REALM|bob" gives the name "bob@REALM" and the account "bob".
    s.Who = {std::string(token.substr(0, bar)), std::string(token.substr(bar + 1))};
    return s;
  }
};

using GroupTable = std::map<std::string, std::vector<std::string>>;

// The layer over OneLegProvider with the groups of `groups` (read at each lookup).
std::shared_ptr<Authenticator> FakeLogin(std::shared_ptr<const GroupTable> groups) {
  negotiate::Options o;
  o.Provider = std::make_shared<OneLegProvider>();
  // Groups are read from the shared table at each lookup, so a test can change the table after the
  // login and see the change; an unknown account gets an empty list rather than an error.
  o.Groups = [groups = std::move(groups)](const std::string& account)
      -> Result<std::vector<std::string>> {
    auto it = groups->find(account);
    return it == groups->end() ? std::vector<std::string>{} : it->second;
  };
  return NewAuthenticatorWith(std::make_shared<negotiate::Negotiator>(std::move(o)));
}
std::shared_ptr<Authenticator> FakeLogin(GroupTable groups) {
  return FakeLogin(std::make_shared<const GroupTable>(std::move(groups)));
}

// The session asks again later whether the user still passes the group check: the answer
// follows the groups as they are then.
TEST(authenticator, RecheckFollowsTheGroupsNow) {
  // The test keeps a mutable handle to the table while the layer sees it through a const pointer,
  // so edits made here reach later rechecks.
  auto groups = std::make_shared<GroupTable>(GroupTable{{"alice", {"KavetUsers"}}});
  auto a = FakeLogin(std::shared_ptr<const GroupTable>(groups));
  std::function<bool()> recheck;
  // The recheck closure is taken inside the request, where the completed login's user is in the
  // context.
  http::Handler h = a->WithAuth([&](http::ResponseWriter&, const http::Request& r) {
    recheck = a->Recheck(r);
  });
  http::Request r;
  // The base64 of "name|account" is what OneLegProvider parses.
  r.Header.Set("Authorization", "Negotiate " + Base64Encode("alice@KAVET.TEST|alice"));
  Recorder rec;
  h(rec, r);
  ASSERT_TRUE(recheck);
  EXPECT_TRUE(recheck());
  (*groups)["alice"] = {"Administrators"};
  EXPECT_TRUE(recheck());
  (*groups)["alice"] = {"Users"};
  EXPECT_FALSE(recheck()) << "removed from both groups";
  groups->erase("alice");
  EXPECT_FALSE(recheck()) << "the account is gone";
  // A request without a login yields a closure that always answers false.
  EXPECT_FALSE(a->Recheck(http::Request())()) << "no login: nothing passes";
  // The disabled authenticator returns an empty function, which converts to false.
  EXPECT_FALSE(NewDisabledAuthenticator()->Recheck(http::Request())) << "login off: nothing to ask";
}

// Each case calls the wrapped handler once. Tokens whose account is in an allowed group reach
// next, and the final challenge is echoed. The others are refused either by the group check, with
// no challenge, or by the layer, with "Error!" and a bare Negotiate challenge.
TEST(authenticator, GroupCheckAfterTheNegotiateLayer) {
  // carol's groups differ from the allowed names only by case or a trailing space, so she is
  // refused.
  auto a = FakeLogin({{"alice", {"alice", "KavetUsers"}},
                      {"bob", {"Administrators"}},
                      {"carol", {"kavetusers", "Administrators ", "Users"}}});
  std::string seenUser;
  std::vector<std::string> seenGroups;
  http::Handler h = a->WithAuth([&](http::ResponseWriter& w, const http::Request& r) {
    seenUser = a->ExtractUsername(r);
    seenGroups = a->ExtractUserGroups(r);
    (void)w.Write("next");
  });
  // The expected challenge on a completed exchange: the provider's "final" reply token,
  // base64-encoded after the scheme name.
  const std::string fin = "Negotiate " + Base64Encode("final");
  struct Case {
    std::string token;  // "" : no Authorization header
    int status;
    std::string body;
    std::string challenge;  // "" : no WWW-Authenticate header
  } cases[] = {
      {"alice@KAVET.TEST|alice", 200, "next", fin},
      {"bob@KAVET.TEST|bob", 200, "next", fin},
      {"carol@KAVET.TEST|carol", 401, "User \"carol@KAVET.TEST\" is not in group \"KavetUsers\"\n", ""},
      // No local account: the group refusal, not the layer's "Error!".
      {"dave@KAVET.TEST|", 401, "User \"dave@KAVET.TEST\" is not in group \"KavetUsers\"\n", ""},
      {"a\\\"b|", 401, "User \"a\\\\\\\"b\" is not in group \"KavetUsers\"\n", ""},
      {"", 401, "Error!\n", "Negotiate"},
      {"no bar", 401, "Error!\n", "Negotiate"},
  };
  for (const Case& c : cases) {
    http::Request r;
    if (!c.token.empty()) r.Header.Set("Authorization", "Negotiate " + Base64Encode(c.token));
    Recorder rec;
    // A sentinel reset for each case shows whether next was reached.
    seenUser = "<not called>";
    h(rec, r);
    EXPECT_EQ(rec.status, c.status) << c.token;
    EXPECT_EQ(rec.body, c.body) << c.token;
    EXPECT_EQ(rec.header.Get("WWW-Authenticate"), c.challenge) << c.token;
    EXPECT_EQ(rec.header.Has("WWW-Authenticate"), !c.challenge.empty()) << c.token;
    if (c.status == 200) {
      // On success the username is the part of the token before the bar.
      EXPECT_EQ(seenUser, c.token.substr(0, c.token.find('|')));
    } else {
      EXPECT_EQ(seenUser, "<not called>") << c.token;
    }
  }
  // seenGroups holds the groups of the last case that reached next, which is bob's.
  EXPECT_EQ(seenGroups, (std::vector<std::string>{"Administrators"}));
  // Outside a completed login: no user, no groups.
  EXPECT_EQ(a->ExtractUsername(http::Request()), "");
  EXPECT_TRUE(a->ExtractUserGroups(http::Request()).empty());
  EXPECT_FALSE(IsDisabled(*a));
  EXPECT_TRUE(IsDisabled(*NewDisabledAuthenticator()));
}

// Records every log line's message.
class Lines final : public applogger::Mirror {
 public:
  // Plain lines and error lines both record only their message, for counting by exact text.
  void Log(int, const std::string& m, std::span<const applogger::Value>) override { Add(m); }
  void LogError(const Error&, const std::string& m, std::span<const applogger::Value>) override {
    Add(m);
  }
  Status Close() override { return Ok(); }
  void Add(const std::string& s) {
    std::lock_guard l(mu);
    lines.push_back(s);
  }
  // Counted under the lock because server threads may log at the same time.
  int Count(const std::string& m) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), m));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The service's web server with TLS on a free port, serving until the test ends.
struct WebServer {
  // The server's home folder; CA() reads the server's certificate from its certs folder.
  testtools::TempDir app;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  Context ctx;
  std::unique_ptr<server::Server> srv;
  WaitGroup wg;

  explicit WebServer(std::shared_ptr<Authenticator> a) {
    const applogger::Option opts[] = {applogger::WithCloudLogger(lines)};
    // The logger's cloud mirror is lines, so tests can count messages the server logs at start-up.
    ctx = applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
    // Port "0" lets the system pick a free port; the flag is set back to "7000" once the server is
    // built, so later code sees that value again.
    server::Port.value = "0";
    server::ServerArgs args;
    args.authenticator = std::move(a);
    args.homePath = app.path();
    auto s = server::NewServer(ctx, std::move(args));
    server::Port.value = "7000";
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    srv = std::move(*s);
    // Listen binds before serving starts, so Port() is known when the constructor returns.
    EXPECT_TRUE(srv->httpServer()->Listen().has_value());
    // Serving runs on a background task tracked by wg.
    Go("serve", [this] { srv->ListenAndServe(ctx); }, wg);
  }
  // Shutdown ends ListenAndServe; waiting on wg then joins the serving task before the members are
  // destroyed.
  ~WebServer() {
    srv->Shutdown(ctx);
    wg.Wait();
  }
  int Port() const { return srv->httpServer()->Port(); }
  std::string CA() const { return app.path() + "/certs/localhost.crt"; }
  std::string URL(const std::string& host = "localhost") const {
    // The port is cast to int64_t for Sprintf's %d.
    return Sprintf("https://%s:%d/login", host, static_cast<int64_t>(Port()));
  }
};

// curl as the browser: --negotiate with the ticket cache (none: no ticket at all).
testtools::Proc Curl(const WebServer& s, const std::string& cc, std::vector<std::string> args) {
  // -s silences progress output; --cacert makes curl trust the server's own certificate.
  std::vector<std::string> argv{"curl", "-s", "--cacert", s.CA()};
  if (!cc.empty()) {
    // --negotiate with -u ":" makes curl use the Kerberos ticket cache instead of a user name and
    // password.
    argv.push_back("--negotiate");
    argv.push_back("-u");
    argv.push_back(":");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(s.URL());
  std::vector<std::string> env;
  // KRB5CCNAME points curl at the given ticket cache.
  if (!cc.empty()) env.push_back("KRB5CCNAME=" + cc);
  return testtools::RunProc(argv, env);
}

// The value of a header in curl's -D - dump (the last answer's), "" when absent.
std::string DumpHeader(const std::string& dump, const std::string& name) {
  // Keeps the last matching value, cleared at each status line, so only the final response counts
  // when curl answered a 401 challenge first.
  std::string found;
  for (std::string line : testtools::Lines(dump)) {
    // Header dump lines end in CR LF; the CR is dropped before matching.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) found.clear();
    // The name is matched case-insensitively and must be followed directly by a colon; the value
    // starts two characters later, past ": ".
    if (line.size() > name.size() && EqualFoldASCII(line.substr(0, name.size()), name) &&
        line[name.size()] == ':') {
      found = line.substr(name.size() + 2);
    }
  }
  return found;
}

// Skips (fails under CI=true) where the KDC peer cannot run.
#define NEEDS_KDC()                                                            \
  do {                                                                         \
    if (std::string why = negotiatetest::KDCPeer::CannotRun(); !why.empty()) { \
      if (testtools::InCI()) {                                                 \
        FAIL() << why;                                                         \
      }                                                                        \
      GTEST_SKIP() << why;                                                     \
    }                                                                          \
  } while (0)

// The KDC peer in a folder of its own and the integrated-login authenticator over its keytab.
struct KerberosLogin {
  // Declared first so it is destroyed last, after the KDC peer that keeps its files in it.
  testtools::TempDir dir;
  std::unique_ptr<negotiatetest::KDCPeer> kdc;
  std::shared_ptr<Authenticator> auth;

  void Start() {
    std::string why;
    // NewAuthenticator is only called once the KDC peer is up, because it fails without a keytab.
    kdc = negotiatetest::KDCPeer::Start(dir.path() + "/k", &why);
    ASSERT_TRUE(kdc) << why;
    auto a = NewAuthenticator();
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    auth = *a;
  }
};

// Each user gets a ticket from the KDC peer and calls "/login" through curl. Allowed users get a
// 200 and a session cookie, the others the group refusal, and a client without a ticket the
// layer's error with a bare challenge.
TEST(authenticator, NegotiateLoginWithCurlAgainstTheKDCPeer) {
  NEEDS_KDC();
  KerberosLogin k;
  ASSERT_NO_FATAL_FAILURE(k.Start());
  const std::string& dir = k.dir.path();
  WebServer s(k.auth);
  // With the login on, the loopback-only message must not be logged.
  EXPECT_EQ(s.lines->Count("Login is off: the web server listens on loopback only"), 0);

  struct Case {
    std::string user;  // "" : no ticket
    std::string body;
    std::string code;
    bool session;
    std::string challenge;  // the prefix of the last answer's WWW-Authenticate, "" for none
  } cases[] = {
      {"alice", "", "200", true, "Negotiate "},
      {"bob", "", "200", true, "Negotiate "},
      {"carol", "User \"carol@KAVET.TEST\" is not in group \"KavetUsers\"\n", "401", false, ""},
      {"dave", "User \"dave@KAVET.TEST\" is not in group \"KavetUsers\"\n", "401", false, ""},
      {"", "Error!\n", "401", false, "Negotiate"},
  };
  std::vector<std::string> sessions;
  for (const Case& c : cases) {
    // An empty user means no ticket cache, so curl sends no Negotiate header.
    const std::string cc = c.user.empty() ? "" : k.kdc->Kinit(c.user);
    ASSERT_TRUE(c.user.empty() || !cc.empty()) << c.user;
    // -D writes the response headers to a file and -w appends the status code to the body, so out
    // is the body followed by the code.
    testtools::Proc r = Curl(s, cc, {"-D", dir + "/h", "-w", "%{http_code}"});
    ASSERT_EQ(r.status, 0) << c.user << ": " << r.err;
    EXPECT_EQ(r.out, c.body + c.code) << c.user;
    const std::string dump = testtools::ReadAll(dir + "/h");
    const std::string cookie = DumpHeader(dump, "Set-Cookie");
    EXPECT_EQ(cookie.starts_with("kavet-session="), c.session) << c.user << ": " << dump;
    // Only the name=value part of the cookie is kept, without its attributes.
    if (c.session) sessions.push_back(cookie.substr(0, cookie.find(';')));
    const std::string challenge = DumpHeader(dump, "WWW-Authenticate");
    if (c.challenge.empty()) {
      EXPECT_EQ(challenge, "") << c.user;
    } else {
      EXPECT_TRUE(challenge.starts_with(c.challenge)) << c.user << ": " << challenge;
    }
  }
  ASSERT_EQ(sessions.size(), 2u);
  // The two allowed logins must get different session cookies.
  EXPECT_NE(sessions[0], sessions[1]) << "each login its own session";

  // Header forms that never reach a ticket check.
  struct Bad {
    std::vector<std::string> headers;
  } bad[] = {
      {{"Authorization: Negotiate !!!"}},
      {{"Authorization: Negotiate"}},
      {{"Authorization: Negotiate " + Base64Encode("not a GSSAPI token")}},
      {{"Authorization: Negotiate YWJj", "Authorization: Negotiate YWJj"}},
  };
  // Each header set is sent without a ticket: bad base64, an empty token, a token that is not
  // GSSAPI, and a duplicated header. Every one is expected to fail in the layer with "Error!" and
  // a bare challenge.
  for (const Bad& b : bad) {
    std::vector<std::string> args{"-D", dir + "/h", "-w", "%{http_code}"};
    for (const std::string& h : b.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    testtools::Proc r = Curl(s, "", args);
    EXPECT_EQ(r.out, "Error!\n401") << b.headers[0];
    EXPECT_EQ(DumpHeader(testtools::ReadAll(dir + "/h"), "WWW-Authenticate"), "Negotiate");
  }
}

// A namespace card with an address that is not loopback; "" when it cannot be made. The card
// is an ifb device, else dummy, else a veth pair (as scripts/netns-run.sh makes its guest card).
std::string AddNamespaceCard() {
  const std::string addr = "198.51.100.7";
  // Reuses the card if it already exists; otherwise each device kind is tried in turn until one is
  // created.
  if (testtools::RunProc({"ip", "link", "show", "kvlogin0"}).status != 0) {
    bool made = false;
    for (std::vector<std::string> kind : {std::vector<std::string>{"ifb"}, {"dummy"},
                                          {"veth", "peer", "name", "kvlogin1"}}) {
      std::vector<std::string> argv{"ip", "link", "add", "kvlogin0", "type"};
      argv.insert(argv.end(), kind.begin(), kind.end());
      if (testtools::RunProc(argv).status == 0) {
        made = true;
        break;
      }
    }
    // Any failure to create, address or raise the card returns "", which the test turns into a
    // failure.
    if (!made || testtools::RunProc({"ip", "addr", "add", addr + "/24", "dev", "kvlogin0"}).status != 0 ||
        testtools::RunProc({"ip", "link", "set", "kvlogin0", "up"}).status != 0) {
      return "";
    }
  }
  return addr;
}

// Whether a TLS request to host:port is answered (any status).
bool Served(const WebServer& s, const std::string& host) {
  // IPv6 literals are put in brackets for curl's --resolve argument.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The certificate names localhost: connect there by address, check the name.
  testtools::Proc r = testtools::RunProc(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3", "--cacert", s.CA(),
       "--resolve", Sprintf("localhost:%d:%s", static_cast<int64_t>(s.Port()), h),
       Sprintf("https://localhost:%d/healthz", static_cast<int64_t>(s.Port()))});
  // Only a completed request answered with 200 counts as served; a refused connection or a timeout
  // gives false.
  return r.status == 0 && r.out == "200";
}

// With the login off, the server must answer only on loopback; with it on, it must also answer on
// the added card.
TEST(authenticator, ListenAddressesWithTheLoginOffAndOn) {
  NEEDS_KDC();
  const std::string card = AddNamespaceCard();
  ASSERT_FALSE(card.empty()) << "cannot add a dummy card to the namespace";
  {
    WebServer off(NewDisabledAuthenticator());
    EXPECT_EQ(off.lines->Count("Login is off: the web server listens on loopback only"), 1);
    EXPECT_TRUE(Served(off, "127.0.0.1"));
    // The ::1 check runs only when /proc/net/if_inet6 lists the looked-for entry.
    const bool ipv6 = fs::exists("/proc/net/if_inet6") &&
                      testtools::ReadAll("/proc/net/if_inet6").find("00000000000000000000000000000001") !=
                          std::string::npos;
    if (ipv6) {
      EXPECT_TRUE(Served(off, "::1"));
    }
    EXPECT_FALSE(Served(off, card)) << "login off: nothing beyond loopback";
  }
  KerberosLogin k;
  ASSERT_NO_FATAL_FAILURE(k.Start());
  WebServer on(k.auth);
  EXPECT_TRUE(Served(on, "127.0.0.1"));
  EXPECT_TRUE(Served(on, card)) << "login on: every address";
}

// Runs the service binary with a keytab path that does not exist. It must fail to create the
// authenticator, exit with code 1 within five seconds, and give the reason in its log and on
// stderr.
TEST(authenticator, ServiceStartWithoutAKeytabExits1) {
  testtools::TempDir dir;
  const std::string app = dir.path() + "/app";
  fs::create_directories(app);
  std::ofstream(dir.path() + "/krb5.conf") << "[libdefaults]\n\tdefault_realm = KAVET.TEST\n";
  const std::string keytab = dir.path() + "/missing.keytab";
  platform::RunOptions o;
  // The service gets a closed environment whose paths all point inside the temporary folder.
  o.Spawn.Env = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "KAVET_APP_DIR=" + app, "HOME=" + dir.path(), "TZ=UTC",
      // No registry tree: the login stays on.
      "KAVET_REGISTRY_ROOT=" + dir.path() + "/no-registry", "KRB5_CONFIG=" + dir.path() + "/krb5.conf",
      "KRB5_KTNAME=" + keytab, "KAVET_OVERRIDE_ANALYTICS_ENDPOINT=http://127.0.0.1:9/mp/collect"};
  // The binary is started by its full path, without a PATH search.
  o.Spawn.SearchPath = false;
  // The service binary is found relative to the folder of the running test executable.
  const std::string binary =
      (fs::read_symlink("/proc/self/exe").parent_path() / KAVET_BINARY_FROM_TEST).lexically_normal();
  // The 20-second timeout only bounds a hang; the test itself expects the process to exit within
  // five seconds.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  const auto start = std::chrono::steady_clock::now();
  auto st = platform::RunProcess(ctx, {binary}, o);
  cancel();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(st->Status.ExitCode, 1);
  const std::string log = testtools::ReadAll(app + "/logs/kavet.log");
  EXPECT_NE(log.find("\tCreate authenticator\t"), std::string::npos) << log;
  EXPECT_NE(st->Stderr.find("Create authenticator: "), std::string::npos) << st->Stderr;
  EXPECT_NE(st->Stderr.find("Keytab FILE:" + keytab + " is nonexistent or empty"), std::string::npos)
      << st->Stderr;
}

}  // namespace
}  // namespace kavet::auth
