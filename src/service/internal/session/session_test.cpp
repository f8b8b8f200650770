#include "service/internal/session/session.h"

#include <gtest/gtest.h>

#include <map>

#include "base/http/http_testutil.h"

namespace kavet::session {
namespace {

using namespace std::chrono_literals;

using httptest::Recorder;

struct Fixture {
  FakeClock clock{Time::FromUnix(1700000000)};
  std::unique_ptr<Session> s = New({WithClock(clock), WithSecureCookie(true)});
  int nextCalls = 0;
  http::Handler login = s->AddCookie([](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(200); });
  http::Handler api = s->ValidateToken([this](http::ResponseWriter& w, const http::Request&) {
    ++nextCalls;
    (void)w.Write("api");
  });

  std::string Login() {
    Recorder rec;
    login(rec, http::Request());
    return rec.header.Get("Set-Cookie");
  }
  Recorder Call(const std::vector<std::string>& cookieHeaders) {
    http::Request r;
    for (const auto& c : cookieHeaders) r.Header.Add("Cookie", c);
    Recorder rec;
    api(rec, r);
    return rec;
  }
};

std::string Token(const std::string& setCookie) {
  size_t eq = setCookie.find('='), semi = setCookie.find(';');
  return setCookie.substr(eq + 1, semi - eq - 1);
}

TEST(session, CookieForm) {
  Fixture f;
  const std::string c = f.Login();
  const std::string token = Token(c);
  EXPECT_EQ(token.size(), 36u);
  // 7 days after the clock's start.
  EXPECT_EQ(c, "kavet-session=" + token +
                   "; Expires=Tue, 21 Nov 2023 22:13:20 GMT; Path=/; HttpOnly; SameSite=Strict; Secure");
  auto plain = New();
  Recorder rec;
  plain->AddCookie([](http::ResponseWriter&, const http::Request&) {})(rec, http::Request());
  EXPECT_TRUE(rec.header.Get("Set-Cookie").ends_with("; Path=/; HttpOnly; SameSite=Strict"));
}

TEST(session, TokenLifeWithAnInjectedClock) {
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

  const std::string first = f.Login();
  const std::string token = Token(first);
  EXPECT_EQ(f.Call({"kavet-session=" + token}).status, 200);
  f.clock.Advance(1min);
  EXPECT_EQ(f.Login(), first) << "same token and expiry a minute later";
  f.clock.Advance(6 * 24h);
  EXPECT_EQ(f.Login(), first) << "six days later: the old token, one more day to live";
  EXPECT_EQ(f.Call({"kavet-session=" + token}).status, 200);
  f.clock.Advance(24h);
  EXPECT_EQ(f.Call({"kavet-session=" + token}).status, 401) << "expired";
  const std::string renewed = f.Login();
  EXPECT_NE(Token(renewed), token);
  EXPECT_EQ(f.Call({"kavet-session=" + token}).status, 401) << "the old value is refused";
  EXPECT_EQ(f.Call({"kavet-session=" + Token(renewed)}).status, 200);
  EXPECT_EQ(f.nextCalls, 3);
}

TEST(session, OnlyTheFirstCookieCounts) {
  Fixture f;
  const std::string token = Token(f.Login());
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"kavet-session=" + token + "; kavet-session=wrong"}, 200},
      {{"kavet-session=wrong; kavet-session=" + token}, 401},
      {{"a=b; kavet-session=" + token}, 200},
      {{"kavet-session=wrong", "kavet-session=" + token}, 401},
      {{"kavet-session=" + token.substr(0, 35)}, 401},
      {{"kavet-session=" + token + "x"}, 401},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Call(c.headers).status, c.status) << c.headers[0];
}

}  // namespace
}  // namespace kavet::session
