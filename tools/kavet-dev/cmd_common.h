// Helpers that several subcommands share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dataitem/dataitem.h"

namespace kavet::dev {

// The whole content of a file, or of standard input for "-".
Result<std::string> ReadInput(const std::string& path);

// Writes data to path (created or truncated) readable by its owner only: archives and saved
// items hold guest data.
Status WritePrivateFile(const std::string& path, std::string_view data);

// A parsed item as one {"type":"pdi",...} line: its ID, types, URL and every feature as stored
// ({"value","evidence","confidence"}, or {"error":...}).
struct PDILineOptions {
  std::optional<std::string> extractor;     // "extractor", after "type"
  std::optional<std::string> collectionID;  // "rawType" and "collectionID", after "url"
  const std::set<std::string>* only = nullptr;  // these features only (null or empty: all)
};
std::string PDILine(const dataitem::ParsedDataItem& pdi, const PDILineOptions& opts = {});

}  // namespace kavet::dev
