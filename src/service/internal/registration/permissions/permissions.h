// The permissions that registration needs on a cloud project, in four fixed tables, and Check,
// which asks the Holdane API which of a table's permissions the caller holds and suggests a role
// for each one missing. The tables are constants; Check runs on the caller's thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "trv/client/hldnclient/hldnclient.h"

namespace kavet::permissions {

struct Permission {
  std::string_view Name;
  std::string_view SuggestedRole;
};
using Table = std::span<const Permission>;

// Creating the source and the discovery client in Trevanta.
extern const Table RegistrationPerms;
// Changing the service account of the discovery client.
extern const Table UpdatePerms;
// Creating a service account, granting it roles and creating its key.
extern const Table CreateSAKeyPerms;
// What the service-account key itself needs later (upload, heartbeat, reading its client).
extern const Table SAKeyPerms;

struct Missing {
  std::vector<std::string> Perms;  // in table order
  std::vector<std::string> Roles;  // each once, in the order first needed
};

// The table's permissions that the caller lacks on the project, with the suggested roles; the
// permission test's error unchanged.
Result<Missing> Check(const Context& ctx, hldnclient::Client& client,
                      const request::ClientOptions* opts, const std::string& projectID,
                      Table perms);

}  // namespace kavet::permissions
