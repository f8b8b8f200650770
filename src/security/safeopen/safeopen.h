// Opens a file by a name relative to a base folder so that neither a crafted name nor a link
// placed in the folder can redirect the open elsewhere: the name is checked and cleaned, then
// resolved beneath the folder's handle with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or,
// where the kernel lacks openat2, one component at a time with O_NOFOLLOW. Links are never
// followed; the caller owns the File it gets back. Thread safety: all functions are reentrant.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavet::safeopen {

// The failure of an operation on a path, "<op> <path>: <err>". `Errno` is the system error
// number behind it, 0 when there is none (a refused name).
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, std::string err, int errnum)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)), errno_(errnum) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + err_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_, path_, err_;
  int errno_;
};

// An open file; closes its descriptor when destroyed. Move-only.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  // The base folder joined with the accepted name.
  const std::string& Name() const { return name_; }
  // Reads from the current position to the end.
  Result<std::string> ReadAll();
  Status Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Checks a relative name: refuses the empty name and any name holding "?" or a NUL byte; turns
// "\" into "/"; cleans the name lexically only when it has a "." or ".." component; refuses a
// result that is ".." or begins with "../". Gives the name to use and whether it is accepted.
std::pair<std::string, bool> RelativePathDoesntTraverse(std::string_view name);

// Opens `name` below `base`. `flags` 0 opens for reading; any other value opens for reading and
// writing, with O_TRUNC creating or truncating, else O_CREAT creating a new file (failing when
// it exists), else opening an existing one; `perm` is the mode of a created file. A refused
// name gives PathError("OpenAt", name, "invalid filename"); a link, a missing component, a file
// where a folder belongs or a folder (or other non-regular file) as the last component gives
// the system's error as a PathError.
Result<File> OpenFileBeneath(const std::string& base, const std::string& name, int flags,
                             mode_t perm);

using Opener = std::function<Result<File>(const std::string& base, const std::string& name,
                                          int flags, mode_t perm)>;

// Opens with flags 0 and permission 0 through `opener`, reads the whole file and closes it.
Result<std::string> ReadFile(const std::string& base, const std::string& name,
                             const Opener& opener = OpenFileBeneath);

namespace internal {
// The two ways OpenFileBeneath resolves an accepted name; exposed for tests.
Result<File> OpenBeneathOpenat2(const std::string& base, const std::string& original,
                                const std::string& accepted, int flags, mode_t perm);
Result<File> OpenBeneathWalk(const std::string& base, const std::string& original,
                             const std::string& accepted, int flags, mode_t perm);
// Go's lexical path cleaning for "/"-separated names.
std::string CleanPath(std::string_view path);
}  // namespace internal

}  // namespace kavet::safeopen
