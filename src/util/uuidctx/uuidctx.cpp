/*
 * Stores and reads the action ID through WithValue and Value under ActionIDKey, a key type that
 * only this file can name.
 */
#include "util/uuidctx/uuidctx.h"

#include <utility>

namespace kavet::uuidctx {
namespace {

struct ActionIDKey {
  using Type = std::string;
};

}  // namespace

Context NewContext(const Context& ctx, std::string action_id) {
  return WithValue<ActionIDKey>(ctx, std::move(action_id));
}

std::string FromContextOrEmpty(const Context& ctx) {
  const std::string* id = ctx.Value<ActionIDKey>();
  return id ? *id : std::string();
}

}  // namespace kavet::uuidctx
