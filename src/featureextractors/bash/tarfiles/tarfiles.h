// An archive (tar or gzip-compressed tar) as a map from entry path to content, for extractors
// that look up files by name. The same size caps as the artifact reader apply.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/shared_text.h"

namespace kavet::tarfiles {

// Entry path to content. The content is shared, not copied, with whatever else holds the entry
// (the artifacts of the same walk).
using FileMap = std::map<std::string, SharedText, std::less<>>;

// Directory entries are skipped; links are stored with empty content; a later entry with the
// same path replaces the earlier one.
Result<FileMap> TarOrTgzBufferToFileMap(std::string_view data);

}  // namespace kavet::tarfiles
