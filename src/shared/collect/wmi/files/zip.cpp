/*
 * Wraps a libarchive zip writer whose output callback appends into a member string, so the whole
 * archive builds in memory. A setup failure in the constructor is kept and returned by every later
 * WriteFile and Close. WriteFile adds one entry as header, data, then finish. Close writes the end
 * of the archive once, and Bytes copies the buffer out afterwards.
 */
#include "shared/collect/wmi/files/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include "base/format.h"

namespace kavet::wmifiles {
namespace {

// Reports all n bytes as written, so libarchive never sees a short write; out is the buf_ member
// given as client data at open time.
la_ssize_t appendTo(::archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

Error archiveError(::archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Errorf("%s: %s", what, msg ? msg : "unknown libarchive error");
}

}  // namespace

Error ErrNotClosed() {
  static const Error err = NewError("ZipInMemory is not closed");
  return err;
}

// The address of buf_ is handed to libarchive, which holds only because the class can be neither
// copied nor moved.
ZipInMemory::ZipInMemory() {
  zip_ = archive_write_new();
  if (zip_ == nullptr) {
    openErr_ = NewError("zip writer: out of memory");
    return;
  }
  // One byte in the last block stops libarchive from padding the archive's end out to a full
  // block.
  if (archive_write_set_format_zip(zip_) != ARCHIVE_OK ||
      archive_write_set_options(zip_, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(zip_, 1) != ARCHIVE_OK ||
      archive_write_open(zip_, &buf_, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    openErr_ = archiveError(zip_, "zip writer");
  }
}

ZipInMemory::~ZipInMemory() {
  if (zip_ != nullptr) archive_write_free(zip_);
}

Status ZipInMemory::WriteFile(const std::string& name, std::string_view data) {
  if (openErr_) return openErr_;
  if (closed_) return NewError("zip: write to closed archive");
  ::archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  Status st;
  if (archive_write_header(zip_, e) != ARCHIVE_OK) {
    st = archiveError(zip_, "zip: creating entry " + name);
  } else if (!data.empty() && archive_write_data(zip_, data.data(), data.size()) !=
                                  static_cast<la_ssize_t>(data.size())) {
    st = archiveError(zip_, "zip: writing entry " + name);
  } else if (archive_write_finish_entry(zip_) != ARCHIVE_OK) {
    st = archiveError(zip_, "zip: finishing entry " + name);
  }
  archive_entry_free(e);
  return st;
}

// Once closed_ is set, a second Close returns Ok whatever the first returned, and WriteFile
// refuses further entries.
Status ZipInMemory::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (openErr_) return openErr_;
  if (archive_write_close(zip_) != ARCHIVE_OK) return archiveError(zip_, "zip: closing");
  return Ok();
}

Result<std::string> ZipInMemory::Bytes() const {
  if (!closed_) return ErrNotClosed();
  return buf_;
}

std::unique_ptr<ZipInMemory> NewZipInMemory() { return std::make_unique<ZipInMemory>(); }

}  // namespace kavet::wmifiles
