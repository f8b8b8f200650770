// In-memory form of the store's test "text LIKE ContainsPattern(fragment) ESCAPE '\'", for
// matching one literal fragment against many stored texts: ASCII letters match in either case,
// every other character exactly, characters read from UTF-8 the way SQLite reads them (up to a
// NUL). Free functions over their arguments; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavet::sqlite::containsmatch {

// True when comparing bytes is exact for `text`: well-formed UTF-8 with no NUL and none of the
// code points that SQLite reads as U+FFFD (surrogates, U+FFFE, U+FFFF).
inline bool IsPlain(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    if (c == 0xEF && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return false;
    i += len;
  }
  return true;
}

// `text` with the ASCII capitals lowered, every other byte kept.
inline std::string FoldASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The characters of `text` as SQLite's LIKE reads them (lenient UTF-8, ending at a NUL), ASCII
// capitals lowered.
inline std::u32string FoldedCodePoints(std::string_view text) {
  static constexpr unsigned char kLead[64] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
      0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
      0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
      0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::u32string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    uint32_t c = p[i++];
    if (c == 0) break;
    if (c >= 0xC0) {
      c = kLead[c - 0xC0];
      while (i < n && (p[i] & 0xC0) == 0x80) c = (c << 6) + (0x3F & p[i++]);
      if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Whether `text` contains `fragment` (which holds no NUL) by the test above; for any text.
inline bool Contains(std::string_view text, std::string_view fragment) {
  if (IsPlain(text) && IsPlain(fragment)) {
    return FoldASCII(text).find(FoldASCII(fragment)) != std::string::npos;
  }
  return FoldedCodePoints(text).find(FoldedCodePoints(fragment)) != std::u32string::npos;
}

}  // namespace kavet::sqlite::containsmatch
