// The action ID carried in a context: it ties together the log lines and analytics events of
// one job run or one request. Stored under a key private to this module, so no other code can
// read or replace it by accident. Contexts are immutable; safe from any thread.
#pragma once

#include <string>

#include "base/context.h"

namespace kavet::uuidctx {

// A child of ctx that carries the action ID.
Context NewContext(const Context& ctx, std::string action_id);

// The action ID ctx carries, or "" when it carries none.
std::string FromContextOrEmpty(const Context& ctx);

}  // namespace kavet::uuidctx
