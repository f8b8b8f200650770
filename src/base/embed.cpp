/*
 * Scans the table in order; the first exact name match wins, otherwise nullptr.
 */
#include "base/embed.h"

namespace kavet::embed {

const File* FindFile(std::span<const File> files, std::string_view name) {
  for (const File& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace kavet::embed
