/*
 * Maps registry key paths onto folders below a root folder and reads or deletes the value files
 * inside them. OpenKey splits the path at backslashes and walks one folder at a time, checking
 * each folder with CheckFolder, and returns a RegistryKey holding the resolved folder and the
 * access it was opened with. GetIntegerValue and DeleteValue work on that folder; once Close
 * clears it, they answer "The handle is invalid.". Value text is parsed as "dword:" or "qword:"
 * followed by hex digits.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace kavet::platform {
namespace {

// Rejects empty, ".", "..", any '/' and any NUL, so a name always stays one entry inside its
// folder and is not cut short as a C string.
bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Only root may have written what we honour.
bool TrustedOwnerAndMode(const struct stat& st) {
  // The owner may write; group and others must not, and the owner must be uid 0.
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Status CheckFolder(const std::string& dir) {
  struct stat st;
  // lstat does not follow symlinks, so a symlinked folder fails the S_ISDIR check. ENOENT or
  // ENOTDIR make the key read as absent.
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ErrRegistryNotExist();
    return Errorf("registry folder %s: %s", dir, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("registry folder %s is not a folder", dir);
  if (!TrustedOwnerAndMode(st)) {
    return Errorf("registry folder %s is not owned by root or is writable by others", dir);
  }
  return Ok();
}

// max_digits is 8 for a dword and 16 for a qword, so the value always fits in a uint64_t. Every
// character must be consumed: "0000002a" gives 42, while "2g" fails.
Result<uint64_t> ParseHex(std::string_view digits, size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return ErrRegistryUnexpectedType();
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return ErrRegistryUnexpectedType();
  }
  return v;
}

}  // namespace

Error ErrRegistryNotExist() {
  // The same Error object is returned on every call.
  static const Error err = NewError("The system cannot find the file specified.");
  return err;
}

Error ErrRegistryUnexpectedType() {
  static const Error err = NewError("unexpected key value type");
  return err;
}

std::string Registry::DefaultRoot() {
  const char* v = std::getenv("KAVET_REGISTRY_ROOT");
  // An empty variable counts as unset.
  return (v != nullptr && *v != 0) ? std::string(v) : std::string("/etc/kavet/registry");
}

Result<RegistryKey> Registry::OpenKey(std::string_view path, RegistryAccess access) const {
  std::string dir = root_;
  if (Status st = CheckFolder(dir); !st) return st.error();
  size_t start = 0;
  // The loop condition lets an empty last part be checked and rejected. For example, "A\\B" visits
  // "A" and then "B", "A\\" fails on its empty second part, and "" fails at once.
  while (start <= path.size()) {
    size_t sep = path.find('\\', start);
    // With npos, substr takes the rest of the path.
    std::string_view comp = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (!ValidName(comp)) return Errorf("invalid registry key path %q", path);
    dir += '/';
    dir += comp;
    if (Status st = CheckFolder(dir); !st) return st.error();
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // For kSetValue, the opened folder itself must be writable by the calling user.
  if (access == RegistryAccess::kSetValue && ::access(dir.c_str(), W_OK) != 0) {
    return NewError("Access is denied.");
  }
  return RegistryKey(std::move(dir), std::string(path), access);
}

Result<uint64_t> RegistryKey::GetIntegerValue(std::string_view name) const {
  if (dir_.empty()) return NewError("The handle is invalid.");
  if (!ValidName(name)) return ErrRegistryNotExist();
  std::string file = dir_ + "/" + std::string(name);
  // O_NOFOLLOW refuses a symlink as the value file, and O_NONBLOCK keeps a FIFO from blocking the
  // open. The checks below then use fstat on the file actually opened.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ErrRegistryNotExist();
    return Errorf("registry value %s: %s", file, std::strerror(errno));
  }
  struct stat st;
  char buf[256];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && TrustedOwnerAndMode(st)) {
    // A single read of at most 256 bytes.
    n = read(fd, buf, sizeof buf);
  } else {
    close(fd);
    return Errorf("registry value %s is not a root-owned file that only root can write", file);
  }
  close(fd);
  if (n < 0) return Errorf("registry value %s: %s", file, std::strerror(errno));
  std::string_view text(buf, static_cast<size_t>(n));
  // Trailing CR, LF and spaces are dropped, so "dword:00000001\r\n" still parses.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // substr(6) skips the "dword:" or "qword:" prefix. Any other type, such as "sz:", is an
  // unexpected type.
  if (text.starts_with("dword:")) return ParseHex(text.substr(6), 8);
  if (text.starts_with("qword:")) return ParseHex(text.substr(6), 16);
  return ErrRegistryUnexpectedType();
}

Status RegistryKey::DeleteValue(std::string_view name) const {
  if (dir_.empty()) return NewError("The handle is invalid.");
  // A query-only key is refused before the name is even checked.
  if (access_ != RegistryAccess::kSetValue) return NewError("Access is denied.");
  if (!ValidName(name)) return ErrRegistryNotExist();
  std::string file = dir_ + "/" + std::string(name);
  // Whether unlink succeeds depends on write permission on the key's folder.
  if (unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return ErrRegistryNotExist();
    return Errorf("registry value %s: %s", file, std::strerror(errno));
  }
  return Ok();
}

}  // namespace kavet::platform
