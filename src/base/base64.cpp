/*
 * Encodes bytes as base64 text and decodes it back, with the alphabet and the padding chosen per
 * call. Both public encoders pass a pointer and a length to one internal Encode loop. Decoding
 * uses two 256-entry tables built at compile time from the alphabets, which map each byte to its
 * six-bit value or to kInvalid. Base64Decode reads quanta of up to four characters, skips CR and
 * LF, and reports the first bad byte's position through Base64CorruptInputError.
 */
#include "base/base64.h"

#include <array>

namespace kavet {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

// Every byte starts as kInvalid, so only the 64 alphabet letters decode; "=" and newlines stay
// invalid and are handled by the decoder itself.
constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

Error Corrupt(size_t offset) {
  return MakeError<Base64CorruptInputError>(static_cast<int64_t>(offset));
}

std::string Encode(const uint8_t* src, size_t n, Base64Encoding enc) {
  const char* alphabet = enc.url ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Padded output has four characters per started group of three bytes, so n=4 gives 8; unpadded
  // output has (n*8+5)/6 characters, so n=4 gives 37/6=6.
  out.reserve(enc.padding ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  // The one or two leftover bytes are left-aligned in 24 bits, so one byte yields two characters
  // and two bytes yield three, with zero low bits.
  const size_t rem = n - i;
  if (rem == 0) return out;
  uint32_t v = uint32_t{src[i]} << 16;
  if (rem == 2) v |= uint32_t{src[i + 1]} << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rem == 2) {
    out += alphabet[v >> 6 & 0x3F];
    if (enc.padding) out += '=';
  } else if (enc.padding) {
    out += "==";
  }
  return out;
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Base64CorruptInputError::Base64CorruptInputError(int64_t offset)
    : MessageError("illegal base64 data at input byte " + std::to_string(offset)),
      offset_(offset) {}

std::string Base64Encode(std::span<const uint8_t> data, Base64Encoding enc) {
  return Encode(data.data(), data.size(), enc);
}

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  return Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), enc);
}

// Go's decoder, one quantum of up to four characters at a time.
Result<Bytes> Base64Decode(std::string_view src, Base64Encoding enc) {
  const DecodeMap& map = enc.url ? kURLDecode : kStdDecode;
  Bytes out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    for (size_t j = 0; j < 4; ++j) {
      // Input ended mid-quantum: a lone character holds only six bits, and with padding on, a
      // partial quantum needs "=". For "AAAAA", j=1 and si=5, which reports 4.
      if (si == src.size()) {
        if (j == 0) return out;  // only newlines were left
        if (j == 1 || enc.padding) return Corrupt(si - j);
        dlen = j;
        break;
      }
      const char in = src[si++];
      const uint8_t v = map[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // A newline takes no slot: --j cancels the loop's ++j.
        --j;
        continue;
      }
      if (in != '=' || !enc.padding) return Corrupt(si - 1);
      // Padding: it ends the input.
      if (j < 2) return Corrupt(si - 1);
      // With j==2 only one byte is encoded, so a second "=" must follow, and newlines may come
      // between, as in "Zg=\n=".
      if (j == 2) {
        // "==" is needed; the first "=" is already taken.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // After padding only newlines may follow, so "AAA=AAAA" reports offset 4.
      if (si < src.size()) return Corrupt(si);  // trailing garbage
      dlen = j;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                         uint32_t{dbuf[2]} << 6 | dbuf[3];
    const uint8_t bytes[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                              static_cast<uint8_t>(val)};
    // dlen characters carry dlen-1 bytes: 4 give 3, 3 give 2, 2 give 1; empty slots were left
    // zero.
    out.insert(out.end(), bytes, bytes + (dlen - 1));
    // A short quantum always ends the input.
    if (dlen < 4) break;
  }
  return out;
}

}  // namespace kavet
