#include "service/webserver/server/authenticator/authenticator.h"

#include <algorithm>

#include "base/format.h"

namespace kavet::auth {

namespace {

class noAuthentication final : public Authenticator {
 public:
  std::vector<std::string> ExtractUserGroups(const http::Request&) const override { return {}; }
  std::string ExtractUsername(const http::Request&) const override { return ""; }
  http::Handler WithAuth(http::Handler next) override { return next; }
};

// The Negotiate layer's answer to a request that carries no ticket it can accept.
class negotiateRequired final : public Authenticator {
 public:
  std::vector<std::string> ExtractUserGroups(const http::Request&) const override { return {}; }
  std::string ExtractUsername(const http::Request&) const override { return ""; }
  http::Handler WithAuth(http::Handler) override {
    return [](http::ResponseWriter& w, const http::Request&) {
      w.Header().Set("WWW-Authenticate", "Negotiate");
      http::WriteError(w, "Error!", 401);
    };
  }
};

}  // namespace

Result<std::shared_ptr<Authenticator>> NewAuthenticator() {
  return std::shared_ptr<Authenticator>(std::make_shared<negotiateRequired>());
}

std::shared_ptr<Authenticator> NewDisabledAuthenticator() {
  return std::make_shared<noAuthentication>();
}

http::Handler DefaultAuthorization(std::shared_ptr<Authenticator> a, http::Handler next) {
  return [a = std::move(a), next = std::move(next)](http::ResponseWriter& w,
                                                    const http::Request& r) {
    const std::vector<std::string> groups = a->ExtractUserGroups(r);
    for (const std::string& g : groups) {
      if (g == kKavetUsersGroup || g == kAdministratorsGroup) {
        next(w, r);
        return;
      }
    }
    w.Header().Del("WWW-Authenticate");
    http::WriteError(w, Sprintf("User %q is not in group %q", a->ExtractUsername(r), kKavetUsersGroup),
                     401);
  };
}

}  // namespace kavet::auth
