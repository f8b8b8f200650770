// Reads the command line of a Java server process (Tomcat, JBoss) into a PsInfo: the
// executable, the heap sizes, the system properties, the class path, the entry point and the
// program's own arguments. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "fitassessment/features/types.h"

namespace kavet::java {

// The command line, as one string, split by shell-like rules. Errors (no PsInfo with any):
// "got an error trying to parse command: %s", "got an empty command",
// "command %s executable is not java", "command %s don't contain class paths",
// "command %s don't have an entry point".
Result<features::PsInfo> NewPsInfo(std::string_view command);

}  // namespace kavet::java
