/*
 * Keeps login sessions in memory. A new session gets a random hex value and is stored with its
 * login and times; AddCookie hands that value out in a cookie, and ValidateToken lets a request
 * through only when validToken accepts its cookie. Every table access holds mutex_. The table is
 * bounded by maxSessions, and a new login that finds it full makes room first. A session with a
 * stillAllowed check has it run again once recheckAfter has passed since its last pass, outside
 * the lock.
 */
#include "service/internal/session/session.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kavet::session {

namespace {

constexpr size_t kTokenBytes = 32;

// 256 bits of the system's random source as hex; a failing source would make values guessable.
std::string RandomToken() {
  unsigned char raw[kTokenBytes];
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling. An interrupted call is
  // retried, and any other failure or a zero result ends the process.
  while (done < sizeof raw) {
    const ssize_t got = ::getrandom(raw + done, sizeof raw - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fputs("session: the random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  // High nibble first, so the byte 0xa7 becomes "a7"; 32 bytes give 64 characters.
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

Option WithSessionDuration(Duration d) {
  return [d](options& o) { o.sessionDuration = d; };
}

Option WithRecheckAfter(Duration d) {
  return [d](options& o) { o.recheckAfter = d; };
}

Option WithMaxSessions(size_t n) {
  return [n](options& o) { o.maxSessions = n; };
}

Option WithClock(Clock& clock) {
  return [&clock](options& o) { o.clock = &clock; };
}

Option WithSecureCookie(bool secure) {
  return [secure](options& o) { o.secureCookie = secure; };
}

Option WithLogin(std::function<Login(const http::Request&)> login) {
  return [login = std::move(login)](options& o) { o.login = login; };
}

Session::Session(std::vector<Option> opts) {
  for (const Option& f : opts) f(opts_);
  // Options apply in order, so a later one overrides an earlier one. A limit of 0 is raised to 1
  // because dropForNewLocked's loop would otherwise still see a full table when the table is
  // empty.
  if (opts_.maxSessions == 0) opts_.maxSessions = 1;
}

std::unique_ptr<Session> New(std::vector<Option> opts) {
  return std::make_unique<Session>(std::move(opts));
}

// Called with mutex_ held. Once the table is full, it drops expired sessions, then the earliest
// logins one at a time until one slot is free. With maxSessions 3 and logins at t, t+1s and t+2s,
// the one at t goes.
void Session::dropForNewLocked(Time now) {
  if (sessions_.size() < opts_.maxSessions) return;
  std::erase_if(sessions_, [&](const auto& kv) { return !kv.second.expiry.After(now); });
  while (sessions_.size() >= opts_.maxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.loggedIn.Before(oldest->second.loggedIn)) oldest = it;
    }
    sessions_.erase(oldest);
  }
}

std::pair<std::string, Time> Session::newToken(Login login) {
  // Drawn before taking the lock, so a slow random source does not hold up other requests.
  std::string token = RandomToken();
  std::lock_guard l(mutex_);
  const Time now = opts_.clock->Now();
  dropForNewLocked(now);
  const Time expiry = now.Add(opts_.sessionDuration);
  // checked starts at the login time, so the first group check comes recheckAfter later.
  sessions_[token] = entry{std::move(login), now, expiry, now};
  return {std::move(token), expiry};
}

bool Session::validToken(std::string_view token) {
  std::function<bool()> stillAllowed;
  std::string key(token);
  {
    std::lock_guard l(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    const Time now = opts_.clock->Now();
    if (!it->second.expiry.After(now)) {
      sessions_.erase(it);
      return false;
    }
    // Sessions without a check, or checked less than recheckAfter ago, pass at once. With 10
    // minutes, a check at 12:00 covers a request at 12:09, while a request at 12:10 runs the check
    // again.
    if (!it->second.login.stillAllowed || now.Sub(it->second.checked) < opts_.recheckAfter) {
      return true;
    }
    stillAllowed = it->second.login.stillAllowed;
  }
  // The group lookup may take a while: not under the lock.
  const bool allowed = stillAllowed();
  std::lock_guard l(mutex_);
  // Looked up again because the session may have been evicted, or ended by another request, while
  // the check ran.
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  if (!allowed) {
    sessions_.erase(it);
    return false;
  }
  it->second.checked = opts_.clock->Now();
  return true;
}

size_t Session::size() {
  std::lock_guard l(mutex_);
  return sessions_.size();
}

http::Handler Session::AddCookie(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    // Every call starts a new session, even for a client that already has one.
    auto [token, expiry] = newToken(opts_.login ? opts_.login(r) : Login{});
    // Not readable by scripts and never sent along with another site's requests.
    std::string cookie = std::string(kCookieName) + "=" + token +
                         "; Expires=" + http::FormatHTTPDate(expiry.Unix()) +
                         "; Path=/; HttpOnly; SameSite=Strict";
    if (opts_.secureCookie) cookie += "; Secure";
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
