// The service-side records of a newly registered client: a source and a discovery client
// sharing one ID, each waited for (60 s).
#pragma once

#include <string>

#include "trv/client/trvclient/trvclient.h"

namespace kavet::source {

::kavet::Status CreateDiscoveryClient(const Context& ctx, trvclient::Client& c,
                                      const request::ClientOptions* opts,
                                      const std::string& projectID, const std::string& location,
                                      const std::string& sourceID,
                                      const std::string& displayName,
                                      const std::string& serviceAccount);

}  // namespace kavet::source
