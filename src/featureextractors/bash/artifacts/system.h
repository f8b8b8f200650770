// Parsers of the system and package artifacts of a Linux collection archive: os-release, the
// dpkg and rpm package lists, the sestatus report and the AWS instance identity document. None
// of them fails: lines that do not fit are skipped, a document that does not decode is logged.
// Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/named.h"

namespace kavet::artifacts {

struct OSInfoTag {
  static constexpr const char* kName = "artifacts.OSInfo";
};
// The assignments of /etc/os-release, key to value, unquoted.
using OSInfo = features::NamedMap<OSInfoTag, std::string, std::string>;

struct AWSInstanceIdentityDocumentDataCollectionTag {
  static constexpr const char* kName = "artifacts.AWSInstanceIdentityDocumentDataCollection";
};
// The top-level members of the identity document; numbers are held as 64-bit floats would
// write them.
using AWSInstanceIdentityDocumentDataCollection =
    features::NamedMap<AWSInstanceIdentityDocumentDataCollectionTag, std::string, JsonValue>;

// The enabled flag and the mode of a sestatus report.
std::pair<bool, features::SELinuxMode> ParseSeStatusContent(std::string_view content,
                                                            const applogger::Logger& log);
// Applies one report line (with its line feed, if any) to the record being built.
void parseSeStatusLine(std::string_view line, features::SEStatusInfo& info);

// The document's members; a document that does not decode is logged and gives what was read
// (an empty map).
AWSInstanceIdentityDocumentDataCollection parseAWSInstanceIdentityDocumentContent(
    std::string_view content, const applogger::Logger& log);

// The parsers of the parser table.
void parseOSRelease(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseDpkg(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseRPM(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseSeStatus(const applogger::Logger& log, Artifact& art, std::string_view content);
void parseAWSInstanceIdentityDocument(const applogger::Logger& log, Artifact& art,
                                      std::string_view content);

}  // namespace kavet::artifacts
