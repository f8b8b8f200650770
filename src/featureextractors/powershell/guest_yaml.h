// YAML summaries written by the Windows collection script (the IIS virtual directory files),
// decoded behind a guard: a text above kMaxGuestYAMLBytes, with an anchor, alias or merge key in
// a node position, nesting deeper than kMaxGuestYAMLDepth or more than kMaxGuestYAMLEntries
// entries in one document is refused before the YAML library sees it, since the library expands
// aliases, recurses once per level and spends about a kilobyte and 20 us per node (a small file
// could cost exponential time, the stack or gigabytes). The script writes flat or shallow maps with quoted keys,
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
// Mapping and sequence entries of one document (counted generously: every key indicator, item
// indicator, flow opening and flow separator).
inline constexpr size_t kMaxGuestYAMLEntries = 100000;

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
