// The login layer of the web server's "/login" route. With authentication on, a request must
// pass the integrated (Negotiate) login and then the group check of DefaultAuthorization
// ("KavetUsers" or "Administrators"); with it off, a pass-through takes the same place and
// anyone who calls "/login" gets the session cookie. Built once at start-up; its handlers run on
// many connections at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"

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
};

// The integrated-login authenticator. Until the Negotiate layer is built, it answers every
// request 401 with "WWW-Authenticate: Negotiate" and "Error!", which is what the login answers
// a client without a ticket.
Result<std::shared_ptr<Authenticator>> NewAuthenticator();

// No authentication: WithAuth returns next unchanged; no user, no groups.
std::shared_ptr<Authenticator> NewDisabledAuthenticator();

// Calls next for members of "KavetUsers" or "Administrators" (exact names); otherwise 401
// "User %q is not in group %q" without any "WWW-Authenticate" header.
http::Handler DefaultAuthorization(std::shared_ptr<Authenticator> a, http::Handler next);

}  // namespace kavet::auth
