// Ending the process from any thread without running static destructors under live threads:
// standard output and error are flushed, then the process exits at once with the given code.
#pragma once

namespace kavet::platform {

[[noreturn]] void ExitProcess(int code);

}  // namespace kavet::platform
