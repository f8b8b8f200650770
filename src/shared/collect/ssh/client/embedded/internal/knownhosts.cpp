/*
 * Checks an SSH server's host key against a known_hosts-style file and appends the key when the
 * address has no entry yet. CheckHostKey holds one process-wide lock while it does three things:
 * it reads the whole file, scans each line's fields for the address pattern, and then accepts the
 * key, refuses it with both fingerprints, or rewrites the old text plus one line. Rewrites go
 * through a synced temporary file that is renamed over the target, after its folder is made with
 * mode 0700.
 */
#include "shared/collect/ssh/client/embedded/internal/knownhosts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "shared/collect/ssh/client/embedded/internal/dial.h"
#include "util/hash/hash.h"

namespace kavet::embedded::internal {
namespace {

// Created on first use and shared by every call in the process; it does not coordinate with other
// processes that edit the same file.
std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

// Runs of spaces and tabs separate fields, and no field is ever empty: "a  b c" gives three
// fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool PatternListHas(std::string_view list, std::string_view pattern) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (item == pattern) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The file's text; empty when it does not exist yet.
Result<std::string> ReadStore(const std::string& file) {
  std::error_code ec;
  // A missing file is not an error: CheckHostKey then finds no record and writes the first line.
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return Errorf("reading %s: %s", file, ec.message());
    return std::string();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Errorf("reading %s: %s", file, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("reading %s: read error", file);
  return ss.str();
}

Status MakeFolders(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path parent = dir.parent_path();
  // Ancestors are created only when the parent is missing, and only that parent gets mode 0750.
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Errorf("creating %s: %s", parent.string(), ec.message());
    ::chmod(parent.c_str(), 0750);
  }
  // EEXIST is accepted and the chmod below runs every time, so an existing folder also ends at
  // 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("creating %s: %s", dir.string(), std::strerror(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("setting the mode of %s: %s", dir.string(), std::strerror(errno));
  }
  return Ok();
}

Status WriteStore(const std::string& file, const std::string& text) {
  const std::filesystem::path path(file);
  if (Status st = MakeFolders(path.parent_path()); !st) return st;
  // The temporary file sits next to the target, so the rename below stays on one file system and
  // replaces the file in one step.
  std::string tmpl = file + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return Errorf("writing %s: %s", file, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Errorf("writing %s: %s", file, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the file is never replaced by text not yet on disk.
  // On any failure the temporary file is removed and the old file stays as it was.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Errorf("writing %s: %s", file, std::strerror(e));
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Errorf("writing %s: %s", file, std::strerror(e));
  }
  return Ok();
}

}  // namespace

std::string HostPattern(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return Sprintf("[%s]:%d", host, port);
}

std::string Fingerprint(std::string_view key_base64) {
  auto blob = Base64Decode(key_base64);
  if (!blob) return std::string(key_base64);
  auto digest =
      hash::SHA256(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
  // The 32-byte digest encodes to 43 characters with no '=' padding.
  return "SHA256:" + Base64Encode(std::span<const uint8_t>(digest), kRawStdEncoding);
}

Status CheckHostKey(const std::string& file, std::string_view host, int port, const HostKey& key) {
  const std::string pattern = HostPattern(host, port);
  // The lock covers the read, the scan and the write, so two first connections to one address
  // cannot both record a key.
  std::lock_guard lock(StoreMutex());
  auto text = ReadStore(file);
  if (!text) return text.error();
  std::string recorded;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.front() == '#' || l.front() == '@') continue;
    std::vector<std::string_view> f = Fields(l);
    if (f.size() < 3 || !PatternListHas(f[0], pattern)) continue;
    // Both type and blob must match, so a recorded key of another type for the same address still
    // counts as a mismatch. Only the first recorded key goes into the error message.
    if (f[1] == key.type && f[2] == key.base64) return Ok();
    if (recorded.empty()) recorded = std::string(f[2]);
  }
  if (!recorded.empty()) {
    return Errorf("host key mismatch for %s: the server presents %s, but %s records %s",
                  JoinHostPort(host, port), Fingerprint(key.base64), file, Fingerprint(recorded));
  }
  std::string out = *text;
  // When the last line has no line feed, one is added so the new record starts its own line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += pattern + " " + key.type + " " + key.base64 + "\n";
  return WriteStore(file, out);
}

}  // namespace kavet::embedded::internal
