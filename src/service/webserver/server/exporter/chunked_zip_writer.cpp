/*
 * Streams asset frames from a queue into a zip archive written to a file descriptor. Each frame is
 * encoded as JSON and appended to numbered chunk entries, each holding one JSON array, and a new
 * entry starts once the current one has reached the size limit. When the queue ends, the last
 * array is closed and a metadata.json entry lists each chunk's name, size and frame count, with
 * totals. Output goes through writeOut, which keeps the first descriptor error in out_ for
 * archiveError to report. WriteToZip always closes the archive and returns the first failure.
 */
#include "service/webserver/server/exporter/chunked_zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"

namespace kavet::exporter {
namespace {

// The archive writer's output buffer.
constexpr int kBytesPerBlock = 4096;
// Each chunk is a JSON array: opened with kOpen, frames joined by kSeparator, closed with kClose,
// and all three lengths count toward the chunk size.
constexpr std::string_view kOpen = "[\n";
constexpr std::string_view kSeparator = ",\n";
constexpr std::string_view kClose = "]\n";

// A failed write is kept, not handed to the archive: libarchive 3.6 leaves an entry's deflate
// stream allocated once its output fails, so the archive is ended as usual (its remaining
// output dropped) and the writer reports the kept failure itself.
la_ssize_t writeOut(::archive*, void* client, const void* buf, size_t n) {
  // client is out_, the pointer given to archive_write_open.
  zipOutput& out = *static_cast<zipOutput*>(client);
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0 && out.err == 0) {
    const ssize_t k = ::write(out.fd, p, left);
    if (k < 0) {
      // EINTR retries the write; any other error is stored and ends the loop, and later calls
      // write nothing once err is set.
      if (errno != EINTR) out.err = errno;
      continue;
    }
    p += k;
    left -= static_cast<size_t>(k);
  }
  // All n bytes are reported as written even after a failure; callers check out_.err instead.
  return static_cast<la_ssize_t>(n);
}

// For the log line of a frame that cannot be encoded: its identifiers, not its contents.
std::string frameText(const trevanta::AssetFrame& f) {
  // A frame without MachineDetails is logged with an empty Uuid.
  std::string uuid = f.MachineDetails ? f.MachineDetails->Uuid : "";
  return Sprintf("AssetFrame{TraceToken:%q MachineDetails.Uuid:%q}", f.TraceToken, uuid);
}

}  // namespace

// Construction failures are kept in openErr_ and returned later by consume and Close instead of
// being thrown.
ChunkedZipWriter::ChunkedZipWriter(int fd, int64_t maxChunkSizeBytes)
    : maxChunkSizeBytes_(maxChunkSizeBytes) {
  out_.fd = fd;
  zipWriter_ = archive_write_new();
  if (zipWriter_ == nullptr) {
    openErr_ = NewError("zip writer: out of memory");
    return;
  }
  // A deflate-compressed zip with 4096-byte output blocks; 1 byte in the last block means the
  // final block is not padded.
  if (archive_write_set_format_zip(zipWriter_) != ARCHIVE_OK ||
      archive_write_set_options(zipWriter_, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(zipWriter_, kBytesPerBlock) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(zipWriter_, 1) != ARCHIVE_OK ||
      archive_write_open(zipWriter_, &out_, nullptr, writeOut, nullptr) != ARCHIVE_OK) {
    openErr_ = archiveError("zip writer");
  }
}

ChunkedZipWriter::~ChunkedZipWriter() {
  (void)Close();
  // Close runs first so the archive is ended before its handle is freed; its result is discarded
  // here.
  if (zipWriter_ != nullptr) archive_write_free(zipWriter_);
}

Error ChunkedZipWriter::archiveError(std::string_view what) const {
  // A kept write error is reported before libarchive's message, because libarchive was told those
  // writes succeeded.
  if (out_.err != 0) return NewError(Sprintf("%s: write: %s", what, std::strerror(out_.err)));
  const char* msg = zipWriter_ != nullptr ? archive_error_string(zipWriter_) : nullptr;
  return NewError(Sprintf("%s: %s", what, msg != nullptr ? msg : "unknown archive error"));
}

Status ChunkedZipWriter::WriteToZip(const Context& ctx, FrameQueue& queue,
                                    const applogger::Logger& log) {
  // Close runs even after a consume failure so the archive is ended; the consume error wins,
  // otherwise the close result is returned.
  Status st = consume(ctx, queue, log);
  Status closed = Close();
  if (!st) return st;
  return closed;
}

Status ChunkedZipWriter::consume(const Context& ctx, FrameQueue& queue,
                                 const applogger::Logger& log) {
  if (openErr_) return openErr_;
  JsonWriter w;
  for (;;) {
    // An empty optional means the queue ended or ctx was cancelled; ctx.Err tells the two apart.
    std::optional<std::shared_ptr<const trevanta::AssetFrame>> frame = queue.Receive(ctx);
    if (!frame) {
      // On cancellation no array is closed and no metadata entry is written.
      if (Error err = ctx.Err()) return err;
      if (Status st = closeCurrentChunkFile(); !st) return st;
      return writeMetadata();
    }
    // Null frames are skipped without counting.
    if (*frame == nullptr) continue;
    w.Clear();
    trevanta::EncodeJSON(w, **frame);
    // A frame that cannot be encoded is logged and dropped, and the export goes on.
    if (w.Failed()) {
      log.Error(w.Err(), "marshalJSON", "frame", frameText(**frame));
      continue;
    }
    if (Status st = write(w.View()); !st) return st;
  }
}

Status ChunkedZipWriter::write(std::string_view frame) {
  // The size check runs before a frame is added, so a chunk can exceed the limit by its last
  // frame. With a limit of 100 and a chunk at 98 bytes, a 50-byte frame still goes in,
  // 98+2+50=150, and the next frame opens a new chunk.
  if (!chunkWriter_ || chunksInfo_.back().ChunkSizeBytes >= maxChunkSizeBytes_) {
    if (Status st = newChunkFile(); !st) return st;
  }
  chunkFileInfo& info = chunksInfo_.back();
  // A separator goes only between frames, never before the first one.
  if (info.FramesCount > 0) {
    if (Status st = data(kSeparator); !st) return st;
    info.ChunkSizeBytes += static_cast<int64_t>(kSeparator.size());
  }
  if (Status st = data(frame); !st) return st;
  info.ChunkSizeBytes += static_cast<int64_t>(frame.size());
  ++info.FramesCount;
  return Ok();
}

Status ChunkedZipWriter::newChunkFile() {
  if (Status st = closeCurrentChunkFile(); !st) return st;
  chunkFileInfo info;
  // Names count from 1 in five digits, e.g. data.00001.json for the first chunk.
  info.ChunkName = Sprintf("data.%05d.json", chunksInfo_.size() + 1);
  // Pushed before the entry is created, so chunksInfo_.back() refers to this chunk from here on.
  chunksInfo_.push_back(info);
  if (Status st = createEntry(info.ChunkName); !st) return st;
  // Set once an entry is open, so closeCurrentChunkFile knows to write the closing bracket.
  chunkWriter_ = true;
  if (Status st = data(kOpen); !st) return st;
  chunksInfo_.back().ChunkSizeBytes += static_cast<int64_t>(kOpen.size());
  return Ok();
}

Status ChunkedZipWriter::closeCurrentChunkFile() {
  // Without an open chunk there is no array to close.
  if (!chunkWriter_) return Ok();
  if (Status st = data(kClose); !st) return st;
  chunksInfo_.back().ChunkSizeBytes += static_cast<int64_t>(kClose.size());
  return Ok();
}

Status ChunkedZipWriter::writeMetadata() {
  int64_t totalSize = 0;
  int64_t totalFrames = 0;
  for (const chunkFileInfo& c : chunksInfo_) {
    totalSize += c.ChunkSizeBytes;
    totalFrames += c.FramesCount;
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("apiVersion");
  w.String("v1alpha1");
  w.Key("totalSizeBytes");
  w.Int(totalSize);
  w.Key("totalFrames");
  w.Int(totalFrames);
  w.Key("files");
  // With no frames at all, no chunk exists: files is null rather than an empty array and both
  // totals are 0.
  if (chunksInfo_.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const chunkFileInfo& c : chunksInfo_) {
      w.BeginObject();
      w.Key("fileName");
      w.String(c.ChunkName);
      w.Key("fileSizeBytes");
      w.Int(c.ChunkSizeBytes);
      w.Key("framesCount");
      w.Int(c.FramesCount);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  if (w.Failed()) return w.Err();
  if (Status st = createEntry("metadata.json"); !st) return st;
  // Clears the chunk flag so no closing bracket is ever appended to metadata.json.
  chunkWriter_ = false;
  return data(w.View());
}

Status ChunkedZipWriter::createEntry(const std::string& name) {
  if (closed_) return NewError("zip: write to a closed archive");
  ::archive_entry* e = archive_entry_new();
  if (e == nullptr) return NewError("zip: out of memory");
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  // No size: the entry is streamed, its sizes follow its data.
  entryName_ = name;
  const int rc = archive_write_header(zipWriter_, e);
  archive_entry_free(e);
  // The kept write error is checked too, because writeOut reports success to libarchive even when
  // the descriptor write failed.
  if (rc != ARCHIVE_OK || out_.err != 0) return archiveError("creating " + name);
  return Ok();
}

Status ChunkedZipWriter::data(std::string_view bytes) {
  if (closed_) return NewError("zip: write to a closed archive");
  while (!bytes.empty()) {
    // Loops because archive_write_data may accept fewer bytes than given; a result of zero or less
    // is treated as a failure.
    const la_ssize_t n = archive_write_data(zipWriter_, bytes.data(), bytes.size());
    if (n <= 0 || out_.err != 0) return archiveError("writing " + entryName_);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status ChunkedZipWriter::Close() {
  // A second call returns Ok even if the first one failed.
  if (closed_) return Ok();
  closed_ = true;
  // After a failed open, the archive is still marked closed but the open error is returned.
  if (openErr_) return openErr_;
  if (archive_write_close(zipWriter_) != ARCHIVE_OK || out_.err != 0) {
    return archiveError("closing zip");
  }
  return Ok();
}

std::unique_ptr<ChunkedZipWriter> NewDefaultChunkedZipWriter(int fd) {
  return std::make_unique<ChunkedZipWriter>(fd, chunkMaxSizeBytes);
}

}  // namespace kavet::exporter
