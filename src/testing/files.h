// File helpers for tests: a fresh folder below the temporary folder, removed with everything in
// it when the object goes, and reading a whole file. Test-only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kavet::testtools {

class TempDir {
 public:
  // The folder is made with mkdtemp (mode 0700), then given `mode`.
  explicit TempDir(mode_t mode = 0700) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    if (mode != 0700) ::chmod(path_.c_str(), mode);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kavet::testtools
