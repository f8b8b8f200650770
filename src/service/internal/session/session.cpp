#include "service/internal/session/session.h"

#include "base/uuid.h"

namespace kavet::session {

Option WithSessionDuration(Duration d) {
  return [d](options& o) { o.sessionDuration = d; };
}

Option WithClock(Clock& clock) {
  return [&clock](options& o) { o.clock = &clock; };
}

Option WithSecureCookie(bool secure) {
  return [secure](options& o) { o.secureCookie = secure; };
}

Session::Session(std::vector<Option> opts) {
  options o;
  for (const Option& f : opts) f(o);
  secure_ = o.secureCookie;
  sessionDuration_ = o.sessionDuration;
  clock_ = o.clock;
  // Expired from the start: no value, the empty one included, is accepted before a login.
  expiry_ = clock_->Now().Add(-std::chrono::hours(1));
}

std::unique_ptr<Session> New(std::vector<Option> opts) {
  return std::make_unique<Session>(std::move(opts));
}

std::pair<std::string, Time> Session::currentToken() {
  std::lock_guard l(mutex_);
  const Time now = clock_->Now();
  if (expiry_.Before(now)) {
    token_ = NewUUID();
    expiry_ = now.Add(sessionDuration_);
  }
  return {token_, expiry_};
}

bool Session::validToken(std::string_view token) {
  std::lock_guard l(mutex_);
  return token == token_ && expiry_.After(clock_->Now());
}

http::Handler Session::AddCookie(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    auto [token, expiry] = currentToken();
    // Not readable by scripts and never sent along with another site's requests.
    std::string cookie = std::string(kCookieName) + "=" + token +
                         "; Expires=" + http::FormatHTTPDate(expiry.Unix()) +
                         "; Path=/; HttpOnly; SameSite=Strict";
    if (secure_) cookie += "; Secure";
    w.Header().Add("Set-Cookie", cookie);
    next(w, r);
  };
}

http::Handler Session::ValidateToken(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    for (const http::Cookie& c : r.Cookies()) {
      if (c.Name != kCookieName) continue;
      if (validToken(c.Value)) {
        next(w, r);
        return;
      }
      break;  // only the first one counts
    }
    http::WriteError(w, "Authentication expired, please refresh the page", 401);
  };
}

}  // namespace kavet::session
