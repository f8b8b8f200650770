// Benchmark inputs: a real Linux collection archive grown to a target compressed size. The
// large text outputs (ps, dpkg, lsof) get more lines, each a real line with its digits
// shuffled, so the data keeps a realistic compression ratio and every line still parses.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"

namespace kavet::bench {

inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The archive at path, grown until its gzip form is at least target_bytes. Exits on failure.
inline std::string GrowArchive(const std::string& archive, size_t target_bytes) {
  auto shared = tarfiles::TarOrTgzBufferToFileMap(archive);
  if (!shared) {
    std::fprintf(stderr, "reading the archive: %s\n", shared.error().Message().c_str());
    std::exit(1);
  }
  std::map<std::string, std::string> files;
  for (const auto& [path, content] : *shared) files.emplace(path, content.str());
  const char* grown[] = {"./commands/ps", "./commands/dpkg", "./commands/lsof"};
  std::map<std::string, std::vector<std::string>> body;  // data lines to sample per file
  for (const char* name : grown) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    std::vector<std::string> lines = SplitLines(it->second);
    if (lines.size() > 5) body[name].assign(lines.begin() + 5, lines.end());
  }
  std::mt19937_64 rng(42);
  auto mutate = [&](std::string line) {
    for (char& c : line) {
      if (c >= '1' && c <= '9') c = static_cast<char>('1' + rng() % 9);
    }
    return line + "\n";
  };
  std::string out;
  size_t base_size = 0, added = 0, extra = 200;
  for (;;) {
    std::vector<artifacts::testing::TarItem> items;
    for (const auto& [path, content] : files) items.push_back({path, content});
    out = artifacts::testing::BuildTar(items, true);
    if (base_size == 0) base_size = out.size();
    if (out.size() >= target_bytes || body.empty()) break;
    if (added > 0 && out.size() > base_size) {
      // Lines still needed, from the compressed bytes per line so far (a little short of it).
      double per_line = double(out.size() - base_size) / double(added);
      extra = std::max<size_t>(50, size_t((target_bytes - out.size()) / per_line * 0.9 / body.size()));
    }
    for (auto& [name, lines] : body) {
      std::string& content = files[name];
      for (size_t i = 0; i < extra; ++i) content += mutate(lines[rng() % lines.size()]);
    }
    added += extra * body.size();
  }
  return out;
}

}  // namespace kavet::bench
