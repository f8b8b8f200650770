// What several report formats share: fit-score display names, the journeys a report shows, one
// ordered walk over every rule result, VM long names, console links of VMs, ESX hosts and
// vCenters, and the report metadata record. Pure functions of their arguments; the tables are
// built at start-up (Register) and only read afterwards, so any report task may call them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "reports/types/types.h"
#include "util/semver/version.h"

namespace kavet::sorvicontracts {
struct VMMetadata;
struct VCMetadata;
struct ESXMetadata;
}  // namespace kavet::sorvicontracts

namespace kavet::utils {

// The hosts of the consoles and of the compute API's self-links.
inline constexpr std::string_view kComputeAPIHost = "compute.velmora.example";
inline constexpr std::string_view kCloudConsoleHost = "console.velmora.example";
// The regional AWS console is "<region>." followed by this.
inline constexpr std::string_view kAWSConsoleHostSuffix = "console-aws.velmora.example";

// Display texts of the seven fit scores.
extern const std::map<assess::FitScore, std::string> FitScoreNames;

// The lowest vCenter version that gets console links (6.7), parsed by Register.
const semver::Version& vcURLMinVersion();

// Report-wide facts of the JSON and HTML reports.
struct ReportMetadata {
  Time CreatedAt;
  std::string CreatedBy;
  std::string ToolVersion;
  rules::TargetPlatform TargetPlatform;
};
ReportMetadata ReportMetadataFromOptions(const types::Options& opts);

// The journeys of every assessment's Scores, each once, in byte order (A1, A10, A2, ...).
rules::Journeys GetAllReferencedJourneys(const assess::Assessments& assessments);

using RuleResultVisitor =
    std::function<Status(const sorvicontracts::AssetID& assetID, const assess::Assessment& a,
                         const rules::Journey& journey, const rules::Rule& rule,
                         const assess::RuleResult& result)>;
// Visits every rule result: asset by ascending ID, then journey of GetAllReferencedJourneys,
// then rule in SortedRuleIDs order (an empty rule for an ID the map lacks). A journey no asset
// scored is not visited. The first visitor error stops the walk and is returned.
Status IterateRuleResults(const assess::Assessments& assessments, const rules::Map& ruleMap,
                          const RuleResultVisitor& visit);

// "Error" for a result with an error (matched or not), "Fail" for a matched one, "" for one
// that passed: what the reports show of a rule result.
std::string RuleResultOutcome(const assess::RuleResult& result);

// Long names and console links; "" when they cannot be made.
std::string MakeVMLongName(const sorvicontracts::VMMetadata& vm);
std::string HVXLongName(std::string_view inventoryPath);
std::string AWSLongName(const sorvicontracts::VMMetadata& vm);
std::string MakeVMExternalURL(const sorvicontracts::VMMetadata& vm);
std::string CreateHVXURL(std::string_view inventoryPath);
std::string CreateAWSURL(const sorvicontracts::VMMetadata& vm);
std::string CreateVCenterURL(const sorvicontracts::VCMetadata& vc);
std::string CreateESXURL(const sorvicontracts::VCMetadata& vc,
                         const sorvicontracts::ESXMetadata& esx);
std::string CreateVCenterVMURL(const sorvicontracts::VMMetadata& vm);

// Parses vcURLMinVersion; a failure ends the process. Later calls do nothing.
void Register();

}  // namespace kavet::utils
