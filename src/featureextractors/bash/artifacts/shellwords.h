// Shell-like splitting of one command line into words, for reading process command lines.
// Blank, tab, carriage return and line feed separate words; double quotes group and take
// backslash escapes inside; single quotes group literally; a backslash outside quotes escapes
// the next byte; a word that begins with "#" starts a comment running to the end of the line.
// No expansion of any kind. Bytes pass through unchanged. Reentrant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavet::shellwords {

// The words of s. Fails with "EOF found after escape character" for a trailing backslash and
// "EOF found when expecting closing quote" for an unclosed quote.
Result<std::vector<std::string>> Split(std::string_view s);

}  // namespace kavet::shellwords
