// Text helpers shared by the route table and the file server of the HTTP module. Internal.
#pragma once

#include <string>
#include <string_view>

namespace kavet::http::internal {

// Go's path.Clean of a rooted, "/"-separated path.
std::string CleanSlashPath(std::string_view p);
// The text with &, <, >, " and ' written as HTML entities.
std::string HTMLEscape(std::string_view s);

}  // namespace kavet::http::internal
