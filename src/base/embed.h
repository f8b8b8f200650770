// Files built into the program as byte arrays (cmake/kavet_embed.cmake generates the tables).
// The bytes live for the whole process; lookups are read-only and thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kavet::embed {

struct File {
  std::string_view name;  // the file's name, without its folder
  std::span<const unsigned char> bytes;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// The file called name, or nullptr.
const File* FindFile(std::span<const File> files, std::string_view name);

}  // namespace kavet::embed
