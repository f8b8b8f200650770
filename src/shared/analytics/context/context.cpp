/*
 * Stores a shared analytics collector in a context under a private key type and reads it back.
 * When none is stored, or a null one is, it builds a no-op collector with the context's logger.
 */
#include "shared/analytics/context/context.h"

#include "logging/applogger/applogger.h"

namespace kavet::analyticsctx {
namespace {

struct contextKey {
  using Type = std::shared_ptr<van4::Collector>;
};

}  // namespace

Context NewContext(const Context& ctx, std::shared_ptr<van4::Collector> collector) {
  return WithValue<contextKey>(ctx, std::move(collector));
}

std::shared_ptr<van4::Collector> FromContextOrDiscard(const Context& ctx) {
  if (const auto* c = ctx.Value<contextKey>(); c != nullptr && *c != nullptr) return *c;
  return van4::NewNopCollector(applogger::FromContextOrDiscard(ctx), van4::kEntrypointInternal);
}

}  // namespace kavet::analyticsctx
