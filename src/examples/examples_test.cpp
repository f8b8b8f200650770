/*
 * Tests the example generator by generating assessments over fixed seeds and checking every asset
 * against the shape the generator promises: IDs, parent links, metadata fields, counts and rule
 * results. CheckExample holds the per-asset rules and is reused by several tests. Wrapped
 * evaluators, passed through the EvalWrapper entry points, force evaluation errors or all-error
 * results without touching the rule engine. The value tables and mustVersions are checked
 * directly. Setup must register the rule catalogue and evaluators before the example tables, once
 * for the whole suite.
 */
#include "examples/examples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "examples/generator.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/rules/rules.h"
#include "sorvicontracts/metadata.h"

namespace kavet::examples {
namespace {

using assess::Assessment;
using assess::Assessments;
using assess::RuleResult;
namespace sc = sorvicontracts;

class ExamplesTest : public ::testing::Test {
 protected:
  // Runs once per suite in this order because Register builds tables that name catalogue rules,
  // and generation evaluates through the evaluator table.
  static void SetUpTestSuite() {
    rules::Register();
    assess::RegisterEvaluators();
    Register();
  }
};

// A failed generation records a non-fatal failure and yields an empty map, so the calling test
// keeps going instead of dereferencing an error.
Assessments MustGenerate(int n, int64_t seed, std::vector<rules::Journey> journeys = {}) {
  auto got = generateRandomExample(Background(), n, seed, journeys);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Message());
  return got ? std::move(*got) : Assessments{};
}

// Collects the IDs of one asset type, e.g. "VM" gives {"vm-0", …, "vm-9"} for n = 10.
std::set<std::string> IDsOfType(const Assessments& all, std::string_view type) {
  std::set<std::string> ids;
  for (const auto& [id, a] : all) {
    if (a->Metadata->AssetType() == type) ids.insert(id);
  }
  return ids;
}

// A reference dynamic_cast, so metadata of the wrong concrete type throws std::bad_cast and fails
// the test rather than reading a wrong object.
template <class T>
const T& As(const Assessment& a) {
  return dynamic_cast<const T&>(*a.Metadata);
}

// Range("vm-%d", 3) gives {"vm-0", "vm-1", "vm-2"}; n = 0 gives the empty set.
std::set<std::string> Range(const char* format, int n) {
  std::set<std::string> out;
  for (int i = 0; i < n; ++i) out.insert(Sprintf(format, i));
  return out;
}

TEST_F(ExamplesTest, Shape) {
  struct Case {
    int n;
    std::set<std::string> vcenters, esxs;
  };
  // vCenters are min(n, 3) with two ESX hosts each: n = 2 gives two vCenters and four hosts, n =
  // 10 stops at three vCenters and six hosts.
  const Case cases[] = {
      {0, {}, {}},
      {1, {"vcenter-0"}, {"esx-0-0", "esx-0-1"}},
      {2, {"vcenter-0", "vcenter-1"}, {"esx-0-0", "esx-0-1", "esx-1-0", "esx-1-1"}},
      {10,
       {"vcenter-0", "vcenter-1", "vcenter-2"},
       {"esx-0-0", "esx-0-1", "esx-1-0", "esx-1-1", "esx-2-0", "esx-2-1"}},
  };
  for (const Case& c : cases) {
    // Twenty seeds per case, because the counts must not depend on the random draws.
    for (int64_t seed = 0; seed < 20; ++seed) {
      Assessments all = MustGenerate(c.n, seed);
      SCOPED_TRACE(Sprintf("n=%d seed=%d", c.n, seed));
      EXPECT_EQ(IDsOfType(all, "VM"), Range("vm-%d", c.n));
      EXPECT_EQ(IDsOfType(all, "VCenter"), c.vcenters);
      EXPECT_EQ(IDsOfType(all, "ESX"), c.esxs);
      // With no VMs there are no vCenters or hosts either, so the whole map is empty.
      if (c.n == 0) { EXPECT_TRUE(all.empty()); }
    }
  }
  // A negative count is rejected with an error before anything is generated.
  auto negative = generateRandomExample(Background(), -1, 1, {});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Message(), "number of VMs must not be negative, got -1");
}

// The shape every example keeps, checked asset by asset.
void CheckExample(const Assessments& all) {
  static const std::regex uuid("^[a-z0-9]{8}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{12}$");
  // Every octet is captured so checkHost can bound it; each must lie in [0, 255), the range
  // generateVCHost draws from.
  static const std::regex host("^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)$");
  static const std::regex vmName("^([a-z0-9_.]+)-[a-z0-9]{4}$");
  auto checkHost = [&](const std::string& h) {
    std::smatch m;
    // An ASSERT inside the lambda only leaves the lambda, so the caller still runs the remaining
    // checks for the asset.
    ASSERT_TRUE(std::regex_match(h, m, host)) << h;
    for (int i = 1; i <= 4; ++i) EXPECT_LT(std::stoi(m[i]), 255) << h;
  };
  // Returns null when the parent ID is empty or names no asset in the map, which is the case for a
  // vCenter.
  auto parentOf = [&](const std::string& id) -> const Assessment* {
    const std::string p = all.at(id)->Metadata->ParentAssetID();
    auto it = all.find(p);
    return it == all.end() ? nullptr : it->second.get();
  };
  // Application assets: ID pattern, the parent ID made from the captures, a field check.
  struct App {
    // Each entry is an asset type, the pattern its ID must match, the parent ID rebuilt from that
    // match, checks on its fields, and whether it may carry scores and results.
    const char* type;
    std::regex id;
    std::function<std::string(const std::smatch&)> parent;
    std::function<void(const Assessment&, const std::smatch&)> fields;
    bool assessed;
  };
  const std::string kVM = "(vm-\\d+)";
  // Worked example: "vm-3-app-1-0" matches IISApp with captures "vm-3", "1", "0", so its parent
  // must be "vm-3-site-1" and its path "C:\site1\app0".
  const App apps[] = {
      {"IISSite", std::regex("^" + kVM + "-site-(\\d)$"),
       [](const std::smatch& m) { return m.str(1); },
       [](const Assessment& a, const std::smatch& m) {
         EXPECT_EQ(As<sc::IISSiteMetadata>(a).Name, "Site " + m.str(2));
       },
       false},
      {"IISApp", std::regex("^" + kVM + "-app-(\\d)-(\\d)$"),
       [](const std::smatch& m) { return m.str(1) + "-site-" + m.str(2); },
       [](const Assessment& a, const std::smatch& m) {
         EXPECT_EQ(As<sc::IISAppMetadata>(a).Path, "C:\\site" + m.str(2) + "\\app" + m.str(3));
       },
       true},
      {"InstalledSoftware", std::regex("^" + kVM + "-installedsoftware-(\\d)$"),
       [](const std::smatch& m) { return m.str(1); },
       [](const Assessment& a, const std::smatch&) {
         const auto& md = As<sc::InstalledSoftwareMetadata>(a);
         EXPECT_EQ(md.Name, "WebLogic");
         EXPECT_EQ(md.InstallPath, "opt/WebLogic");
         EXPECT_TRUE(md.Version.has_value());
       },
       false},
      {"TomcatServer", std::regex("^" + kVM + "-tomcat-server-(\\d)$"),
       [](const std::smatch& m) { return m.str(1); },
       [](const Assessment& a, const std::smatch& m) {
         EXPECT_EQ(As<sc::TomcatServerMetadata>(a).Directory, "/opt/tomcat/server" + m.str(2));
       },
       false},
      {"TomcatApp", std::regex("^" + kVM + "-tomcat-app-(\\d)-(\\d)$"),
       [](const std::smatch& m) { return m.str(1) + "-tomcat-server-" + m.str(2); },
       [](const Assessment& a, const std::smatch& m) {
         EXPECT_EQ(As<sc::TomcatAppMetadata>(a).Path,
                   "/opt/tomcat/server" + m.str(2) + "/webapps/app" + m.str(3));
       },
       true},
      {"ApacheServer", std::regex("^" + kVM + "-apache-server-(\\d)$"),
       [](const std::smatch& m) { return m.str(1); },
       [](const Assessment& a, const std::smatch& m) {
         EXPECT_EQ(As<sc::ApacheServerMetadata>(a).ServerDirectory,
                   "etc/apache2/server" + m.str(2));
       },
       false},
      {"ApacheVirtualHost", std::regex("^" + kVM + "-apache-app-(\\d)-(\\d)$"),
       [](const std::smatch& m) { return m.str(1) + "-apache-server-" + m.str(2); },
       [](const Assessment& a, const std::smatch& m) {
         EXPECT_EQ(As<sc::ApacheVirtualHostMetadata>(a).ServerAddress,
                   "server" + m.str(2) + "/app" + m.str(3));
       },
       true},
      {"WordPressSite", std::regex("^(" + kVM + "-apache-app-\\d-\\d)-wordpress$"),
       [](const std::smatch& m) { return m.str(1); },
       [](const Assessment& a, const std::smatch&) {
         EXPECT_TRUE(As<sc::WordPressSiteMetadata>(a).Version.has_value());
       },
       true},
      {"JBossServer", std::regex("^" + kVM + "-jboss-server-(\\d)$"),
       [](const std::smatch& m) { return m.str(1); },
       [](const Assessment& a, const std::smatch& m) {
         const auto& md = As<sc::JBossServerMetadata>(a);
         EXPECT_EQ(md.Directory, "var/jboss/server" + m.str(2));
         std::smatch b;
         const std::string bind = md.Bind;
         // The bind address is the wildcard address with a port, and the port must fit in 16 bits.
         ASSERT_TRUE(std::regex_match(bind, b, std::regex("^0\\.0\\.0\\.0:(\\d+)$"))) << bind;
         EXPECT_LT(std::stoi(b.str(1)), 65536);
       },
       true},
      {"WebSphereAppServer", std::regex("^" + kVM + "-websphere$"),
       [](const std::smatch& m) { return m.str(1); },
       [](const Assessment& a, const std::smatch&) {
         const auto& md = As<sc::WebSphereAppServerMetadata>(a);
         EXPECT_EQ(md.InstallationPath, "/opt/ibm/wlp");
         ASSERT_TRUE(md.Version.has_value());
         EXPECT_TRUE(std::regex_match(md.Version->Original(),
                                      std::regex("^\\d\\.\\d\\.\\d{1,2}\\.\\d{1,2}$")))
             << md.Version->Original();
       },
       true},
  };

  // Indices per (parent, asset type), to check that they run from 0 without gaps.
  std::map<std::pair<std::string, std::string>, std::set<int>> children;
  for (const auto& [id, a] : all) {
    SCOPED_TRACE(id);
    const std::string type = a->Metadata->AssetType();
    const Assessment* parent = parentOf(id);
    // vCenters are roots: no parent, a UUID-shaped ID, a dotted host, and no scores or results.
    if (type == "VCenter") {
      const auto& vc = As<sc::VCMetadata>(*a);
      EXPECT_EQ(vc.ParentAssetID(), "");
      EXPECT_TRUE(std::regex_match(vc.UUID, uuid)) << vc.UUID;
      checkHost(vc.Host);
      EXPECT_TRUE(a->Scores.empty() && a->Results.empty());
      continue;
    }
    // Every asset other than a vCenter must name a parent that exists in the same map.
    EXPECT_NE(parent, nullptr) << "parent " << a->Metadata->ParentAssetID() << " is not there";
    if (parent == nullptr) continue;
    if (type == "ESX") {
      const auto& esx = As<sc::ESXMetadata>(*a);
      EXPECT_EQ(parent->Metadata->AssetType(), "VCenter");
      EXPECT_EQ(esx.MORef, id);
      checkHost(esx.Host);
      EXPECT_TRUE(a->Scores.empty() && a->Results.empty());
      continue;
    }
    if (type == "VM") {
      const auto& vm = As<sc::VMMetadata>(*a);
      // A VM's parent must be a vCenter, because this cast throws otherwise; the VM copies that
      // vCenter's UUID, host and version.
      const auto& vc = As<sc::VCMetadata>(*parent);
      EXPECT_EQ(vm.VSphere.MORef, id);
      EXPECT_EQ(vm.PlatformVMID, id);
      EXPECT_EQ(vm.Platform.String(), "VMware");
      EXPECT_EQ(vm.VSphere.VCUUID, vc.UUID);
      EXPECT_EQ(vm.VSphere.VCHost, vc.Host);
      EXPECT_EQ(vm.VSphere.VCVersion, vc.Version);
      bool hostOfVC = false;
      for (int j = 0; j < 2; ++j) {
        // substr(8) drops "vcenter-", so a parent "vcenter-2" is checked against hosts "esx-2-0"
        // and "esx-2-1"; the VM's ESX version must equal one of them.
        const std::string esxID = Sprintf("esx-%s-%d", vm.ParentAssetID().substr(8), j);
        if (all.contains(esxID) &&
            As<sc::ESXMetadata>(*all.at(esxID)).Version == vm.VSphere.ESXVersion) {
          hostOfVC = true;
        }
      }
      EXPECT_TRUE(hostOfVC) << "the ESX version is none of its vCenter's hosts'";
      // OS from a template, name from the OS name.
      const osVersions* tmpl = nullptr;
      // The template is found by OS name, and its family and version list then bound the VM's OS
      // fields.
      for (const osVersions& t : osTemplates()) {
        if (t.name == vm.OS.Name) tmpl = &t;
      }
      ASSERT_NE(tmpl, nullptr) << vm.OS.Name;
      EXPECT_EQ(vm.OS.Family, tmpl->family);
      EXPECT_TRUE(std::find(tmpl->versions.begin(), tmpl->versions.end(), vm.OS.Version) !=
                  tmpl->versions.end());
      std::smatch nm;
      ASSERT_TRUE(std::regex_match(vm.Name, nm, vmName)) << vm.Name;
      // The name prefix is the OS name lowercased, with spaces and slashes turned into
      // underscores: "A B/C" must give "a_b_c-" followed by four alphanumerics.
      std::string expected = vm.OS.Name;
      for (char& c : expected) {
        c = (c == ' ' || c == '/') ? '_' : static_cast<char>(std::tolower(c));
      }
      EXPECT_EQ(nm.str(1), expected);
      // The full path is optional; when present it is "/dc-N/vm", then any number of "/folder-N"
      // levels, then the VM name.
      if (!vm.VSphere.FullPath.empty()) {
        EXPECT_TRUE(std::regex_match(vm.VSphere.FullPath,
                                     std::regex("^/dc-\\d/vm(/folder-\\d)*/" + vm.Name + "$")))
            << vm.VSphere.FullPath;
      }
      // CPUs 1–9, RAM 1000–15999 MiB, storage from 50 GB up to but not including 2050 GB.
      EXPECT_GE(vm.Resources.CPUCount, 1);
      EXPECT_LE(vm.Resources.CPUCount, 9);
      EXPECT_GE(vm.Resources.RAMSizeMiB, 1000);
      EXPECT_LE(vm.Resources.RAMSizeMiB, 15999);
      EXPECT_GE(vm.Resources.TotalStorageBytes, 50000000000LL);
      EXPECT_LT(vm.Resources.TotalStorageBytes, 2050000000000LL);
      // Windows templates carry only the absent version, a VM of family Other never has guest
      // data, and a VM without guest data still has inventory data.
      if (vm.OS.Family.String() == "Windows") { EXPECT_FALSE(vm.OS.Version.has_value()); }
      if (vm.OS.Family.String() == "Other") { EXPECT_FALSE(vm.Collection.HasGuestData); }
      if (!vm.Collection.HasGuestData) { EXPECT_TRUE(vm.Collection.HasInventoryData); }
      if (vm.PowerState) {
        EXPECT_TRUE(vm.PowerState->String() == "on" || vm.PowerState->String() == "off");
      }
      EXPECT_FALSE(a->Results.empty());
    } else {
      // Any type outside the table is reported and skipped, so the per-type checks never run on
      // it.
      const App* app = nullptr;
      for (const App& x : apps) {
        if (type == x.type) app = &x;
      }
      EXPECT_NE(app, nullptr) << "unexpected asset type " << type;
      if (app == nullptr) continue;
      std::smatch m;
      EXPECT_TRUE(std::regex_match(id, m, app->id)) << id;
      if (m.empty()) continue;
      // The stored parent must equal the one rebuilt from the ID captures, which ties each child
      // to its server, site or VM.
      EXPECT_EQ(a->Metadata->ParentAssetID(), app->parent(m));
      app->fields(*a, m);
      // Windows guests carry only IIS assets, the others never do.
      const std::string vmID = assess::ParentVM(*a, all);
      ASSERT_FALSE(vmID.empty());
      const bool windows = As<sc::VMMetadata>(*all.at(vmID)).OS.Family.String() == "Windows";
      EXPECT_EQ(windows, type.starts_with("IIS")) << type << " on " << vmID;
      // Assets marked as not assessed, such as IIS sites and Tomcat servers, must carry neither
      // scores nor results.
      if (!app->assessed) { EXPECT_TRUE(a->Scores.empty() && a->Results.empty()); }
      std::smatch idx;
      // Only IDs ending in "-<digits>" count: "vm-3-tomcat-app-1-2" adds index 2 under parent
      // "vm-3-tomcat-server-1".
      if (type != "WordPressSite" && std::regex_search(id, idx, std::regex("-(\\d+)$"))) {
        children[{a->Metadata->ParentAssetID(), type}].insert(std::stoi(idx.str(1)));
      }
    }
    // Scores and results name the same journeys.
    std::set<std::string> scored, resulted;
    // A journey with a score must also have results, and the reverse, so report rows never lack
    // one of the two.
    for (const auto& s : a->Scores) scored.insert(s.Journey.String());
    for (const auto& [j, r] : a->Results) resulted.insert(j.String());
    EXPECT_EQ(scored, resulted);
  }
  // Caps on children of one type under one parent, e.g. at most five IIS sites per VM.
  const std::map<std::string, int> maxCount = {
      {"IISSite", 5},      {"IISApp", 2},       {"InstalledSoftware", 3}, {"TomcatServer", 4},
      {"TomcatApp", 3},    {"ApacheServer", 2}, {"ApacheVirtualHost", 3}, {"JBossServer", 3}};
  for (const auto& [key, idx] : children) {
    SCOPED_TRACE(key.first + " " + key.second);
    EXPECT_EQ(*idx.begin(), 0);
    EXPECT_EQ(*idx.rbegin(), static_cast<int>(idx.size()) - 1);
    if (maxCount.contains(key.second)) {
      EXPECT_LE(static_cast<int>(idx.size()), maxCount.at(key.second));
    }
  }
}

TEST_F(ExamplesTest, EveryAssetKeepsTheShape) {
  std::set<std::string> types;
  // 150 seeds over ten VMs each; the first failing seed ends the test so one fault does not repeat
  // 150 times.
  for (int64_t seed = 0; seed < 150; ++seed) {
    SCOPED_TRACE(Sprintf("seed %d", seed));
    Assessments all = MustGenerate(10, seed);
    CheckExample(all);
    for (const auto& [id, a] : all) types.insert(a->Metadata->AssetType());
    if (HasFailure()) return;
  }
  // Enough seeds to meet every asset type.
  EXPECT_EQ(types.size(), 13u);
}

// A matched NoFit rule in the journey's results.
bool HasMatchedNoFit(const assess::JourneyResults& jr) {
  for (const auto& [id, r] : jr) {
    // All.at throws for a rule missing from the catalogue, so every result ID must be a catalogue
    // rule.
    if (r.IsMatched && rules::All.at(id).Severity == assess::NoFit) return true;
  }
  return false;
}

TEST_F(ExamplesTest, RuleResults) {
  int linuxWithout = 0, linuxWith = 0;
  // The only error texts a result may carry: none, the random rule error, or the missing-data
  // error of the fixed no-guest-data outcomes.
  const std::set<std::string> texts = {"", "error processing rule",
                                       "Missing data for required feature"};
  for (int64_t seed = 0; seed < 60; ++seed) {
    Assessments all = MustGenerate(10, seed);
    for (const auto& [id, a] : all) {
      SCOPED_TRACE(Sprintf("seed %d %s", seed, id));
      // Every result is one the generator can draw.
      for (const auto& [j, jr] : a->Results) {
        for (const auto& [rule, r] : jr) {
          EXPECT_TRUE(texts.contains(r.Error)) << rule << ": " << r.Error;
          // An errored result is never matched and has no evidence; otherwise evidence runs "Rule
          // evidence #0", "#1", … up to five entries.
          if (!r.Error.empty()) { EXPECT_TRUE(r.Evidence.empty() && !r.IsMatched) << rule; }
          EXPECT_LE(r.Evidence.size(), 5u);
          for (size_t i = 0; i < r.Evidence.size(); ++i) {
            EXPECT_EQ(r.Evidence[i], Sprintf("Rule evidence #%d", i));
          }
        }
      }
      if (a->Metadata->AssetType() != "VM") continue;
      const auto& vm = As<sc::VMMetadata>(*a);
      // A key rule and its identical rules hold one result.
      std::map<rules::RuleID, RuleResult> flat;
      // Journeys are merged into one map; when a rule appears in several journeys, insert keeps
      // the first copy.
      for (const auto& [j, jr] : a->Results) flat.insert(jr.begin(), jr.end());
      // Each key rule and the rules listed as identical to it must hold equal results wherever
      // both were evaluated.
      for (const auto& [key, others] : identicalRules()) {
        for (const rules::RuleID& other : others) {
          if (flat.contains(key) && flat.contains(other)) {
            EXPECT_EQ(flat.at(key), flat.at(other)) << key << " / " << other;
          }
        }
      }
      if (vm.OS.Family.String() != "Linux") continue;
      const bool guest = vm.Collection.HasGuestData;
      (guest ? linuxWith : linuxWithout)++;
      // On Linux the FIT rules are fixed: matched exactly when the VM has no guest data, with no
      // error and no evidence.
      for (const char* fit : {"A1N-FIT-1", "A2L-FIT-1", "A3L-FIT-1"}) {
        ASSERT_TRUE(flat.contains(fit)) << fit;
        EXPECT_EQ(flat.at(fit), (RuleResult{!guest, "", {}})) << fit;
      }
      if (guest) continue;
      // Without guest data the APP-2 rules always report the missing-data error instead of a
      // random outcome.
      for (const char* app2 : {"A1L-APP-2", "A2L-APP-2", "A3L-APP-2"}) {
        ASSERT_TRUE(flat.contains(app2)) << app2;
        EXPECT_EQ(flat.at(app2), (RuleResult{false, "Missing data for required feature", {}}));
      }
      // The matched FIT rule makes the data insufficient, unless a NoFit rule matched too.
      for (const auto& s : a->Scores) {
        const std::string j = s.Journey.String();
        if (j != "A1" && j != "A2" && j != "A3") continue;
        // A matched NoFit rule outranks the matched FIT rule; without one, the score falls to
        // InsufficientData.
        EXPECT_EQ(s.Fit, HasMatchedNoFit(a->Results.at(s.Journey)) ? assess::NoFit
                                                                   : assess::InsufficientData)
            << j;
      }
    }
  }
  // Both counters must be positive, which shows the 60 seeds reach Linux VMs with and without
  // guest data, so neither branch above goes untested.
  EXPECT_GT(linuxWith, 0);
  EXPECT_GT(linuxWithout, 0);
}

TEST_F(ExamplesTest, JourneysRestrictTheRules) {
  for (int64_t seed = 0; seed < 30; ++seed) {
    // Restricting to journey "C2" leaves VMs with one result set and one score, both for C2, and
    // leaves every other asset with none.
    Assessments all = MustGenerate(10, seed, {"C2"});
    for (const auto& [id, a] : all) {
      SCOPED_TRACE(Sprintf("seed %d %s", seed, id));
      if (a->Metadata->AssetType() == "VM") {
        ASSERT_EQ(a->Results.size(), 1u);
        EXPECT_EQ(a->Results.begin()->first.String(), "C2");
        ASSERT_EQ(a->Scores.size(), 1u);
        EXPECT_EQ(a->Scores[0].Journey.String(), "C2");
      } else {
        EXPECT_TRUE(a->Results.empty());
        EXPECT_TRUE(a->Scores.empty());
      }
    }
    CheckExample(all);
    if (HasFailure()) return;
  }
}

TEST_F(ExamplesTest, EvaluationErrorEndsTheGeneration) {
  // Fails the `failAt`-th rule evaluation of the run.
  struct Case {
    const char* name;
    int failAt;
  };
  for (const Case& c : {Case{"first evaluation", 1}, Case{"a later VM", 400}}) {
    SCOPED_TRACE(c.name);
    // The counter sits in a shared_ptr so every copy of the wrapped function, however many the
    // engine makes, counts on the same total.
    auto calls = std::make_shared<std::atomic<int>>(0);
    EvalWrapper wrap = [calls, c](assess::RuleEvaluationFunc fn) {
      return [calls, c, fn](const Context& ctx, const rules::RuleID& id,
                            const features::FeatureGetter& fg) -> Result<RuleResult> {
        // failAt 1 fails the very first evaluation; 400 lets many pass before one fails mid-run;
        // either way the whole call must fail.
        if (++*calls == c.failAt) return Errorf("evaluating %s: store went away", id);
        return fn(ctx, id, fg);
      };
    };
    auto got = generateRandomExampleWith(Background(), 10, 7, {}, wrap);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().ends_with(": store went away")) << got.error().Message();

    *calls = 0;
    const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    RandomExample ex = GenerateRandomExampleWith(Background(), 10, {}, wrap);
    const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_FALSE(ex.Assessments.has_value());
    // Even on failure the seed is returned, and it must be a nanosecond clock reading taken
    // between the two samples.
    EXPECT_GE(ex.Seed, before);
    EXPECT_LE(ex.Seed, after);
  }
}

TEST_F(ExamplesTest, JourneyOfOnlyErrorsHasInsufficientData) {
  // Every drawn result an error (rules without an evaluator still skipped).
  EvalWrapper allErrors = [](assess::RuleEvaluationFunc fn) {
    return [fn](const Context& ctx, const rules::RuleID& id,
                const features::FeatureGetter& fg) -> Result<RuleResult> {
      // The real evaluator runs first, so its own errors still pass through; every result it does
      // return becomes "error processing rule".
      auto r = fn(ctx, id, fg);
      if (!r) return r;
      return RuleResult{false, "error processing rule", {}};
    };
  };
  auto got = generateRandomExampleWith(Background(), 10, 3, {}, allErrors);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  size_t scores = 0;
  for (const auto& [id, a] : *got) {
    for (const auto& s : a->Scores) {
      // A journey whose results are all errors must score InsufficientData, and at least one score
      // must exist so the check is not empty.
      EXPECT_EQ(s.Fit, assess::InsufficientData) << id << " " << s.Journey.String();
      ++scores;
    }
  }
  EXPECT_GT(scores, 0u);
}

TEST_F(ExamplesTest, SeedFromTheClock) {
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  RandomExample ex = GenerateRandomExample(Background(), 10, {});
  ASSERT_TRUE(ex.Assessments.has_value());
  EXPECT_GE(ex.Seed, before);
  EXPECT_EQ(IDsOfType(*ex.Assessments, "VM").size(), 10u);
  CheckExample(*ex.Assessments);
}

// Four threads share the generator tables; each run of ten VMs adds to one atomic counter.
TEST_F(ExamplesTest, ConcurrentGenerations) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 15;
  std::atomic<int> vms{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &vms] {
      for (int i = 0; i < kRuns; ++i) {
        // Odd runs use an explicit seed, even runs the clock seed; a failed run adds nothing, so
        // any failure leaves the total below 600.
        auto got = i % 2 ? generateRandomExample(Background(), 10, t * 1000 + i, {})
                         : GenerateRandomExample(Background(), 10, {}).Assessments;
        if (!got) continue;
        vms += static_cast<int>(IDsOfType(*got, "VM").size());
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads × 15 runs × 10 VMs = 600.
  EXPECT_EQ(vms.load(), kThreads * kRuns * 10);
}

TEST_F(ExamplesTest, Tables) {
  ASSERT_EQ(osTemplates().size(), 14u);
  for (const osVersions& t : osTemplates()) {
    ASSERT_FALSE(t.versions.empty()) << t.name;
    // Each template starts with the absent version, and Windows templates have nothing else,
    // matching the Windows check in CheckExample.
    EXPECT_FALSE(t.versions[0].has_value()) << t.name;
    if (t.family.String() == "Windows") { EXPECT_EQ(t.versions.size(), 1u) << t.name; }
  }
  ASSERT_EQ(vsphereVersions().size(), 8u);
  EXPECT_FALSE(vsphereVersions()[0].has_value());
  EXPECT_EQ(identicalRules().size(), 20u);
  // Every rule the tables name is in the catalogue.
  for (const auto& [key, others] : identicalRules()) {
    // Every rule the tables name must exist in the catalogue, else lookups such as
    // HasMatchedNoFit's would throw.
    EXPECT_TRUE(rules::All.contains(key)) << key;
    for (const auto& o : others) EXPECT_TRUE(rules::All.contains(o)) << o;
  }
  for (const auto& [id, o] : noGuestDataRules()) EXPECT_TRUE(rules::All.contains(id)) << id;

  const std::string_view texts[] = {"14.04", "8.2021"};
  auto v = mustVersions(texts);
  // Two texts give three entries because the absent version comes first; "14.04" parses as 14.4.0,
  // and a missing patch becomes 0.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_FALSE(v[0].has_value());
  EXPECT_EQ(v[1]->String(), "14.4.0");
  EXPECT_EQ(v[2]->String(), "8.2021.0");
}

TEST_F(ExamplesTest, BadVersionTextStopsTheProgram) {
  // The threadsafe style re-runs the test binary for the death test, so the other threads started
  // in this suite do not affect the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string_view texts[] = {"6.5", "six"};
  // A text that fails to parse must end the process with exit code 2 and name the bad text on
  // stderr.
  EXPECT_EXIT(mustVersions(texts), ::testing::ExitedWithCode(2), "invalid example version \"six\"");
}

}  // namespace
}  // namespace kavet::examples
