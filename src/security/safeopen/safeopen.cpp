/*
 * Opens a file named relative to a base folder so that the open cannot leave that folder or pass
 * through a symbolic link. OpenFileBeneath checks and cleans the name with
 * RelativePathDoesntTraverse, then resolves the accepted components beneath the base with a single
 * openat2 call. Only when that call fails with ENOSYS or EPERM does it repeat the work one folder
 * at a time with O_NOFOLLOW. Both resolvers pass the final descriptor to Finish, which keeps only
 * regular files and wraps them in a File that closes its descriptor.
 */
#include "security/safeopen/safeopen.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kavet::safeopen {
namespace {

// Keeps the errno value in the PathError next to strerror's text, so OpenFileBeneath can test Op
// and Errno to choose the fallback.
Error SysError(std::string op, const std::string& path, int errnum) {
  return MakeError<PathError>(std::move(op), path, std::strerror(errnum), errnum);
}

// The non-empty components of an accepted name; false when the last one is empty.
bool SplitComponents(const std::string& accepted, std::vector<std::string>& out) {
  // Empty pieces from leading or doubled slashes are skipped, so "//sub//config.yaml" gives
  // ["sub", "config.yaml"]; "sub/" fails because its last piece is empty, which callers report as
  // ENOENT.
  size_t start = 0;
  while (true) {
    size_t slash = accepted.find('/', start);
    std::string comp = accepted.substr(start, slash == std::string::npos ? slash : slash - start);
    if (slash == std::string::npos) {
      if (comp.empty()) return false;
      out.push_back(std::move(comp));
      return true;
    }
    if (!comp.empty()) out.push_back(std::move(comp));
    start = slash + 1;
  }
}

// 0 reads only and any other value is read-write; O_TRUNC wins over O_CREAT, so O_CREAT|O_TRUNC
// creates or truncates without O_EXCL, while O_CREAT alone fails with EEXIST on an existing file.
int OpenFlags(int flags) {
  if (flags == 0) return O_RDONLY;
  int f = O_RDWR;
  if (flags & O_TRUNC) {
    f |= O_CREAT | O_TRUNC;
  } else if (flags & O_CREAT) {
    f |= O_CREAT | O_EXCL;
  }
  return f;
}

// Gives File::Name, e.g. base "/tmp/b" with ["sub", "config.yaml"] gives "/tmp/b/sub/config.yaml".
std::string JoinedName(const std::string& base, const std::vector<std::string>& comps) {
  std::string joined = base;
  for (const auto& c : comps) {
    joined += '/';
    joined += c;
  }
  return internal::CleanPath(joined);
}

// Takes a freshly opened descriptor of the last component: it must be a regular file. Clears
// O_NONBLOCK, which only kept the open itself from waiting on a FIFO.
Result<File> Finish(int fd, const std::string& original, std::string name) {
  struct stat st;
  // The descriptor is closed on every failure here, so callers never close it themselves.
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return SysError("fstat", original, e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    // A folder gives EISDIR; a FIFO, device or socket gives EINVAL with its own message.
    if (S_ISDIR(st.st_mode)) return SysError("openat", original, EISDIR);
    return MakeError<PathError>("openat", original, "not a regular file", EINVAL);
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return File(fd, std::move(name));
}

// Used on the last component only: O_NOFOLLOW makes a link there fail, O_NONBLOCK lets a FIFO open
// return at once so Finish can refuse it, and O_NOCTTY keeps a terminal from becoming the
// controlling terminal.
constexpr int kLastFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The current descriptor is closed before the other's is taken; the source is left at -1, so
    // its destructor closes nothing.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close(fd_);
}

Result<std::string> File::ReadAll() {
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried; a read of 0 is end of file and returns what was gathered,
      // which is empty for an empty file.
      if (errno == EINTR) continue;
      return SysError("read", name_, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status File::Close() {
  if (fd_ < 0) return SysError("close", name_, EBADF);
  // The field is cleared before close, so a failed close is never repeated by the destructor, and
  // a second Close reports EBADF.
  int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return SysError("close", name_, errno);
  return Ok();
}

namespace internal {

// r reads the input and out holds the result; dotdot is the length of out that ".." may not cut
// into: 1 for the root slash, or the end of the leading ".." parts kept in a relative path.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A slash separates components, except right after the root or at the start of a relative
      // result.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

Result<File> OpenBeneathOpenat2(const std::string& base, const std::string& original,
                                const std::string& accepted, int flags, mode_t perm) {
  std::vector<std::string> comps;
  if (!SplitComponents(accepted, comps)) return SysError("openat2", original, ENOENT);
  int dirfd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return SysError("open", base, errno);
  // Joining only the non-empty components drops a leading slash, so "/etc/passwd" is looked up as
  // "etc/passwd" beneath the base.
  std::string rel;
  for (const auto& c : comps) {
    if (!rel.empty()) rel += '/';
    rel += c;
  }
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(OpenFlags(flags) | kLastFlags);
  // The kernel rejects a nonzero mode without O_CREAT, so perm is passed only when creating.
  how.mode = (how.flags & O_CREAT) ? perm : 0;
  // RESOLVE_BENEATH refuses any step above the base or to an absolute path, and
  // RESOLVE_NO_SYMLINKS refuses a link in any component, not only the last.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // errno is saved first because close could overwrite it.
  int e = errno;
  close(dirfd);
  if (fd < 0) return SysError("openat2", original, e);
  return Finish(static_cast<int>(fd), original, JoinedName(base, comps));
}

Result<File> OpenBeneathWalk(const std::string& base, const std::string& original,
                             const std::string& accepted, int flags, mode_t perm) {
  std::vector<std::string> comps;
  if (!SplitComponents(accepted, comps)) return SysError("openat", original, ENOENT);
  int cur = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return SysError("open", base, errno);
  // Only one folder descriptor is open at a time, since each step closes the parent once the child
  // is opened.
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    // A linked folder fails here instead of being entered; an accepted name has no ".." component,
    // so each step goes one level down.
    int next = openat(cur, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(cur);
    if (next < 0) return SysError("openat", original, e);
    cur = next;
  }
  int fl = OpenFlags(flags) | kLastFlags;
  int fd = openat(cur, comps.back().c_str(), fl, (fl & O_CREAT) ? perm : 0);
  int e = errno;
  close(cur);
  if (fd < 0) return SysError("openat", original, e);
  return Finish(fd, original, JoinedName(base, comps));
}

}  // namespace internal

std::pair<std::string, bool> RelativePathDoesntTraverse(std::string_view name) {
  if (name.empty() || name.find('?') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {std::string(name), false};
  }
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  size_t start = 0;
  // Components are scanned only to find a "." or ".."; the first one found cleans the whole name,
  // e.g. "x/../../y" becomes "../y" and is refused, while "a//b" is kept as is.
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    std::string_view comp = std::string_view(s).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (comp == "." || comp == "..") {
      s = internal::CleanPath(s);
      break;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Cleaning drops ".." at the root, so a rooted result never starts with ".."; "/../x" is
  // accepted as "/x" and later resolved beneath the base.
  if (s == ".." || s.starts_with("../")) return {s, false};
  return {s, true};
}

Result<File> OpenFileBeneath(const std::string& base, const std::string& name, int flags,
                             mode_t perm) {
  auto [accepted, ok] = RelativePathDoesntTraverse(name);
  if (!ok) return MakeError<PathError>("OpenAt", name, "invalid filename", 0);
  // Error messages carry the caller's original name, not the accepted one.
  auto file = internal::OpenBeneathOpenat2(base, name, accepted, flags, perm);
  // Any other failure, such as a refused link or a missing file, is returned as is.
  if (!file) {
    const PathError* pe = As<PathError>(file.error());
    // Kernels before 5.6, and sandboxes that filter the call, lack openat2.
    if (pe != nullptr && pe->Op() == "openat2" && (pe->Errno() == ENOSYS || pe->Errno() == EPERM)) {
      return internal::OpenBeneathWalk(base, name, accepted, flags, perm);
    }
  }
  return file;
}

Result<std::string> ReadFile(const std::string& base, const std::string& name,
                             const Opener& opener) {
  auto file = opener(base, name, 0, 0);
  if (!file) return file.error();
  auto data = file->ReadAll();
  // Close runs even when reading failed, so the descriptor is always released; a read error is
  // reported ahead of a close error.
  Status closed = file->Close();
  if (!data) return data.error();
  if (!closed) return closed.error();
  return data;
}

}  // namespace kavet::safeopen
