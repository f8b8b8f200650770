// The login layer of the web server's "/login" route. With authentication on, a request must
// pass the integrated (Negotiate) login and then the group check of DefaultAuthorization
// ("KavetUsers" or "Administrators"); with it off, a pass-through takes the same place and
// anyone who calls "/login" gets the session cookie. Built once at start-up; its handlers run on
// many connections at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "logging/applogger/applogger.h"

namespace kavet::platform::negotiate {
class Negotiator;
}  // namespace kavet::platform::negotiate

namespace kavet::auth {

inline constexpr std::string_view kKavetUsersGroup = "KavetUsers";
inline constexpr std::string_view kAdministratorsGroup = "Administrators";

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The groups of the user who authenticated the request; empty without that information.
  virtual std::vector<std::string> ExtractUserGroups(const http::Request& r) const = 0;
  virtual std::string ExtractUsername(const http::Request& r) const = 0;
  // The handler that authenticates a request and then calls next.
  virtual http::Handler WithAuth(http::Handler next) = 0;
  // For a request that passed the login: whether its user still passes the group check, asked
  // later while the user's session lives. None: there is nothing to check again.
  virtual std::function<bool()> Recheck(const http::Request&) const { return nullptr; }
};

// Whether the groups hold "KavetUsers" or "Administrators" (exact names).
bool InAllowedGroup(const std::vector<std::string>& groups);

// The integrated-login authenticator over the host's Kerberos keytab (HTTP Negotiate through
// GSSAPI, the groups from NSS). Fails when the accept credentials cannot be acquired (no
// keytab). The layer's debug and warning lines go to `log`.
Result<std::shared_ptr<Authenticator>> NewAuthenticator(applogger::Logger log = applogger::Logger());
// The same over a given Negotiate layer (tests give one with a fake security provider).
std::shared_ptr<Authenticator> NewAuthenticatorWith(
    std::shared_ptr<platform::negotiate::Negotiator> layer);

// No authentication: WithAuth returns next unchanged; no user, no groups.
std::shared_ptr<Authenticator> NewDisabledAuthenticator();

// Whether `a` is the pass-through of NewDisabledAuthenticator (the login is off).
bool IsDisabled(const Authenticator& a);

// Calls next for members of "KavetUsers" or "Administrators" (exact names); otherwise 401
// "User %q is not in group %q" without any "WWW-Authenticate" header.
http::Handler DefaultAuthorization(std::shared_ptr<Authenticator> a, http::Handler next);

}  // namespace kavet::auth
