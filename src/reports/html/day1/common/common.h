// The full report's journey numbers: each catalogue journey gets a small integer code, its
// position in JourneyByCodeIndex (the lowest rank 0, the highest n-1). Register sorts the
// catalogue's shared AllJourneys list in place (rank, highest first) and builds the table once
// at start-up; afterwards everything here is read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "fitassessment/rules/rules.h"

namespace kavet::day1::common {

using JourneyCode = int64_t;

// Journeys by code.
extern rules::Journeys JourneyByCodeIndex;

// The journey's code; "undefined journey: %s" for a journey without one (unknown, deprecated).
Result<JourneyCode> Code(const rules::Journey& journey);

// The distinct catalogue targets of the journeys, in no fixed order; journeys without a
// catalogue target add nothing.
std::vector<rules::JourneyTarget> JourneyTargets(std::span<const rules::Journey> journeys);

// Sorts rules::AllJourneys in place and builds the table from it. The catalogue must be loaded.
// Later calls do nothing.
void Register();

// Builds the table from rules::AllJourneys as it stands (after sorting it); for tests that
// load their own catalogue.
void BuildJourneyCodes();

}  // namespace kavet::day1::common
