/*
 * Implements OSCreds: an empty ID passes; any other ID must name stored credentials that target a
 * VM and authenticate by password.
 */
#include "service/periodiccollector/validators/validators.h"

#include "base/format.h"
#include "shared/dataaccess/interface.h"

namespace kavet::validators {

Status OSCreds(const Context& ctx, dataaccess::InstalledModeDAL& dal, const std::string& id) {
  if (id.empty()) return Ok();
  auto creds = dal.GetCredentials(ctx, id);
  if (!creds) return NewError(Sprintf("get credentials: %v", creds.error().Message()));
  if (creds->Target != credentials::kTargetVM) {
    return Errorf("invalid credentials target: %v", creds->Target);
  }
  // Credentials with no Auth give an empty method, which fails the password check.
  std::string method = creds->Auth ? creds->Auth->AuthMethod() : std::string();
  if (method != auth::kPasswordMethod) return Errorf("invalid credentials auth method: %v", method);
  return Ok();
}

}  // namespace kavet::validators
