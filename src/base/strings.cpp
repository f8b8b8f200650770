/*
 * Text helpers that step through UTF-8 runes with utf8::DecodeRune, plus a path cleaner that
 * splits on '/' and rebuilds the path from a stack of kept parts.
 */
#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <vector>

#include "base/utf8.h"

namespace kavet {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    // Besides the six ASCII ones, these code points and the range U+2000 to U+200A count as space.
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string ToLower(std::string_view s) {
  // The locale is made once; if newlocale fails it is null and non-ASCII bytes are copied
  // unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++p;
      continue;
    }
    const auto [r, len] = utf8::DecodeRune(p, end);
    if (r < 0 || utf8 == static_cast<locale_t>(0)) {
      out.append(p, len);
    } else {
      utf8::AppendUtf8(out, static_cast<int32_t>(towlower_l(static_cast<wint_t>(r), utf8)));
    }
    p += len;
  }
  return out;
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
    // If the decoded sequence does not end exactly at end, the tail is not one whole rune, so
    // trimming stops.
    if (q + n != end || !IsSpaceRune(r)) break;
    end = q;
  }
  return {p, static_cast<size_t>(end - p)};
}

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // .. drops the previous part; with nothing to drop a relative path keeps it, so ../a/..
      // gives .., while a rooted path discards it, so /.. gives /.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace kavet
