/*
 * Takes the one-instance lock on an application folder. MkdirAll creates the folder and any
 * missing parents. Acquire then opens folder/kavet.lock without following a link, tries an
 * exclusive flock without blocking, and on success replaces the file's content with this process's
 * ID. When the lock is held elsewhere, Holder reads the ID the holder wrote, and its command name
 * through /proc, for the refusal message. The returned object keeps the descriptor open, and
 * closing it in the destructor releases the lock.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "base/format.h"

namespace kavet::platform {
namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

// Recurses on the part before the last slash before creating the path itself, so parents come
// first: "/t/a/app" creates "/t/a", then "/t/a/app". EEXIST is accepted, so a folder that appears
// in between is not an error. A leading slash at index 0 ends the recursion.
Status MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Errorf("mkdir %s: %s", path, std::strerror(ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(path.substr(0, slash)); !s) return s;
  }
  if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return Errorf("mkdir %s: %s", path, std::strerror(errno));
  }
  return Ok();
}

// The holder as the lock file names it: "PID 123, kavet", "PID 123", or "" when the file names
// no process (the holder may not have written it yet).
std::string Holder(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Only a positive number filling the whole trimmed text counts: "123\n" gives 123, while "123
  // abc" or "0" names no holder.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return "";
  std::string out = Sprintf("PID %d", pid);
  // When /proc has no entry for the ID, getline fails and only the ID is named.
  std::ifstream comm(Sprintf("/proc/%d/comm", pid));
  std::string name;
  if (std::getline(comm, name) && !name.empty()) out += ", " + name;
  return out;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& folder) {
  if (Status st = MkdirAll(folder); !st) return st.error();
  std::string path = folder;
  if (!path.ends_with('/')) path += '/';
  path += kInstanceLockFile;
  // Close-on-exec: a child process must not keep the lock alive after the service has ended.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  // The call is retried when a signal interrupts it. With LOCK_NB, a lock held elsewhere fails at
  // once with EWOULDBLOCK instead of waiting.
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      // The holder is read before closing fd, since Holder reads through this same descriptor.
      std::string holder = Holder(fd);
      close(fd);
      return Errorf("another instance of the service is running on the application folder %s%s",
                    folder, holder.empty() ? std::string() : " (" + holder + ")");
    }
    close(fd);
    return Errorf("lock %s: %s", path, std::strerror(err));
  }
  // The previous holder's ID, if any, is replaced by this process's.
  std::string pid = Sprintf("%d\n", static_cast<long>(getpid()));
  // This runs only once the lock is held, so a refused attempt never changes the holder's file.
  // Truncating first drops longer leftover content, such as "4194304999\n...", leaving exactly
  // "<pid>\n".
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    close(fd);
    return Errorf("write %s: %s", path, std::strerror(err));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(path), fd));
}

// Closing the descriptor the lock was taken on releases the flock.
InstanceLock::~InstanceLock() { close(fd_); }

}  // namespace kavet::platform
