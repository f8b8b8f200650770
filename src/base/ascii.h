// ASCII-only text helpers, for names and keys that the formats compare without regard to case.
#pragma once

#include <string_view>

namespace kavet {

// Whether a and b are equal when each ASCII capital counts as its lower-case letter; every other
// byte must match exactly.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kavet
