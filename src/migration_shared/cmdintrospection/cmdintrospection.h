// The flags a user gave on a command line, and their one-text form for the analytics "action"
// event: names only, with the value only for enumeration flags. Reads the command tree; safe
// from any thread. The service never calls it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cmdutils/cmdutils.h"

namespace kavet::cmdintrospection {

// The flags set on the command line `args` (program path first) for the command it selects
// below `root`, in the flag set's order; each flag once. The help flag counts as a flag.
Result<std::vector<cmdutils::Flag>> GetProvidedFlags(const cmdutils::Command& root,
                                                     std::span<const std::string> args);

// The flags sorted by name and joined with ",": "name", or "name=value" for an enumeration.
std::string GetFlagAndValuesString(std::vector<cmdutils::Flag> flags);

}  // namespace kavet::cmdintrospection
