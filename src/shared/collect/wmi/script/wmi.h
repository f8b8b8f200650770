// Runs the embedded Windows collection script on the guest through the registry transfer
// channel: the script goes into a binary value under the volatile transfer key, a process on
// the guest copies it into the working folder and runs it as a background job with a time
// limit, and the console output and the result archive come back through two more values.
// Whatever happens after the folder and key exist, a clean-up with its own 60-second context
// removes the folder and the values. Runs on the calling WMI worker thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "shared/collect/wmi/client/client.h"
#include "shared/collect/wmi/config.h"

namespace kavet::wmiscript {

// The archive bytes the script wrote.
Result<std::string> CollectWindowsScript(const Context& ctx, contract::ScriptClient& client,
                                         const std::string& host, const wmiconfig::Config& config);

}  // namespace kavet::wmiscript
