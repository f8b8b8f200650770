/*
 * Generates random assessments from a seed for vCenters, ESX hosts, VMs and the application assets
 * under each VM. Fixed tables of versions, OS templates, rule groups and fixed rule outcomes are
 * built once, on first use, by tables(). A generator holds the seeded Rand, a rule set filtered to
 * the requested journeys and an optional evaluator wrapper. It first creates the vCenters and
 * their ESX hosts, then for each VM builds metadata linked to a random vCenter and ESX, adds child
 * app assets and evaluates the VM's rules. Every asset goes into the generator's assessments map
 * under its ID. The entry points choose a seed, taking it from the clock when none is given, and
 * return that map or the first error.
 */
#include "examples/examples.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "examples/generator.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "sorvicontracts/metadata.h"

namespace kavet::examples {

namespace {

using assess::Assessment;
using assess::RuleResult;
using features::AnyValue;
using features::VersionRef;
using sorvicontracts::Metadata;
using sorvicontracts::VMMetadata;

// All built-in lookup data. tables() builds a single instance of it, and the public accessors
// below return references into it.
struct Tables {
  std::vector<std::string> installedSoftwareNames;
  std::vector<VersionRef> vsphereVersions;
  std::vector<osVersions> osTemplates;
  std::map<rules::RuleID, std::vector<rules::RuleID>> identicalRules;
  std::map<rules::RuleID, ruleOutcome> guestDataRules;
  std::map<rules::RuleID, ruleOutcome> noGuestDataRules;
};

// Converts the version texts through mustVersions, so every template's version list starts with a
// "no version" entry.
osVersions osTemplate(std::string name, std::string family,
                      std::initializer_list<std::string_view> versions) {
  std::vector<std::string_view> texts(versions);
  return osVersions{std::move(name), features::OSFamily(std::move(family)), mustVersions(texts)};
}

const Tables& tables() {
  // A function-local static, built once on first call, even with concurrent callers. Every
  // accessor shares it.
  static const Tables t = [] {
    Tables t;
    t.installedSoftwareNames = {"WebLogic"};
    // Seven texts give eight entries, because mustVersions puts a null version first.
    const std::array<std::string_view, 7> vs = {"5.0", "5.1", "5.5", "6.0", "6.5", "6.7", "7.0"};
    t.vsphereVersions = mustVersions(vs);
    t.osTemplates = {
        osTemplate("CentOS 4/5 or later", "Linux", {"4.0", "4.5", "4.9", "5.0", "5.2", "5.11"}),
        osTemplate("CentOS 8", "Linux", {"8.2021"}),
        osTemplate("Red Hat Enterprise Linux 6", "Linux", {"6.1", "6.2", "6.10"}),
        osTemplate("Red Hat Enterprise Linux 7", "Linux", {"7.1", "7.3", "7.8", "7.9"}),
        osTemplate("Red Hat Enterprise Linux 8", "Linux", {"8.1", "8.2", "8.3"}),
        osTemplate("SUSE Linux Enterprise 11", "Linux", {"11.3", "11.4"}),
        osTemplate("SUSE Linux Enterprise 12", "Linux", {"12.0", "12.2", "12.5"}),
        osTemplate("SUSE Linux Enterprise 15", "Linux", {"15.0", "15.1", "15.2"}),
        osTemplate("Ubuntu Linux", "Linux",
                   {"14.04", "14.04.2", "16.04", "16.04.5", "18.04", "18.04.4", "19.10", "20.04",
                    "20.04.2", "20.10", "21.04"}),
        osTemplate("Microsoft Windows Server 2003", "Windows", {}),
        osTemplate("Microsoft Windows Server 2008 R2", "Windows", {}),
        osTemplate("Microsoft Windows Server 2012", "Windows", {}),
        osTemplate("Microsoft Windows Server 2016", "Windows", {}),
        osTemplate("FreeBSD 12 x64", "Other", {"12.3", "12.2"}),
    };
    // Each key names a rule whose generated result, for a given VM, is copied to every rule in its
    // list. generateVMResults uses this to keep equivalent rules in agreement.
    t.identicalRules = {
        {"A1N-FIT-1", {"A2L-FIT-1", "A3L-FIT-1"}}, {"A1L-APP-2", {"A2L-APP-2", "A3L-APP-2"}},
        {"A1L-APP-3", {"A2L-APP-3", "A3L-APP-3"}}, {"A1L-APP-4", {"A2L-APP-4", "A3L-APP-4"}},
        {"A1L-APP-5", {"A2L-APP-7", "A3L-APP-7"}}, {"A1L-NET-1", {"A2L-NET-1", "A3L-NET-1"}},
        {"A1L-NET-2", {"A2L-NET-2", "A3L-NET-2"}}, {"A1L-NET-3", {"A2L-NET-3", "A3L-NET-3"}},
        {"A1L-NET-4", {"A2L-NET-4", "A3L-NET-4"}}, {"A1L-NET-5", {"A2L-NET-5", "A3L-NET-5"}},
        {"A1L-STO-1", {"A2L-STO-1", "A3L-STO-1"}}, {"A1L-STO-3", {"A2L-STO-3", "A3L-STO-3"}},
        {"A1L-STO-5", {"A2L-STO-5", "A3L-STO-5"}}, {"A1L-STO-6", {"A2L-STO-6", "A3L-STO-6"}},
        {"A1L-STO-7", {"A2L-STO-7", "A3L-STO-7"}}, {"C1N-HRD-3", {"C2N-HRD-2"}},
        {"C1N-STO-3", {"C2N-STO-1"}},              {"C1N-STO-1", {"C2N-STO-2"}},
        {"C1N-STO-2", {"C2N-STO-3"}},              {"C1N-STO-5", {"C2N-STO-4"}},
    };
    // A1N-FIT-1 always passes for a VM with guest data and always fails without it.
    t.guestDataRules = {{"A1N-FIT-1", outcomePass}};
    t.noGuestDataRules = {{"A1N-FIT-1", outcomeFail}};
    // Without guest data, these rules report missing data. All of them are identicalRules keys, so
    // their counterparts get the same error too.
    for (const char* id : {"A1L-APP-2", "A1L-APP-3", "A1L-APP-4", "A1L-APP-5", "A1L-NET-1",
                           "A1L-NET-2", "A1L-NET-3", "A1L-NET-5", "A1L-STO-1", "A1L-STO-3",
                           "A1L-STO-5", "A1L-STO-6", "A1L-STO-7"}) {
      t.noGuestDataRules.emplace(id, outcomeError);
    }
    return t;
  }();
  return t;
}

// Maps a fixed outcome to a result. Fail sets the first flag that pass leaves false. Error keeps
// it false and adds a missing-data message.
RuleResult outcomeResult(ruleOutcome o) {
  switch (o) {
    case outcomePass:
      return RuleResult{false, "", {}};
    case outcomeFail:
      return RuleResult{true, "", {}};
    case outcomeError:
      break;
  }
  // Reached for outcomeError, and for any value not handled by the switch.
  return RuleResult{false, "Missing data for required feature", {}};
}

// One empty feature source shared by all app assets. Their evaluator, simpleRuleEvaluator, never
// reads features.
const features::FakeValueMapFeatureGetter& noFeatures() {
  static const features::FakeValueMapFeatureGetter g;
  return g;
}

}  // namespace

const std::vector<std::string>& installedSoftwareNames() { return tables().installedSoftwareNames; }
const std::vector<VersionRef>& vsphereVersions() { return tables().vsphereVersions; }
const std::vector<osVersions>& osTemplates() { return tables().osTemplates; }
const std::map<rules::RuleID, std::vector<rules::RuleID>>& identicalRules() {
  return tables().identicalRules;
}
const std::map<rules::RuleID, ruleOutcome>& guestDataRules() { return tables().guestDataRules; }
const std::map<rules::RuleID, ruleOutcome>& noGuestDataRules() {
  return tables().noGuestDataRules;
}

// Forces the tables to be built now, so a bad built-in version text ends the process at start-up
// instead of at first use.
void Register() { (void)tables(); }

// Parses each text into a version and prepends a null entry, so random picks can land on "no
// version". For example, {"4.0", "4.5"} gives [none, 4.0, 4.5].
std::vector<VersionRef> mustVersions(std::span<const std::string_view> texts) {
  std::vector<VersionRef> out;
  out.reserve(texts.size() + 1);
  out.emplace_back(std::nullopt);
  for (std::string_view text : texts) {
    auto v = semver::NewVersion(text);
    if (!v) {
      // A built-in table is wrong: no example could be trusted, so stop at start-up.
      std::fprintf(stderr, "%s\n",
                   Sprintf("invalid example version %q: %v", text, v.error().Message()).c_str());
      std::exit(2);
    }
    out.emplace_back(std::move(*v));
  }
  return out;
}

// Four dot-separated numbers drawn from GlobalIntn, not from the generator's seeded Rand.
std::string generateVCHost() {
  return Sprintf("%v.%v.%v.%v", GlobalIntn(255), GlobalIntn(255), GlobalIntn(255),
                 GlobalIntn(255));
}

// Looks the rule up in the table for the VM's guest-data case. It returns false and leaves out
// untouched when the rule has no fixed outcome.
bool generateGuestDataRuleResult(bool hasGuestData, const rules::RuleID& id, RuleResult& out) {
  const auto& table = hasGuestData ? guestDataRules() : noGuestDataRules();
  auto it = table.find(id);
  if (it == table.end()) return false;
  out = outcomeResult(it->second);
  return true;
}

// --- building blocks ---

std::string generator::randAlphanumeric(int k) {
  // A negative k is clamped for the reserve and skips the loop, so it gives an empty string.
  std::string s;
  s.reserve(static_cast<size_t>(std::max(k, 0)));
  for (int i = 0; i < k; ++i) {
    s.push_back(alphanumeric[static_cast<size_t>(Rand.Intn(alphanumeric.size()))]);
  }
  return s;
}

Result<semver::Version> generator::randVersion(int64_t a, int64_t b, int64_t c) {
  // One statement per draw: C++ leaves the order of argument evaluation open.
  const int64_t x = Rand.Intn(a);
  const int64_t y = Rand.Intn(b);
  const int64_t z = Rand.Intn(c);
  // For example, draws of 3, 0 and 42 give "3.0.42". A parse failure is returned to the caller.
  return semver::NewVersion(Sprintf("%d.%d.%d", x, y, z));
}

// An 8-4-4-4-12 string of random alphanumeric characters, with only the layout of a UUID.
std::string generator::generateUUID() {
  std::string p1 = randAlphanumeric(8);
  std::string p2 = randAlphanumeric(4);
  std::string p3 = randAlphanumeric(4);
  std::string p4 = randAlphanumeric(4);
  std::string p5 = randAlphanumeric(12);
  return Sprintf("%s-%s-%s-%s-%s", p1, p2, p3, p4, p5);
}

// Lower-cases the OS name, replaces spaces and slashes with underscores, and adds a random
// four-character suffix. For example, "CentOS 4/5 or later" becomes "centos_4_5_or_later-" plus
// four characters.
std::string generator::generateVMName(std::string_view osName) {
  std::string base(osName);
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::replace(base.begin(), base.end(), ' ', '_');
  std::replace(base.begin(), base.end(), '/', '_');
  return Sprintf("%s-%s", base, randAlphanumeric(4));
}

std::string generator::generatePath(std::string_view vmName) {
  // Some VMs get no path at all. The rest get /dc-N/vm, then zero or more folder levels, one more
  // each time randBool(folderProbability) holds, and finally the VM name.
  if (!randBool(fullPathProbability)) return "";
  std::string path = Sprintf("/dc-%d/vm", Rand.Intn(10));
  while (randBool(folderProbability)) path = Sprintf("%s/folder-%d", path, Rand.Intn(10));
  return Sprintf("%s/%s", path, vmName);
}

RuleResult generator::generateRuleResult() {
  // An error result returns early, with no match flag and no evidence. Otherwise the match flag is
  // random and the result gets GlobalIntn(6) numbered evidence lines.
  if (randBool(ruleErrorProbability)) return RuleResult{false, "error processing rule", {}};
  RuleResult r;
  r.IsMatched = randBool(ruleMatchProbability);
  const int64_t k = GlobalIntn(6);
  for (int64_t i = 0; i < k; ++i) r.Evidence.push_back(Sprintf("Rule evidence #%d", i));
  return r;
}

// Applies the caller's wrapper if one was given, and otherwise returns the evaluator unchanged.
assess::RuleEvaluationFunc generator::wrapped(assess::RuleEvaluationFunc fn) const {
  return wrap_ ? wrap_(std::move(fn)) : fn;
}

assess::RuleEvaluationFunc generator::simpleRuleEvaluator() {
  return [this](const Context&, const rules::RuleID& id,
                const features::FeatureGetter&) -> Result<RuleResult> {
    // Unimplemented rules get ErrNoEvaluator instead of a random result, so only implemented rules
    // produce results.
    if (!assess::IsRuleImplemented(id)) return assess::ErrNoEvaluator();
    return generateRuleResult();
  };
}

// --- the whole example ---

Status generator::generateAssessments(const Context& ctx, int n) {
  // The vCenters must exist first, because generateMetadata picks one for every VM. The loop stops
  // at the first failing VM, and earlier assessments stay in the map.
  generateVCenters(n);
  for (int i = 0; i < n; ++i) {
    if (Status st = generateVM(ctx, Sprintf("vm-%d", i)); !st) return st;
  }
  return Ok();
}

void generator::generateVCenters(int n) {
  // Creates at most three vCenters, each with two ESX hosts. For example, n=1 gives one vCenter
  // and n=0 gives none, which is fine because no VM then needs one.
  for (int i = 0; i < std::min(n, 3); ++i) {
    const std::string vcID = Sprintf("vcenter-%d", i);
    auto vc = std::make_shared<Assessment>();
    vc->Metadata = generateVCenter();
    assessments[vcID] = std::move(vc);
    // operator[] creates the empty host list for this vCenter, which the loop then fills.
    auto& hosts = vcenterToESXs[vcID];
    for (int j = 0; j < 2; ++j) {
      const std::string esxID = Sprintf("esx-%d-%d", i, j);
      auto esx = std::make_shared<Assessment>();
      esx->Metadata = generateESX(esxID, vcID);
      assessments[esxID] = std::move(esx);
      hosts.push_back(esxID);
    }
  }
}

std::shared_ptr<const Metadata> generator::generateVCenter() {
  auto vc = std::make_shared<sorvicontracts::VCMetadata>();
  vc->UUID = generateUUID();
  // The pick may land on the leading null version, leaving the vCenter with no version.
  vc->Version = vsphereVersions()[static_cast<size_t>(Rand.Intn(vsphereVersions().size()))];
  vc->Host = generateVCHost();
  return vc;
}

std::shared_ptr<const Metadata> generator::generateESX(const std::string& id,
                                                       const std::string& vcenterID) {
  auto esx = std::make_shared<sorvicontracts::ESXMetadata>();
  esx->ParentAssetIDField = vcenterID;
  esx->MORef = id;
  esx->Version = vsphereVersions()[static_cast<size_t>(Rand.Intn(vsphereVersions().size()))];
  esx->Host = generateVCHost();
  return esx;
}

// Child app assets are added before the VM's own assessment. A failure in either step returns
// before the VM is stored.
Status generator::generateVM(const Context& ctx, const std::string& id) {
  std::shared_ptr<VMMetadata> vm = generateMetadata(id);
  if (Status st = generateVMChildAssets(ctx, *vm); !st) return st;
  auto results = generateVMResults(ctx, *vm);
  if (!results) return results.error();
  auto a = std::make_shared<Assessment>();
  // Scores are computed from the results before the results are moved into the assessment.
  a->Scores = assess::SortedJourneyScores(*results, *rules);
  a->Results = std::move(*results);
  a->Metadata = std::move(vm);
  assessments[id] = std::move(a);
  return Ok();
}

// Picks a random vCenter, then one of its ESX hosts. It requires vcenterToESXs to be non-empty,
// which generateVCenters ensures whenever there is at least one VM.
void generator::randomVCenterAndESX(std::string& vcenterID, std::string& esxID) {
  auto it = vcenterToESXs.begin();
  std::advance(it, Rand.Intn(static_cast<int64_t>(vcenterToESXs.size())));
  vcenterID = it->first;
  const auto& esxs = it->second;
  esxID = esxs[static_cast<size_t>(Rand.Intn(static_cast<int64_t>(esxs.size())))];
}

std::shared_ptr<VMMetadata> generator::generateMetadata(const std::string& id) {
  const auto& templates = osTemplates();
  const osVersions& tmpl = templates[static_cast<size_t>(Rand.Intn(templates.size()))];
  const VersionRef& osVersion =
      tmpl.versions[static_cast<size_t>(Rand.Intn(static_cast<int64_t>(tmpl.versions.size())))];
  const std::string name = generateVMName(tmpl.name);

  std::string vcID, esxID;
  randomVCenterAndESX(vcID, esxID);
  // The static_casts rely on these IDs having been given VC and ESX metadata in generateVCenters.
  const auto& vc = static_cast<const sorvicontracts::VCMetadata&>(*assessments.at(vcID)->Metadata);
  const auto& esx =
      static_cast<const sorvicontracts::ESXMetadata&>(*assessments.at(esxID)->Metadata);

  const std::string path = generatePath(name);
  const bool guestTools = randBool(guestToolsProbability);

  sorvicontracts::VMResources res;
  res.CPUCount = static_cast<int32_t>(1 + Rand.Intn(9));
  res.RAMSizeMiB = static_cast<int32_t>(1000 + Rand.Intn(15000));
  // Total storage is at least 50,000,000,000 bytes plus a random extra.
  res.TotalStorageBytes = 50000000000LL + Rand.Intn(2000000000000LL);

  sorvicontracts::VMCollectionMetadata coll;
  // The "Other" family never has guest data. A VM without guest data always gets inventory data,
  // and one with guest data gets it at random.
  coll.HasGuestData = tmpl.family.String() == "Other" ? false : !randBool(noGuestDataProbability);
  coll.HasInventoryData = !coll.HasGuestData ? true : randBool(2);

  std::optional<features::InstanceStatusType> power;
  // A draw of 0 leaves the power state unset.
  switch (Rand.Intn(3)) {
    case 1:
      power = features::InstanceStatusType("off");
      break;
    case 2:
      power = features::InstanceStatusType("on");
      break;
    default:
      break;
  }

  auto vm = std::make_shared<VMMetadata>();
  vm->ParentAssetIDField = vcID;
  vm->Name = name;
  vm->OS.Name = tmpl.name;
  vm->OS.Family = tmpl.family;
  vm->OS.Version = osVersion;
  vm->VSphere.MORef = id;
  vm->VSphere.VCVersion = vc.Version;
  vm->VSphere.ESXVersion = esx.Version;
  vm->VSphere.FullPath = path;
  vm->VSphere.VCUUID = vc.UUID;
  vm->VSphere.GuestToolsInstalled = guestTools;
  vm->VSphere.VCHost = vc.Host;
  vm->Platform = features::kPlatformVMware;
  vm->PlatformVMID = id;
  vm->Resources = res;
  vm->Collection = coll;
  vm->PowerState = power;
  return vm;
}

Result<assess::RulesResults> generator::generateVMResults(const Context& ctx,
                                                          const VMMetadata& vm) {
  features::GuestOSType os;
  os.Name = vm.OS.Name;
  os.Family = vm.OS.Family;
  // Only GuestOS and Platform are supplied. Any rule that reads other features gets whatever the
  // fake getter returns for absent values.
  const features::FakeValueMapFeatureGetter fg({{"GuestOS", AnyValue(os)},
                                                {"Platform", AnyValue(features::kPlatformVMware)}});

  const bool hasGuestData = vm.Collection.HasGuestData;
  std::map<rules::RuleID, RuleResult> identical;
  // Computes one result per group, using the key's fixed outcome when it has one and a random
  // result otherwise, and copies it to every listed rule.
  for (const auto& [key, others] : identicalRules()) {
    RuleResult r;
    if (!generateGuestDataRuleResult(hasGuestData, key, r)) r = generateRuleResult();
    for (const rules::RuleID& id : others) identical[id] = r;
    identical[key] = std::move(r);
  }

  auto eval = [this, &identical, hasGuestData](const Context&, const rules::RuleID& id,
                                               const features::FeatureGetter&) -> Result<RuleResult> {
    if (!assess::IsRuleImplemented(id)) return assess::ErrNoEvaluator();
    // Rules in a group return the shared result. Other rules use a fixed outcome for this data
    // case if there is one, and otherwise get a fresh random result.
    if (auto it = identical.find(id); it != identical.end()) return it->second;
    RuleResult fixed;
    if (generateGuestDataRuleResult(hasGuestData, id, fixed)) return fixed;
    return generateRuleResult();
  };
  return assess::EvalRulesInternal(ctx, "VM", fg, *rules, wrapped(eval));
}

// --- application assets ---

Status generator::addAppAsset(const Context& ctx, const std::string& id,
                              std::shared_ptr<const Metadata> md,
                              const sorvicontracts::AssetType& assetType) {
  auto a = std::make_shared<Assessment>();
  a->Metadata = std::move(md);
  // An empty asset type stores metadata only, with no results or scores. Sites, installed software
  // and Tomcat and Apache servers are stored this way.
  if (!assetType.empty()) {
    auto results =
        assess::EvalRulesInternal(ctx, assetType, noFeatures(), *rules, wrapped(simpleRuleEvaluator()));
    if (!results) return results.error();
    a->Scores = assess::SortedJourneyScores(*results, *rules);
    a->Results = std::move(*results);
  }
  assessments[id] = std::move(a);
  return Ok();
}

Status generator::generateVMChildAssets(const Context& ctx, const VMMetadata& vm) {
  const std::string& vmID = vm.VSphere.MORef;
  // Windows VMs get IIS assets. Every other family, including "Other", takes the Linux path.
  if (vm.OS.Family.String() == "Windows") return generateIISAssets(ctx, vmID);
  return generateLinuxAssets(ctx, vmID);
}

Status generator::generateIISAssets(const Context& ctx, const std::string& vmID) {
  if (!randBool(5)) return Ok();
  const int sites = static_cast<int>(1 + Rand.Intn(5));
  for (int s = 0; s < sites; ++s) {
    if (Status st = generateIISSite(ctx, vmID, s); !st) return st;
  }
  return Ok();
}

Status generator::generateIISSite(const Context& ctx, const std::string& vmID, int site) {
  // Site IDs follow the form "<vm>-site-N". App IDs are built from the VM ID, not the site ID, and
  // each app's parent is the site.
  const std::string id = Sprintf("%s-site-%d", vmID, site);
  auto md = std::make_shared<sorvicontracts::IISSiteMetadata>();
  md->ParentAssetIDField = vmID;
  md->Name = Sprintf("Site %d", site);
  if (Status st = addAppAsset(ctx, id, std::move(md), ""); !st) return st;
  const int apps = static_cast<int>(1 + Rand.Intn(2));
  for (int a = 0; a < apps; ++a) {
    if (Status st = generateIISApp(ctx, vmID, id, site, a); !st) return st;
  }
  return Ok();
}

Status generator::generateIISApp(const Context& ctx, const std::string& vmID,
                                 const std::string& siteID, int site, int app) {
  auto md = std::make_shared<sorvicontracts::IISAppMetadata>();
  md->ParentAssetIDField = siteID;
  md->Path = Sprintf("C:\\site%d\\app%d", site, app);
  return addAppAsset(ctx, Sprintf("%s-app-%d-%d", vmID, site, app), std::move(md), "IISApp");
}

// Categories run in a fixed order, and the first failure stops the rest.
Status generator::generateLinuxAssets(const Context& ctx, const std::string& vmID) {
  if (Status st = generateInstalledSoftwareAssets(ctx, vmID); !st) return st;
  if (Status st = generateTomcatAssets(ctx, vmID); !st) return st;
  if (Status st = generateApacheAssets(ctx, vmID); !st) return st;
  if (Status st = generateJBossAssets(ctx, vmID); !st) return st;
  return generateWebSphereAssets(ctx, vmID);
}

Status generator::generateInstalledSoftwareAssets(const Context& ctx, const std::string& vmID) {
  if (!randBool(4)) return Ok();
  const int n = static_cast<int>(1 + Rand.Intn(3));
  for (int i = 0; i < n; ++i) {
    if (Status st = generateInstalledSoftwareAsset(ctx, vmID, i); !st) return st;
  }
  return Ok();
}

Status generator::generateInstalledSoftwareAsset(const Context& ctx, const std::string& vmID,
                                                 int i) {
  const auto& names = installedSoftwareNames();
  auto md = std::make_shared<sorvicontracts::InstalledSoftwareMetadata>();
  md->ParentAssetIDField = vmID;
  // With the single-name table this always picks WebLogic.
  md->Name = names[static_cast<size_t>(Rand.Intn(static_cast<int64_t>(names.size())))];
  md->InstallPath = Sprintf("opt/%s", md->Name);
  auto v = randVersion(10, 10, 100);
  if (!v) return v.error();
  md->Version = std::move(*v);
  md->IsRunning = randBool(2);
  return addAppAsset(ctx, Sprintf("%s-installedsoftware-%d", vmID, i), std::move(md), "");
}

Status generator::generateTomcatAssets(const Context& ctx, const std::string& vmID) {
  if (!randBool(6)) return Ok();
  const int n = static_cast<int>(1 + Rand.Intn(4));
  for (int s = 0; s < n; ++s) {
    if (Status st = generateTomcatServer(ctx, vmID, s); !st) return st;
  }
  return Ok();
}

Status generator::generateTomcatServer(const Context& ctx, const std::string& vmID, int server) {
  const std::string id = Sprintf("%s-tomcat-server-%d", vmID, server);
  auto md = std::make_shared<sorvicontracts::TomcatServerMetadata>();
  md->ParentAssetIDField = vmID;
  md->Directory = Sprintf("/opt/tomcat/server%d", server);
  auto v = randVersion(10, 10, 100);
  if (!v) return v.error();
  md->Version = std::move(*v);
  if (Status st = addAppAsset(ctx, id, std::move(md), ""); !st) return st;
  const int apps = static_cast<int>(1 + Rand.Intn(3));
  for (int a = 0; a < apps; ++a) {
    if (Status st = generateTomcatApp(ctx, vmID, id, server, a); !st) return st;
  }
  return Ok();
}

Status generator::generateTomcatApp(const Context& ctx, const std::string& vmID,
                                    const std::string& serverID, int server, int app) {
  auto md = std::make_shared<sorvicontracts::TomcatAppMetadata>();
  md->ParentAssetIDField = serverID;
  md->Path = Sprintf("/opt/tomcat/server%d/webapps/app%d", server, app);
  return addAppAsset(ctx, Sprintf("%s-tomcat-app-%d-%d", vmID, server, app), std::move(md),
                     "TomcatApp");
}

Status generator::generateApacheAssets(const Context& ctx, const std::string& vmID) {
  if (!randBool(4)) return Ok();
  const int n = static_cast<int>(1 + Rand.Intn(2));
  for (int s = 0; s < n; ++s) {
    if (Status st = generateApacheServer(ctx, vmID, s); !st) return st;
  }
  return Ok();
}

Status generator::generateApacheServer(const Context& ctx, const std::string& vmID, int server) {
  const std::string id = Sprintf("%s-apache-server-%d", vmID, server);
  auto md = std::make_shared<sorvicontracts::ApacheServerMetadata>();
  md->ParentAssetIDField = vmID;
  auto v = randVersion(10, 10, 100);
  if (!v) return v.error();
  md->Version = std::move(*v);
  md->ServerDirectory = Sprintf("etc/apache2/server%d", server);
  if (Status st = addAppAsset(ctx, id, std::move(md), ""); !st) return st;
  const int hosts = static_cast<int>(1 + Rand.Intn(3));
  for (int h = 0; h < hosts; ++h) {
    if (Status st = generateApacheVirtualHost(ctx, vmID, id, server, h); !st) return st;
  }
  return Ok();
}

Status generator::generateApacheVirtualHost(const Context& ctx, const std::string& vmID,
                                            const std::string& serverID, int server, int host) {
  const std::string id = Sprintf("%s-apache-app-%d-%d", vmID, server, host);
  auto md = std::make_shared<sorvicontracts::ApacheVirtualHostMetadata>();
  md->ParentAssetIDField = serverID;
  md->ServerAddress = Sprintf("server%d/app%d", server, host);
  if (Status st = addAppAsset(ctx, id, std::move(md), "ApacheVirtualHost"); !st) return st;
  // Only some virtual hosts get a WordPress site as a child.
  if (!randBool(2)) return Ok();
  return generateWordPressSite(ctx, id);
}

Status generator::generateWordPressSite(const Context& ctx, const std::string& vhostID) {
  auto md = std::make_shared<sorvicontracts::WordPressSiteMetadata>();
  md->ParentAssetIDField = vhostID;
  auto v = randVersion(10, 10, 100);
  if (!v) return v.error();
  md->Version = std::move(*v);
  return addAppAsset(ctx, Sprintf("%s-wordpress", vhostID), std::move(md), "WordPressSite");
}

Status generator::generateJBossAssets(const Context& ctx, const std::string& vmID) {
  if (!randBool(6)) return Ok();
  const int n = static_cast<int>(1 + Rand.Intn(3));
  for (int s = 0; s < n; ++s) {
    if (Status st = generateJBossServer(ctx, vmID, s); !st) return st;
  }
  return Ok();
}

Status generator::generateJBossServer(const Context& ctx, const std::string& vmID, int server) {
  auto md = std::make_shared<sorvicontracts::JBossServerMetadata>();
  md->ParentAssetIDField = vmID;
  md->Directory = Sprintf("var/jboss/server%d", server);
  auto v = randVersion(10, 10, 100);
  if (!v) return v.error();
  md->Version = std::move(*v);
  // A random port from Rand.Intn(65536) on all interfaces.
  md->Bind = Sprintf("0.0.0.0:%d", Rand.Intn(65536));
  return addAppAsset(ctx, Sprintf("%s-jboss-server-%d", vmID, server), std::move(md),
                     "JBossServer");
}

Status generator::generateWebSphereAssets(const Context& ctx, const std::string& vmID) {
  if (!randBool(6)) return Ok();
  auto md = std::make_shared<sorvicontracts::WebSphereAppServerMetadata>();
  md->ParentAssetIDField = vmID;
  md->InstallationPath = "/opt/ibm/wlp";
  const int64_t a = Rand.Intn(10);
  const int64_t b = Rand.Intn(10);
  const int64_t c = Rand.Intn(100);
  const int64_t d = Rand.Intn(100);
  // Builds a four-part version text. If NewVersion rejects it, the error is returned and nothing
  // is stored for WebSphere.
  auto v = semver::NewVersion(Sprintf("%d.%d.%d.%d", a, b, c, d));
  if (!v) return v.error();
  md->Version = std::move(*v);
  return addAppAsset(ctx, Sprintf("%s-websphere", vmID), std::move(md), "WebSphereAppServer");
}

// --- entry points ---

Result<assess::Assessments> generateRandomExampleWith(const Context& ctx, int n, int64_t seed,
                                                      std::span<const rules::Journey> journeys,
                                                      const EvalWrapper& wrap) {
  // A negative n is rejected, and n=0 gives an empty map.
  if (n < 0) return Errorf("number of VMs must not be negative, got %d", n);
  // Only rules in the requested journeys are evaluated and scored.
  generator g(seed, rulesutils::Filter(rules::All, journeys), wrap);
  if (Status st = g.generateAssessments(ctx, n); !st) return st.error();
  // The map is moved out of the local generator, which is destroyed on return.
  return std::move(g.assessments);
}

RandomExample GenerateRandomExampleWith(const Context& ctx, int n,
                                        std::span<const rules::Journey> journeys,
                                        const EvalWrapper& wrap) {
  // Nanoseconds since the epoch serve as the seed. It is returned with the result, so a run can be
  // repeated by passing it to generateRandomExample.
  const int64_t seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return RandomExample{generateRandomExampleWith(ctx, n, seed, journeys, wrap), seed};
}

Result<assess::Assessments> generateRandomExample(const Context& ctx, int n, int64_t seed,
                                                  std::span<const rules::Journey> journeys) {
  // A null wrapper makes wrapped() return each evaluator unchanged.
  return generateRandomExampleWith(ctx, n, seed, journeys, nullptr);
}

RandomExample GenerateRandomExample(const Context& ctx, int n,
                                    std::span<const rules::Journey> journeys) {
  return GenerateRandomExampleWith(ctx, n, journeys, nullptr);
}

}  // namespace kavet::examples
