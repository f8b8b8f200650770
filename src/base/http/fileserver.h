// Static files over HTTP from a read-only file system: a tree built into the program or a folder
// of the disk (through the caller's FileSystem). The content type follows the extension, else
// the first 512 bytes; single byte ranges and conditional requests are honoured; "…/index.html"
// is redirected to "./"; a folder answers its index.html, else a listing. Thread safety: a
// FileSystem is opened from many connections at once; a File belongs to one request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/embed.h"
#include "base/http/http.h"

namespace kavet::http {

// Error kinds a FileSystem reports: 404 and 403; any other error answers 500.
class NotExistError : public MessageError {
 public:
  using MessageError::MessageError;
};
class PermissionError : public MessageError {
 public:
  using MessageError::MessageError;
};

struct FileInfo {
  std::string Name;  // the last element
  int64_t Size = 0;
  bool IsDir = false;
  int64_t ModTime = 0;  // Unix seconds; 0: unknown (no Last-Modified, no date conditions)
};

class File {
 public:
  virtual ~File() = default;
  virtual const FileInfo& Stat() const = 0;
  // Up to n bytes from `offset` (for sniffing the type).
  virtual Result<std::string> ReadAt(int64_t offset, size_t n) = 0;
  // Writes `length` bytes from `offset` to the answer.
  virtual Status SendTo(ResponseWriter& w, int64_t offset, int64_t length) = 0;
  // The entries of a folder.
  virtual Result<std::vector<FileInfo>> ReadDir();
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is slash-separated without a leading slash; "." is the root.
  virtual Result<std::unique_ptr<File>> Open(const std::string& name) = 0;
};

// A regular file of the disk over an open descriptor, which it owns.
std::unique_ptr<File> NewDescriptorFile(int fd, std::string name);

// The files of one embedding whose names are slash-separated paths, seen from the folder
// `root` ("" for the whole set). Fails when no file lies below `root`.
Result<std::shared_ptr<FileSystem>> NewEmbeddedFS(std::span<const embed::File> files,
                                                  std::string root = "");

// The MIME type of a file name's extension in our table ("" when it has none).
std::string TypeByExtension(std::string_view name);

Handler FileServer(std::shared_ptr<FileSystem> fs);

}  // namespace kavet::http
