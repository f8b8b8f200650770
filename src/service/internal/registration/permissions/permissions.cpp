/*
 * Builds a permission-test request from every name in a table, logs it, and asks the client which
 * of those names the caller holds on the project. It then walks the table again to collect each
 * name not held, together with its suggested role. The four exported tables are spans over
 * file-local constant arrays. Check reads a table only during the call and keeps nothing between
 * calls.
 */
#include "service/internal/registration/permissions/permissions.h"

#include <algorithm>
#include <set>

#include "logging/applogger/applogger.h"

namespace kavet::permissions {
namespace {

constexpr std::string_view kRegistratorRole = "roles/trevanta.discoveryClientRegistrator";
constexpr std::string_view kProjectIamAdminRole = "roles/holdane.projectIamAdmin";
constexpr std::string_view kDiscoveryClientRole = "roles/trevanta.discoveryClient";

constexpr Permission kRegistration[] = {
    {"trevanta.sources.create", kRegistratorRole},
    {"trevanta.discoveryClients.create", kRegistratorRole},
};
constexpr Permission kUpdate[] = {
    {"trevanta.discoveryClients.update", kRegistratorRole},
};
constexpr Permission kCreateSAKey[] = {
    {"iam.serviceAccounts.create", "roles/iam.serviceAccountCreator"},
    {"holdane.projects.getIamPolicy", kProjectIamAdminRole},
    {"holdane.projects.setIamPolicy", kProjectIamAdminRole},
    {"iam.serviceAccountKeys.create", "roles/iam.serviceAccountKeyAdmin"},
};
constexpr Permission kSAKey[] = {
    {"trevanta.assets.reportFrames", kDiscoveryClientRole},
    {"trevanta.discoveryClients.sendHeartbeat", kDiscoveryClientRole},
    {"trevanta.discoveryClients.get", kDiscoveryClientRole},
};

}  // namespace

// The spans view arrays with static storage, so the tables stay valid for the whole program.
const Table RegistrationPerms = kRegistration;
const Table UpdatePerms = kUpdate;
const Table CreateSAKeyPerms = kCreateSAKey;
const Table SAKeyPerms = kSAKey;

Result<Missing> Check(const Context& parent, hldnclient::Client& client,
                      const request::ClientOptions* opts, const std::string& projectID,
                      Table perms) {
  hldnclient::TestIamPermissionsRequest req;
  for (const Permission& p : perms) req.Permissions.emplace_back(p.Name);
  // The name given here prefixes the log message, which reads "permissions.Check: Calling
  // TestIamPermissions".
  const Context ctx = applogger::ContextWithName(parent, "permissions.Check");
  applogger::FromContextOrDiscard(ctx).Info("Calling TestIamPermissions", "projectID", projectID,
                                            "permissions", req.Permissions);
  auto held = client.TestIamPermissions(ctx, opts, projectID, req);
  // On failure the client's error is returned unchanged, with no partial Missing.
  if (!held) return held.error();
  // Only table entries are looked up, so names in the response that are not in the table are
  // ignored.
  const std::set<std::string> have(held->Permissions.begin(), held->Permissions.end());
  Missing out;
  // Walking the table rather than the response keeps Perms in table order. For example, if
  // CreateSAKeyPerms lacks getIamPolicy and setIamPolicy, the result is both names in table order
  // and the single role projectIamAdmin.
  for (const Permission& p : perms) {
    if (have.contains(std::string(p.Name))) continue;
    out.Perms.emplace_back(p.Name);
    // A linear search keeps each role once, in the order it was first needed.
    if (std::find(out.Roles.begin(), out.Roles.end(), p.SuggestedRole) == out.Roles.end()) {
      out.Roles.emplace_back(p.SuggestedRole);
    }
  }
  return out;
}

}  // namespace kavet::permissions
