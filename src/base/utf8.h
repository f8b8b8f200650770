// UTF-8 decoding and encoding shared by the formatter and the JSON module (hot paths: inline).
// Invalid input decodes as {-1, 1}; invalid runes encode as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kavet::utf8 {

// Decodes the UTF-8 sequence at p; {rune, length}, or {-1, 1} for an invalid byte.
inline std::pair<int32_t, int> DecodeRune(const char* p, const char* end) {
  const auto b0 = static_cast<uint8_t>(p[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](int k) -> int {
    if (end - p <= k) return -1;
    const auto b = static_cast<uint8_t>(p[k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    const int c2 = cont(2);
    if (c2 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    const int c2 = cont(2);
    if (c2 < 0) return {-1, 1};
    const int c3 = cont(3);
    if (c3 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Whether every byte sequence of s is valid UTF-8.
inline bool Valid(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const auto [r, n] = DecodeRune(p, end);
    if (r < 0) return false;
    p += n;
  }
  return true;
}

inline void AppendUtf8(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// `s` with every invalid byte, and every rune for which `replace(rune)` holds, as U+FFFD.
template <class Pred>
std::string ReplaceRunes(std::string_view s, Pred replace) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      out += *p++;
      continue;
    }
    auto [r, n] = DecodeRune(p, end);
    if (r < 0 || replace(r)) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out.append(p, static_cast<size_t>(n));
    }
    p += n;
  }
  return out;
}

}  // namespace kavet::utf8
