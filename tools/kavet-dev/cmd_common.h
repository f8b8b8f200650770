// Helpers that several subcommands share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::dev {

// The whole content of a file, or of standard input for "-".
Result<std::string> ReadInput(const std::string& path);

// Writes data to path (created or truncated) readable by its owner only: archives and saved
// items hold guest data.
Status WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace kavet::dev
