// The analytics collector carried in a context. Code that runs without one gets a new stand-by
// collector (entrypoint "internal", the no-op sender, a session of its own) on every call,
// stored nowhere: its events are only logged. Contexts are immutable; safe from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "shared/analytics/van4/van4.h"

namespace kavet::analyticsctx {

Context NewContext(const Context& ctx, std::shared_ptr<van4::Collector> collector);
std::shared_ptr<van4::Collector> FromContextOrDiscard(const Context& ctx);

}  // namespace kavet::analyticsctx
