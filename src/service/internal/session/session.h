// The one session token of the process: every user who passes the login on "/login" receives it
// in the cookie "kavet-session", and every request below "/api/" and "/files/" must present it.
// It lives only in memory for sessionDuration (7 days) from its creation; logins do not extend
// it, and once it expires the next login makes a new one. Thread safety: the handlers run on
// many connections at once; the mutex guards the token and its expiry.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/http/http.h"
#include "base/time.h"

namespace kavet::session {

inline constexpr std::string_view kCookieName = "kavet-session";

struct options {
  Duration sessionDuration = std::chrono::seconds(604800);
  Clock* clock = &RealClock();
  bool secureCookie = false;
};
using Option = std::function<void(options&)>;

Option WithSessionDuration(Duration d);
// The clock the token's life is measured by (tests).
Option WithClock(Clock& clock);
// Adds "; Secure" to the cookie: set when the server speaks TLS.
Option WithSecureCookie(bool secure);

class Session {
 public:
  explicit Session(std::vector<Option> opts = {});

  // Sets the cookie with the current token, then calls next.
  http::Handler AddCookie(http::Handler next);
  // Calls next only for a request whose first "kavet-session" cookie holds the current,
  // unexpired token; otherwise 401 "Authentication expired, please refresh the page".
  http::Handler ValidateToken(http::Handler next);

  // The token to hand out (a new one when the current one has expired) and its expiry.
  std::pair<std::string, Time> currentToken();
  bool validToken(std::string_view token);

 private:
  std::string token_;
  Time expiry_;
  std::mutex mutex_;
  Duration sessionDuration_;
  Clock* clock_;
  bool secure_ = false;
};

std::unique_ptr<Session> New(std::vector<Option> opts = {});

}  // namespace kavet::session
