/*
 * Builds the summary report's data object and writes it into the built-in page. Assessments are
 * first grouped into one entry per VM, with the apps found under it and the union of every journey
 * they pass. The analysis scope is chosen from the journeys that were referenced. The summary, the
 * per-journey migrations, the containerisation counts and, except for the containers scope, two
 * costed strategies are all built from those VM entries. The two start-up tables are only read.
 */
#include "reports/html/day0/day0.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

#include "base/embed.h"
#include "base/format.h"
#include "reports/html/common/page.h"
#include "sorvicontracts/metadata.h"

namespace kavet::day0::page {
extern const kavet::embed::File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace kavet::day0::page

namespace kavet::day0 {

// Multiplier on the base monthly cost per target; "wyn" at 0 makes its costs zero. Every target
// named in the strategy table must have an entry here, or costing fails.
std::map<rules::JourneyTarget, float> targetFactors = {
    {"hvx", 1.0f},
    {"selk", 1.4f},
    {"wyn", 0.0f},
    {"containerize", 0.8f},
};

// The containers scope has no entry; generateReportData skips strategies for that scope, so the
// lookup never fails there.
std::map<rules::TargetPlatform, strategyTargets> targetPlatformToStrategyTargets = {
    {"wyn", {{"wyn"}, {"containerize", "wyn"}}},
    {"vclp", {{"selk", "hvx"}, {"containerize", "hvx"}}},
    {"all", {{"selk", "hvx"}, {"containerize", "hvx"}}},
};

void EncodeJSON(JsonWriter& w, const migrationBlockers& b) {
  w.BeginArray();
  for (const migrationBlocker& x : b) w.Value(x);
  w.EndArray();
}

Status DecodeJSON(JsonReader& r, migrationBlockers& b) {
  std::vector<migrationBlocker> v;
  Status st = r.Read(v);
  // Whatever was read is moved in even when Read fails, and its status is returned.
  b.assign(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  return st;
}

namespace {

constexpr std::string_view kNone = "none";

// vm, meta and the descendants point into the assessments map, so they are valid only while that
// map is alive and unchanged.
struct vmAssessment {
  const assess::Assessment* vm = nullptr;
  const sorvicontracts::VMMetadata* meta = nullptr;  // vm's metadata
  std::vector<const assess::Assessment*> descendants;
  std::set<rules::Journey> passingJourneys;
};

bool contains(const rules::Journeys& list, const rules::Journey& j) {
  return std::find(list.begin(), list.end(), j) != list.end();
}

bool anyIn(const rules::Journeys& list, const std::set<rules::Journey>& passing) {
  return std::any_of(list.begin(), list.end(),
                     [&](const rules::Journey& j) { return passing.contains(j); });
}

// Go's int32 arithmetic wraps; so does this.
int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Truncation toward zero; out of range (and NaN) gives the lowest value, as the machine's
// conversion does.
int64_t truncate(float f) {
  // NaN fails both comparisons and falls to the lowest value, like an out-of-range float; the
  // bounds lie just inside the int64 range.
  if (!(f > -9.223372e18f && f < 9.223372e18f)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

const sorvicontracts::VMMetadata& vmOf(const vmAssessment& v) { return *v.meta; }

void addVMResources(resources& r, const sorvicontracts::VMMetadata& vm) {
  r.CPUs = add32(r.CPUs, vm.Resources.CPUCount);
  r.MemoryMiB += vm.Resources.RAMSizeMiB;
  r.StorageBytes += vm.Resources.TotalStorageBytes;
  // Recomputed from the running sums: three 512 MiB VMs give 1536 MiB and so 1 GiB, not three
  // truncated zeros.
  r.MemoryGiB = static_cast<int32_t>(r.MemoryMiB / 1024);
  r.StorageGiB = r.StorageBytes / (int64_t(1) << 30);
}

const assess::JourneyScore* firstScore(const assess::Assessment& a, const rules::Journey& j) {
  for (const assess::JourneyScore& s : a.Scores) {
    // Only the first score for a journey counts; later duplicates are ignored.
    if (s.Journey == j) return &s;
  }
  return nullptr;
}

bool passes(const assess::Assessment& a, const rules::Journey& j) {
  const assess::JourneyScore* s = firstScore(a, j);
  return s != nullptr && assess::IsFit(s->Fit);
}

bool isType(const assess::Assessment& a, std::string_view type) {
  return a.Metadata && a.Metadata->AssetType() == type;
}

std::vector<vmAssessment> makeVMAssessments(const assess::Assessments& assessments) {
  std::map<sorvicontracts::AssetID, vmAssessment> byID;
  // The map is keyed by asset ID, so the output vector comes out in ID order whatever the input
  // order.
  for (const auto& [id, a] : assessments) {
    if (!a || !a->Metadata) continue;
    if (isType(*a, "VM")) {
      const auto* meta = dynamic_cast<const sorvicontracts::VMMetadata*>(a->Metadata.get());
      if (meta != nullptr) {
        vmAssessment& v = byID[id];
        v.vm = a.get();
        v.meta = meta;
      }
      // A VM-typed asset whose metadata is not VMMetadata is dropped, and is not treated as a
      // descendant either.
      continue;
    }
    sorvicontracts::AssetID parent = assess::ParentVM(*a, assessments);
    if (!parent.empty()) byID[parent].descendants.push_back(a.get());
  }
  std::vector<vmAssessment> out;
  out.reserve(byID.size());
  for (auto& [id, v] : byID) {
    // Entries created only by descendants, whose parent is not a usable VM, are dropped here.
    if (v.vm == nullptr) continue;
    auto addPassing = [&](const assess::Assessment& a) {
      for (const assess::JourneyScore& s : a.Scores) {
        if (assess::IsFit(s.Fit)) v.passingJourneys.insert(s.Journey);
      }
    };
    addPassing(*v.vm);
    for (const assess::Assessment* d : v.descendants) addPassing(*d);
    out.push_back(std::move(v));
  }
  return out;
}

Result<rules::TargetPlatform> journeysTargetPlatform(const assess::Assessments& assessments) {
  bool shift = false, onPrem = false, containers = false;
  for (const rules::Journey& j : utils::GetAllReferencedJourneys(assessments)) {
    shift = shift || contains(rules::ShiftVCLPVMJourneys, j);
    onPrem = onPrem || contains(rules::ShiftWYNVMJourneys, j);
    containers = containers || contains(rules::ContainerizeJourneys, j);
  }
  // Shift and on-premises together give "all"; "containers" is chosen only when neither was
  // referenced.
  if (shift && onPrem) return rules::TargetPlatform("all");
  if (shift) return rules::TargetPlatform("vclp");
  if (onPrem) return rules::TargetPlatform("wyn");
  if (containers) return rules::TargetPlatform("containers");
  return Errorf("assessments missing required journeys");
}

reportSummary generateSummary(const std::vector<vmAssessment>& vms,
                              const rules::TargetPlatform& scope) {
  reportSummary s;
  s.TotalVMs = static_cast<int64_t>(vms.size());
  // Every scope except "wyn", including "containers", measures low effort against the VCLP shift
  // journeys.
  const rules::Journeys& effortJourneys =
      scope == "wyn" ? rules::ShiftWYNVMJourneys : rules::ShiftVCLPVMJourneys;
  int64_t lowEffort = 0, modernization = 0;
  for (const vmAssessment& v : vms) {
    const sorvicontracts::VMMetadata& vm = vmOf(v);
    const std::string& family = vm.OS.Family.String();
    if (family == "Linux") ++s.OS.Linux;
    else if (family == "Windows") ++s.OS.Windows;
    else if (family == "Other") ++s.OS.Other;
    else ++s.OS.Unknown;
    addVMResources(s.Resources, vm);
    const int32_t cpus = vm.Resources.CPUCount;
    const int32_t mib = vm.Resources.RAMSizeMiB;
    if (cpus != 0 && mib != 0) {
      // GiB per vCPU, in single precision.
      const float r = (static_cast<float>(mib) * 0x1p-10f) / static_cast<float>(cpus);
      if (r < 2.0f) ++s.Shape.HighCPU;
      else if (r > 6.0f) ++s.Shape.HighMemory;
      else ++s.Shape.Standard;
    }
    if (anyIn(effortJourneys, v.passingJourneys)) ++lowEffort;
    if (anyIn(rules::ContainerizeJourneys, v.passingJourneys)) ++modernization;
  }
  if (scope != "containers" && s.TotalVMs > 0) {
    // Integer division truncates: 2 of 3 VMs gives 66. The containers scope leaves both
    // percentages at 0.
    s.Guidance.LowEffortPercent = lowEffort * 100 / s.TotalVMs;
    s.Guidance.HighModernizationPercent = modernization * 100 / s.TotalVMs;
  }
  return s;
}

vmMigration generateVMMigration(const std::vector<vmAssessment>& vms, const rules::Journey& j,
                                const rules::Map& ruleMap) {
  vmMigration m;
  std::map<rules::RuleID, int64_t> counts;  // by rule ID: equal counts stay in ID order
  for (const vmAssessment& v : vms) {
    ++m.AssessmentSummary.Total;
    // Fitness uses the VM's own score for the journey, not the passing set that includes its
    // descendants.
    if (passes(*v.vm, j)) {
      ++m.AssessmentSummary.Fit;
      addVMResources(m.Resources, vmOf(v));
    } else {
      ++m.AssessmentSummary.NonFit;
    }
    auto results = v.vm->Results.find(j);
    if (results == v.vm->Results.end()) continue;
    for (const auto& [id, r] : results->second) {
      // Matched rules are counted over every VM, fit or not, and only from the VM's own results.
      if (r.IsMatched) ++counts[id];
    }
  }
  m.Blockers.reserve(counts.size());
  for (const auto& [id, n] : counts) {
    migrationBlocker b;
    b.ID = id;
    // A rule missing from ruleMap still counts, with an empty description and severity 0.
    if (auto rule = ruleMap.find(id); rule != ruleMap.end()) {
      b.Description = rule->second.Summary;
      b.Severity = rule->second.Severity;
    }
    b.Count = n;
    m.Blockers.push_back(std::move(b));
  }
  // The sort is stable and the counts come in ID order, so blockers with equal counts stay in ID
  // order.
  std::stable_sort(m.Blockers.begin(), m.Blockers.end(),
                   [](const migrationBlocker& a, const migrationBlocker& b) {
                     return a.Count > b.Count;
                   });
  return m;
}

void addLinuxVMToContainerizeApps(containerizeMigrations& c, const vmAssessment& v) {
  containerizeAppBreakdown& sys = c.Apps.SystemContainers;
  ++c.Distribution.SystemContainers;
  bool counted = false;
  // It dereferences counters that generateContainerizeMigrations engages first, so it must only
  // run after that setup. A VM passing several of these journeys is still one candidate.
  if (v.passingJourneys.contains("A1")) {
    ++*sys.QVN;
    counted = true;
  }
  // Nivora stays null under the "wyn" scope, so it is neither counted nor shown.
  if (sys.Nivora && v.passingJourneys.contains("A2")) {
    ++*sys.Nivora;
    counted = true;
  }
  if (v.passingJourneys.contains("A3")) {
    ++*sys.Fenrow;
    counted = true;
  }
  if (counted) ++sys.Candidates;
}

void addVMsAppsToContainerizeApps(containerizeMigrations& c, const vmAssessment& v) {
  if (vmOf(v).OS.Family.String() == "Linux") addLinuxVMToContainerizeApps(c, v);
  for (const assess::Assessment* d : v.descendants) {
    if (isType(*d, "IISApp")) {
      ++c.Distribution.IIS;
      // An app descendant is judged by its own score, not by the VM's passing set.
      if (passes(*d, "A6")) {
        ++c.Apps.IIS.Candidates;
        ++*c.Apps.IIS.QVN;
      }
    } else if (isType(*d, "TomcatApp")) {
      containerizeAppBreakdown& t = c.Apps.Tomcat;
      ++c.Distribution.Tomcat;
      if (passes(*d, "A5")) {
        ++t.Candidates;
        ++*t.QVN;
        ++*t.Fenrow;
        if (t.Nivora) ++*t.Nivora;
      }
    }
  }
}

std::optional<containerizeMigrations> generateContainerizeMigrations(
    const std::vector<vmAssessment>& vms, const rules::TargetPlatform& scope) {
  containerizeMigrations c;
  // The IIS breakdown only gets QVN; its Nivora and Fenrow stay null, so they show as not offered.
  for (containerizeAppBreakdown* b : {&c.Apps.SystemContainers, &c.Apps.Tomcat}) {
    b->QVN = 0;
    if (scope != "wyn") b->Nivora = 0;
    b->Fenrow = 0;
  }
  c.Apps.IIS.QVN = 0;
  for (const vmAssessment& v : vms) addVMsAppsToContainerizeApps(c, v);
  c.AssessmentSummary.Total =
      c.Distribution.SystemContainers + c.Distribution.Tomcat + c.Distribution.IIS;
  c.AssessmentSummary.Fit = c.Apps.SystemContainers.Candidates + c.Apps.Tomcat.Candidates +
                            c.Apps.IIS.Candidates;
  c.AssessmentSummary.NonFit = c.AssessmentSummary.Total - c.AssessmentSummary.Fit;
  // No candidate at all makes the whole section null, even when apps were found.
  if (c.AssessmentSummary.Fit == 0) return std::nullopt;
  return c;
}

migrations generateMigrations(const std::vector<vmAssessment>& vms,
                              const rules::TargetPlatform& scope, const rules::Map& ruleMap) {
  migrations m;
  // These three are computed for every scope, including ones that never referenced their journeys.
  m.LiftAndShift.HVX = generateVMMigration(vms, "C1", ruleMap);
  m.LiftAndShift.SELK = generateVMMigration(vms, "C2", ruleMap);
  m.OnPrem.WYN = generateVMMigration(vms, "D1", ruleMap);
  m.Containerize = generateContainerizeMigrations(vms, scope);
  return m;
}

Result<costs> targetCosts(const rules::JourneyTarget& t, const resources& r, int64_t vms) {
  int64_t base = 0, perVM = 0;
  // Zero VMs leaves both figures at zero and avoids dividing by zero. For example, 4 CPUs, 16 GiB
  // and 100 GiB over 2 VMs give a base of 64+48+20 = 132 and 66 per VM. With selk's 1.4 that
  // yields a Total of 184 and an Average of 92.
  if (vms > 0) {
    base = int64_t(mul32(r.CPUs, 16)) + int64_t(mul32(r.MemoryGiB, 3)) +
           truncate(static_cast<float>(r.StorageGiB) * 0.2f);
    perVM = base / vms;
  }
  auto f = targetFactors.find(t);
  if (f == targetFactors.end()) {
    return Errorf("target %q does not have a cost analysis factor specified", t);
  }
  costs c;
  c.Total = truncate(static_cast<float>(base) * f->second);
  // The average is the truncated per-VM base times the factor, not Total divided by the VM count.
  c.Average = truncate(static_cast<float>(perVM) * f->second);
  return c;
}

Status generateStrategyCosts(strategy& s) {
  int64_t total = 0, vms = 0;
  for (strategyTarget& t : s.Targets) {
    // The "none" slot gets no costs, and its VMs do not count in the strategy average.
    if (t.Target == kNone) continue;
    auto c = targetCosts(t.Target, t.Resources, t.VMs);
    if (!c) return c.error();
    t.Costs = *c;
    total += c->Total;
    vms += t.VMs;
  }
  s.Costs.Total = total;
  s.Costs.Average = vms > 0 ? total / vms : 0;
  return Ok();
}

Result<strategy> generateStrategy(const std::vector<vmAssessment>& vms,
                                  const std::vector<rules::JourneyTarget>& targets) {
  // One slot per target in priority order, plus a final "none" slot.
  std::vector<strategyTarget> slots(targets.size() + 1);
  for (size_t i = 0; i < targets.size(); ++i) slots[i].Target = targets[i];
  slots.back().Target = std::string(kNone);
  for (const vmAssessment& v : vms) {
    size_t chosen = targets.size();
    // It stops at the first target the VM passes. With effort {"selk","hvx"}, a VM passing only an
    // hvx journey lands in the hvx slot. A target with no journeys listed is an error only if the
    // loop reaches it.
    for (size_t i = 0; i < targets.size() && chosen == targets.size(); ++i) {
      auto journeys = rules::JourneyTargetToJourneys.find(targets[i]);
      if (journeys == rules::JourneyTargetToJourneys.end()) {
        return Errorf("target %v does not have journeys specified", targets[i]);
      }
      if (anyIn(journeys->second, v.passingJourneys)) chosen = i;
    }
    ++slots[chosen].VMs;
    addVMResources(slots[chosen].Resources, vmOf(v));
  }
  strategy s;
  for (strategyTarget& t : slots) {
    // Empty slots are dropped, so Targets can end up empty.
    if (t.VMs > 0) s.Targets.push_back(std::move(t));
  }
  if (Status st = generateStrategyCosts(s); !st) return st.error();
  return s;
}

Result<strategies> generateStrategies(const std::vector<vmAssessment>& vms,
                                      const rules::TargetPlatform& scope) {
  auto table = targetPlatformToStrategyTargets.find(scope);
  if (table == targetPlatformToStrategyTargets.end()) {
    return Errorf("target platform %q doesn't have strategy targets", scope);
  }
  strategies out;
  auto effort = generateStrategy(vms, table->second.effort);
  if (!effort) return effort.error();
  out.Effort = std::move(*effort);
  auto modernize = generateStrategy(vms, table->second.modernize);
  if (!modernize) return modernize.error();
  out.Modernization = std::move(*modernize);
  return out;
}

}  // namespace

Result<reportData> generateReportData(const assess::Assessments& assessments,
                                      const rules::Map& ruleMap,
                                      const utils::ReportMetadata& metadata) {
  const std::vector<vmAssessment> vms = makeVMAssessments(assessments);
  auto scope = journeysTargetPlatform(assessments);
  if (!scope) return scope.error();
  reportData d;
  // Strategies are skipped for the containers scope because the strategy table has no row for it;
  // they stay at their defaults.
  if (*scope != "containers") {
    auto s = generateStrategies(vms, *scope);
    if (!s) return s.error();
    d.Strategies = std::move(*s);
  }
  d.Metadata.User = metadata.CreatedBy;
  d.Metadata.CreationTime = metadata.CreatedAt;
  d.Metadata.ToolVersion = metadata.ToolVersion;
  d.Summary = generateSummary(vms, *scope);
  d.Migrations = generateMigrations(vms, *scope, ruleMap);
  d.TargetPlatform = std::move(*scope);
  return d;
}

Result<std::string> Data(const assess::Assessments& assessments, const rules::Map& ruleMap,
                         const utils::ReportMetadata& metadata) {
  return html::DataText(generateReportData(assessments, ruleMap, metadata));
}

std::string_view Template() {
  // The lookup runs once, on the first call; if the template is missing, that call ends the
  // process.
  static const std::string_view t = html::BuiltInPage(
      {page::kEmbeddedFiles, page::kEmbeddedFileCount}, "day0.html", "summary report");
  return t;
}

// Calling this at start-up makes a missing template fail before any report is requested.
void Register() { Template(); }

Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata) {
  // Data is built completely before the single write, so a failed build writes nothing.
  return html::WritePage(out, Template(), Data(assessments, ruleMap, metadata));
}

}  // namespace kavet::day0
