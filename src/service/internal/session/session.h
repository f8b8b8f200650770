// The web server's sessions: every successful login on "/login" gets a fresh random value in the
// cookie "kavet-session", held in memory with the user's name, the time of login and an expiry
// (sessionDuration, 7 days, from the login; use does not extend it). Every request below "/api/"
// and "/files/" must present a value the server holds. With the login on, the user's group
// check is made again when a session is older than recheckAfter since its last check, and the
// session ends when the user no longer passes it. A restart ends every session. Thread safety:
// the handlers run on many connections at once; the mutex guards the table.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/http/http.h"
#include "base/time.h"

namespace kavet::session {

inline constexpr std::string_view kCookieName = "kavet-session";

// Who a login request authenticated, and how to ask again whether that user may still use the
// service (none: never asked again).
struct Login {
  std::string user;
  std::function<bool()> stillAllowed;
};

struct options {
  Duration sessionDuration = std::chrono::seconds(604800);
  Duration recheckAfter = std::chrono::minutes(10);
  // Sessions held at most; a login beyond drops the expired ones, then the oldest.
  size_t maxSessions = 1024;
  Clock* clock = &RealClock();
  bool secureCookie = false;
  // The login of a "/login" request; none: an anonymous login that is never checked again.
  std::function<Login(const http::Request&)> login;
};
using Option = std::function<void(options&)>;

Option WithSessionDuration(Duration d);
Option WithRecheckAfter(Duration d);
Option WithMaxSessions(size_t n);
// The clock the sessions' life is measured by (tests).
Option WithClock(Clock& clock);
// Adds "; Secure" to the cookie: set when the server speaks TLS.
Option WithSecureCookie(bool secure);
Option WithLogin(std::function<Login(const http::Request&)> login);

class Session {
 public:
  explicit Session(std::vector<Option> opts = {});

  // Starts a session for the request's login and sets its cookie, then calls next.
  http::Handler AddCookie(http::Handler next);
  // Calls next only for a request whose first "kavet-session" cookie holds a session the server
  // holds, unexpired and still allowed; otherwise 401 "Authentication expired, please refresh
  // the page".
  http::Handler ValidateToken(http::Handler next);

  // A new session for `login`: its value and expiry.
  std::pair<std::string, Time> newToken(Login login);
  bool validToken(std::string_view token);
  size_t size();

 private:
  struct entry {
    Login login;
    Time loggedIn;
    Time expiry;
    Time checked;  // the last time the user passed the group check
  };
  void dropForNewLocked(Time now);

  std::unordered_map<std::string, entry> sessions_;
  std::mutex mutex_;
  options opts_;
};

std::unique_ptr<Session> New(std::vector<Option> opts = {});

}  // namespace kavet::session
