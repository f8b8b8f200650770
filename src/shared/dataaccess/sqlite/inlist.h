// Small helpers of the store's statements over id lists: the "?, ?, ?" text of an IN list and
// the bound values. The values stay views into the caller's strings, which must outlive them.
#pragma once

#include <string>
#include <vector>

#include "shared/dataaccess/sqlite/conn.h"

namespace kavet::sqlite {

// "?, ?, ?" for n values (n >= 1).
inline std::string InPlaceholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

inline void AppendArgs(std::vector<Arg>& args, const std::vector<std::string>& values) {
  for (const std::string& v : values) args.emplace_back(v);
}

}  // namespace kavet::sqlite
