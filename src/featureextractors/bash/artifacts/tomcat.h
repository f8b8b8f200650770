// The parser of the inner "./tomcat.tar" of a Linux collection archive: one numbered folder per
// running Tomcat server (tomcat/1/, tomcat/2/, ...) holding its ps line, conf/server.xml,
// RELEASE-NOTES and applications_list, and for a packaged server without release notes the
// ServerInfo.properties of its catalina.jar (read only when no release notes gave a version).
// Damaged files cost only the field they fill (each is
// logged); a damaged inner archive gives no servers. Guest XML goes through the server.xml
// reader (no DTDs or entities, size-capped). Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "featureextractors/bash/artifacts/artifacts.h"
#include "fitassessment/features/linux_artifacts.h"

namespace kavet::artifacts {

// The servers of folders 1, 2, ... up to the first number without a folder; entries outside a
// numbered folder are logged and skipped.
features::TomcatServersCollection ParseTomcatInfo(std::string_view data,
                                                  const applogger::Logger& log);

// The parser of "Tomcat": Parsed is the list; it never sets ParseError.
void parseTomcatInfo(const applogger::Logger& log, Artifact& art, std::string_view content);

}  // namespace kavet::artifacts
