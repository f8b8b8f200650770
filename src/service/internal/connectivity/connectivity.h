// The connectivity test of the cloud APIs: probes each client of a labelled set one after
// another and stops at the first failure, naming its label. The API's connection test calls it
// with the Trevanta, Holdane and IAM clients; the probes run on the caller's thread.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "trv/client/request/request.h"

namespace kavet::connectivity {

// What the three cloud clients have in common for the test.
class ClientTarget {
 public:
  virtual ~ClientTarget() = default;
  virtual Status CheckConnectivity(const Context& ctx, const request::ClientOptions* opts) = 0;
};

// A client that has the probe under that name (the Trevanta, Holdane and IAM clients).
template <class C>
class Target final : public ClientTarget {
 public:
  explicit Target(C& client) : client_(client) {}
  Status CheckConnectivity(const Context& ctx, const request::ClientOptions* opts) override {
    return client_.CheckConnectivity(ctx, opts);
  }

 private:
  C& client_;
};

// Probes every target in turn (the order is not part of the contract); the first failure ends
// the test with "connectivity check failed when calling %q: %w" (label, the probe's error).
Status Check(const Context& ctx, const request::ClientOptions* opts,
             const std::map<std::string, ClientTarget*>& clients);

}  // namespace kavet::connectivity
