/*
 * Provides the two Authenticator kinds and the group gate they share: a pass-through for when
 * login is off, and a Negotiate-backed one. The Negotiate-backed WithAuth wraps next first in
 * DefaultAuthorization and then in the Negotiate layer, so the group check runs only after a
 * handshake has put the user in the request's context. The extract methods and Recheck read that
 * context. Recheck returns a closure that asks the layer for the account's groups again on each
 * call.
 */
#include "service/webserver/server/authenticator/authenticator.h"

#include "base/format.h"
#include "platform/negotiate/negotiate.h"

namespace kavet::auth {

namespace {

namespace negotiate = platform::negotiate;

// The pass-through has no user and no groups, and its WithAuth adds nothing; IsDisabled recognises
// it by its dynamic type.
class noAuthentication final : public Authenticator {
 public:
  std::vector<std::string> ExtractUserGroups(const http::Request&) const override { return {}; }
  std::string ExtractUsername(const http::Request&) const override { return ""; }
  http::Handler WithAuth(http::Handler next) override { return next; }
};

// The integrated-login authenticator: the platform's Negotiate layer, whose completed
// handshakes leave the user's name and groups in the request's context.
class windowsAuthenticator final : public Authenticator,
                                   public std::enable_shared_from_this<windowsAuthenticator> {
 public:
  explicit windowsAuthenticator(std::shared_ptr<negotiate::Negotiator> auth)
      : auth_(std::move(auth)) {}

  std::vector<std::string> ExtractUserGroups(const http::Request& r) const override {
    const negotiate::UserInfo* u = negotiate::UserFromContext(r.ctx());
    // An unauthenticated request yields an empty list, which DefaultAuthorization refuses.
    return u != nullptr ? u->Groups : std::vector<std::string>{};
  }
  std::string ExtractUsername(const http::Request& r) const override {
    const negotiate::UserInfo* u = negotiate::UserFromContext(r.ctx());
    return u != nullptr ? u->Name : std::string();
  }
  http::Handler WithAuth(http::Handler next) override {
    // shared_from_this needs the object to be owned by a shared_ptr, as NewAuthenticatorWith makes
    // it; the handler keeps the authenticator alive.
    return auth_->WithNegotiate(DefaultAuthorization(shared_from_this(), std::move(next)));
  }
  std::function<bool()> Recheck(const http::Request& r) const override {
    const negotiate::UserInfo* u = negotiate::UserFromContext(r.ctx());
    // A principal without a local account has no groups: it never passed the check.
    if (u == nullptr || u->LocalAccount.empty()) return [] { return false; };
    // The closure copies the layer pointer and the account name, so it can be called after the
    // request is gone. Each call looks up the groups anew, and a failed lookup counts as not
    // passing.
    return [layer = auth_, account = u->LocalAccount] {
      auto groups = layer->Groups(account);
      return groups && InAllowedGroup(*groups);
    };
  }

 private:
  std::shared_ptr<negotiate::Negotiator> auth_;
};

}  // namespace

Result<std::shared_ptr<Authenticator>> NewAuthenticator(applogger::Logger log) {
  // The layer's warnings go to Warning and every other level to Debug, each with the error
  // attached.
  auto layer = negotiate::New([log](negotiate::LogLevel level, std::string_view msg,
                                    const Error& err) {
    if (level == negotiate::LogLevel::kWarning) {
      log.Warning(msg, "error", err);
    } else {
      log.Debug(msg, "error", err);
    }
  });
  if (!layer) return layer.error();
  return NewAuthenticatorWith(std::move(*layer));
}

std::shared_ptr<Authenticator> NewAuthenticatorWith(std::shared_ptr<negotiate::Negotiator> layer) {
  return std::make_shared<windowsAuthenticator>(std::move(layer));
}

std::shared_ptr<Authenticator> NewDisabledAuthenticator() {
  return std::make_shared<noAuthentication>();
}

bool IsDisabled(const Authenticator& a) { return dynamic_cast<const noAuthentication*>(&a) != nullptr; }

bool InAllowedGroup(const std::vector<std::string>& groups) {
  for (const std::string& g : groups) {
    // Exact, case-sensitive comparison: "kavetusers", or "Administrators" with a trailing space,
    // does not pass.
    if (g == kKavetUsersGroup || g == kAdministratorsGroup) return true;
  }
  return false;
}

http::Handler DefaultAuthorization(std::shared_ptr<Authenticator> a, http::Handler next) {
  return [a = std::move(a), next = std::move(next)](http::ResponseWriter& w,
                                                    const http::Request& r) {
    if (InAllowedGroup(a->ExtractUserGroups(r))) {
      next(w, r);
      return;
    }
    // A completed handshake may already have put a challenge on the writer; deleting it makes the
    // refusal a plain 401 without a new Negotiate prompt.
    w.Header().Del("WWW-Authenticate");
    // %q quotes and escapes the user name, so a name containing a quote or backslash is printed
    // escaped.
    http::WriteError(w, Sprintf("User %q is not in group %q", a->ExtractUsername(r), kKavetUsersGroup),
                     401);
  };
}

}  // namespace kavet::auth
