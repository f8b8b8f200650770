#include "tools/kavet-dev/cmd_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"

namespace kavet::dev {

Result<std::string> ReadInput(const std::string& path) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string data;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) return Errorf("read %s: %s", path, std::strerror(errno));
  return data;
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("writing %s: %s", path, std::string(std::strerror(errno)));
  (void)::fchmod(fd, 0600);  // an existing file keeps its mode otherwise
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Errorf("writing %s: %s", path, std::string(std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("writing %s: %s", path, std::string(std::strerror(errno)));
  return Ok();
}

}  // namespace kavet::dev
