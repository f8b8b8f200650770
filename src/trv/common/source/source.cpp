/*
 * Registers a client with the service in two dependent steps. It creates a managed source of
 * discovery-client type and waits for that operation. It then creates a discovery client that
 * points at the source by its full resource name, and waits again. Both records use sourceID, and
 * the first failing call or wait stops the sequence with a wrapped error.
 */
#include "trv/common/source/source.h"

namespace kavet::source {

namespace {
// Each of the two waits gets its own 60 s, so a slow service can hold registration for about twice
// that before a deadline error.
constexpr auto kWait = std::chrono::seconds(60);
}

::kavet::Status CreateDiscoveryClient(const Context& ctx, trvclient::Client& c,
                                      const request::ClientOptions* opts,
                                      const std::string& projectID, const std::string& location,
                                      const std::string& sourceID,
                                      const std::string& displayName,
                                      const std::string& serviceAccount) {
  trevanta::Source src;
  src.Description =
      Sprintf("Source for assets discovered by Trevanta discovery client %v.", displayName);
  src.DisplayName = displayName;
  src.IsManaged = true;
  src.Type = "SOURCE_TYPE_DISCOVERY_CLIENT";
  auto op = c.CreateSource(ctx, opts, src, projectID, location, sourceID);
  if (!op) return Errorf("failed to create TRV source: %v", op.error());
  if (Error err = trvclient::WaitForOperation(ctx, opts, c, *op, kWait).second) {
    return Errorf("failed while waiting for TRV source creation: %v", err);
  }
  trevanta::DiscoveryClient dc;
  dc.Description = Sprintf("Trevanta discovery client %v.", displayName);
  dc.DisplayName = displayName;
  dc.Source = Sprintf("projects/%s/locations/%s/sources/%s", projectID, location, sourceID);
  dc.ServiceAccount = serviceAccount;
  auto dop = c.CreateDiscoveryClient(ctx, opts, dc, projectID, location, sourceID);
  if (!dop) return Errorf("failed to create TRV discovery client: %v", dop.error());
  if (Error err = trvclient::WaitForOperation(ctx, opts, c, *dop, kWait).second) {
    return Errorf("failed while waiting for TRV discovery client creation: %v", err);
  }
  return Ok();
}

}  // namespace kavet::source
