/*
 * Implements the Holdane client as a stateless class. Each of its methods builds a
 * restclient::Call and hands it to apicall, which dials with the caller's options and decodes the
 * reply into the result type. TRVLocation resolves a project's region from TRV_REGION or else from
 * a project label. When neither gives a region it returns a LocationNotFoundError that points the
 * user at the console onboarding page.
 */
#include "trv/client/hldnclient/hldnclient.h"

#include <cstdlib>

#include "base/json.h"
#include "trv/client/internal/apicall.h"

namespace kavet::hldnclient {

namespace {

std::string Base() {
  std::string b = restclient::BaseURLFromEnv("KAVET_HOLDANE_BASE_URL");
  return b.empty() ? std::string(kDefaultBasePath) : b;
}

// key must match the placeholder in tmpl, as "resource" and "projectId" do below. For example, rpc
// "get" gives the rpcName holdane.projects.get.
restclient::Call NewCall(std::string rpc, std::string method, std::string tmpl,
                         std::string key, std::string value) {
  restclient::Call c;
  c.serviceName = "holdane";
  c.rpcName = "holdane.projects." + rpc;
  c.method = std::move(method);
  c.pathTemplate = std::move(tmpl);
  c.pathValues[key] = std::move(value);
  return c;
}

class client : public Client {
 public:
  ::kavet::Status CheckConnectivity(const Context& ctx, const ClientOptions* opts) override {
    return apicall::Check(ctx, opts, Base());
  }
  Result<Policy> GetIamPolicy(const Context& ctx, const ClientOptions* opts,
                              const std::string& projectID, const GetIamPolicyRequest&) override {
    auto c = NewCall("getIamPolicy", "POST", "v1/projects/{resource}:getIamPolicy", "resource",
                     projectID);
    // getIamPolicy is a POST with an empty request message, so an empty JSON object is sent; the
    // GetIamPolicyRequest argument is not read.
    c.body = "{}";
    return apicall::Run<Policy>(ctx, opts, Base(), c);
  }
  Result<Project> GetProject(const Context& ctx, const ClientOptions* opts,
                             const std::string& projectID) override {
    return apicall::Run<Project>(
        ctx, opts, Base(), NewCall("get", "GET", "v1/projects/{projectId}", "projectId", projectID));
  }
  Result<Policy> SetIamPolicy(const Context& ctx, const ClientOptions* opts,
                              const std::string& projectID,
                              const SetIamPolicyRequest& req) override {
    auto c = NewCall("setIamPolicy", "POST", "v1/projects/{resource}:setIamPolicy", "resource",
                     projectID);
    // A serialization failure is returned before any connection is dialed.
    auto body = ToJSON(req);
    if (!body) return body.error();
    c.body = *body;
    return apicall::Run<Policy>(ctx, opts, Base(), c);
  }
  Result<TestIamPermissionsResponse> TestIamPermissions(
      const Context& ctx, const ClientOptions* opts, const std::string& projectID,
      const TestIamPermissionsRequest& req) override {
    auto c = NewCall("testIamPermissions", "POST", "v1/projects/{resource}:testIamPermissions",
                     "resource", projectID);
    auto body = ToJSON(req);
    if (!body) return body.error();
    c.body = *body;
    return apicall::Run<TestIamPermissionsResponse>(ctx, opts, Base(), c);
  }
};

}  // namespace

std::unique_ptr<Client> New() { return std::make_unique<client>(); }

std::string LocationNotFoundError::Message() const {
  return Sprintf("please configure the region in %s/migration/onboarding?project=%s", kConsoleURL,
                 projectID);
}

Result<std::string> TRVLocation(const Context& ctx, Client& c, const ClientOptions* opts,
                                const std::string& projectID) {
  // A set but empty TRV_REGION counts as unset, so it does not hide the project label.
  if (const char* r = std::getenv("TRV_REGION"); r != nullptr && *r != '\0') return std::string(r);
  auto p = c.GetProject(ctx, opts, projectID);
  // A GetProject failure is passed through unchanged, not turned into LocationNotFoundError.
  if (!p) return p.error();
  auto it = p->Labels.find("trevanta-store-region");
  if (it != p->Labels.end()) return it->second;
  return MakeError<LocationNotFoundError>(projectID);
}

}  // namespace kavet::hldnclient
