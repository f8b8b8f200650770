// A zip archive written in memory, one deflate-compressed entry at a time, in the order given.
// Close finishes it (the central directory); Bytes hands out the archive only after Close.
// One owner; not safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct archive;

namespace kavet::wmifiles {

// "ZipInMemory is not closed".
Error ErrNotClosed();

class ZipInMemory {
 public:
  ZipInMemory();
  ~ZipInMemory();
  ZipInMemory(const ZipInMemory&) = delete;
  ZipInMemory& operator=(const ZipInMemory&) = delete;

  Status WriteFile(const std::string& name, std::string_view data);
  // Marks the archive closed also when finishing it failed.
  Status Close();
  Result<std::string> Bytes() const;

 private:
  std::string buf_;
  ::archive* zip_ = nullptr;
  bool closed_ = false;
  Error openErr_;
};

std::unique_ptr<ZipInMemory> NewZipInMemory();

}  // namespace kavet::wmifiles
