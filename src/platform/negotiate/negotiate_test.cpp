// The Negotiate layer: header forms, legs and the signed handshake cookie over a fake security
// provider; group lookup through NSS over fixture account files; GSSAPI against the KDC peer.
#include "platform/negotiate/negotiate.h"

#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/base64.h"
#include "base/http/http_testutil.h"
#include "platform/negotiate/kdc_peer.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::platform::negotiate {
namespace {

using httptest::Recorder;

// A partial context the fake hands out. The ids count up from 1 in the order the fake makes them,
// so a test can tell which handshake a leg continued.
struct FakeContext final : PartialContext {
  explicit FakeContext(int i) : id(i) {}
  int id;
};

// Tokens: "one" completes at once; "leg1" starts (or restarts) a two-leg exchange, "leg2"
// completes it; an initial token (first byte 0x60) completes at once without a partial context
// and, as a real mechanism does, fails with one; anything else fails as a defective token.
class FakeProvider final : public SecurityProvider {
 public:
  // Each call is recorded under mu, with the id of the context it was given in seen, and then
  // answered by token as the comment above says. Both failing paths reset ctx, so a failed leg
  // never leaves a partial context behind.
  Result<Step> Accept(std::unique_ptr<PartialContext>& ctx, std::string_view token) override {
    std::lock_guard l(mu);
    ++calls;
    auto* prev = dynamic_cast<FakeContext*>(ctx.get());
    seen.push_back(prev != nullptr ? prev->id : -1);
    Step s;
    if (!token.empty() && token[0] == '\x60') {
      if (prev != nullptr) {
        ctx.reset();
        return MakeError<ExchangeError>("A token was invalid", "Defective token detected");
      }
      s.Complete = true;
      s.Who = {user, account};
      return s;
    }
    if (token == "one") {
      s.Complete = true;
      s.Who = {user, account};
      return s;
    }
    if (token == "leg1") {
      ctx = std::make_unique<FakeContext>(next_id++);
      s.OutputToken = "server-leg1";
      return s;
    }
    // leg2 without a context falls through to the failure below, which is how a lost, evicted or
    // expired context shows up in the tests.
    if (token == "leg2" && prev != nullptr) {
      ctx.reset();
      s.Complete = true;
      s.OutputToken = "server-final";
      s.Who = {user, account};
      return s;
    }
    ctx.reset();
    return MakeError<ExchangeError>("A token was invalid", "Defective token detected");
  }

  std::mutex mu;
  int calls = 0;
  int next_id = 1;
  std::vector<int> seen;  // the partial context's id per call, -1 for none
  std::string user = "alice@KAVET.TEST";
  std::string account = "alice";
};

// One Negotiator over a FakeProvider and a FakeClock, with a next handler that records the user
// and groups it was given. Its lambdas capture this, so a Layer must stay where it was built.
struct Layer {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::vector<std::pair<LogLevel, std::string>> logs;
  // Declared before n, so it is destroyed after the Negotiator that points at it.
  FakeClock clock;
  std::unique_ptr<Negotiator> n;
  http::Handler h;
  std::vector<std::string> lastGroups;
  std::string lastUser;

  // By default every account has the single group KavetUsers, which is what the passing cases
  // expect.
  explicit Layer(std::function<Result<std::vector<std::string>>(const std::string&)> groups =
                     [](const std::string&) {
                       return Result<std::vector<std::string>>(std::vector<std::string>{"KavetUsers"});
                     }) {
    Options o;
    o.Provider = provider;
    o.Groups = std::move(groups);
    // Each log line is kept as the layer's message, ": " and the error's text, the form the
    // expected strings below are written in.
    o.Log = [this](LogLevel l, std::string_view msg, const Error& e) {
      logs.emplace_back(l, std::string(msg) + ": " + e.Message());
    };
    o.clock = &clock;
    n = std::make_unique<Negotiator>(std::move(o));
    h = n->WithNegotiate([this](http::ResponseWriter& w, const http::Request& r) {
      const UserInfo* u = UserFromContext(r.ctx());
      lastUser = u != nullptr ? u->Name : "<none>";
      lastGroups = u != nullptr ? u->Groups : std::vector<std::string>{};
      (void)w.Write("next");
    });
  }

  // Each header line must read "Name: value" with one blank after the colon, because the value
  // starts two characters past it: "Authorization: Negotiate" yields the value "Negotiate". A
  // repeated name is added, not replaced, which is how the two-header case is built.
  Recorder Serve(const std::vector<std::string>& headers) {
    http::Request r;
    for (const std::string& line : headers) {
      const size_t colon = line.find(':');
      r.Header.Add(line.substr(0, colon), line.substr(colon + 2));
    }
    Recorder rec;
    h(rec, r);
    return rec;
  }
};

// The Base64 of the raw token after the scheme and one blank, as a browser sends it.
std::string Auth(std::string_view token) { return "Authorization: Negotiate " + Base64Encode(token); }

// The cookie pair ("kavet-negotiate=...") of a Set-Cookie answer.
std::string CookiePair(const Recorder& rec) {
  // Keeps the text before the first ';' and drops Path, Max-Age and the flags, which is what a
  // client sends back in its Cookie header.
  const std::string v = rec.header.Get("Set-Cookie");
  return v.substr(0, v.find(';'));
}

// Each case runs on a fresh Layer, so calls and logs count that request alone. reachesProvider
// tells refusals by the layer's own parsing apart from tokens the provider rejects; both kinds
// leave exactly one debug log and no cookie.
TEST(negotiate, HeaderForms) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    bool passes;
    bool reachesProvider;
  } cases[] = {
      {"no header", {}, false, false},
      {"two headers", {Auth("one"), Auth("one")}, false, false},
      {"no token", {"Authorization: Negotiate"}, false, false},
      {"blank token", {"Authorization: Negotiate    "}, false, false},
      {"not base64", {"Authorization: Negotiate !!!"}, false, false},
      {"no blank after the scheme", {"Authorization: Negotiate" + Base64Encode("one")}, false, false},
      {"another scheme", {"Authorization: Basic " + Base64Encode("one")}, false, false},
      {"not a GSSAPI token", {Auth("garbage")}, false, true},
      {"scheme in lower case", {"Authorization: negotiate " + Base64Encode("one")}, true, true},
      {"scheme in upper case", {"Authorization: NEGOTIATE " + Base64Encode("one")}, true, true},
      {"plain", {Auth("one")}, true, true},
  };
  for (const Case& c : cases) {
    Layer l;
    Recorder rec = l.Serve(c.headers);
    EXPECT_EQ(l.provider->calls, c.reachesProvider ? 1 : 0) << c.name;
    if (c.passes) {
      EXPECT_EQ(rec.status, 200) << c.name;
      EXPECT_EQ(rec.body, "next") << c.name;
      EXPECT_EQ(l.lastUser, "alice@KAVET.TEST") << c.name;
      EXPECT_EQ(l.lastGroups, std::vector<std::string>{"KavetUsers"}) << c.name;
      // "one" completes with an empty output token, so a 200 carries no WWW-Authenticate header at
      // all.
      EXPECT_FALSE(rec.header.Has("WWW-Authenticate")) << c.name << ": no final token";
      continue;
    }
    EXPECT_EQ(rec.status, 401) << c.name;
    EXPECT_EQ(rec.body, "Error!\n") << c.name;
    EXPECT_EQ(rec.header.Get("WWW-Authenticate"), "Negotiate") << c.name;
    EXPECT_FALSE(rec.header.Has("Set-Cookie")) << c.name;
    ASSERT_EQ(l.logs.size(), 1u) << c.name;
    EXPECT_EQ(l.logs[0].first, LogLevel::kDebug) << c.name;
    if (c.reachesProvider) {
      EXPECT_EQ(l.logs[0].second,
                "Negotiate: exchange failed: A token was invalid: Defective token detected");
    }
  }
}

// The first leg stores a partial context and answers 401 with the server's token and a cookie. The
// cookie carries the context to the second leg, and completion removes it from the store.
TEST(negotiate, ContinuationLegThroughTheSignedCookie) {
  Layer l;
  Recorder first = l.Serve({Auth("leg1")});
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.body, "Error!\n");
  EXPECT_EQ(first.header.Get("WWW-Authenticate"), "Negotiate " + Base64Encode("server-leg1"));
  const std::string setCookie = first.header.Get("Set-Cookie");
  EXPECT_TRUE(setCookie.starts_with(std::string(kContextCookie) + "=")) << setCookie;
  EXPECT_TRUE(setCookie.ends_with("; Path=/login; Max-Age=60; HttpOnly; Secure; SameSite=Strict"))
      << setCookie;
  EXPECT_EQ(l.n->PartialContexts(), 1u);

  // Tampered: another ID under the same signature, the same ID under another signature.
  const std::string pair = CookiePair(first);
  // The cookie's value is the ID, a dot, then the signature; the changes below alter one character
  // on either side of that dot.
  const size_t dot = pair.find('.');
  std::string otherID = pair, otherSig = pair;
  // The result always differs from the original: '0' becomes '1', and any other character becomes
  // '0'.
  otherID[dot - 1] = otherID[dot - 1] == '0' ? '1' : '0';
  otherSig.back() = otherSig.back() == 'A' ? 'B' : 'A';
  // These are followed by a value with no signature at all and one that is neither a valid ID nor
  // a valid signature. None of them may reach the provider or free the stored context.
  for (const std::string& bad : {otherID, otherSig, pair.substr(0, dot), std::string(kContextCookie) + "=x.y"}) {
    Recorder r = l.Serve({Auth("leg2"), "Cookie: " + bad});
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, "Error!\n") << bad;
    EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Negotiate") << bad;
  }
  EXPECT_EQ(l.provider->calls, 1) << "a bad signature never reaches the exchange";
  EXPECT_EQ(l.n->PartialContexts(), 1u);

  // The second leg finds its context again; the final token goes into the answer.
  Recorder second = l.Serve({Auth("leg2"), "Cookie: other=1; " + pair});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header.Get("WWW-Authenticate"), "Negotiate " + Base64Encode("server-final"));
  EXPECT_EQ(l.lastUser, "alice@KAVET.TEST");
  // The first leg had no context (-1); the second got the context with id 1, the first one the
  // fake made.
  EXPECT_EQ(l.provider->seen, (std::vector<int>{-1, 1}));
  EXPECT_EQ(l.n->PartialContexts(), 0u);

  // Used once: the same cookie again starts afresh.
  Recorder again = l.Serve({Auth("leg2"), "Cookie: " + pair});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(l.provider->seen.back(), -1);
}

// A client that starts over sends a fresh initial token with the cookie of its unfinished
// handshake: the login goes through whatever that cookie holds, and the old context is freed.
TEST(negotiate, AFreshInitialTokenStartsOverWhateverTheCookie) {
  // Begins with the byte the fake takes for an initial token.
  const std::string initial = std::string("\x60\x06") + "krb5ap";
  Layer l;
  const std::string pair = CookiePair(l.Serve({Auth("leg1")}));
  ASSERT_EQ(l.n->PartialContexts(), 1u);
  std::string badSig = pair;
  badSig.back() = badSig.back() == 'A' ? 'B' : 'A';
  // The order matters. The first case completes and frees the stored context, so the third case's
  // cookie, the same pair, then points at nothing.
  struct Case {
    const char* name;
    std::string cookie;
  } cases[] = {
      {"the valid cookie of the unfinished handshake", pair},
      {"a cookie whose signature does not verify", badSig},
      {"a cookie whose context is gone", pair},
      {"no cookie", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = {Auth(initial)};
    if (!c.cookie.empty()) headers.push_back("Cookie: " + c.cookie);
    Recorder r = l.Serve(headers);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(l.lastUser, "alice@KAVET.TEST") << c.name;
    // For an initial token the layer hands the provider no partial context, whatever the cookie
    // holds.
    EXPECT_EQ(l.provider->seen.back(), -1) << c.name;
    EXPECT_EQ(l.n->PartialContexts(), 0u) << c.name;
  }
  // A continuation token with a bad cookie is still refused.
  Recorder bad = l.Serve({Auth("leg2"), "Cookie: " + badSig});
  EXPECT_EQ(bad.status, 401);
}

// Fills the store one past its cap of 1024 with first legs. The fake numbers them 1 to 1025, so
// cookies[i] holds the context with id i + 1.
TEST(negotiate, PartialContextsAreCappedAndExpire) {
  Layer l;
  std::vector<std::string> cookies;
  for (int i = 0; i < 1025; ++i) cookies.push_back(CookiePair(l.Serve({Auth("leg1")})));
  EXPECT_EQ(l.n->PartialContexts(), 1024u);
  // The 1,025th evicted the oldest: the first cookie's context is gone, the second's is there.
  EXPECT_EQ(l.Serve({Auth("leg2"), "Cookie: " + cookies[0]}).status, 401);
  EXPECT_EQ(l.provider->seen.back(), -1);
  // cookies[1] is now the oldest context left, and it completes with context id 2.
  EXPECT_EQ(l.Serve({Auth("leg2"), "Cookie: " + cookies[1]}).status, 200);
  EXPECT_EQ(l.provider->seen.back(), 2);

  // Unused for 60 s: dropped.
  l.clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(l.Serve({Auth("leg2"), "Cookie: " + cookies[2]}).status, 200);
  // Sixty seconds after creation a context counts as expired. cookies[3] fails, and the store,
  // which held 1022 contexts before this request, reads 0 after it.
  l.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(l.Serve({Auth("leg2"), "Cookie: " + cookies[3]}).status, 401);
  EXPECT_EQ(l.n->PartialContexts(), 0u);
}

// With an empty LocalAccount the default lookup would have given KavetUsers, so an empty group
// list shows the lookup is not asked at all.
TEST(negotiate, GroupsOfTheCompletedLogin) {
  std::string asked;
  Layer none;
  none.provider->account = "";
  EXPECT_EQ(none.Serve({Auth("one")}).status, 200) << "no local account: no groups, no error";
  EXPECT_TRUE(none.lastGroups.empty());

  // A lookup that fails turns a completed exchange into a refusal, logged once as a warning rather
  // than a debug line.
  Layer broken([&](const std::string& account) -> Result<std::vector<std::string>> {
    asked = account;
    return NewError("getpwnam_r \"alice\": Input/output error");
  });
  Recorder r = broken.Serve({Auth("one")});
  EXPECT_EQ(asked, "alice");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Error!\n");
  EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Negotiate");
  ASSERT_EQ(broken.logs.size(), 1u);
  EXPECT_EQ(broken.logs[0].first, LogLevel::kWarning);
  EXPECT_EQ(broken.logs[0].second,
            "Negotiate: group lookup failed: getpwnam_r \"alice\": Input/output error");
}

// LocalGroups in a child with a mount namespace of its own, over fixture account files.
std::string GroupsInOverlay(const std::string& dir, const std::string& account) {
  // The child writes the sorted names, each followed by a comma; on failure it writes "error: "
  // and the message, or a note that the mounts failed. The parent returns whatever arrives.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child leaves by _exit, which skips the atexit handlers and static destructors it inherited
  // from the test process.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // A mount namespace of its own, made private so that the bind mounts over /etc/passwd and
    // /etc/group stay out of the parent's view and end with the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      out = "cannot make the overlay";
    } else {
      auto g = LocalGroups(account);
      if (!g) {
        out = "error: " + g.error().Message();
      } else {
        std::sort(g->begin(), g->end());
        for (const std::string& s : *g) out += s + ",";
      }
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its copy of the write end just above, so read returns 0 once the child has
  // exited, which ends the loop.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(negotiate, LocalGroupsThroughNSS) {
  // unshare and mount need root. In CI a missing root is a failure; elsewhere the test is skipped.
  if (::geteuid() != 0) {
    if (testtools::InCI()) FAIL() << "needs root (a mount namespace for the account files)";
    GTEST_SKIP() << "needs root (a mount namespace for the account files)";
  }
  testtools::TempDir dir;
  // erin's primary gid 3150 has no group entry and must be skipped; frank's primary gid 3102 is
  // the group named frank.
  std::ofstream(dir.path() + "/passwd")
      << "root:x:0:0:root:/root:/bin/bash\n"
      << "erin:x:3101:3150::/nonexistent:/usr/sbin/nologin\n"  // primary group without a name
      << "frank:x:3102:3102::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(dir.path() + "/group")
      << "root:x:0:\n"
      << "KavetUsers:x:3160:frank,erin\n"
      << "Administrators:x:3161:erin\n"
      << "frank:x:3102:\n"
      // A group entry larger than the first buffer: the lookup grows its buffer.
      << "big" << std::string(3000, 'g') << ":x:3170:" << "erin\n";
  const std::string big = "big" + std::string(3000, 'g');
  // Sorting is by bytes, so the upper-case Administrators and KavetUsers come before big.
  EXPECT_EQ(GroupsInOverlay(dir.path(), "erin"), "Administrators,KavetUsers," + big + ",");
  EXPECT_EQ(GroupsInOverlay(dir.path(), "frank"), "KavetUsers,frank,");
  // An account with no passwd entry gives no groups and no error, so the output is empty.
  EXPECT_EQ(GroupsInOverlay(dir.path(), "nobody-here"), "");
}

// An initiator's SPNEGO token for the service, from the ticket cache `cc`.
std::string InitiatorToken(const std::string& cc, const std::string& service) {
  ::setenv("KRB5CCNAME", cc.c_str(), 1);
  // Makes one first-leg token with the ticket cache named by KRB5CCNAME, which is set just above
  // and unset at the end. Any GSSAPI error gives "", which the test rejects.
  OM_uint32 minor = 0;
  // The service in host-based form, such as "HTTP@localhost".
  gss_buffer_desc nameBuf{service.size(), const_cast<char*>(service.data())};
  gss_name_t target = GSS_C_NO_NAME;
  gss_import_name(&minor, &nameBuf, GSS_C_NT_HOSTBASED_SERVICE, &target);
  gss_OID_desc spnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  // Mutual authentication is requested, so the acceptor's completed step carries a reply token,
  // which the test checks for.
  OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &ctx, target, &spnego,
                                         GSS_C_MUTUAL_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                         GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
  std::string token;
  if (!GSS_ERROR(major)) token.assign(static_cast<const char*>(out.value), out.length);
  gss_release_buffer(&minor, &out);
  gss_release_name(&minor, &target);
  if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  ::unsetenv("KRB5CCNAME");
  return token;
}

TEST(negotiate, GSSAPIAgainstTheKDCPeer) {
  // Needs a running KDC peer. When it cannot run, the test fails in CI and is skipped elsewhere.
  if (std::string why = negotiatetest::KDCPeer::CannotRun(); !why.empty()) {
    if (testtools::InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  testtools::TempDir dir;
  std::string why;
  auto kdc = negotiatetest::KDCPeer::Start(dir.path() + "/k", &why);
  ASSERT_TRUE(kdc) << why;

  // No keytab: the credentials cannot be acquired.
  ::setenv("KRB5_KTNAME", (dir.path() + "/missing.keytab").c_str(), 1);
  // With KRB5_KTNAME pointing at a missing file, the accept credentials cannot be acquired, and
  // the provider fails when it is created rather than on its first Accept.
  auto none = NewGSSAPIProvider();
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().Message().find("Keytab FILE:" + dir.path() + "/missing.keytab is nonexistent or empty"),
            std::string::npos)
      << none.error().Message();
  ::setenv("KRB5_KTNAME", kdc->Env("KRB5_KTNAME").c_str(), 1);

  auto p = NewGSSAPIProvider();
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const std::string alice = InitiatorToken(kdc->Kinit("alice"), "HTTP@localhost");
  const std::string dave = InitiatorToken(kdc->Kinit("dave"), "HTTP@localhost");
  const std::string other = InitiatorToken(kdc->Cc("alice"), "HTTP@other.localhost");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(dave.empty());
  ASSERT_FALSE(other.empty());

  // The cases run in order on one provider, so the replay reuses the token that alice's case has
  // already had accepted.
  struct Case {
    std::string name;
    std::string token;
    std::string user;     // "" : the exchange fails
    std::string account;
  } cases[] = {
      {"alice", alice, "alice@KAVET.TEST", "alice"},
      {"a replay", alice, "", ""},
      {"dave, without a local account", dave, "dave@KAVET.TEST", "dave"},
      {"a ticket for another service", other, "", ""},
      {"not a GSSAPI token", "not a GSSAPI token", "", ""},
      {"a truncated token", alice.substr(0, alice.size() / 2), "", ""},
  };
  for (const Case& c : cases) {
    // A fresh null ctx for each case makes each one a new exchange; a failure must leave it null.
    std::unique_ptr<PartialContext> ctx;
    auto step = (*p)->Accept(ctx, c.token);
    if (c.user.empty()) {
      ASSERT_FALSE(step.has_value()) << c.name;
      // The error must be an ExchangeError that carries a major status text, not some other error.
      const ExchangeError* e = As<ExchangeError>(step.error());
      ASSERT_NE(e, nullptr) << c.name << ": " << step.error().Message();
      EXPECT_FALSE(e->Major().empty()) << c.name;
      EXPECT_EQ(ctx, nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(step.has_value()) << c.name << ": " << step.error().Message();
    EXPECT_TRUE(step->Complete) << c.name << ": one leg";
    EXPECT_EQ(step->Who.UserName, c.user) << c.name;
    EXPECT_EQ(step->Who.LocalAccount, c.account) << c.name;
    EXPECT_FALSE(step->OutputToken.empty()) << c.name << ": the mutual-authentication reply";
  }
  // The peer's accounts: alice in KavetUsers, dave in none.
  auto ga = LocalGroups("alice");
  ASSERT_TRUE(ga.has_value());
  EXPECT_NE(std::find(ga->begin(), ga->end(), "KavetUsers"), ga->end());
  auto gd = LocalGroups("dave");
  ASSERT_TRUE(gd.has_value());
  EXPECT_TRUE(gd->empty());
}

}  // namespace
}  // namespace kavet::platform::negotiate
