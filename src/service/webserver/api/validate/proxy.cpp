// The check of a proxy change: a disabled proxy may be left empty; otherwise a URL is required,
// and a user and a password go together, except that an empty password may stand for the stored
// one (keepsStoredPassword). The URL's form is not examined.
#include "base/format.h"
#include "service/webserver/api/validate/validate.h"

namespace kavet::validate {

Status Proxy(const api::ConnectionProxy* proxy, bool keepsStoredPassword) {
  static const api::ConnectionProxy kEmpty;
  const api::ConnectionProxy& p = proxy ? *proxy : kEmpty;
  const std::string& user = p.credentials().user();
  const std::string& password = p.credentials().password();
  if (!p.enabled() && p.url().empty() && user.empty() && password.empty()) return Ok();
  if (p.url().empty()) return Errorf("'%s' is a required field", "URL");
  if (user.empty() && !password.empty()) {
    return Errorf("the %q is required if the %q is provided.", "User", "Password");
  }
  if (password.empty() && !user.empty() && !keepsStoredPassword) {
    return Errorf("the %q is required if the %q is provided.", "Password", "User");
  }
  return Ok();
}

}  // namespace kavet::validate
