// File-system helpers of the database object: folders and files are created with the modes the
// store uses on Linux (folders 0750, the database and its backups 0600), whatever the umask.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace kavet::sqlite {

inline constexpr mode_t kFolderMode = 0750;
inline constexpr mode_t kFileMode = 0600;

// Creates `dir` and its missing parents with `mode`; folders that exist are left alone.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode);

// Creates one folder with `mode`. Sets *existed (and succeeds) when it exists already.
Status MakeDir(const std::filesystem::path& dir, mode_t mode, bool* existed);

}  // namespace kavet::sqlite
