// The embedded collection scripts and the two services around them. Each script text carries
// the placeholder "SCRIPT_GIT_HASH_PLACEHOLDER" once; the texts handed out to guests have it
// replaced by the text's own git blob hash, so an archive tells which script produced it.
// ParseScriptOutput reads the scripts' "ScriptStats:" lines into one Statistics record.
// Callers: the SSH, WMI and VMware Tools collectors, the developer driver (script, parse-stats).
// Everything here is reentrant; the texts live for the whole process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"  // Duration

namespace kavet {
class Context;
}

namespace kavet::scripts {

inline constexpr std::string_view kScriptGitHashPlaceholder = "SCRIPT_GIT_HASH_PLACEHOLDER";

// What the Linux scripts print on standard error when they run without root rights (no usable
// sudo): the archive then holds only what the user may read.
inline constexpr char kNonRootWarning[] =
    "This script is run with non-root user, it might fail or collect partial data.";

// The Linux full and performance scripts with the version hash filled in.
std::string LinuxCollectScript();
std::string LinuxCollectPerformanceScript();

// The Windows full and performance scripts (PowerShell) with the version hash filled in.
std::string WindowsCollectScript();
std::string WindowsCollectPerformanceScript();

// The same texts byte for byte as kept in the source tree, placeholder included.
std::string_view RawLinuxCollectScript();
std::string_view RawLinuxCollectPerformanceScript();
std::string_view RawWindowsCollectScript();
std::string_view RawWindowsCollectPerformanceScript();

// The text with every placeholder replaced by gitObjectHash of the text as given (the hash is
// taken with the placeholder still in it). A text without the placeholder comes back as is.
std::string injectGitHash(std::string_view text);

// Git's object name of a blob holding text: 40 lower-case hex digits of
// SHA-1("blob " + decimal length + "\0" + text).
std::string gitObjectHash(std::string_view text);

// A script run's statistics, from its "ScriptStats:" lines.
struct Statistics {
  kavet::Duration Duration{0};  // last parsable line's time minus the first one's
  double CPUUsage = 0;          // the CPU figure of the last line that had one
  double PeakMemory = 0;        // largest memory figure / 1024 (MiB from the Linux scripts)
  std::string PeakMemoryStage;  // the stage of the first line with that figure

  bool operator==(const Statistics&) const = default;
};

// Reads the statistics lines of a script's standard output. Never fails: lines that do not
// parse are logged under the name "ParseScriptOutput" on the context's logger and skipped.
Statistics ParseScriptOutput(const Context& ctx, std::string_view output);

}  // namespace kavet::scripts
