// Text helpers with Go's strings- and path-package rules, for data whose first reader was written
// to them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavet {

// Unicode's White_Space property (Go's unicode.IsSpace).
bool IsSpaceRune(int32_t r);

// s without leading and trailing white space (ASCII and Unicode), as Go's strings.TrimSpace.
// Bytes that are not valid UTF-8 are never space.
std::string_view TrimSpace(std::string_view s);

// Unicode lower-casing of UTF-8 text, as Go's strings.ToLower; invalid bytes stay as they are.
std::string ToLower(std::string_view s);

// The shortest "/"-separated path naming what p names, by text alone (Go's path.Clean): repeated
// and trailing slashes and "." elements go, ".." takes back the element before it (at the root
// it stays the root), and an empty result is ".".
std::string CleanSlashPath(std::string_view p);

}  // namespace kavet
