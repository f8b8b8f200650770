/*
 * Tests the session middleware through its two handlers, driven by a fake clock so that every
 * expiry and recheck happens at a chosen time. The fixture's login takes the user from an
 * X-Test-User header. Its stillAllowed counts each call in checks and answers from allowed, so
 * tests can revoke a user and see how often the group check ran. SignIn returns the Set-Cookie
 * header, Token cuts the value out of it, and Call or StatusOf send cookies to a handler that
 * counts the requests it lets through.
 */
#include "service/internal/session/session.h"

#include <gtest/gtest.h>

#include <map>

#include "base/http/http_testutil.h"

namespace kavet::session {
namespace {

using namespace std::chrono_literals;

using httptest::Recorder;

struct Fixture {
  // The constructor body runs after every member is initialized, so clock exists when WithClock
  // takes its address. The lambdas capture this, so the Fixture must stay where it was built.
  explicit Fixture(std::vector<Option> more = {}) {
    std::vector<Option> opts{WithClock(clock), WithSecureCookie(true),
                             WithLogin([this](const http::Request& r) {
                               const std::string user = r.Header.Get("X-Test-User");
                               return Login{user, [this, user] {
                                              ++checks[user];
                                              return allowed[user];
                                            }};
                             })};
    // Extra options come last, so they override the defaults above.
    for (Option& o : more) opts.push_back(std::move(o));
    s = New(std::move(opts));
    login = s->AddCookie([](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(200); });
    api = s->ValidateToken([this](http::ResponseWriter& w, const http::Request&) {
      ++nextCalls;
      (void)w.Write("api");
    });
  }
  FakeClock clock{Time::FromUnix(1700000000)};
  std::unique_ptr<Session> s;
  int nextCalls = 0;
  std::map<std::string, int> checks;
  std::map<std::string, bool> allowed;
  http::Handler login, api;

  std::string SignIn(const std::string& user = "alice") {
    // try_emplace leaves a user already set to false revoked.
    allowed.try_emplace(user, true);
    http::Request r;
    r.Header.Set("X-Test-User", user);
    Recorder rec;
    login(rec, r);
    return rec.header.Get("Set-Cookie");
  }
  Recorder Call(const std::vector<std::string>& cookieHeaders) {
    http::Request r;
    // Each string is sent as its own Cookie header.
    for (const auto& c : cookieHeaders) r.Header.Add("Cookie", c);
    Recorder rec;
    api(rec, r);
    return rec;
  }
  int StatusOf(const std::string& token) { return Call({"kavet-session=" + token}).status; }
};

std::string Token(const std::string& setCookie) {
  // Returns the text between the first '=' and the first ';': "kavet-session=ab12; Expires=..."
  // gives "ab12".
  size_t eq = setCookie.find('='), semi = setCookie.find(';');
  return setCookie.substr(eq + 1, semi - eq - 1);
}

TEST(session, CookieForm) {
  Fixture f;
  const std::string c = f.SignIn();
  const std::string token = Token(c);
  EXPECT_EQ(token.size(), 64u) << "256 random bits as hex";
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // 7 days after the clock's start.
  EXPECT_EQ(c, "kavet-session=" + token +
                   "; Expires=Tue, 21 Nov 2023 22:13:20 GMT; Path=/; HttpOnly; SameSite=Strict; Secure");
  // Without options there is no Secure flag and no login function, so AddCookie still makes an
  // anonymous session.
  auto plain = New();
  Recorder rec;
  plain->AddCookie([](http::ResponseWriter&, const http::Request&) {})(rec, http::Request());
  EXPECT_TRUE(rec.header.Get("Set-Cookie").ends_with("; Path=/; HttpOnly; SameSite=Strict"));
}

TEST(session, EachLoginItsOwnValueAndLife) {
  Fixture f;
  // Before the first login, no value is accepted, the empty one included.
  for (const std::vector<std::string>& cookies :
       {std::vector<std::string>{}, {"kavet-session="}, {"kavet-session=\"\""}, {"other=1"}}) {
    Recorder r = f.Call(cookies);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Authentication expired, please refresh the page\n");
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(f.nextCalls, 0);

  const std::string first = Token(f.SignIn("alice"));
  f.clock.Advance(1min);
  const std::string second = Token(f.SignIn("bob"));
  EXPECT_NE(first, second) << "two logins, two values";
  EXPECT_EQ(f.StatusOf(first), 200);
  EXPECT_EQ(f.StatusOf(second), 200);
  EXPECT_EQ(f.StatusOf(std::string(64, 'a')), 401) << "a made-up value";
  f.clock.Advance(6 * 24h);
  // First login at T, second at T+1min, third at T+6d+1min. At T+7d the first reaches its expiry,
  // which counts as expired because an expiry must lie after now; a minute later the second does
  // too. Both are erased on those lookups, which leaves only the third.
  const std::string third = Token(f.SignIn("alice"));
  EXPECT_EQ(f.StatusOf(first), 200) << "a later login leaves the first session alone";
  f.clock.Advance(24h - 1min);
  EXPECT_EQ(f.StatusOf(first), 401) << "7 days after its login";
  EXPECT_EQ(f.StatusOf(second), 200) << "a minute younger";
  f.clock.Advance(1min);
  EXPECT_EQ(f.StatusOf(second), 401);
  EXPECT_EQ(f.StatusOf(third), 200);
  EXPECT_EQ(f.StatusOf(first), 401) << "an expired value stays refused";
  EXPECT_EQ(f.s->size(), 1u) << "expired sessions are dropped";
}

TEST(session, GroupCheckAgainAfterTenMinutes) {
  Fixture f;
  const std::string alice = Token(f.SignIn("alice"));
  const std::string bob = Token(f.SignIn("bob"));
  f.clock.Advance(9min);
  EXPECT_EQ(f.StatusOf(alice), 200);
  EXPECT_EQ(f.checks["alice"], 0) << "not asked again within ten minutes";
  // At exactly ten minutes after the login the check runs, and checked moves to that time.
  f.clock.Advance(1min);
  EXPECT_EQ(f.StatusOf(alice), 200);
  EXPECT_EQ(f.checks["alice"], 1);
  EXPECT_EQ(f.StatusOf(alice), 200);
  EXPECT_EQ(f.checks["alice"], 1) << "the next check ten minutes after the last";
  f.allowed["alice"] = false;  // removed from the group
  f.clock.Advance(9min);
  EXPECT_EQ(f.StatusOf(alice), 200) << "still inside the ten minutes";
  f.clock.Advance(1min);
  // Twenty minutes in, the check runs, returns false and ends the session; the next call finds no
  // session, so no further check is made.
  EXPECT_EQ(f.StatusOf(alice), 401);
  EXPECT_EQ(f.checks["alice"], 2);
  f.allowed["alice"] = true;
  EXPECT_EQ(f.StatusOf(alice), 401) << "the session has ended";
  EXPECT_EQ(f.checks["alice"], 2);
  // Bob's check also runs here, twenty minutes after his login, and passes.
  EXPECT_EQ(f.StatusOf(bob), 200) << "another user's session goes on";
  EXPECT_EQ(f.StatusOf(Token(f.SignIn("alice"))), 200) << "a new login works";
}

TEST(session, TheTableIsBounded) {
  Fixture f({WithMaxSessions(3)});
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    tokens.push_back(Token(f.SignIn()));
    f.clock.Advance(1s);
  }
  // Three logins a second apart fill the table; the fourth, with none expired, evicts the
  // earliest.
  tokens.push_back(Token(f.SignIn()));
  EXPECT_EQ(f.s->size(), 3u);
  EXPECT_EQ(f.StatusOf(tokens[0]), 401) << "the oldest makes room";
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(f.StatusOf(tokens[i]), 200) << i;
}

TEST(session, OnlyTheFirstCookieCounts) {
  Fixture f;
  const std::string token = Token(f.SignIn());
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"kavet-session=" + token + "; kavet-session=wrong"}, 200},
      {{"kavet-session=wrong; kavet-session=" + token}, 401},
      {{"a=b; kavet-session=" + token}, 200},
      {{"kavet-session=wrong", "kavet-session=" + token}, 401},
      {{"kavet-session=" + token.substr(0, 63)}, 401},
      {{"kavet-session=" + token + "x"}, 401},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Call(c.headers).status, c.status) << c.headers[0];
}

}  // namespace
}  // namespace kavet::session
