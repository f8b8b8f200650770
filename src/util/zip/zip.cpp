/*
 * Reads a zip archive held in memory, without copying it. Open finds the end-of-central-directory
 * record (using the zip64 record when a locator precedes it), checks entry count and declared
 * sizes against the limits, and records each central-directory entry. OpenEntry then checks that
 * entry's local header and returns a stream: StoredStream copies bytes, DeflateStream inflates raw
 * deflate with zlib, and both verify CRC-32. DeflateStream also stops output at the smaller of the
 * declared size and the per-entry cap. ReadAll drains any stream into a string. The Reader only
 * views `data`, so the buffer must outlive it and every stream opened from it.
 */
#include "util/zip/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace kavet::zip {

namespace {

// The little-endian signatures of the local header, central directory entry, end record, zip64 end
// record and zip64 locator. The lengths are the fixed parts of the end record, central entry and
// local header.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;

// Zip fields are little-endian and may be unaligned, so they are assembled a byte at a time.
uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t le32(const char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

Error formatError(std::string_view what) { return Errorf("zip: not a valid zip file: %s", what); }

// The zip64 extended information (extra field 0x0001) replaces the 32-bit fields set to
// 0xFFFFFFFF, in this order.
Status applyZip64Extra(std::string_view extra, Entry& e, bool needU, bool needC, bool needO) {
  // Walks the extra field's tag/length records. For tag 1, an 8-byte value is taken for each
  // flagged field in the fixed order: uncompressed size, compressed size, then offset. For
  // example, if only the compressed size is 0xFFFFFFFF, the first 8 bytes of the body replace it.
  while (extra.size() >= 4) {
    const uint16_t tag = le16(extra.data());
    const uint16_t len = le16(extra.data() + 2);
    // A record whose length runs past the end stops the walk, so a flagged field then gets
    // "missing zip64 extra field".
    if (extra.size() - 4 < len) break;
    std::string_view body = extra.substr(4, len);
    if (tag == 0x0001) {
      auto take = [&](uint64_t& field) -> bool {
        if (body.size() < 8) return false;
        field = le64(body.data());
        body.remove_prefix(8);
        return true;
      };
      if ((needU && !take(e.uncompressedSize)) || (needC && !take(e.compressedSize)) ||
          (needO && !take(e.localHeaderOffset))) {
        return formatError("bad zip64 extra field");
      }
      return Ok();
    }
    extra.remove_prefix(4 + len);
  }
  if (needU || needC || needO) return formatError("missing zip64 extra field");
  return Ok();
}

class StoredStream final : public EntryStream {
 public:
  StoredStream(std::string_view body, uint32_t crc) : body_(body), want_(crc) {}
  // The CRC is compared only once the last byte has been copied, so a mismatch shows up on the
  // read that reaches the end.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == body_.size()) {
      if (!checked_) {
        checked_ = true;
        if (crc_ != want_) return NewError("zip: checksum error");
      }
      return size_t{0};
    }
    const size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, k);
    crc_ = static_cast<uint32_t>(
        crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(k)));
    pos_ += k;
    if (pos_ == body_.size() && crc_ != want_) {
      checked_ = true;
      return NewError("zip: checksum error");
    }
    return k;
  }

 private:
  std::string_view body_;
  size_t pos_ = 0;
  uint32_t crc_ = 0;
  uint32_t want_;
  bool checked_ = false;
};

class DeflateStream final : public EntryStream {
 public:
  // Raw deflate is used because zip entries carry no zlib header. The allowance is the smaller of
  // the declared size and the per-entry cap.
  DeflateStream(std::string_view body, const Entry& e, uint64_t allowance)
      : body_(body), want_(e.crc32), declared_(e.uncompressedSize), allowance_(allowance) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body_.data()));
    z_.avail_in = 0;
  }
  ~DeflateStream() override {
    if (ok_) inflateEnd(&z_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!ok_) return NewError("zip: cannot start inflating");
    if (failed_) return *failed_;
    if (done_) return size_t{0};
    if (n == 0) return size_t{0};
    // One byte past the allowance is enough to tell that the entry goes over it.
    const uint64_t room = allowance_ - produced_ + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, room));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts use `uInt`, so each call's output and input are capped at 1 GiB.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(want, 1u << 30));
    size_t got = 0;
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        const size_t left = body_.size() - consumed_;
        const size_t chunk = std::min<size_t>(left, 1u << 30);
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body_.data() + consumed_));
        z_.avail_in = static_cast<uInt>(chunk);
        consumed_ += chunk;
      }
      const uInt before = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      got += before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // When zlib wants more input and the body has been used up, the compressed data ended too
      // soon.
      if (rc == Z_BUF_ERROR && z_.avail_in == 0 && consumed_ == body_.size()) {
        return fail(NewError("zip: unexpected end of compressed data"));
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(Errorf("zip: inflate: %s", z_.msg ? z_.msg : "data error"));
      }
    }
    crc_ = static_cast<uint32_t>(
        crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got)));
    produced_ += got;
    if (produced_ > allowance_) {
      // The message names the cap when the cap was the binding limit, and the declared size
      // otherwise.
      if (allowance_ < declared_) {
        return fail(Errorf("zip: entry exceeds the limit of %d bytes", allowance_));
      }
      return fail(Errorf("zip: entry exceeds its declared size of %d bytes", declared_));
    }
    // At the end of the stream, the byte count must equal the declared size and the CRC must
    // match. A final call that produced nothing reports the end as 0.
    if (done_) {
      if (produced_ != declared_) {
        return fail(Errorf("zip: entry holds %d bytes, %d declared", produced_, declared_));
      }
      if (crc_ != want_) return fail(NewError("zip: checksum error"));
      if (got == 0) return size_t{0};
    }
    return got;
  }

 private:
  // The error is kept, so every later Read returns it again.
  Result<size_t> fail(Error e) {
    failed_ = e;
    return e;
  }

  std::string_view body_;
  size_t consumed_ = 0;
  z_stream z_;
  bool ok_ = false;
  bool done_ = false;
  std::optional<Error> failed_;
  uint32_t crc_ = 0;
  uint32_t want_;
  uint64_t declared_;
  uint64_t allowance_;
  uint64_t produced_ = 0;
};

}  // namespace

Result<std::shared_ptr<const Reader>> Reader::Open(std::string_view data, Limits limits) {
  if (data.size() < kEndLen) return formatError("too short");
  // The end record sits within the last 64 KiB plus its own length (the comment is at most
  // 65535 bytes).
  size_t end = std::string_view::npos;
  // The search starts at the last offset where a full end record fits and goes backward at most
  // 65535 more bytes. For a 100-byte archive, it tries offsets 78 down to 0.
  const size_t lowest = data.size() > kEndLen + 65535 ? data.size() - kEndLen - 65535 : 0;
  for (size_t p = data.size() - kEndLen + 1; p-- > lowest;) {
    if (le32(data.data() + p) == kEndSig) {
      end = p;
      break;
    }
  }
  if (end == std::string_view::npos) return formatError("no end of central directory");
  const char* e = data.data() + end;
  // Offsets 10, 12 and 16 of the end record hold the total entry count, the directory size and the
  // directory offset.
  uint64_t count = le16(e + 10);
  uint64_t cdSize = le32(e + 12);
  uint64_t cdOffset = le32(e + 16);
  // The zip64 locator sits 20 bytes before the end record. Its 8-byte field at +8 gives the offset
  // of the zip64 record, whose fields at 32, 40 and 48 replace the three values.
  if (end >= 20 && le32(data.data() + end - 20) == kEnd64LocatorSig) {
    const uint64_t rec = le64(data.data() + end - 20 + 8);
    if (rec > data.size() || data.size() - rec < 56 || le32(data.data() + rec) != kEnd64Sig) {
      return formatError("bad zip64 end of central directory");
    }
    count = le64(data.data() + rec + 32);
    cdSize = le64(data.data() + rec + 40);
    cdOffset = le64(data.data() + rec + 48);
  }
  // The count is checked before `reserve`, so a false count cannot cause a huge allocation.
  if (count > limits.maxEntries) {
    return Errorf("zip: %d entries exceeds the limit of %d entries", count, limits.maxEntries);
  }
  if (cdOffset > data.size() || cdSize > data.size() - cdOffset) {
    return formatError("central directory out of range");
  }

  auto r = std::shared_ptr<Reader>(new Reader());
  r->data_ = data;
  r->limits_ = limits;
  r->entries_.reserve(static_cast<size_t>(count));
  std::string_view cd = data.substr(cdOffset, cdSize);
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() < kCentralLen || le32(cd.data()) != kCentralSig) {
      return formatError("bad central directory entry");
    }
    const char* h = cd.data();
    Entry en;
    // Fixed central-entry offsets: flags at 8, method at 10, CRC at 16, sizes at 20 and 24,
    // name/extra/comment lengths at 28–32, and the local header offset at 42.
    en.flags = le16(h + 8);
    en.method = le16(h + 10);
    en.crc32 = le32(h + 16);
    en.compressedSize = le32(h + 20);
    en.uncompressedSize = le32(h + 24);
    const size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    en.localHeaderOffset = le32(h + 42);
    if (cd.size() - kCentralLen < nameLen + extraLen + commentLen) {
      return formatError("central directory entry out of range");
    }
    en.name.assign(h + kCentralLen, nameLen);
    Status z64 = applyZip64Extra(cd.substr(kCentralLen + nameLen, extraLen), en,
                                 en.uncompressedSize == 0xFFFFFFFF,
                                 en.compressedSize == 0xFFFFFFFF,
                                 en.localHeaderOffset == 0xFFFFFFFF);
    if (!z64) return z64.error();
    // Each addend is clamped to one more than the cap, so the running total cannot overflow before
    // the check refuses it.
    total += std::min<uint64_t>(en.uncompressedSize, limits.maxTotalBytes + 1);
    if (total > limits.maxTotalBytes) {
      return Errorf("zip: declared content exceeds the limit of %d bytes per archive",
                    limits.maxTotalBytes);
    }
    cd.remove_prefix(kCentralLen + nameLen + extraLen + commentLen);
    r->entries_.push_back(std::move(en));
  }
  return std::shared_ptr<const Reader>(std::move(r));
}

Result<std::unique_ptr<EntryStream>> Reader::OpenEntry(size_t i) const {
  if (i >= entries_.size()) return NewError("zip: no such entry");
  const Entry& e = entries_[i];
  // Bit 0 of the flags marks encryption. Only store (0) and deflate (8) are read.
  if (e.flags & 0x1) return NewError("zip: encrypted entries are not supported");
  if (e.method != 0 && e.method != 8) {
    return Errorf("zip: unsupported compression method %d", e.method);
  }
  if (e.localHeaderOffset > data_.size() || data_.size() - e.localHeaderOffset < kLocalLen) {
    return formatError("local header out of range");
  }
  const char* h = data_.data() + e.localHeaderOffset;
  if (le32(h) != kLocalSig) return formatError("bad local header");
  // The data starts after the local header's own name and extra fields, whose lengths may differ
  // from those in the central directory.
  const uint64_t start = e.localHeaderOffset + kLocalLen + le16(h + 26) + le16(h + 28);
  if (start > data_.size() || data_.size() - start < e.compressedSize) {
    return formatError("entry data out of range");
  }
  std::string_view body = data_.substr(start, e.compressedSize);
  if (e.method == 0) {
    if (e.compressedSize != e.uncompressedSize) {
      return formatError("stored entry sizes differ");
    }
  }
  // Refuse before producing anything when the declared size alone is over the limit.
  if (e.uncompressedSize > limits_.maxEntryBytes) {
    struct Refused final : EntryStream {
      Error err;
      explicit Refused(Error e) : err(std::move(e)) {}
      Result<size_t> Read(char*, size_t) override { return err; }
    };
    return std::unique_ptr<EntryStream>(std::make_unique<Refused>(
        Errorf("zip: entry of %d bytes exceeds the limit of %d bytes", e.uncompressedSize,
               limits_.maxEntryBytes)));
  }
  if (e.method == 0) return std::unique_ptr<EntryStream>(std::make_unique<StoredStream>(body, e.crc32));
  return std::unique_ptr<EntryStream>(
      std::make_unique<DeflateStream>(body, e, std::min(e.uncompressedSize, limits_.maxEntryBytes)));
}

// Reads in 64 KiB chunks until a 0-byte read. Any stream error is returned in place of the partial
// text.
Result<std::string> ReadAll(EntryStream& s) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = s.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace kavet::zip
