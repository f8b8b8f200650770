/*
 * Implements TarReader over libarchive's memory reader: Open enables the tar formats, and gzip
 * only when the data starts with a gzip header; callers then alternate Next and ReadContent. Next
 * refuses damaged headers, a declared entry size over the entry cap and a running total of
 * declared sizes over the archive cap. ReadContent streams the current entry in 64 KiB chunks,
 * checking the decompressor's output and the entry's length after each one. The reader owns the
 * libarchive handle and frees it in the destructor.
 */
#include "featureextractors/bash/tarfiles/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include "base/format.h"

namespace kavet::tarfiles {
namespace {

// Uses libarchive's own message for the handle, falling back to the given text when it has none.
Error ArchiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return NewError(msg != nullptr ? std::string(msg) : std::string(what));
}

}  // namespace

bool HasGzipHeader(std::string_view data) {
  return data.size() >= 10 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && data[2] == 8 &&
         (static_cast<unsigned char>(data[3]) & 0xe0) == 0;
}

TarReader::TarReader(int64_t max_archive_bytes, int64_t max_entry_bytes)
    : max_archive_bytes_(max_archive_bytes), max_entry_bytes_(max_entry_bytes) {}

TarReader::~TarReader() {
  if (a_ != nullptr) archive_read_free(a_);
}

Status TarReader::Open(std::string_view data) {
  a_ = archive_read_new();
  if (a_ == nullptr) return NewError("cannot allocate the archive reader");
  archive_read_support_format_tar(a_);
  // Without a gzip header only plain tar can be read, so otherwise compressed data fails instead
  // of being filtered.
  if (HasGzipHeader(data)) archive_read_support_filter_gzip(a_);
  if (archive_read_open_memory(a_, data.data(), data.size()) != ARCHIVE_OK) {
    return ArchiveError(a_, "cannot open the archive");
  }
  return Ok();
}

// What the decompressor has produced so far, headers and padding included: declared sizes alone
// do not bound what a damaged stream inflates to.
Status TarReader::checkInflated() const {
  if (archive_filter_bytes(a_, 0) > max_archive_bytes_) {
    return Errorf("archive holds more than the limit of %d bytes", max_archive_bytes_);
  }
  return Ok();
}

Result<bool> TarReader::Next(TarEntry& out) {
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(a_, &entry);
  // ARCHIVE_EOF ends the walk with false; any code below ARCHIVE_WARN is a failure.
  if (r == ARCHIVE_EOF) return false;
  if (r < ARCHIVE_WARN) return ArchiveError(a_, "cannot read the next header");
  // A warning or a retry: a damaged header that libarchive would resynchronise past, reading
  // on through whatever follows. What it found after that is not the guest's collection.
  if (r != ARCHIVE_OK) {
    return Errorf("damaged archive: %v", ArchiveError(a_, "damaged header"));
  }
  if (Status st = checkInflated(); !st) return st.error();
  const char* path = archive_entry_pathname(entry);
  out.path = path != nullptr ? path : "";
  out.is_dir = archive_entry_filetype(entry) == AE_IFDIR;
  out.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
  // A negative declared size counts as empty, so it cannot lower the running total.
  if (out.size < 0) out.size = 0;
  if (out.size > max_entry_bytes_) {
    return Errorf("entry %q declares %d bytes, more than the limit of %d", out.path, out.size,
                  max_entry_bytes_);
  }
  // Example with caps of 1 GiB and 256 MiB: four entries declaring 256 MiB each reach exactly 1
  // GiB and pass, and a fifth pushes the total past the cap.
  declared_total_ += out.size;
  if (declared_total_ > max_archive_bytes_) {
    return Errorf("archive holds more than the limit of %d bytes", max_archive_bytes_);
  }
  current_size_ = out.size;
  return true;
}

Result<std::string> TarReader::ReadContent() {
  std::string content;
  content.reserve(static_cast<size_t>(current_size_));
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return ArchiveError(a_, "cannot read the entry");
    if (Status st = checkInflated(); !st) return st.error();
    // The check comes before appending, so content never grows past the cap even when the stream
    // yields more than the header declared.
    if (static_cast<int64_t>(content.size()) + n > max_entry_bytes_) {
      return Errorf("entry holds more than the limit of %d bytes", max_entry_bytes_);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace kavet::tarfiles
