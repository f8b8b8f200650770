#include "base/strings.h"

#include "base/utf8.h"

namespace kavet {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    auto [r, n] = utf8::DecodeRune(p, end);
    if (!IsSpaceRune(r)) break;
    p += n;
  }
  while (end > p) {
    // Step back to the start of the last sequence (at most 4 bytes), then decode it.
    const char* q = end - 1;
    while (q > p && end - q < 4 && (static_cast<uint8_t>(*q) & 0xC0) == 0x80) --q;
    auto [r, n] = utf8::DecodeRune(q, end);
    if (q + n != end || !IsSpaceRune(r)) break;
    end = q;
  }
  return {p, static_cast<size_t>(end - p)};
}

}  // namespace kavet
