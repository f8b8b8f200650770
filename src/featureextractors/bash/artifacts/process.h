// Parsers of the process, service and open-file listings of a Linux collection archive (ps,
// systemctl, lsof, found paths, top, /proc/uptime). The listing parsers never fail: bad lines
// and fields are skipped or logged. The Apache and Tomcat extractors call ParsePsContent
// directly. Stateless; the patterns are built once and only read, so any thread may call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/types.h"

namespace re2 {
class RE2;
}

namespace kavet::artifacts {

// The parsed value of "Top": the processors' idle share in percent.
struct Top {
  static constexpr const char* kGoTypeName = "artifacts.Top";
  double IdleTimePercentage = 0;
};
KAVET_JSON_FIELDS(Top, IdleTimePercentage)

// Runs of white space ("\s+"), where the listings split their columns.
const re2::RE2& whitespaceSplit();

// One ProcessInfo per data line of a ps listing, in line order (duplicates kept). Columns are
// found by their titles; the second "COMMAND" title names the full command line. A field that
// is missing or does not convert keeps its unset value (-1, NaN or empty).
std::vector<features::ProcessInfo> ParsePsContent(std::string_view content,
                                                  const applogger::Logger& log);

// The units of systemctl's listing, up to the blank line before its legend.
std::vector<features::ServiceInfo> ParseSystemctlContent(std::string_view content,
                                                         const applogger::Logger& log);

// One entry per lsof line of seven or more columns, the title line included.
std::vector<features::OpenFileInfo> ParseLsOfContent(std::string_view content,
                                                     const applogger::Logger& log);

// Every line, unchanged.
std::vector<std::string> parseFoundPathsContent(std::string_view content,
                                                const applogger::Logger& log);

// The first line with a ":" whose text before the first ":" contains section (any case).
Result<std::string> findTopSection(std::string_view content, std::string_view section);

// The idle percentage of top's processor summary line.
Result<double> parseIdleTime(std::string_view content, const applogger::Logger& log);

// parsePs, also giving every line of the listing (the Apache servers are found among all of
// them), which views the value's records.
std::shared_ptr<const PsListing> parsePsListing(const applogger::Logger& log, Artifact& art,
                                                std::string_view content);

// The parsers of the parser table.
void parsePs(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseServiceInfo(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseLsOf(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseFoundPaths(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseTop(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseUpTime(const applogger::Logger& log, Artifact& art, std::string_view content);

}  // namespace kavet::artifacts
