// Base64 text of byte strings, as Go's encoding/base64 writes and reads it: the standard and
// the URL-safe alphabet (RFC 4648), each with or without "=" padding. Decoding skips CR and
// LF, rejects anything else outside the alphabet and wrong padding with Go's error text
// ("illegal base64 data at input byte 4"). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"  // Bytes

namespace kavet {

struct Base64Encoding {
  bool url = false;     // "-" and "_" in place of "+" and "/"
  bool padding = true;  // "=" up to a multiple of four characters
};

inline constexpr Base64Encoding kStdEncoding{false, true};  // the default, as JSON uses it
inline constexpr Base64Encoding kURLEncoding{true, true};
inline constexpr Base64Encoding kRawStdEncoding{false, false};
inline constexpr Base64Encoding kRawURLEncoding{true, false};

std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc = kStdEncoding);
std::string Base64Encode(std::string_view data, Base64Encoding enc = kStdEncoding);

// The kind of every decoding error; `offset` is the position of the offending input byte.
class Base64CorruptInputError : public MessageError {
 public:
  explicit Base64CorruptInputError(int64_t offset);
  int64_t offset() const { return offset_; }

 private:
  int64_t offset_;
};

Result<Bytes> Base64Decode(std::string_view text, Base64Encoding enc = kStdEncoding);

}  // namespace kavet
