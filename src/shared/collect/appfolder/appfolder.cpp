/*
 * Holds the process-wide application folder behind a mutex and reads collection scripts only from
 * below it. ApplicationFolder prefers the value set, then KAVET_APP_DIR, then a folder under
 * ProgramData. ReadCollectScript turns the script path into a name relative to that folder,
 * retrying with the folder's real path, and passes root and name to safeopen::ReadFile.
 */
#include "shared/collect/appfolder/appfolder.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "security/safeopen/safeopen.h"

namespace kavet::appfolder {
namespace {

// Function-local statics, so the mutex and setting are constructed on first use, whatever the
// order of static initialisation across files.
std::mutex& folderMutex() {
  static std::mutex m;
  return m;
}
std::string& folderSetting() {
  static std::string s;
  return s;
}

// The name of `path` below `base` when the path lies inside it; empty otherwise.
std::string nameBelow(const std::string& base, const std::string& path) {
  if (base.empty()) return {};
  std::string b = std::filesystem::path(base).lexically_normal().string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  const std::string p = std::filesystem::path(path).lexically_normal().string();
  // For a root base, any absolute path other than "/" itself lies below it, e.g. /opt/s.sh gives
  // opt/s.sh.
  if (b == "/") return p.size() > 1 && p[0] == '/' ? p.substr(1) : std::string();
  // A '/' must follow the base, so base /app does not match /apps/x. A path equal to the base
  // gives empty, while /app/../app/s.sh normalises to /app/s.sh and gives s.sh.
  if (p.size() <= b.size() + 1 || p.compare(0, b.size(), b) != 0 || p[b.size()] != '/') return {};
  return p.substr(b.size() + 1);
}

}  // namespace

void SetApplicationFolder(std::string dir) {
  std::lock_guard lock(folderMutex());
  folderSetting() = std::move(dir);
}

std::string ApplicationFolder() {
  {
    std::lock_guard lock(folderMutex());
    // Returns a copy made under the lock; the environment is read after the lock is released.
    if (!folderSetting().empty()) return folderSetting();
  }
  if (const char* env = std::getenv("KAVET_APP_DIR"); env != nullptr && *env != '\0') return env;
  if (const char* pd = std::getenv("ProgramData"); pd != nullptr && *pd != '\0') {
    return (std::filesystem::path(pd) / "Velmora" / "kavet").string();
  }
  return {};
}

Result<std::string> ReadCollectScript(const std::string& path) {
  const std::string base = ApplicationFolder();
  if (base.empty()) return Errorf("no application folder is set for collector script %q", path);
  if (!std::filesystem::path(path).is_absolute()) {
    return Errorf("collector script %q is not an absolute path below the application folder",
                  path);
  }
  std::string name = nameBelow(base, path);
  std::string root = base;
  if (name.empty()) {
    // The folder may be named through a link (/tmp on some systems); compare its real path.
    char real[PATH_MAX];
    // Only the folder side is resolved; the script path is still compared as given, after lexical
    // normalisation.
    if (::realpath(base.c_str(), real) != nullptr) {
      root = real;
      name = nameBelow(root, path);
    }
  }
  if (name.empty()) {
    return Errorf("collector script %q is not below the application folder %q", path, base);
  }
  return safeopen::ReadFile(root, name);
}

}  // namespace kavet::appfolder
