#include "shared/analytics/context/context.h"

namespace kavet::analyticsctx {
namespace {

struct collectorKey {
  using Type = std::shared_ptr<van4::Collector>;
};

}  // namespace

Context NewContext(const Context& ctx, std::shared_ptr<van4::Collector> collector) {
  return WithValue<collectorKey>(ctx, std::move(collector));
}

std::shared_ptr<van4::Collector> FromContextOrDiscard(const Context& ctx) {
  if (const auto* c = ctx.Value<collectorKey>(); c != nullptr && *c != nullptr) return *c;
  static const auto nop = std::make_shared<van4::NopCollector>();
  return nop;
}

}  // namespace kavet::analyticsctx
