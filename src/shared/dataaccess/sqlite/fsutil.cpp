/*
 * Creates folders with an exact mode. MakeDirs walks up to the first ancestor that exists, then
 * creates each missing level on the way back down through MakeDir. MakeDir chmods every folder it
 * creates, so the umask cannot narrow the mode; folders that already exist keep their own modes.
 */
#include "shared/dataaccess/sqlite/fsutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kavet::sqlite {

Status MakeDir(const std::filesystem::path& dir, mode_t mode, bool* existed) {
  *existed = false;
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // A path that exists but is not a folder falls through to the EEXIST error below.
    if (e == EEXIST) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *existed = true;
        return Ok();
      }
    }
    return Errorf("mkdir %s: %s", dir.string(), std::strerror(e));
  }
  // mkdir applies the umask; the store's folders get exactly `mode`.
  if (::chmod(dir.c_str(), mode) != 0) {
    return Errorf("chmod %s: %s", dir.string(), std::strerror(errno));
  }
  return Ok();
}

Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Errorf("mkdir %s: %s", dir.string(), std::strerror(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = MakeDirs(dir.parent_path(), mode); !s) return s;
  }
  bool existed = false;
  return MakeDir(dir, mode, &existed);
}

}  // namespace kavet::sqlite
