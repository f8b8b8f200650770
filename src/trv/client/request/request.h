// The options of one call to the cloud APIs: how it authenticates and which endpoint it uses
// (empty: the client's default), their option list for the REST support library, and the
// options built from the stored key. Plain values.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "trv/client/auth/auth.h"

namespace kavet::request {

struct ClientOptions {
  std::shared_ptr<const auth::Authentication> Auth;  // may be absent
  std::string Endpoint;

  // Auth's option (when present), the endpoint (when set), then the one access scope.
  Result<restclient::ClientOptionList> VelmoraAPIClientOpts(const Context& ctx) const;
};

using db = auth::DB;

// Options holding the stored key and no endpoint; FromDB's error unchanged.
Result<std::shared_ptr<ClientOptions>> OptionsFromDB(db& store);

}  // namespace kavet::request
