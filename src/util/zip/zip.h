// Reading zip containers held in memory: the central directory is read once by Open, and each
// entry is inflated only when it is opened, as a stream whose CRC-32 and size are checked when
// it ends. Nothing is written to disk. Limits bound what an untrusted container can make us
// allocate: the entry count and the sum of the declared sizes are checked at Open, the bytes
// one entry may produce on every read. A Reader views the caller's bytes, which must outlive
// it and its streams; a Reader is read-only after Open and may be shared between threads, a
// stream belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavet::zip {

struct Limits {
  uint64_t maxEntries = 100'000;
  uint64_t maxEntryBytes = uint64_t{256} << 20;  // decompressed, per entry
  uint64_t maxTotalBytes = uint64_t{1} << 30;    // sum of the declared decompressed sizes
};

// One entry of the central directory, as declared there.
struct Entry {
  std::string name;  // as stored (no normalisation)
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
};

// A byte stream over one entry's content. Read returns 0 at the end; an error (bad data,
// checksum or size mismatch, a limit passed) ends the stream.
class EntryStream {
 public:
  virtual ~EntryStream() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Reader {
 public:
  // Reads the end record (zip64 too) and the central directory of `data`. Fails when the
  // container is damaged or declares more entries or bytes than `limits` allow.
  static Result<std::shared_ptr<const Reader>> Open(std::string_view data, Limits limits = {});

  // In central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }

  // A fresh stream that inflates entry i from the container (nothing is cached).
  Result<std::unique_ptr<EntryStream>> OpenEntry(size_t i) const;

 private:
  std::string_view data_;
  Limits limits_;
  std::vector<Entry> entries_;
};

// Reads a stream to its end.
Result<std::string> ReadAll(EntryStream& s);

}  // namespace kavet::zip
