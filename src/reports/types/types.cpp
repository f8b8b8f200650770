/*
 * Implements the byte sinks. The descriptor writer loops until every byte is written. The buffered
 * writer collects small writes and passes large ones straight on. After its first underlying
 * failure, it returns that failure from every later Write and Flush.
 */
#include "reports/types/types.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "base/format.h"

namespace kavet::types {

Status FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: %s", std::strerror(errno));
    }
    written_ += static_cast<size_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status BufferedWriter::Write(std::string_view bytes) {
  if (err_) return err_;
  if (buf_.size() + bytes.size() <= size_) {
    buf_.append(bytes);
    return Ok();
  }
  if (Status st = drain(); !st) return st;
  // After the drain the buffer is empty, so bytes of at least `size_` could never fit and go
  // straight on.
  if (bytes.size() >= size_) {
    // Larger than the buffer: straight through, as bufio does with an empty buffer.
    if (Status st = out_.Write(bytes); !st) {
      err_ = st.error();
      return st;
    }
    return Ok();
  }
  buf_.append(bytes);
  return Ok();
}

Status BufferedWriter::drain() {
  if (buf_.empty()) return Ok();
  Status st = out_.Write(buf_);
  if (!st) {
    err_ = st.error();
    return st;
  }
  buf_.clear();
  return Ok();
}

Status BufferedWriter::Flush() {
  if (err_) return err_;
  if (Status st = drain(); !st) return st;
  return out_.Flush();
}

}  // namespace kavet::types
