// Text helpers with Go's strings-package rules, for data whose first reader was written to them.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavet {

// Unicode's White_Space property (Go's unicode.IsSpace).
bool IsSpaceRune(int32_t r);

// s without leading and trailing white space (ASCII and Unicode), as Go's strings.TrimSpace.
// Bytes that are not valid UTF-8 are never space.
std::string_view TrimSpace(std::string_view s);

}  // namespace kavet
