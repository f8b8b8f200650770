// The summary HTML report: a one-page overview of the assessed VMs (OS and shape, lift-and-shift
// and on-premises fit with their top blockers, containerisation candidates, two costed
// strategies). Format builds the data object from the assessments and writes the built-in page
// with the object's JSON text in place of its marker. Keeps no state; the tables below are
// filled before any report runs and only read afterwards, so reports may run side by side.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "reports/types/types.h"
#include "reports/utils/utils.h"

namespace kavet::day0 {

struct reportMetadata {
  std::string User;
  Time CreationTime;
  std::string ToolVersion;
};
KAVET_JSON_FIELDS(reportMetadata, (User, "user"), (CreationTime, "creationTime"),
                  (ToolVersion, "toolVersion"))

struct osBreakdown {
  int64_t Linux = 0;
  int64_t Windows = 0;
  int64_t Other = 0;
  int64_t Unknown = 0;
};
KAVET_JSON_FIELDS(osBreakdown, (Linux, "linux"), (Windows, "windows"), (Other, "other"),
                  (Unknown, "unknown"))

// Memory and storage are summed in MiB and bytes; the GiB the page shows are the sums
// converted once (truncated), so small VMs are not lost to a truncation per VM.
struct resources {
  int32_t CPUs = 0;
  int32_t MemoryGiB = 0;
  int64_t StorageGiB = 0;
  int64_t MemoryMiB = 0;     // not shown: the sum behind MemoryGiB
  int64_t StorageBytes = 0;  // not shown: the sum behind StorageGiB
};
KAVET_JSON_FIELDS(resources, (CPUs, "cpus"), (MemoryGiB, "memoryGb"), (StorageGiB, "storageGb"))

struct shapeBreakdown {
  int64_t HighCPU = 0;
  int64_t HighMemory = 0;
  int64_t Standard = 0;
};
KAVET_JSON_FIELDS(shapeBreakdown, (HighCPU, "highCpu"), (HighMemory, "highMemory"),
                  (Standard, "standard"))

struct guidanceSummary {
  int64_t HighModernizationPercent = 0;
  int64_t LowEffortPercent = 0;
};
KAVET_JSON_FIELDS(guidanceSummary, (HighModernizationPercent, "highModernizationPercent"),
                  (LowEffortPercent, "lowEffortPercent"))

struct reportSummary {
  int64_t TotalVMs = 0;
  osBreakdown OS;
  resources Resources;
  shapeBreakdown Shape;
  guidanceSummary Guidance;
};
KAVET_JSON_FIELDS(reportSummary, (TotalVMs, "totalVms"), (OS, "os"), (Resources, "resources"),
                  (Shape, "shape"), (Guidance, "guidance"))

struct migrationSummary {
  int64_t Total = 0;
  int64_t Fit = 0;
  int64_t NonFit = 0;
};
KAVET_JSON_FIELDS(migrationSummary, (Total, "total"), (Fit, "fit"), (NonFit, "nonFit"))

struct migrationBlocker {
  rules::RuleID ID;
  std::string Description;
  rules::Severity Severity = 0;
  int64_t Count = 0;
};
KAVET_JSON_FIELDS(migrationBlocker, (ID, "id"), (Description, "description"),
                  (Severity, "severity"), (Count, "count"))

class migrationBlockers : public std::vector<migrationBlocker> {
 public:
  using std::vector<migrationBlocker>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].Count < (*this)[j].Count; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
};
// Always an array: [] when there is no blocker.
void EncodeJSON(JsonWriter& w, const migrationBlockers& b);
Status DecodeJSON(JsonReader& r, migrationBlockers& b);

struct vmMigration {
  migrationSummary AssessmentSummary;
  resources Resources;  // of the fit VMs
  migrationBlockers Blockers;
};
KAVET_JSON_FIELDS(vmMigration, (AssessmentSummary, "assessmentSummary"),
                  (Resources, "resources"), (Blockers, "blockers"))

struct liftAndShiftMigrations {
  vmMigration HVX;
  vmMigration SELK;
};
KAVET_JSON_FIELDS(liftAndShiftMigrations, (HVX, "hvx"), (SELK, "selk"))

struct onPremMigrations {
  vmMigration WYN;
};
KAVET_JSON_FIELDS(onPremMigrations, (WYN, "wyn"))

struct containerizeDistribution {
  int64_t SystemContainers = 0;
  int64_t Tomcat = 0;
  int64_t IIS = 0;
};
KAVET_JSON_FIELDS(containerizeDistribution, (SystemContainers, "systemContainers"),
                  (Tomcat, "tomcat"), (IIS, "iis"))

// An absent counter (null) is a target not offered for this kind of application.
struct containerizeAppBreakdown {
  int64_t Candidates = 0;
  std::optional<int64_t> QVN;
  std::optional<int64_t> Nivora;
  std::optional<int64_t> Fenrow;
};
KAVET_JSON_FIELDS(containerizeAppBreakdown, (Candidates, "candidates"), (QVN, "qvn"),
                  (Nivora, "nivora"), (Fenrow, "fenrow"))

struct containerizeApps {
  containerizeAppBreakdown SystemContainers;
  containerizeAppBreakdown Tomcat;
  containerizeAppBreakdown IIS;
};
KAVET_JSON_FIELDS(containerizeApps, (SystemContainers, "systemContainers"), (Tomcat, "tomcat"),
                  (IIS, "iis"))

struct containerizeMigrations {
  migrationSummary AssessmentSummary;
  containerizeDistribution Distribution;
  containerizeApps Apps;
};
KAVET_JSON_FIELDS(containerizeMigrations, (AssessmentSummary, "assessmentSummary"),
                  (Distribution, "distribution"), (Apps, "apps"))

struct migrations {
  liftAndShiftMigrations LiftAndShift;
  std::optional<containerizeMigrations> Containerize;  // null when no application qualifies
  onPremMigrations OnPrem;
};
KAVET_JSON_FIELDS(migrations, (LiftAndShift, "liftAndShift"), (Containerize, "containerize"),
                  (OnPrem, "onPrem"))

// US dollars per month.
struct costs {
  int64_t Total = 0;
  int64_t Average = 0;
};
KAVET_JSON_FIELDS(costs, (Total, "totalCost"), (Average, "averageCost"))

// Target "none" holds the VMs that fit no target of the strategy.
struct strategyTarget {
  rules::JourneyTarget Target;
  int64_t VMs = 0;
  costs Costs;
  resources Resources;
};
KAVET_JSON_FIELDS(strategyTarget, (Target, "target"), (VMs, "vms"), (Costs, ",embed"),
                  (Resources, ",embed"))

struct strategy {
  std::vector<strategyTarget> Targets;  // null when empty
  costs Costs;
};
KAVET_JSON_FIELDS(strategy, (Targets, "targets"), (Costs, ",embed"))

struct strategies {
  strategy Effort;
  strategy Modernization;
};
KAVET_JSON_FIELDS(strategies, (Effort, "effort"), (Modernization, "modernization"))

struct reportData {
  rules::TargetPlatform TargetPlatform;  // the analysis scope
  reportMetadata Metadata;
  reportSummary Summary;
  migrations Migrations;
  strategies Strategies;
};
KAVET_JSON_FIELDS(reportData, (TargetPlatform, "type"), (Metadata, "metadata"),
                  (Summary, "summary"), (Migrations, "migrations"), (Strategies, "strategies"))

// The targets of the two strategies of an analysis scope, each list in priority order.
struct strategyTargets {
  std::vector<rules::JourneyTarget> effort;
  std::vector<rules::JourneyTarget> modernize;
};

// Start-up tables. Tests may swap them; nothing else writes them.
extern std::map<rules::JourneyTarget, float> targetFactors;
extern std::map<rules::TargetPlatform, strategyTargets> targetPlatformToStrategyTargets;

// The data object. Errors: "assessments missing required journeys" when no shift, on-premises
// or container journey was assessed, and the table errors of the strategies.
Result<reportData> generateReportData(const assess::Assessments& assessments,
                                      const rules::Map& ruleMap,
                                      const utils::ReportMetadata& metadata);

// The data object's JSON text; "marshalling report data: %v" when it cannot be encoded.
Result<std::string> Data(const assess::Assessments& assessments, const rules::Map& ruleMap,
                         const utils::ReportMetadata& metadata);

// The page template, built into the program; it holds html::kMarker exactly once.
std::string_view Template();

// Checks that the template is built in. Later calls do nothing.
void Register();

// Writes the whole page in one write; nothing is written when the report cannot be built.
Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata);

}  // namespace kavet::day0
