// The text rule's match step, shared by the formatter and its tests: the result text r must
// match "(?s)^" + the quoted baseline b with each placeholder as "(.*)" + "$", leftmost-first;
// the groups are the texts that stood where the placeholders stood.
#pragma once

#include <string_view>
#include <vector>

namespace kavet::shellformat::internal {

// RE2 decides whether r matches; the groups of a pattern made only of literals and "(.*)"
// follow from the match directly (each group as long as the rest allows), which spares the
// engine's slower submatch search. False when r does not match.
bool MatchPlaceholders(std::string_view b, std::string_view r,
                       std::vector<std::string_view>& groups);

// The same with RE2's own submatch search: the reference the tests hold the above to.
bool MatchPlaceholdersRe2(std::string_view b, std::string_view r,
                          std::vector<std::string_view>& groups);

}  // namespace kavet::shellformat::internal
