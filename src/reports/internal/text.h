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
  return utf8::ReplaceRunes(s, [](int32_t) { return false; });
}

}  // namespace kavet::reportsinternal
