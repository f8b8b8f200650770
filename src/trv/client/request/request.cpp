/*
 * Converts ClientOptions into the REST library's option list and builds options from the stored
 * key.
 */
#include "trv/client/request/request.h"

namespace kavet::request {

Result<restclient::ClientOptionList> ClientOptions::VelmoraAPIClientOpts(const Context&) const {
  restclient::ClientOptionList out;
  // The order is authentication, then endpoint, then the cloud-platform scope. The scope is added
  // even when Auth is absent; the context is not read.
  if (Auth != nullptr) out.push_back(Auth->ClientOption());
  if (!Endpoint.empty()) out.push_back(restclient::WithEndpoint(Endpoint));
  out.push_back(restclient::WithScopes({std::string(restclient::kCloudPlatformScope)}));
  return out;
}

Result<std::shared_ptr<ClientOptions>> OptionsFromDB(db& store) {
  // FromDB's error is returned as is. On success the options carry the key and an empty Endpoint,
  // which leaves each client's default in force.
  auto key = auth::FromDB(store);
  if (!key) return key.error();
  auto o = std::make_shared<ClientOptions>();
  o->Auth = std::move(*key);
  return o;
}

}  // namespace kavet::request
