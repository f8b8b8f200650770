/*
 * Wraps zlib for stored frames. CompressData deflates the whole input in one call. DecompressData
 * inflates in 64 KiB rounds, appends each round's output and restarts for each further gzip
 * member. zlib failures are mapped to short header, checksum, truncation or corruption messages.
 */
#include "shared/dataaccess/sqlite/convert/gzip.h"

#include <zlib.h>

namespace kavet::convert {

Result<Bytes> CompressData(std::span<const uint8_t> data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return NewError("gzip: cannot initialise the compressor");
  }
  // The buffer holds deflateBound's worst case, so one Z_FINISH call should end the stream;
  // otherwise the call fails instead of returning partial output.
  Bytes out(deflateBound(&zs, data.size()) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Errorf("gzip: compression failed (%d)", rc);
  out.resize(written);
  return out;
}

Result<Bytes> DecompressData(std::span<const uint8_t> data) {
  // Empty input fails with EOF, which EncryptedStringToFrame avoids by checking first.
  if (data.empty()) return NewError("EOF");
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return NewError("gzip: cannot initialise the reader");
  Bytes out;
  uint8_t buf[64 * 1024];
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  Status result = Ok();
  while (true) {
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof(buf) - zs.avail_out));
    if (rc == Z_STREAM_END) {
      // Input left after a member's end is read as the next member's header after a reset, so
      // trailing bytes that are not gzip fail with the header error.
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) {
        result = NewError("gzip: invalid header");
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // A buffer error with no input left means the stream was cut before its end.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      result = NewError("unexpected EOF");
      break;
    }
    if (rc == Z_DATA_ERROR && zs.msg != nullptr &&
        std::string_view(zs.msg) == "incorrect header check") {
      result = NewError("gzip: invalid header");
    } else if (rc == Z_DATA_ERROR && zs.msg != nullptr &&
               (std::string_view(zs.msg) == "incorrect data check" ||
                std::string_view(zs.msg) == "incorrect length check")) {
      result = NewError("gzip: invalid checksum");
    } else {
      result = Errorf("flate: corrupt input (%s)", zs.msg ? zs.msg : "unknown");
    }
    break;
  }
  inflateEnd(&zs);
  if (!result) return result.error();
  return out;
}

}  // namespace kavet::convert
