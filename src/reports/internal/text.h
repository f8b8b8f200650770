// Text helpers the report formats share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace kavet::reportsinternal {

// The texts joined with `sep` between them.
inline std::string JoinTexts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += sep;
    out += texts[i];
  }
  return out;
}

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD, as the JSON encoder
// writes them.
inline std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      out += *p++;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(p, end);
    if (r < 0) {
      utf8::AppendUtf8(out, 0xFFFD);
    } else {
      out.append(p, static_cast<size_t>(n));
    }
    p += n;
  }
  return out;
}

}  // namespace kavet::reportsinternal
