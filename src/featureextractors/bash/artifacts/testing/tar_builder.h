// Test-only: writes small tar and gzip-compressed tar archives in memory with libarchive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavet::artifacts::testing {

struct TarItem {
  std::string path;
  std::string content;
  bool dir = false;
  size_t repeat = 1;  // the content written this many times (large entries, never held whole)
};

enum class TarFormat { kGnu, kPax };

// The archive's bytes; gzip compresses it.
std::string BuildTar(const std::vector<TarItem>& items, bool gzip,
                     TarFormat format = TarFormat::kGnu);

// The bytes as one gzip member.
std::string Gzip(std::string_view data);

}  // namespace kavet::artifacts::testing
