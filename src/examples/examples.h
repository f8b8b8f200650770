// Made-up assessments for example reports: vCenters, ESX hosts, VMs and the application assets a
// VM can carry, each with a metadata record, and rule results drawn at random through the real
// rule engine. No store, feature or network access. Each call builds its own generator; the
// value tables are built once (Register) and only read afterwards, so calls may run from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"

namespace kavet::examples {

// What GenerateRandomExample made, and the seed it drew: the seed is there on failure too.
struct RandomExample {
  Result<assess::Assessments> Assessments;
  int64_t Seed = 0;
};

// n VMs (n = 10 for an example report) with min(n, 3) vCenters, two ESX hosts per vCenter and
// application assets, seeded from the current time in nanoseconds since the Unix epoch. The
// rules are those of `journeys` (every rule when the list is empty).
RandomExample GenerateRandomExample(const Context& ctx, int n,
                                    std::span<const rules::Journey> journeys);

// The same with a seed of the caller's. The same seed need not give the same example twice:
// host addresses and evidence counts come from the process-wide source. An evaluation error
// ends the generation and is returned with no assessments; n < 0 is an error too.
Result<assess::Assessments> generateRandomExample(const Context& ctx, int n, int64_t seed,
                                                  std::span<const rules::Journey> journeys);

// Builds the value tables (parsing their version texts; a text that does not parse ends the
// process). Called by the start-up registration after the catalogue and the evaluator table;
// later calls do nothing.
void Register();

}  // namespace kavet::examples
