// Test helper: Windows collection archives written in memory with libarchive's writer, and
// the full fixture of scripts/fixtures/winarch_gen.py read back into memory.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavet::featureextractors::powershell::testing {

enum class Kind { kZip, kTar, kTgz };

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries in order, names stored as given; throws on a writer failure.
std::string BuildArchive(Kind kind, const Entries& entries);

// "\xFF\xFE" and the text in UTF-16LE (ASCII text only).
std::string UTF16LE(std::string_view ascii);

// The generator's archive (KIND zip, tgz or tar) with extra options; throws when it fails.
std::string Generate(const std::string& kind, const std::vector<std::string>& options = {});

}  // namespace kavet::featureextractors::powershell::testing
