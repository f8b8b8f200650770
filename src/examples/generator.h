// The example generator's insides, for examples.cpp and its tests: the chance constants, the
// value tables and the generator of one call. Not for other callers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "examples/examples.h"
#include "examples/random.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/features/types.h"
#include "fitassessment/rules/rules.h"

namespace kavet::sorvicontracts {
struct VMMetadata;
}  // namespace kavet::sorvicontracts

namespace kavet::examples {

// A constant N is a chance of one in N (randBool(N)).
inline constexpr int64_t ruleErrorProbability = 50;
inline constexpr int64_t ruleMatchProbability = 30;
inline constexpr int64_t fullPathProbability = 2;
inline constexpr int64_t folderProbability = 3;
inline constexpr int64_t guestToolsProbability = 2;
inline constexpr int64_t noGuestDataProbability = 5;

inline constexpr std::string_view alphanumeric = "abcdefghijklmnopqrstuvwxyz0123456789";

// One OS template; versions[0] is the absent version.
struct osVersions {
  std::string name;
  features::OSFamily family;
  std::vector<features::VersionRef> versions;
};

enum ruleOutcome : int { outcomePass = 1, outcomeFail = 2, outcomeError = 3 };

// The value tables, built on first use (Register forces it at start-up).
const std::vector<std::string>& installedSoftwareNames();
const std::vector<features::VersionRef>& vsphereVersions();
const std::vector<osVersions>& osTemplates();  // 14 entries
const std::map<rules::RuleID, std::vector<rules::RuleID>>& identicalRules();
const std::map<rules::RuleID, ruleOutcome>& guestDataRules();
const std::map<rules::RuleID, ruleOutcome>& noGuestDataRules();

// The absent version, then each text parsed; a text that does not parse ends the process.
std::vector<features::VersionRef> mustVersions(std::span<const std::string_view> texts);

// Four numbers from [0, 255) of the process-wide source, "%v.%v.%v.%v".
std::string generateVCHost();

// The fixed outcome of guestDataRules (with guest data) or noGuestDataRules for the rule, if any.
bool generateGuestDataRuleResult(bool hasGuestData, const rules::RuleID& id,
                                 assess::RuleResult& out);

// Wraps every evaluation function the generator hands to the rule engine; tests use it to make
// an evaluation fail.
using EvalWrapper = std::function<assess::RuleEvaluationFunc(assess::RuleEvaluationFunc)>;

Result<assess::Assessments> generateRandomExampleWith(const Context& ctx, int n, int64_t seed,
                                                      std::span<const rules::Journey> journeys,
                                                      const EvalWrapper& wrap);
RandomExample GenerateRandomExampleWith(const Context& ctx, int n,
                                        std::span<const rules::Journey> journeys,
                                        const EvalWrapper& wrap);

// One call's state. Every draw below uses Rand unless its comment says otherwise.
class generator {
 public:
  generator(int64_t seed, std::shared_ptr<const rules::Map> rules, EvalWrapper wrap = nullptr)
      : Rand(seed), rules(std::move(rules)), wrap_(std::move(wrap)) {}

  Status generateAssessments(const Context& ctx, int n);

  examples::Rand Rand;
  assess::Assessments assessments;
  std::shared_ptr<const rules::Map> rules;

  // The building blocks, public for the tests.
  std::string randAlphanumeric(int k);
  Result<semver::Version> randVersion(int64_t a, int64_t b, int64_t c);
  std::string generateUUID();
  std::string generateVMName(std::string_view osName);
  std::string generatePath(std::string_view vmName);
  bool randBool(int64_t n) { return Rand.Intn(n) == 0; }
  assess::RuleResult generateRuleResult();

 private:
  void generateVCenters(int n);
  std::shared_ptr<const sorvicontracts::Metadata> generateVCenter();
  std::shared_ptr<const sorvicontracts::Metadata> generateESX(const std::string& id,
                                                              const std::string& vcenterID);
  Status generateVM(const Context& ctx, const std::string& id);
  std::shared_ptr<sorvicontracts::VMMetadata> generateMetadata(const std::string& id);
  void randomVCenterAndESX(std::string& vcenterID, std::string& esxID);
  Result<assess::RulesResults> generateVMResults(const Context& ctx,
                                                 const sorvicontracts::VMMetadata& vm);
  assess::RuleEvaluationFunc simpleRuleEvaluator();
  assess::RuleEvaluationFunc wrapped(assess::RuleEvaluationFunc fn) const;
  // Adds an application asset; with a non-empty assetType it is assessed with empty features.
  Status addAppAsset(const Context& ctx, const std::string& id,
                     std::shared_ptr<const sorvicontracts::Metadata> md,
                     const sorvicontracts::AssetType& assetType);

  Status generateVMChildAssets(const Context& ctx, const sorvicontracts::VMMetadata& vm);
  Status generateIISAssets(const Context& ctx, const std::string& vmID);
  Status generateIISSite(const Context& ctx, const std::string& vmID, int site);
  Status generateIISApp(const Context& ctx, const std::string& vmID, const std::string& siteID,
                        int site, int app);
  Status generateLinuxAssets(const Context& ctx, const std::string& vmID);
  Status generateInstalledSoftwareAssets(const Context& ctx, const std::string& vmID);
  Status generateInstalledSoftwareAsset(const Context& ctx, const std::string& vmID, int i);
  Status generateTomcatAssets(const Context& ctx, const std::string& vmID);
  Status generateTomcatServer(const Context& ctx, const std::string& vmID, int server);
  Status generateTomcatApp(const Context& ctx, const std::string& vmID,
                           const std::string& serverID, int server, int app);
  Status generateApacheAssets(const Context& ctx, const std::string& vmID);
  Status generateApacheServer(const Context& ctx, const std::string& vmID, int server);
  Status generateApacheVirtualHost(const Context& ctx, const std::string& vmID,
                                   const std::string& serverID, int server, int host);
  Status generateWordPressSite(const Context& ctx, const std::string& vhostID);
  Status generateJBossAssets(const Context& ctx, const std::string& vmID);
  Status generateJBossServer(const Context& ctx, const std::string& vmID, int server);
  Status generateWebSphereAssets(const Context& ctx, const std::string& vmID);

  std::map<std::string, std::vector<std::string>> vcenterToESXs;
  EvalWrapper wrap_;
};

}  // namespace kavet::examples
