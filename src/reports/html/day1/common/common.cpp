/*
 * Gives each catalogue journey an integer code and maps both ways between journeys and codes.
 * BuildJourneyCodes fills the private journeyToCode map and the exported JourneyByCodeIndex from
 * the sorted AllJourneys. Register runs it once. Code only reads the map, so lookups made before
 * the build fail.
 */
#include "reports/html/day1/common/common.h"

#include <map>
#include <mutex>
#include <set>

#include "base/format.h"

namespace kavet::day1::common {
namespace {

std::map<rules::Journey, JourneyCode> journeyToCode;

}  // namespace

rules::Journeys JourneyByCodeIndex;

Result<JourneyCode> Code(const rules::Journey& journey) {
  auto it = journeyToCode.find(journey);
  if (it == journeyToCode.end()) return Errorf("undefined journey: %s", journey.String());
  return it->second;
}

std::vector<rules::JourneyTarget> JourneyTargets(std::span<const rules::Journey> journeys) {
  std::set<rules::JourneyTarget> targets;
  for (const rules::Journey& j : journeys) {
    std::string t = j.Target();
    if (!t.empty()) targets.insert(std::move(t));
  }
  return std::vector<rules::JourneyTarget>(targets.begin(), targets.end());
}

void BuildJourneyCodes() {
  rules::SortJourneys(rules::AllJourneys);
  const size_t n = rules::AllJourneys.size();
  JourneyByCodeIndex.assign(n, rules::Journey());
  journeyToCode.clear();
  for (size_t i = 0; i < n; ++i) {
    // The code reverses the position, so the first, highest-ranked journey gets n-1: of 12
    // journeys the first gets 11 and the last gets 0.
    const auto code = static_cast<JourneyCode>(n - 1 - i);
    journeyToCode[rules::AllJourneys[i]] = code;
    JourneyByCodeIndex[static_cast<size_t>(code)] = rules::AllJourneys[i];
  }
}

void Register() {
  static std::once_flag once;
  std::call_once(once, BuildJourneyCodes);
}

}  // namespace kavet::day1::common
