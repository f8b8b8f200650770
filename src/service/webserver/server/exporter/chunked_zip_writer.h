// The consumer side of the frames export: takes asset frames from the export's queue and writes
// them into one zip archive as JSON-array entries "data.00001.json", ... of bounded size,
// followed by "metadata.json" that lists them. Entries are Deflate-compressed and streamed
// (sizes after the data, ZIP64 records), so archives past 4 GiB stay readable. One writer
// belongs to one consumer task; it is not thread-safe. It does not own the output file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/applogger/applogger.h"

struct archive;

namespace kavet::trevanta {
struct AssetFrame;
}  // namespace kavet::trevanta

namespace kavet::exporter {

// The queue between the export's producer (its only writer, which closes it) and consumer.
using FrameQueue = Channel<std::shared_ptr<const trevanta::AssetFrame>>;

// The uncompressed size at which a new data entry is started (200 MiB).
inline constexpr int64_t chunkMaxSizeBytes = 209715200;

// One data entry of the archive.
struct chunkFileInfo {
  std::string ChunkName;       // "fileName"
  int64_t ChunkSizeBytes = 0;  // "fileSizeBytes": uncompressed, brackets and separators included
  int FramesCount = 0;         // "framesCount"
};

// Where the archive's bytes go, and the first failure to write them.
struct zipOutput {
  int fd = -1;
  int err = 0;  // errno of the first failed write; output after it is dropped
};

class ChunkedZipWriter {
 public:
  // Over the open file `fd`, which stays the caller's to close.
  explicit ChunkedZipWriter(int fd, int64_t maxChunkSizeBytes = chunkMaxSizeBytes);
  ~ChunkedZipWriter();
  ChunkedZipWriter(const ChunkedZipWriter&) = delete;
  ChunkedZipWriter& operator=(const ChunkedZipWriter&) = delete;

  // Writes every frame of the queue until it is closed (then the metadata entry) or ctx ends
  // (its error; the archive then lacks its last "]" and the metadata). The archive is closed on
  // every way out; a failure of that close is returned too. A frame that cannot be encoded is
  // logged ("marshalJSON") and left out.
  Status WriteToZip(const Context& ctx, FrameQueue& queue, const applogger::Logger& log);
  // Ends the current entry, writes the central directory and flushes. Later calls do nothing.
  Status Close();

  const std::vector<chunkFileInfo>& chunks() const { return chunksInfo_; }

 private:
  Status consume(const Context& ctx, FrameQueue& queue, const applogger::Logger& log);
  Status write(std::string_view frame);
  Status newChunkFile();
  Status closeCurrentChunkFile();
  Status writeMetadata();
  Status createEntry(const std::string& name);
  Status data(std::string_view bytes);
  Error archiveError(std::string_view what) const;

  zipOutput out_;
  ::archive* zipWriter_ = nullptr;
  bool chunkWriter_ = false;  // a data entry is open
  std::vector<chunkFileInfo> chunksInfo_;
  int64_t maxChunkSizeBytes_;
  std::string entryName_;  // the entry being written, for error texts
  Error openErr_;
  bool closed_ = false;
};

std::unique_ptr<ChunkedZipWriter> NewDefaultChunkedZipWriter(int fd);

}  // namespace kavet::exporter
