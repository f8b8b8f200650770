// YAML summaries written by the Windows collection script (the IIS virtual directory files),
// decoded behind a guard: a text above kMaxGuestYAMLBytes, with an anchor, alias or merge key in
// a node position, or nesting deeper than kMaxGuestYAMLDepth is refused before the YAML library
// sees it, since the library expands aliases and recurses once per level (a small file could
// cost exponential time or the stack). The script writes flat or shallow maps with quoted keys,
// which always pass. Stateless and reentrant; yaml-cpp stays inside the .cpp file.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::featureextractors::powershell {

inline constexpr size_t kMaxGuestYAMLBytes = size_t{16} << 20;
inline constexpr int kMaxGuestYAMLDepth = 16;

// The guard alone: Ok, or why the text is refused.
Status checkGuestYAML(std::string_view text);

// A top-level map of texts to texts (an empty document is an empty map).
Result<std::map<std::string, std::string>> decodeYAMLTextMap(std::string_view text);

// One physical path of virtualDirectories.yml.
struct pathInfo {
  bool Exists = false;
  bool IsUNC = false;
};
// The decoded virtualDirectories.yml: the map under the top-level key "paths" (keys "exists"
// and "isUNC" read, others ignored).
struct pathsInfo {
  std::map<std::string, pathInfo> Paths;
};
Result<pathsInfo> decodePathsInfo(std::string_view text);

}  // namespace kavet::featureextractors::powershell
