// Checks of stored credentials used as default guest credentials.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}

namespace kavet::validators {

// An empty ID is valid; otherwise the credentials must exist, target "vm" and hold a password.
Status OSCreds(const Context& ctx, dataaccess::InstalledModeDAL& dal, const std::string& id);

}  // namespace kavet::validators
