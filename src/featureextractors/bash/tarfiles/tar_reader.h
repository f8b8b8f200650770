// A forward-only walk over the entries of a tar held in memory, gzip-compressed or not (a valid
// gzip header means gzip, else plain tar), through libarchive. Only the tar formats are
// accepted. The sizes entries declare are checked against the caps before anything is
// inflated, and what the decompressor produced is counted too, so a small archive cannot make
// the walk allocate or inflate without bound. A damaged header fails the walk ("damaged
// archive: ..."); nothing is resynchronised past.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct archive;

namespace kavet::tarfiles {

// Caps on what one guest archive may inflate to; past them the archive is refused whole.
inline constexpr int64_t kMaxArchiveBytes = int64_t{1} << 30;  // 1 GiB of tar
inline constexpr int64_t kMaxEntryBytes = int64_t{256} << 20;  // 256 MiB per entry
// What one read of an archive may keep of its entries' content, and then its parse in all.
inline constexpr int64_t kMaxHeldBytes = int64_t{512} << 20;

struct TarEntry {
  std::string path;
  bool is_dir = false;
  int64_t size = 0;  // as the header declares it
};

class TarReader {
 public:
  TarReader(int64_t max_archive_bytes, int64_t max_entry_bytes);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The data must outlive the reader.
  Status Open(std::string_view data);
  // The next entry's header: true and `out` set, false at the end of the archive.
  Result<bool> Next(TarEntry& out);
  // The current entry's content, whole.
  Result<std::string> ReadContent();

 private:
  Status checkInflated() const;

  archive* a_ = nullptr;
  int64_t max_archive_bytes_;
  int64_t max_entry_bytes_;
  int64_t declared_total_ = 0;
  int64_t current_size_ = 0;
};

// Whether data starts with a gzip member header (magic, deflate method, no reserved flags).
bool HasGzipHeader(std::string_view data);

}  // namespace kavet::tarfiles
