// Readers of the files the Linux collection brings back for a Tomcat installation: its
// conf/server.xml (into the `Server` model) and its RELEASE-NOTES (the version). Input comes
// from guests: XML is read without DTD processing or entity expansion and with a size cap.
// Reentrant; the results belong to the caller.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fitassessment/features/tomcat/server.h"

namespace kavet::tomcat {

// Larger server.xml documents are refused before parsing.
inline constexpr size_t kMaxServerXMLBytes = 16 << 20;
// Realms nested deeper than this fail the decoding.
inline constexpr int kMaxRealmDepth = 256;

// Decodes a server.xml. Only the first element of the document (whatever its name) and what it
// holds are read; names match exactly; a repeated single element fills the same record again
// and adds to its lists. An integer attribute that is not a 32-bit decimal (for instance
// "${port.shutdown}") fails the whole decoding; no partial record is returned.
Result<Server> ServerXMLExtraction(std::string_view xml);
// The same, reading the stream to its end first; a read failure is returned as such.
Result<Server> ServerXMLExtraction(std::istream& in);

// The version of the first "Apache Tomcat Version x.y.z" line, or
// "could not find version in the release notes".
Result<std::string> ParseVersionFromReleaseNotes(std::string_view text);
Result<std::string> ParseVersionFromReleaseNotes(std::istream& in);

// The version of a catalina.jar's ServerInfo.properties: its "server.info=Apache Tomcat/x.y.z"
// line (a distribution may add a suffix), or "could not find version in ServerInfo.properties".
Result<std::string> ParseVersionFromServerInfo(std::string_view text);

}  // namespace kavet::tomcat
