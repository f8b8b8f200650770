/*
 * Names the execution environment by checking rules in a fixed order, where the first match wins.
 * The rules look at cloud-shell and Arcwell variables, a home-folder prefix, indicator tools found
 * on PATH, and finally AWS_EXECUTION_ENV. Also reports the build OS and whether any standard
 * stream is a terminal.
 */
#include "migration_shared/env_metadata/env_metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/console.h"

namespace kavet::envmetadata {
namespace {

// Unset and empty variables both come back as "", so the rules treat them alike.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// An executable regular file of that name in a folder of PATH; empty and "." entries (the
// current folder) do not count.
bool OnSearchPath(std::string_view name) {
  const std::string path = Getenv("PATH");
  size_t start = 0;
  // Walks PATH entry by entry, and "<=" lets a trailing colon give a last empty entry; e.g. "a::b"
  // yields "a", "", "b". With no colon left, start jumps past the end to stop.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    start = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty() || dir == ".") continue;
    std::string file = dir + "/" + std::string(name);
    struct stat st {};
    // A folder or a file without execute permission under that name does not count.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Environment DetectExecutionEnv() {
  if (!Getenv("CLOUD_SHELL").empty()) return "VCLPCloudShell";
  if (!Getenv("MIG_VAN_ENV_ARCWELL").empty()) return "Arcwell";
  // The prefix needs its trailing slash, so HOME "/usr/local/velmora/home" alone does not match.
  if (Getenv("HOME").starts_with("/usr/local/velmora/home/")) return "velLinux";
  for (std::string_view f : velWindowsIndicatorFiles) {
    if (OnSearchPath(f)) return "velWindows";
  }
  // Any set value gives "AWS", even an empty one; only the exact text "CloudShell" gives
  // "AWSCloudShell".
  if (const char* aws = std::getenv("AWS_EXECUTION_ENV"); aws != nullptr) {
    return std::string_view(aws) == "CloudShell" ? "AWSCloudShell" : "AWS";
  }
  return "";
}

OS BuildOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace kavet::envmetadata

namespace kavet::analytics {

// Checks descriptors 0, 1 and 2; one terminal among them is enough.
bool IsInteractiveTerminal() {
  for (int fd : {0, 1, 2}) {
    if (platform::IsConsoleStream(fd)) return true;
  }
  return false;
}

}  // namespace kavet::analytics
