// Our client of the Holdane API (v1) that registration uses: project, IAM policy and
// permission test; TRVLocation finds the region where a project keeps its Trevanta data. Every
// call takes the caller's context and options; the client holds no state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "trv/client/request/request.h"

namespace kavet::hldnclient {

using request::ClientOptions;

// The base address of the API and the cloud console (KAVET_HOLDANE_BASE_URL overrides the
// first).
inline constexpr std::string_view kDefaultBasePath = "https://holdane.velmora.example/";
inline constexpr std::string_view kConsoleURL = "https://console.velmora.example";

// A policy is written back whole: the members we do not read are kept as they came.
struct Binding {
  std::string Role;
  std::vector<std::string> Members;
  RawJSON Condition;
};
struct Policy {
  int64_t Version = 0;
  std::vector<Binding> Bindings;
  std::string Etag;
  RawJSON AuditConfigs;
};
struct Project {
  std::string Name;
  std::string ProjectId;
  std::string DisplayName;
  std::string State;
  std::map<std::string, std::string> Labels;
};
struct GetIamPolicyRequest {};
struct SetIamPolicyRequest {
  Policy Policy_;
};
struct TestIamPermissionsRequest {
  std::vector<std::string> Permissions;
};
struct TestIamPermissionsResponse {
  std::vector<std::string> Permissions;
};

KAVET_JSON_FIELDS(Binding, (Role, "role,omitempty"), (Members, "members,omitempty"),
                  (Condition, "condition,omitempty"))
KAVET_JSON_FIELDS(Policy, (Version, "version,omitempty"), (Bindings, "bindings,omitempty"),
                  (Etag, "etag,omitempty"), (AuditConfigs, "auditConfigs,omitempty"))
KAVET_JSON_FIELDS(Project, (Name, "name,omitempty"), (ProjectId, "projectId,omitempty"),
                  (DisplayName, "displayName,omitempty"), (State, "state,omitempty"),
                  (Labels, "labels,omitempty"))
KAVET_JSON_FIELDS(SetIamPolicyRequest, (Policy_, "policy"))
KAVET_JSON_FIELDS(TestIamPermissionsRequest, (Permissions, "permissions,omitempty"))
KAVET_JSON_FIELDS(TestIamPermissionsResponse, (Permissions, "permissions,omitempty"))

class Client {
 public:
  virtual ~Client() = default;
  virtual ::kavet::Status CheckConnectivity(const Context& ctx, const ClientOptions* opts) = 0;
  virtual Result<Policy> GetIamPolicy(const Context& ctx, const ClientOptions* opts,
                                      const std::string& projectID,
                                      const GetIamPolicyRequest& req) = 0;
  virtual Result<Project> GetProject(const Context& ctx, const ClientOptions* opts,
                                     const std::string& projectID) = 0;
  virtual Result<Policy> SetIamPolicy(const Context& ctx, const ClientOptions* opts,
                                      const std::string& projectID,
                                      const SetIamPolicyRequest& req) = 0;
  virtual Result<TestIamPermissionsResponse> TestIamPermissions(
      const Context& ctx, const ClientOptions* opts, const std::string& projectID,
      const TestIamPermissionsRequest& req) = 0;
};

std::unique_ptr<Client> New();

// "please configure the region in <console>/migration/onboarding?project=<id>".
class LocationNotFoundError : public ErrorNode {
 public:
  explicit LocationNotFoundError(std::string projectID) : projectID(std::move(projectID)) {}
  std::string projectID;
  std::string Message() const override;
};

// TRV_REGION when set; else the project's "trevanta-store-region" label.
Result<std::string> TRVLocation(const Context& ctx, Client& c, const ClientOptions* opts,
                                const std::string& projectID);

}  // namespace kavet::hldnclient
