/*
 * Builds the assessment section of the day1 HTML report from the assessments and the rule map, and
 * writes its parts as JSON. newSection sums vCPUs, memory and storage over the VM assessments,
 * then calls newAssets. newAssets turns every assessment into an Asset, hangs components under
 * their parents by ID and returns the VMs, in ID order, as the roots of that tree. New adds all
 * per-asset rule results at once. NewWithoutRuleResults only runs checkRuleResults, so the same
 * errors surface early, and WriteRuleResults later streams those results into a buffer, calling
 * flush whenever the buffer reaches a chunk size. The set of containerize journey codes is built
 * once and shared by all later calls.
 */
#include "reports/html/day1/assessment/assessment.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/format.h"
#include "sorvicontracts/metadata.h"

namespace kavet::day1::assessment {
namespace {

namespace sc = sorvicontracts;

constexpr int64_t kGiB = int64_t(1) << 30;

// The codes of the catalogue's containerize journeys, built on first use (after the journey
// codes exist); a containerize journey without a code ends the program.
const std::set<common::JourneyCode>& containerizeJourneyCodes() {
  // A function-local static, so the set is built once, on the first call, and C++11 makes that
  // initialisation thread-safe. The lambda has no error path, so a journey whose code fails prints
  // the message and aborts.
  static const std::set<common::JourneyCode> codes = [] {
    std::set<common::JourneyCode> out;
    for (const rules::Journey& j : rules::ContainerizeJourneys) {
      auto code = common::Code(j);
      if (!code) {
        std::fprintf(stderr, "%s\n", code.error().Message().c_str());
        std::abort();
      }
      out.insert(*code);
    }
    return out;
  }();
  return codes;
}

// The component label of an asset ("Tomcat", "IIS", ...); "" for none.
class appComponentsVisitor final : public sc::MetadataVisitor {
 public:
  // Left empty by the VM, ESX and vCenter visits, so those assets add no label. InstalledSoftware
  // uses its own Name, which may be empty and is then skipped too.
  std::string label;
  void VisitApacheServer(const sc::ApacheServerMetadata&) override { label = "Apache"; }
  void VisitApacheVirtualHost(const sc::ApacheVirtualHostMetadata&) override { label = "Apache"; }
  void VisitESX(const sc::ESXMetadata&) override {}
  void VisitIISApp(const sc::IISAppMetadata&) override { label = "IIS"; }
  void VisitIISSite(const sc::IISSiteMetadata&) override { label = "IIS"; }
  void VisitInstalledSoftware(const sc::InstalledSoftwareMetadata& m) override { label = m.Name; }
  void VisitJBossApp(const sc::JBossAppMetadata&) override { label = "JBoss"; }
  void VisitJBossServer(const sc::JBossServerMetadata&) override { label = "JBoss"; }
  void VisitTomcatApp(const sc::TomcatAppMetadata&) override { label = "Tomcat"; }
  void VisitTomcatServer(const sc::TomcatServerMetadata&) override { label = "Tomcat"; }
  void VisitVCenter(const sc::VCMetadata&) override {}
  void VisitVM(const sc::VMMetadata&) override {}
  void VisitWebSphereAppServer(const sc::WebSphereAppServerMetadata&) override {
    label = "WebSphere";
  }
  void VisitWordPressSite(const sc::WordPressSiteMetadata&) override { label = "WordPress"; }
};

// Copies the resource figures as they are, except storage, which goes from bytes to whole GiB by
// integer division: 1.5 GiB gives 1 and anything under 1 GiB gives 0. Power state, OS family and
// platform are matched as exact, case-sensitive strings; any other value leaves that field unset,
// so "linux" gets no OSType. Only the first two platforms get a name: the vCenter host, or the AWS
// account and region.
VMAttributes vmAttributes(const sc::VMMetadata& m) {
  VMAttributes a;
  a.CPU = m.Resources.CPUCount;
  a.MemoryMiB = m.Resources.RAMSizeMiB;
  a.StorageGiB = m.Resources.TotalStorageBytes / kGiB;
  if (m.Collection.HasInventoryData) a.Collections.push_back(encoding::CollectionType::Inventory);
  if (m.Collection.HasGuestData) a.Collections.push_back(encoding::CollectionType::Guest);
  if (m.PowerState) {
    if (m.PowerState->String() == "on") a.PowerState = encoding::PowerState::On;
    if (m.PowerState->String() == "off") a.PowerState = encoding::PowerState::Off;
  }
  const std::string& family = m.OS.Family.String();
  if (family == "Linux") a.OSType = encoding::OSType::Linux;
  if (family == "Windows") a.OSType = encoding::OSType::Windows;
  if (family == "Other") a.OSType = encoding::OSType::Other;
  a.OS = m.OS.Name;
  const std::string& platform = m.Platform.String();
  if (platform == "VMware") {
    a.PlatformType = encoding::PlatformType::VSphere;
    a.PlatformName = m.VSphere.VCHost;
  } else if (platform == "AWS") {
    a.PlatformType = encoding::PlatformType::AWS;
    a.PlatformName = Sprintf("accountID = %s, region = %s", m.AWS.AccountID, m.AWS.Region);
  } else if (platform == "Velmora Cloud") {
    a.PlatformType = encoding::PlatformType::VCLP;
  }
  return a;
}

template <class M>
std::optional<AppComponentAttributes> versioned(const M& m, bool running) {
  if (!m.Version) return std::nullopt;
  AppComponentAttributes a;
  if (running) a.Running = true;
  a.Version = m.Version;
  return a;
}

// Each visit fills at most one of out.VM or out.App. Assets whose visit is empty keep both unset,
// and EncodeJSON writes them as {}.
class attributesVisitor final : public sc::MetadataVisitor {
 public:
  Attributes out;
  void VisitApacheServer(const sc::ApacheServerMetadata& m) override {
    out.App = versioned(m, false);
  }
  void VisitApacheVirtualHost(const sc::ApacheVirtualHostMetadata&) override {}
  void VisitESX(const sc::ESXMetadata&) override {}
  void VisitIISApp(const sc::IISAppMetadata&) override {}
  void VisitIISSite(const sc::IISSiteMetadata&) override {}
  // Unlike the server visits, this always sets App, whatever the Version, with Running copied as
  // given.
  void VisitInstalledSoftware(const sc::InstalledSoftwareMetadata& m) override {
    AppComponentAttributes a;
    a.Path = m.InstallPath;
    a.Running = m.IsRunning;
    a.Version = m.Version;
    out.App = std::move(a);
  }
  void VisitJBossApp(const sc::JBossAppMetadata&) override {}
  void VisitJBossServer(const sc::JBossServerMetadata& m) override {
    out.App = versioned(m, true);
  }
  void VisitTomcatApp(const sc::TomcatAppMetadata&) override {}
  void VisitTomcatServer(const sc::TomcatServerMetadata& m) override {
    out.App = versioned(m, true);
  }
  void VisitVCenter(const sc::VCMetadata&) override {}
  void VisitVM(const sc::VMMetadata& m) override { out.VM = vmAttributes(m); }
  void VisitWebSphereAppServer(const sc::WebSphereAppServerMetadata& m) override {
    out.App = versioned(m, false);
  }
  void VisitWordPressSite(const sc::WordPressSiteMetadata& m) override {
    out.App = versioned(m, false);
  }
};

// Keeps only passing scores and orders them by journey rank, highest first; stable_sort keeps the
// score order among equal ranks. The first journey whose code cannot be made fails the whole
// asset.
Result<std::vector<common::JourneyCode>> newFitJourneys(const assess::Assessment& a) {
  std::vector<std::pair<common::JourneyCode, int>> fit;
  for (const assess::JourneyScore& s : a.Scores) {
    if (!assess::IsFit(s.Fit)) continue;
    auto code = common::Code(s.Journey);
    if (!code) return code.error();
    fit.emplace_back(*code, s.Journey.Rank());
  }
  std::stable_sort(fit.begin(), fit.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  std::vector<common::JourneyCode> out;
  out.reserve(fit.size());
  for (const auto& [code, rank] : fit) out.push_back(code);
  return out;
}

// Components record their parent ID and VMs never do, so a VM is never attached as a child in
// newAssets. Metadata must be non-null, as it is dereferenced for the type, name and attributes.
Result<std::shared_ptr<Asset>> newAsset(const std::string& id, const assess::Assessment& a) {
  auto asset = std::make_shared<Asset>();
  asset->ID = id;
  auto fit = newFitJourneys(a);
  if (!fit) return fit.error();
  asset->FitJourneys = std::move(*fit);
  asset->AssetType = a.Metadata->AssetType();
  if (asset->AssetType != "VM") asset->ParentAssetID = a.Metadata->ParentAssetID();
  asset->Name = a.Metadata->DisplayName();
  attributesVisitor v;
  a.Metadata->Accept(v);
  asset->Attributes = std::move(v.out);
  return asset;
}

void sortByID(Assets& assets) {
  std::sort(assets.begin(), assets.end(), [](const auto& x, const auto& y) { return x->ID < y->ID; });
}

// Visits every descendant of `a`, depth first.
template <class F>
void forEachDescendant(const Asset& a, const F& f) {
  for (const auto& c : a.Children) {
    f(*c);
    forEachDescendant(*c, f);
  }
}

Result<Assets> newAssets(const assess::Assessments& assessments) {
  // Every asset is built before any link is made, so a parent is found wherever it sits in the
  // map.
  std::map<std::string, std::shared_ptr<Asset>> built;
  std::map<std::string, const sc::Metadata*> metadata;
  for (const auto& [id, a] : assessments) {
    auto asset = newAsset(id, *a);
    if (!asset) return asset.error();
    built.emplace(id, std::move(*asset));
    metadata.emplace(id, a->Metadata.get());
  }
  for (auto& [id, asset] : built) {
    if (asset->ParentAssetID.empty()) continue;
    // A component whose parent ID is absent is linked nowhere and, not being a VM, leaves the
    // tree. A component naming itself is skipped so it cannot be its own child.
    auto parent = built.find(asset->ParentAssetID);
    if (parent != built.end() && parent->second != asset) parent->second->Children.push_back(asset);
  }
  Assets vms;
  for (auto& [id, asset] : built) {
    // Sorting every children list by ID fixes the order of the tree and of the JSON written from
    // it.
    sortByID(asset->Children);
    if (asset->AssetType == "VM") vms.push_back(asset);
  }
  const std::set<common::JourneyCode>& containerize = containerizeJourneyCodes();
  const auto anyContainerize = [&](const Asset& a) {
    return std::any_of(a.FitJourneys.begin(), a.FitJourneys.end(),
                       [&](common::JourneyCode c) { return containerize.contains(c); });
  };
  // `built` is keyed by ID, so vms is already in ID order.
  for (auto& vm : vms) {
    if (!vm->Attributes.VM) continue;  // a VM asset type without a VM record
    VMAttributes& attrs = *vm->Attributes.VM;
    std::set<std::string> labels;
    bool componentContainerizable = false;
    int64_t count = 0;
    // Walks the whole subtree, so the count and labels include components of components. Labels
    // collapse in a sorted set: a Tomcat server and its application give one "Tomcat".
    forEachDescendant(*vm, [&](const Asset& d) {
      ++count;
      appComponentsVisitor v;
      // Every descendant came from the assessments, so its metadata entry exists.
      metadata.at(d.ID)->Accept(v);
      if (!v.label.empty()) labels.insert(std::move(v.label));
      if (anyContainerize(d)) componentContainerizable = true;
    });
    attrs.AppComponents.assign(labels.begin(), labels.end());
    // Only the VM's own journeys make it shiftable, when any passing one is not a containerize
    // journey. A descendant's passing containerize journey can still make the VM containerizable.
    attrs.Shiftable = std::any_of(vm->FitJourneys.begin(), vm->FitJourneys.end(),
                                  [&](common::JourneyCode c) { return !containerize.contains(c); });
    attrs.Containerizable = anyContainerize(*vm) || componentContainerizable;
    attrs.AppComponentsCount = count;
  }
  return vms;
}

Result<JourneyRuleResults> newJourneyRuleResults(const assess::Assessment& a,
                                                 const rules::Journey& journey,
                                                 const assess::JourneyResults& results,
                                                 const rules::Map& ruleMap) {
  JourneyRuleResults out;
  // Results that neither matched nor errored are skipped, so they are never checked against the
  // rule map. An error wins over a match: the rule is listed with NoInformation and the error text
  // as evidence. A match gets a fit score from the rule's severity.
  for (const auto& [id, r] : results) {
    if (!r.IsMatched && r.Error.empty()) continue;
    auto rule = ruleMap.find(id);
    if (rule == ruleMap.end()) return Errorf("undefined rule ID: %q", id);
    if (!r.Error.empty()) {
      out.Results.push_back(RuleResult{id, NoInformation, {r.Error}});
    } else {
      out.Results.push_back(RuleResult{id, ruleFitScore(rule->second.Severity), r.Evidence});
    }
  }
  sortByRuleIDs(out.Results);
  const auto score = std::find_if(a.Scores.begin(), a.Scores.end(),
                                  [&](const assess::JourneyScore& s) { return s.Journey == journey; });
  // The journey must have a score in the assessment even when no result is kept.
  if (score == a.Scores.end()) {
    return Errorf("missing score in assessment for journey: %s", journey.String());
  }
  out.FitScore = score->Fit;
  return out;
}

// The asset's entry of "ruleResults"; empty when it has no journey.
Result<JourneysRuleResults> newJourneysRuleResults(const assess::Assessment& a,
                                                   const rules::Map& ruleMap) {
  JourneysRuleResults journeys;
  for (const auto& [journey, results] : a.Results) {
    // The results are built before the journey's code is made, so an undefined rule or a missing
    // score is reported first.
    auto jr = newJourneyRuleResults(a, journey, results, ruleMap);
    if (!jr) return jr.error();
    auto code = common::Code(journey);
    if (!code) return code.error();
    journeys.emplace(*code, std::move(*jr));
  }
  return journeys;
}

Result<RuleResults> newRuleResults(const assess::Assessments& assessments,
                                   const rules::Map& ruleMap) {
  RuleResults out;
  for (const auto& [id, a] : assessments) {
    auto journeys = newJourneysRuleResults(*a, ruleMap);
    if (!journeys) return journeys.error();
    // Assets with no journey results get no entry.
    if (!journeys->empty()) out.emplace(id, std::move(*journeys));
  }
  return out;
}

// The first error newRuleResults would meet, found without building the results.
Status checkRuleResults(const assess::Assessments& assessments, const rules::Map& ruleMap) {
  for (const auto& [id, a] : assessments) {
    for (const auto& [journey, results] : a->Results) {
      for (const auto& [ruleID, r] : results) {
        if ((r.IsMatched || !r.Error.empty()) && !ruleMap.contains(ruleID)) {
          return Errorf("undefined rule ID: %q", ruleID);
        }
      }
      const bool scored = std::any_of(a->Scores.begin(), a->Scores.end(),
                                      [&](const assess::JourneyScore& s) { return s.Journey == journey; });
      if (!scored) return Errorf("missing score in assessment for journey: %s", journey.String());
      if (auto code = common::Code(journey); !code) return code.error();
    }
  }
  return Ok();
}

// The integer value of the text, Go's strconv.Atoi with failures as 0.
int64_t remainderValue(std::string_view s) {
  // "+42" gives 42 and "-7" gives -7. "", "+", "7b" and values beyond int64 all give 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

template <class T>
void put(JsonWriter& w, std::string_view key, const T& v) {
  w.Key(key);
  w.Value(v);
}

// The omission rules: optional members only when present, texts, lists, counts and flags only
// when not empty, zero or false.
void writeVM(JsonWriter& w, const VMAttributes& a) {
  // cpu, memoryMiB, storageGiB and collections are always written, zero or empty included. The
  // enums are written as their integer values.
  put(w, "cpu", a.CPU);
  put(w, "memoryMiB", a.MemoryMiB);
  put(w, "storageGiB", a.StorageGiB);
  put(w, "collections", a.Collections);
  if (a.PowerState) put(w, "state", int64_t(*a.PowerState));
  if (a.PlatformType) put(w, "platformType", int64_t(*a.PlatformType));
  if (!a.PlatformName.empty()) put(w, "platformName", a.PlatformName);
  if (a.OSType) put(w, "osType", int64_t(*a.OSType));
  if (!a.OS.empty()) put(w, "os", a.OS);
  if (!a.AppComponents.empty()) put(w, "appComponents", a.AppComponents);
  if (a.AppComponentsCount != 0) put(w, "componentsCount", a.AppComponentsCount);
  if (a.Shiftable) put(w, "shiftable", true);
  if (a.Containerizable) put(w, "containerizable", true);
}

void writeApp(JsonWriter& w, const AppComponentAttributes& a) {
  if (!a.Path.empty()) put(w, "path", a.Path);
  // A Running that holds false is still written, as false.
  if (a.Running) put(w, "running", *a.Running);
  if (a.Version) put(w, "vrsn", a.Version->String());
}

}  // namespace

void EncodeJSON(JsonWriter& w, const Attributes& a) {
  w.BeginObject();
  // Only the parts that are present are written, so an asset with neither gives {}.
  if (a.VM) writeVM(w, *a.VM);
  if (a.App) writeApp(w, *a.App);
  w.EndObject();
}

void EncodeJSON(JsonWriter& w, const Asset& a) {
  w.BeginObject();
  put(w, "id", a.ID);
  put(w, "name", a.Name);
  put(w, "assetType", a.AssetType);
  if (!a.FitJourneys.empty()) put(w, "fitJourneys", a.FitJourneys);
  if (!a.ParentAssetID.empty()) put(w, "parentAssetID", a.ParentAssetID);
  w.Key("attributes");
  EncodeJSON(w, a.Attributes);
  // Children are written recursively, depth first, in the ID order newAssets gave them. The key is
  // left out when there are none.
  if (!a.Children.empty()) {
    w.Key("children");
    w.BeginArray();
    for (const auto& c : a.Children) EncodeJSON(w, *c);
    w.EndArray();
  }
  w.EndObject();
}

Status DecodeJSON(JsonReader&, Attributes&) {
  // Decoding is always refused; these types are only written.
  return Errorf("json: the report's attributes are write-only");
}
Status DecodeJSON(JsonReader&, Asset&) { return Errorf("json: the report's assets are write-only"); }

// Building the set here makes a journey without a code abort at registration rather than during
// the first report.
void Register() { containerizeJourneyCodes(); }

void sortByRuleIDs(std::vector<RuleResult>& results) {
  // Compares the first eight characters as text and the rest as a number, so C1N-HRD-2 sorts
  // before C1N-HRD-10, the reverse of plain string order. A tail that is not a number, or an ID of
  // eight characters or fewer, counts as 0, and stable_sort keeps the input order among such ties.
  std::stable_sort(results.begin(), results.end(), [](const RuleResult& x, const RuleResult& y) {
    const std::string_view a = x.RuleID, b = y.RuleID;
    const std::string_view ah = a.substr(0, 8), bh = b.substr(0, 8);
    if (ah != bh) return ah < bh;
    return remainderValue(a.substr(ah.size())) < remainderValue(b.substr(bh.size()));
  });
}

namespace {

Result<Assessment> newSection(const assess::Assessments& assessments) {
  Assessment out;
  uint32_t cpu = 0, mem = 0;  // 32-bit sums wrap as the stored 32-bit values do
  // Storage is summed in bytes and converted once: VMs of less than a GiB each still add up.
  int64_t storageBytes = 0;
  for (const auto& [id, a] : assessments) {
    // Only VM metadata counts toward the summary; components add nothing.
    const auto* vm = dynamic_cast<const sc::VMMetadata*>(a->Metadata.get());
    if (vm == nullptr) continue;
    ++out.Summary.VMs;
    cpu += uint32_t(vm->Resources.CPUCount);
    mem += uint32_t(vm->Resources.RAMSizeMiB);
    storageBytes += vm->Resources.TotalStorageBytes;
  }
  // Two VMs of 1.5 GiB give 3 GiB here, where summing vmAttributes' per-VM values would give 2.
  out.Summary.StorageGiB = storageBytes / kGiB;
  out.Summary.CPU = int32_t(cpu);
  out.Summary.MemoryMiB = int32_t(mem);
  auto assets = newAssets(assessments);
  if (!assets) return assets.error();
  out.Assets = std::move(*assets);
  return out;
}

}  // namespace

Result<Assessment> New(const assess::Assessments& assessments, const rules::Map& ruleMap) {
  // Section errors come first; rule results are built only after the assets.
  auto out = newSection(assessments);
  if (!out) return out;
  auto results = newRuleResults(assessments, ruleMap);
  if (!results) return results.error();
  out->RuleResults = std::move(*results);
  return out;
}

Result<Assessment> NewWithoutRuleResults(const assess::Assessments& assessments,
                                         const rules::Map& ruleMap) {
  auto out = newSection(assessments);
  if (!out) return out;
  // Rule results are validated, not built, so WriteRuleResults can produce them later from the
  // same input.
  if (Status st = checkRuleResults(assessments, ruleMap); !st) return st.error();
  return out;
}

Status WriteRuleResults(const assess::Assessments& assessments, const rules::Map& ruleMap,
                        std::string& buf, const std::function<Status()>& flush,
                        size_t chunk) {
  // The opening brace goes into buf before any check. On error buf holds a partial object, and the
  // closing brace is never written.
  buf.push_back('{');
  JsonWriter w;
  bool first = true;
  for (const auto& [id, a] : assessments) {
    auto journeys = newJourneysRuleResults(*a, ruleMap);
    if (!journeys) return journeys.error();
    if (journeys->empty()) continue;
    // One writer is reused for every asset; Clear drops the previous entry, so View holds only
    // this key and value.
    w.Clear();
    w.Key(id);
    w.Value(*journeys);
    if (w.Failed()) return Errorf("marshalling report data: %v", w.Err());
    // The comma goes before each entry except the first written, so skipped assets leave no stray
    // comma.
    if (!first) buf.push_back(',');
    first = false;
    buf.append(w.View());
    // flush is called whenever buf has reached chunk after an entry, in the assessments' iteration
    // order. Whatever follows the last flush, the closing brace included, stays in buf when this
    // returns.
    if (buf.size() >= chunk) {
      if (Status st = flush(); !st) return st;
    }
  }
  buf.push_back('}');
  return Ok();
}

}  // namespace kavet::day1::assessment
