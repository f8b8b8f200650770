// The full report's dashboard: the number of VMs, their split by OS, per journey target the VMs
// fit for one of its journeys, and per journey the VMs in each of four fit classes. Counts VMs
// only, after folding their components' results in (swc). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fitassessment/assess/assess.h"
#include "reports/html/day1/common/common.h"

namespace kavet::day1::dashboard {

struct OSBreakdown {
  int64_t Linux = 0;
  int64_t Windows = 0;
  int64_t Other = 0;
  int64_t Total() const { return Linux + Windows + Other; }
};
KAVET_JSON_FIELDS(OSBreakdown, (Linux, "linux"), (Windows, "windows"), (Other, "other"))

struct journeyTargetOSBreakdown {
  rules::JourneyTarget JourneyTarget;
  dashboard::OSBreakdown OSBreakdown;
};
KAVET_JSON_FIELDS(journeyTargetOSBreakdown, (JourneyTarget, "journeyGroup"),
                  (OSBreakdown, "os"))

// Fit classes: the index into FitScoresBreakdown.
enum SquashedFitScore : uint8_t { Fit = 0, FitWithEffort = 1, NoFit = 2, InsufficientData = 3 };
// Always four counters.
using FitScoresBreakdown = std::vector<int64_t>;

struct journeyFitBreakdown {
  common::JourneyCode Journey = 0;
  FitScoresBreakdown FitBreakdown = FitScoresBreakdown(4, 0);
};
KAVET_JSON_FIELDS(journeyFitBreakdown, (Journey, "journey"), (FitBreakdown, "fitScoreCounter"))

struct Dashboard {
  int64_t VMs = 0;
  dashboard::OSBreakdown OSBreakdown;
  std::vector<journeyTargetOSBreakdown> JourneyTargetsOSBreakdown;
  std::vector<journeyFitBreakdown> JourneysFitBreakdown;
};
KAVET_JSON_FIELDS(Dashboard, (VMs, "vms"), (OSBreakdown, "os"),
                  (JourneyTargetsOSBreakdown, "journeyGroupsOsBreakdown"),
                  (JourneysFitBreakdown, "journeysFitBreakdown"))

// Errors: "no VM assessments", "undefined journey: %s", "unknown fit score %d". The caller's
// assessments stay unchanged.
Result<Dashboard> New(const assess::Assessments& assessments);

}  // namespace kavet::day1::dashboard
