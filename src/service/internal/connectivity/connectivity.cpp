/*
 * Runs each labelled probe in turn on the caller's thread and skips null targets. The first
 * failure is returned wrapped with its label; if nothing fails, the result is Ok.
 */
#include "service/internal/connectivity/connectivity.h"

#include "base/format.h"

namespace kavet::connectivity {

Status Check(const Context& ctx, const request::ClientOptions* opts,
             const std::map<std::string, ClientTarget*>& clients) {
  for (const auto& [label, target] : clients) {
    if (target == nullptr) continue;
    if (Status st = target->CheckConnectivity(ctx, opts); !st) {
      return Errorf("connectivity check failed when calling %q: %w", label, st.error());
    }
  }
  return Ok();
}

}  // namespace kavet::connectivity
