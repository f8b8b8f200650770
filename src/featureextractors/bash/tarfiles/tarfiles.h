// An archive (tar or gzip-compressed tar) as a map from entry path to content, for extractors
// that look up files by name. The same size caps as the artifact reader apply.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::tarfiles {

// Entry path to content.
using FileMap = std::map<std::string, std::string>;

// Directory entries are skipped; links are stored with empty content; a later entry with the
// same path replaces the earlier one.
Result<FileMap> TarOrTgzBufferToFileMap(std::string_view data);

}  // namespace kavet::tarfiles
