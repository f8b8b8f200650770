/*
 * Implements the identity-and-access client. Each method builds a POST call whose body is the JSON
 * form of the request and runs it through apicall, which dials with the caller's options and
 * decodes the reply. The class holds no state.
 */
#include "trv/client/iamclient/iamclient.h"

#include "base/json.h"
#include "trv/client/internal/apicall.h"

namespace kavet::iamclient {

namespace {

std::string Base() {
  std::string b = restclient::BaseURLFromEnv("KAVET_IAM_BASE_URL");
  return b.empty() ? std::string(kDefaultBasePath) : b;
}

// Building the call and its JSON body together means a request that fails to serialize is reported
// before any dial.
template <class Req>
Result<restclient::Call> NewCall(std::string rpc, std::string tmpl, std::string name,
                                 const Req& req) {
  restclient::Call c;
  c.serviceName = "iam";
  c.rpcName = "iam.projects.serviceAccounts." + rpc;
  c.method = "POST";
  c.pathTemplate = std::move(tmpl);
  c.pathValues["name"] = std::move(name);
  auto body = ToJSON(req);
  if (!body) return body.error();
  c.body = std::move(*body);
  return c;
}

class client : public Client {
 public:
  ::kavet::Status CheckConnectivity(const Context& ctx, const ClientOptions* opts) override {
    return apicall::Check(ctx, opts, Base());
  }
  Result<ServiceAccount> CreateServiceAccount(const Context& ctx, const ClientOptions* opts,
                                              const std::string& name,
                                              const CreateServiceAccountRequest& req) override {
    auto c = NewCall("create", "v1/{+name}/serviceAccounts", name, req);
    if (!c) return c.error();
    return apicall::Run<ServiceAccount>(ctx, opts, Base(), *c);
  }
  Result<ServiceAccountKey> CreateServiceAccountKey(
      const Context& ctx, const ClientOptions* opts, const std::string& name,
      const CreateServiceAccountKeyRequest& req) override {
    // The reply carries PrivateKeyData. apicall::Run wipes the raw reply body once decoded, but
    // the returned record still holds the secret.
    auto c = NewCall("keys.create", "v1/{+name}/keys", name, req);
    if (!c) return c.error();
    return apicall::Run<ServiceAccountKey>(ctx, opts, Base(), *c);
  }
};

}  // namespace

std::unique_ptr<Client> New() { return std::make_unique<client>(); }

}  // namespace kavet::iamclient
