// Probes of the machine the program runs on, for the parameters of analytics events: the kind
// of execution environment (from environment variables, the home folder and indicator tools on
// PATH), the operating system the program was built for, and whether a standard stream is a
// terminal. Each call looks afresh; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kavet::envmetadata {

// "VCLPCloudShell", "Arcwell", "velLinux", "velWindows", "AWSCloudShell", "AWS" or empty.
using Environment = std::string;
// "linux" or "windows".
using OS = std::string;

inline constexpr std::array<std::string_view, 3> velWindowsIndicatorFiles = {
    "velwindows-updater.exe", "Velwindows-Updater.bat", "velwindows-information.bat"};

Environment DetectExecutionEnv();

// The operating system this program was built for.
OS BuildOS();

}  // namespace kavet::envmetadata

namespace kavet::analytics {

// Whether standard input, output or error is a terminal.
bool IsInteractiveTerminal();

}  // namespace kavet::analytics
